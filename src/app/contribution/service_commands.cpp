// The background relay service's commands as the App uses them: the page's
// status, reload, log and health operations, and the push that keeps the
// service's relay settings and room in step with the client's.
#include <nlohmann/json.hpp>

#include "app/contribution/relay_contributor.h"
#include "app/connection_log.h"
#include "app/json_members.h"
#include "app/contribution/relay_contribution_service.h"
#include "base/utf8.h"
#include "config/headless_config.h"
#include "core/relay/relay_contribution_policy.h"
#include "core/relayservice/service_control.h"
#include "core/relayservice/service_payload.h"

namespace pelorvane::app {

namespace rs = core::relayservice;
using ojson = nlohmann::ordered_json;

namespace {

// Reads the service manager's state, feeds it to the ownership code and then talks to the service
// over IPC or through its config file. Status, health and the settings push share this path, and
// commands go through relayServiceCommand, which lets an option replace the IPC call. A running
// service is configured over IPC, a stopped one by rewriting its file. Repeated IPC failures
// trigger a fresh look at the state. The page's operations return JSON text, and status and health
// give a record even when the look fails.
constexpr std::string_view kNoCapability = "当前版本暂不支持独立后台服务";

std::string trimmed(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

// "HH:mm" of a bound the client's policy can read.
std::optional<std::string> windowTime(std::string_view text) {
  // Minutes since midnight are split back into two padded parts: 545 gives 9 and 5, so "09:05".
  auto minutes = core::ParseHHMM(text);
  if (!minutes) return std::nullopt;
  return fmt::format("{:02d}:{:02d}", *minutes / 60, *minutes % 60);
}

// Empty texts among the optional keys are left out instead of sent as "", while flags and states
// are present in each record, so the page can tell an unknown version from a false flag.
ojson toJson(const ServiceStatus& s) {
  ojson j = {{"name", s.name}, {"state", s.state}, {"pid", s.pid},         {"ipc", s.ipc},
             {"startType", s.startType}, {"ready", s.ready}, {"connected", s.connected}};
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  optional("version", s.version);
  optional("groupKey", s.groupKey);
  optional("serverHost", s.serverHost);
  optional("clientId", s.clientID);
  j["compatible"] = s.compatible;
  optional("output", s.output);
  return j;
}

ojson toJson(const ServiceHealthCheck& h) {
  return {{"hasServiceBinary", h.hasServiceBinary}, {"serviceBinary", h.serviceBinary},
          {"serviceState", h.serviceState},         {"ipcState", h.ipcState},
          {"desktopVersion", h.desktopVersion},     {"serviceVersion", h.serviceVersion},
          {"versionMatches", h.versionMatches},     {"message", h.message}};
}

}  // namespace

config::HeadlessRelayConfig relayServiceConfigFromSettings(std::string_view room,
                                                           const config::RelayContributionSettings& s) {
  config::HeadlessRelayConfig c;
  c.GroupKey = trimmed(room);
  // An empty room switches relaying off whatever the settings say, so callers fill in the
  // service's own room before they build the config.
  c.RelayEnabled = s.CanRelay && s.ShareBandwidth && !c.GroupKey.empty();
  c.RelayMaxSlots = s.MaxSlots;
  c.RelayAlwaysRelay = s.AlwaysRelay;
  // conf.ini keeps any window text, the service takes only "HH:mm": the
  // window goes as the client's policy reads it, and one it cannot read
  // holds the whole day there as here.
  auto start = windowTime(s.WindowStart);
  auto end = windowTime(s.WindowEnd);
  // Both bounds must be readable or neither is used: a start of "22:00" with an unreadable end
  // gives 00:00 to 23:59, not 22:00 to 23:59.
  c.RelayWindowStart = start && end ? *start : "00:00";
  c.RelayWindowEnd = start && end ? *end : "23:59";
  c.RelayIdleBandwidthMbps = s.IdleBandwidthMbps;
  c.RelayActiveBandwidthMbps = s.ActiveBandwidthMbps;
  return c;
}

Result<std::string> RelayContributor::relayServiceCommand(std::string_view command, Duration timeout) {
  if (opts_.relayServiceCommand) return opts_.relayServiceCommand(command, timeout);
  return rs::callHeadlessIPCCommand(command, timeout);
}

// Hands the reader our own command function, so a replaced command in the options also answers
// status reads.
Result<rs::headlessRuntimeIPCStatus> RelayContributor::readHeadlessRuntimeStatus(Duration timeout) {
  return rs::readHeadlessRuntimeStatus(
      [this](std::string_view command, Duration t) { return relayServiceCommand(command, t); }, timeout);
}

void RelayContributor::noteRelayServiceIPCResult(bool ok) {
  if (ok) {
    relayServiceIPCFailures_.store(0);
    return;
  }
  // fetch_add returns the old count, so the third failure in a row sees 2 + 1 = 3 and goes on. The
  // counter then restarts, and three more failures are needed for the next look; a success in
  // between clears it.
  if (relayServiceIPCFailures_.fetch_add(1) + 1 < 3) return;
  relayServiceIPCFailures_.store(0);
  host_->spawnRoomTask("relay service status", [this] { (void)observeRelayServiceStatus(); });
}

// Fills the caller's record, if given, as it goes, so the record holds what was learned even when
// the result is an error. It is reset first, so nothing from an earlier look remains.
Result<ServiceStatus> RelayContributor::observeRelayServiceStatus(ServiceStatus* record) {
  ServiceStatus local;
  ServiceStatus& out = record ? *record : local;
  out = ServiceStatus{};
  if (!host_->GetDesktopCapabilities().backgroundService) {
    out.state = "not_installed";
    out.startType = "not_installed";
    out.ipc = "unsupported";
    return out;
  }
  // Read before the service manager is asked. Read afterwards, it would pair an older answer with
  // a newer ownership generation.
  const uint64_t generation = relayServiceOwnershipGeneration();
  auto status = queryRelayServiceSCM();
  out.name = std::string(rs::kHeadlessServiceName);
  // Stays "down" unless the runtime status is read below.
  out.ipc = "down";
  if (!status) {
    out.state = "unknown";
    out.startType = "unknown";
    // A failed query is not taken as "not installed"; the ownership code is told that the state is
    // unknown. Its own error, if it has one, is returned ahead of the query's.
    Status fed = retainRelayDelegationForUnknownSCMState("status", status.error(), false, generation);
    if (!fed) return Fail(fed.error());
    return Fail(status.error());
  }
  out.state = status->State;
  out.pid = status->PID;
  out.startType = status->StartType;
  out.output = status->BinaryPath;
  const bool expected = rs::isExpectedHeadlessSCMRegistration(*status);
  // The result is held back until the record is complete, so an ownership error does not cost the
  // page the remaining fields.
  Status fed = applyRelayServiceSCMState("status", expected, false, generation, *status);
  // Replaces the real state when another registration holds the service name, and skips IPC, since
  // the process behind it is not the expected one.
  if (!expected) {
    out.state = "conflict";
  } else if (out.state == "running") {
    if (auto rt = readHeadlessRuntimeStatus(rs::kHeadlessStatusTimeout)) {
      out.ipc = "up";
      out.ready = rt->Ready;
      out.connected = rt->Connected;
      out.version = rt->Version;
      out.groupKey = rt->GroupKey;
      out.serverHost = rt->ServerHost;
      out.clientID = rt->ClientID;
      std::shared_ptr<const config::AppConfig> cfg = host_->appConfig();
      const std::string version = cfg ? cfg->Version : std::string();
      const std::string host = config::GetServerHost(cfg.get());
      // The version must match exactly, while the host ignores ASCII case and outer blanks: "HUB1"
      // and "hub1 " agree.
      out.compatible = rt->Version == version &&
                       utf8::EqualFoldASCII(utf8::TrimSpace(rt->ServerHost), utf8::TrimSpace(host));
    }
  }
  if (!fed) return Fail(fed.error());
  return out;
}

// Succeeds only if the service has taken the settings or is not installed. A contributing save
// relies on this and stops on an error; a withdrawal falls back to the file.
Status RelayContributor::syncRelayServiceConfig(std::string_view room, const config::RelayContributionSettings& s) {
  const uint64_t generation = relayServiceOwnershipGeneration();
  auto status = queryRelayServiceSCM();
  if (!status) {
    return retainRelayDelegationForUnknownSCMState("status", Error::Wrap(status.error(), "query relay service"),
                                                   false, generation);
  }
  if (Status fed = applyRelayServiceSCMState("status", rs::isExpectedHeadlessSCMRegistration(*status), false,
                                             generation, *status);
      !fed) {
    return fed;
  }
  const std::string& state = status->State;
  if (state == "not_installed") return Ok();
  std::string key = trimmed(room);
  if (state == "running") {
    auto rt = readHeadlessRuntimeStatus(rs::kHeadlessSyncStatusTimeout);
    if (!rt) return Fail(Error::Wrap(rt.error(), "connect relay service IPC"));
    // With no room joined, the service's current room is sent back to it; an empty key would
    // disable relaying.
    if (key.empty()) key = trimmed(rt->GroupKey);
    auto reply = relayServiceCommand(rs::HeadlessConfigureCommand(relayServiceConfigFromSettings(key, s)),
                                     rs::kHeadlessConfigureTimeout);
    if (!reply) return Fail(Error::Wrap(reply.error(), "update relay service"));
    auto answer = rs::DecodeHeadlessCommandReply(*reply);
    if (answer && answer->ok) return Ok();
    // Prefers the error text in the reply and falls back to the raw reply when it cannot be
    // decoded or names no error.
    return Failf("update relay service: {}", answer && !answer->error.empty() ? answer->error : *reply);
  }
  if (state == "stopped") {
    const std::string path = rs::headlessServiceConfigPath();
    // No process can be asked here, so the room comes from the file about to be updated. If that
    // cannot be read either, the key stays empty and the config says relaying is off.
    if (key.empty()) {
      if (auto file = config::LoadHeadlessConfig(path)) key = file->GroupKey;
    }
    if (Status st = config::UpdateHeadlessRelayConfig(path, relayServiceConfigFromSettings(key, s)); !st)
      return Fail(Error::Wrap(st.error(), "update stopped relay service config"));
    return Ok();
  }
  // Between states neither IPC nor the file is used, as the service may be about to read or drop
  // its settings.
  return Failf("relay service is transitioning: {}", state);
}

// Used when the push of a withdrawal failed, whatever the service's state. The settings passed in
// have contribution off, so the config is written with relaying disabled. A file that cannot be
// loaded ends this before any write.
Status RelayContributor::persistRelayWithdrawal(std::string_view room, const config::RelayContributionSettings& s) {
  const std::string path = rs::headlessServiceConfigPath();
  auto file = config::LoadHeadlessConfig(path);
  if (!file) return Fail(Error::Wrap(file.error(), "load relay config for opt-out"));
  std::string key = trimmed(room);
  if (key.empty()) key = file->GroupKey;
  if (Status st = config::UpdateHeadlessRelayConfig(path, relayServiceConfigFromSettings(key, s)); !st)
    return Fail(Error::Wrap(st.error(), "persist relay opt-out"));
  return Ok();
}

Result<std::string> RelayContributor::ServiceReload() {
  if (!host_->GetDesktopCapabilities().backgroundService) return Fail(std::string(kNoCapability));
  auto reply = relayServiceCommand("reload", rs::kHeadlessReloadTimeout);
  if (!reply) return Fail(reply.error());
  return trimmed(*reply);
}

Result<std::string> RelayContributor::ServiceLogsTail(int64_t lines) {
  if (!host_->GetDesktopCapabilities().backgroundService) return Fail(std::string(kNoCapability));
  // The reader caps the count at 500 anyway.
  const int n = lines <= 0 ? 0 : static_cast<int>(std::min<int64_t>(lines, 1000));
  return ReadProductConnectionLogs(
      n, [this](std::string_view command, Duration timeout) { return relayServiceCommand(command, timeout); });
}

// Reports failures in the message instead of returning an error. The first condition not met picks
// the text, from the installation through start type and IPC to readiness and compatibility, so
// the order below matters.
ServiceHealthCheck RelayContributor::ServiceHealth() {
  ServiceHealthCheck h;
  std::shared_ptr<const config::AppConfig> cfg = host_->appConfig();
  if (cfg) h.desktopVersion = cfg->Version;
  if (!host_->GetDesktopCapabilities().backgroundService) {
    h.message = std::string(kNoCapability);
    return h;
  }
  std::error_code ec;
  // The error_code form yields an empty path on failure instead of throwing.
  const std::filesystem::path workDir = std::filesystem::current_path(ec);
  auto binary = rs::headlessBinaryPath(rs::headlessInstalledBinaryPath(),
                                       (host_->exeDir() / "Pelorvane-Client").string(), workDir.string());
  if (binary) {
    h.hasServiceBinary = true;
    h.serviceBinary = *binary;
  } else {
    h.message = binary.error().Message();
  }
  auto st = observeRelayServiceStatus();
  if (!st) {
    h.serviceState = "unknown";
    h.ipcState = "unknown";
    // A binary lookup error noted earlier is kept in preference to the status error.
    if (h.message.empty()) h.message = st.error().Message();
    return h;
  }
  h.serviceState = st->state;
  h.ipcState = st->ipc;
  h.serviceVersion = trimmed(st->version);
  // Covers the server host as well as the version, so two equal versions can still be reported as
  // not matching.
  h.versionMatches = st->compatible;
  if (st->state == "not_installed") {
    h.message = "后台中继服务尚未安装";
  } else if (st->state != "running") {
    h.message = "后台中继服务未运行";
  } else if (st->startType != "automatic") {
    h.message = "后台中继服务未设置为自动启动";
  } else if (st->ipc != "up") {
    h.message = "后台中继服务进程存在，但 IPC 不可用";
  } else if (!st->ready) {
    h.message = "后台中继服务仍在初始化";
  } else if (!st->compatible) {
    h.message = fmt::format("后台服务版本 {} 与桌面版本 {} 或服务器配置不一致，请安装/更新服务", h.serviceVersion,
                            h.desktopVersion);
  }
  // Reached with an empty message only if the binary was found too; a lookup error survives when
  // the state checks have nothing to say.
  if (h.message.empty()) h.message = "ok";
  return h;
}

// An empty optional means the operation belongs to another handler. The argument checks run before
// the service is contacted.
std::optional<Result<std::string>> RelayContributor::callServiceCommandOperation(std::string_view op,
                                                                                 const nlohmann::json& args) {
  if (op == "ServiceStatus") {
    // The page shows the record also when the look ended in an error: that
    // is when it reads "unknown" or "conflict".
    ServiceStatus record;
    // The error goes to the log alone, and the call still succeeds with the record as far as it
    // was filled.
    if (auto st = observeRelayServiceStatus(&record); !st) writeLogf("relay service status: {}", st.error());
    return toJson(record).dump();
  }
  if (op == "ServiceReload") {
    auto reply = ServiceReload();
    if (!reply) return Fail(reply.error());
    return nlohmann::json(*reply).dump();
  }
  if (op == "ServiceLogsTail") {
    if (!args.is_array() || args.empty() || !args[0].is_number())
      return Fail(std::string("ServiceLogsTail: argument 1 must be a number"));
    auto text = ServiceLogsTail(jsonWholeNumber(&args[0]));
    if (!text) return Fail(text.error());
    return nlohmann::json(*text).dump();
  }
  if (op == "ServiceHealth") return toJson(ServiceHealth()).dump();
  return std::nullopt;
}

// ---- the relay contribution service ----

Status AppRelayContribution::SyncRelayServiceConfig(std::string_view room) {
  RelayContributor* a = contributor_.load();
  // With no contributor bound there are no settings to push, so this counts as success and not as
  // a "not bound" error.
  if (!a) return Ok();
  return a->syncRelayServiceConfig(room, a->GetRelayContributionSettings());
}

}  // namespace pelorvane::app
