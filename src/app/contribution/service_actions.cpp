// The user's actions on the background relay service: install, uninstall,
// start, stop and restart. Each runs elevated and then lets the ownership
// machine decide from the service manager's real state who holds the role.
#include <nlohmann/json.hpp>

#include "app/contribution/relay_contributor.h"
#include "app/contribution/relay_contribution_service.h"
#include "base/utf8.h"
#include "config/headless_config.h"
#include "core/relayservice/bootstrap_payload.h"
#include "core/relayservice/pipe_client.h"
#include "core/relayservice/service_control.h"

namespace pelorvane::app {

namespace rs = core::relayservice;
using namespace std::chrono_literals;

namespace {

// Carries out service actions for the page and for AppRelayContribution, both through the same
// RelayContributor methods. An action checks its conditions, takes relaySaveMu_ so that no
// settings save runs alongside, starts the elevated step and then reconciles ownership whether or
// not that step worked. Actions that bring the service up reserve ownership first; stop and
// uninstall do not. The outcome carries output and a joined error, and the page and service
// wrappers turn it into a Result.
constexpr std::string_view kNoCapability = "当前版本暂不支持独立后台服务";
constexpr std::string_view kManualInstall = "manual service installation is not supported; LocalService uses automatic start";
constexpr std::string_view kContributionOff = "请先显式开启“贡献带宽”，再启用后台中继服务";
constexpr std::string_view kNoRoom = "首次启用请先加入房间；更新已有服务时需保留有效的后台房间";
constexpr std::string_view kBadRoom = "后台中继房间号只能包含字母和数字";
constexpr std::string_view kContributionWithdrawn = "贡献带宽已关闭，本次后台中继安装已取消";
constexpr std::string_view kRoomChanged = "房间已变化，请重新确认后再启用后台中继服务";
constexpr std::string_view kInstallCanceled = "已取消后台中继安装";
constexpr std::string_view kUninstallCanceled = "已取消后台中继卸载";
constexpr std::string_view kNoUser = "读取当前 Windows 用户失败";
constexpr std::string_view kNoInstallSettings = "准备后台中继安装配置失败";

// ASCII only, whatever the locale, and an empty key fails: "room42" passes, "room-42" does not.
bool alphanumeric(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The same two-switch test the settings save uses to tell contributing from withdrawing; the two
// must stay alike.
bool contributing(const config::RelayContributionSettings& s) { return s.CanRelay && s.ShareBandwidth; }

RelayContributor::ServiceActionOutcome failed(std::string_view text) { return {"", Error(std::string(text))}; }

// The action's error first, then the reconcile's, one per line.
Error joined(const Error& action, const Status& reconcile) {
  // A side that succeeded goes in as an empty Error. Callers test the joined error for truth, so
  // two empty ones have to come out as no error.
  std::vector<Error> errs{action, reconcile ? Error() : reconcile.error()};
  return errors::Join(errs);
}

// Releases the held payload on every way out.
struct HeldPayload {
  // A reference, so the payload must outlive this guard. The callers declare the guard after the
  // payload, which makes it run first on the way out.
  rs::preparedServicePayload& p;
  ~HeldPayload() {
    if (p.release) p.release();
  }
};

}  // namespace

// Finds the room of a service already installed, so that an update can be made outside a room.
// Empty when the service manager cannot be asked, nothing is installed or the registration is not
// the expected one.
std::string RelayContributor::installedServiceGroupKey() {
  auto status = queryRelayServiceSCM();
  if (!status || status->State == "not_installed" || !rs::isExpectedHeadlessSCMRegistration(*status)) return "";
  std::string key;
  // A running service is asked first, as it knows the room in use; its config file serves when it
  // is stopped, does not answer or reports a blank room.
  if (status->State == "running") {
    if (auto rt = rs::readHeadlessRuntimeStatus(rs::kHeadlessStatusTimeout)) key = std::string(utf8::TrimSpace(rt->GroupKey));
  }
  if (key.empty()) {
    if (auto file = config::LoadHeadlessConfig(rs::headlessServiceConfigPath())) key = file->GroupKey;
  }
  return key;
}

// Checks twice: once up front to turn down hopeless calls before preparing anything, and again
// under relaySaveMu_, because settings, room and shutdown state can change while the payload is
// prepared.
RelayContributor::ServiceActionOutcome RelayContributor::ServiceInstall(bool manual) {
  if (!host_->GetDesktopCapabilities().backgroundService) return failed(kNoCapability);
  if (manual) return failed(kManualInstall);
  if (!contributing(GetRelayContributionSettings())) return failed(kContributionOff);
  // Kept untrimmed for the later comparison with the room as the host gives it. Comparing the
  // trimmed key instead would report a change for a room that has blanks around it.
  const std::string roomAsRead = host_->getCurrentGroup();
  std::string key(utf8::TrimSpace(roomAsRead));
  if (key.empty()) key = installedServiceGroupKey();
  if (key.empty()) return failed(kNoRoom);
  if (!alphanumeric(key)) return failed(kBadRoom);

  auto payload = prepareServicePayload(false);
  if (!payload) return {"", payload.error()};
  HeldPayload held{*payload};

  std::lock_guard save(relaySaveMu_);
  // Read again under the save lock, so the values sent to the service are the ones in force and no
  // save can withdraw them before the action ends.
  const config::RelayContributionSettings s = GetRelayContributionSettings();
  if (!contributing(s)) return failed(kContributionWithdrawn);
  const RelayContributorHost::RoomView view = host_->roomView();
  const std::shared_ptr<const config::AppConfig>& cfg = view.cfg;
  const bool canceled = view.shellDone;
  const std::string& roomNow = view.room;
  // Compares the room, not the key: with no room joined both reads are empty and the installed
  // service's room in key still stands.
  if (roomNow != roomAsRead) return failed(kRoomChanged);
  if (canceled) return failed(kInstallCanceled);
  // Read in this process before elevation, since the elevated one may run under another
  // administrator's account.
  auto sid = rs::currentWindowsUserSID();
  if (!sid) return {"", Error::Wrap(sid.error(), std::string(kNoUser))};

  rs::BootstrapPayload bp;
  bp.GroupKey = key;
  bp.RelayEnabled = true;
  bp.RelayMaxSlots = s.MaxSlots;
  bp.RelayAlwaysRelay = s.AlwaysRelay;
  bp.RelayWindowStart = s.WindowStart;
  bp.RelayWindowEnd = s.WindowEnd;
  bp.RelayIdleBandwidthMbps = s.IdleBandwidthMbps;
  bp.RelayActiveBandwidthMbps = s.ActiveBandwidthMbps;
  bp.OwnerSID = *sid;
  // Without a loaded config these fields keep the payload's defaults.
  if (cfg) {
    bp.Environment = cfg->Env;
    bp.ServerHost = config::GetServerHost(cfg.get());
    bp.ReportURL = config::GetReportURL(cfg.get());
  }
  auto text = rs::EncodeBootstrapPayload(bp);
  if (!text) return {"", Error::Wrap(text.error(), std::string(kNoInstallSettings))};

  // Reserved just before the elevated run, after the last early return, so a refused install
  // leaves no reservation behind. From here on the reconcile below must be reached.
  reserveRelayServiceOwnership();
  platform::ElevatedOutcome out = rs::runElevatedServiceBootstrap(*payload, "install", *text, opts_.serviceElevation);
  Status reconciled = reconcileRelayServiceOwnership("install", !out.err);
  return {out.output, joined(out.err, reconciled)};
}

// Needs neither a room nor contribution switched on, so the service can be removed after a
// withdrawal. Shutdown is checked under the lock, once the payload is ready.
RelayContributor::ServiceActionOutcome RelayContributor::ServiceUninstall() {
  auto payload = prepareServicePayload(true);
  if (!payload) return {"", payload.error()};
  HeldPayload held{*payload};
  std::lock_guard save(relaySaveMu_);
  const bool canceled = host_->roomView().shellDone;
  if (canceled) return failed(kUninstallCanceled);
  platform::ElevatedOutcome out = rs::runElevatedServiceBootstrap(*payload, "uninstall", "", opts_.serviceElevation);
  Status reconciled = reconcileRelayServiceOwnership("uninstall", !out.err);
  return {out.output, joined(out.err, reconciled)};
}

// Shared path of start, stop and restart; reserve is true for the two that leave the service
// running.
RelayContributor::ServiceActionOutcome RelayContributor::runServiceControlAction(std::string_view action,
                                                                                 bool reserve) {
  if (!host_->GetDesktopCapabilities().backgroundService) return failed(kNoCapability);
  std::lock_guard save(relaySaveMu_);
  if (reserve) reserveRelayServiceOwnership();
  platform::ElevatedOutcome out =
      rs::runHeadlessServiceAction(action, platform::CurrentSystemRoots(), opts_.serviceElevation);
  Status reconciled = reconcileRelayServiceOwnership(action, !out.err);
  return {out.output, joined(out.err, reconciled)};
}

RelayContributor::ServiceActionOutcome RelayContributor::ServiceStart() {
  return runServiceControlAction("start", true);
}
RelayContributor::ServiceActionOutcome RelayContributor::ServiceStop() {
  return runServiceControlAction("stop", false);
}
RelayContributor::ServiceActionOutcome RelayContributor::ServiceRestart() {
  return runServiceControlAction("restart", true);
}

// An empty optional passes an unknown operation on to other handlers. When an outcome has an
// error, its output is dropped and the error alone is returned.
std::optional<Result<std::string>> RelayContributor::callServiceOperation(std::string_view op,
                                                                          const nlohmann::json& args) {
  ServiceActionOutcome out;
  if (op == "ServiceInstall") {
    if (!args.is_array() || args.empty() || !args[0].is_boolean())
      return Fail(std::string("ServiceInstall: argument 1 must be a boolean"));
    out = ServiceInstall(args[0].get<bool>());
  } else if (op == "ServiceUninstall") {
    out = ServiceUninstall();
  } else if (op == "ServiceStart") {
    out = ServiceStart();
  } else if (op == "ServiceStop") {
    out = ServiceStop();
  } else if (op == "ServiceRestart") {
    out = ServiceRestart();
  } else {
    return std::nullopt;
  }
  if (out.err) return Fail(out.err);
  return nlohmann::json(out.output).dump();
}

namespace {
constexpr std::string_view kNotBound = "background relay service not bound";

Result<std::string> outcome(RelayContributor::ServiceActionOutcome out) {
  if (out.err) return Fail(out.err);
  return std::move(out.output);
}
}  // namespace

// The pointer is loaded once into a local, so the null check and the call see the same contributor
// even if the binding changes in between. The methods below follow the same pattern.
Status AppRelayContribution::ReconcileRelayServiceOwnership(std::string_view reason, bool actionSucceeded) {
  RelayContributor* a = contributor_.load();
  if (!a) return Fail(std::string(kNotBound));
  return a->reconcileRelayServiceOwnership(reason, actionSucceeded);
}

Result<ServiceStatus> AppRelayContribution::GetServiceStatus() {
  RelayContributor* a = contributor_.load();
  if (!a) return Fail(std::string(kNotBound));
  return a->observeRelayServiceStatus();
}

Result<std::string> AppRelayContribution::ServiceInstall(bool manual) {
  RelayContributor* a = contributor_.load();
  if (!a) return Fail(std::string(kNotBound));
  return outcome(a->ServiceInstall(manual));
}

Result<std::string> AppRelayContribution::ServiceUninstall() {
  RelayContributor* a = contributor_.load();
  if (!a) return Fail(std::string(kNotBound));
  return outcome(a->ServiceUninstall());
}

Result<HeadlessRuntimeStatus> AppRelayContribution::ReadHeadlessRuntimeStatus(Duration timeout) {
  RelayContributor* a = contributor_.load();
  if (!a) return Fail(std::string(kNotBound));
  return a->readRelayServiceRuntimeStatus(timeout);
}

// Does nothing when no contributor is bound, as there is no listener to stop.
void AppRelayContribution::StopRelayListener() {
  if (RelayContributor* a = contributor_.load()) a->stopRelayListener();
}

}  // namespace pelorvane::app
