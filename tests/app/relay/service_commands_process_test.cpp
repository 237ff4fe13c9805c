// The service operations and the settings push against the service program
// in temporary roots (as root): status, health, reload and logs, and a push
// to a running, a stopped and a missing service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_fakes.h"
#include "app/relay/relay_service_fakes.h"
#include "config/deployment.h"
#include "core/relayservice/pipe_client.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;
namespace rs = core::relayservice;
using namespace std::chrono_literals;

constexpr std::string_view kServiceHost = "localhost:9";

config::HeadlessConfig standInConfig(std::string room, bool relaying) {
  config::HeadlessConfig c = serviceConfig(std::move(room), relaying);
  c.Version = std::string(config::kBuildVersion);
  c.ServerHost = std::string(kServiceHost);
  return c;
}

struct ServiceFixture {
  ServiceFixture(config::HeadlessConfig cfg, platform::ServiceStartType start, std::string clientHost)
      : service(dir.path() / "roots", cfg, start) {
    auto c = prodConfig();
    c->Version = std::string(config::kBuildVersion);
    c->ServerHost = std::move(clientHost);
    app = App::New(c, testOptions(Services{}, dir.path() / "app" / "Pelorvane-Client"));
    AppTestAccess::setContext(*app, Context::Background());
  }
  ~ServiceFixture() { app.reset(); }
  nlohmann::ordered_json statusJson() {
    auto r = app->Call("ServiceStatus", "[]");
    if (!r) return r.error().Message();
    return nlohmann::ordered_json::parse(*r);
  }

  TempDir dir;
  StandInService service;
  std::unique_ptr<App> app;
};

#define PV_NEEDS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root"

std::vector<std::string> keysOf(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(ServiceCommandsProcess, StatusAndHealth) {
  PV_NEEDS_ROOT();
  struct Row {
    const char* name;
    platform::ServiceStartType start;
    bool run;
    std::string clientHost;
    std::string state, ipc;
    bool compatible;
    std::string message;
  };
  const std::string version(config::kBuildVersion);
  const Row rows[] = {
      {"not running", platform::ServiceStartType::Automatic, false, std::string(kServiceHost), "stopped", "down",
       false, "后台中继服务未运行"},
      {"running, same host in another case", platform::ServiceStartType::Automatic, true, " LocalHost:9 ", "running",
       "up", true, "ok"},
      {"running, another server host", platform::ServiceStartType::Automatic, true, "127.0.0.1:9", "running", "up",
       false,
       fmt::format("后台服务版本 {} 与桌面版本 {} 或服务器配置不一致，请安装/更新服务", version, version)},
      {"running, manual start", platform::ServiceStartType::Manual, true, std::string(kServiceHost), "running", "up",
       true, "后台中继服务未设置为自动启动"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ServiceFixture f(standInConfig("svcroom", true), r.start, r.clientHost);
    ASSERT_EQ(f.service.why, "");
    if (r.run) {
      ASSERT_TRUE(f.service.start());
    }
    auto st = f.app->relayContribution().observeRelayServiceStatus();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->name, "pelorvane-relay");
    EXPECT_EQ(st->state, r.state);
    EXPECT_EQ(st->ipc, r.ipc);
    EXPECT_EQ(st->compatible, r.compatible);
    EXPECT_EQ(st->output, rs::expectedHeadlessRegistration());
    const nlohmann::ordered_json j = f.statusJson();
    if (r.run) {
      EXPECT_GT(st->pid, 0u);
      EXPECT_TRUE(st->ready);
      EXPECT_EQ(st->version, version);
      EXPECT_EQ(st->groupKey, "svcroom");
      EXPECT_EQ(st->serverHost, kServiceHost);
      EXPECT_EQ(st->clientID.rfind("svc-", 0), 0u) << st->clientID;
      EXPECT_EQ(keysOf(j), (std::vector<std::string>{"name", "state", "pid", "ipc", "startType", "ready", "connected",
                                                     "version", "groupKey", "serverHost", "clientId", "compatible",
                                                     "output"}));
    } else {
      // The reply's fields are left out while empty.
      EXPECT_EQ(keysOf(j), (std::vector<std::string>{"name", "state", "pid", "ipc", "startType", "ready", "connected",
                                                     "compatible", "output"}))
          << j.dump();
    }
    const ServiceHealthCheck h = f.app->relayContribution().ServiceHealth();
    EXPECT_EQ(h.message, r.message);
    EXPECT_EQ(h.serviceState, r.state);
    EXPECT_EQ(h.ipcState, r.ipc);
    EXPECT_EQ(h.desktopVersion, version);
    EXPECT_EQ(h.versionMatches, r.compatible);
    EXPECT_TRUE(h.hasServiceBinary);
    auto bound = f.app->Call("ServiceHealth", "[]");
    ASSERT_TRUE(bound);
    EXPECT_EQ(keysOf(nlohmann::ordered_json::parse(*bound)),
              (std::vector<std::string>{"hasServiceBinary", "serviceBinary", "serviceState", "ipcState",
                                        "desktopVersion", "serviceVersion", "versionMatches", "message"}));
  }
}

TEST(ServiceCommandsProcess, NotInstalled) {
  TempDir dir;
  TempRoots roots(dir.path() / "roots");
  auto app = App::New(prodConfig(), testOptions(Services{}, dir.path() / "app" / "Pelorvane-Client"));
  auto st = app->relayContribution().observeRelayServiceStatus();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->state, "not_installed");
  EXPECT_EQ(st->ipc, "down");
  EXPECT_EQ(app->relayContribution().ServiceHealth().message, "后台中继服务尚未安装");
  // A push to no service does nothing and succeeds.
  config::RelayContributionSettings s;
  s.CanRelay = s.ShareBandwidth = true;
  ASSERT_TRUE(app->relayContribution().SaveRelayContributionSettings(s));
  EXPECT_FALSE(fs::exists(rs::headlessServiceConfigPath()));
}

TEST(ServiceCommandsProcess, PushToARunningServiceWithoutARoom) {
  PV_NEEDS_ROOT();
  for (std::string serviceRoom : {"svcroom", ""}) {
    SCOPED_TRACE(serviceRoom);
    ServiceFixture f(standInConfig(serviceRoom, false), platform::ServiceStartType::Automatic,
                     std::string(kServiceHost));
    ASSERT_EQ(f.service.why, "");
    ASSERT_TRUE(f.service.start());
    config::RelayContributionSettings s;
    s.CanRelay = s.ShareBandwidth = true;
    s.MaxSlots = 4;
    auto saved = f.app->relayContribution().SaveRelayContributionSettings(s);
    ASSERT_TRUE(saved) << saved.error().Message();
    // The service's own room is kept; without one it is not relaying.
    auto file = f.service.file();
    ASSERT_TRUE(file) << file.error().Message();
    EXPECT_EQ(file->GroupKey, serviceRoom);
    EXPECT_EQ(file->RelayEnabled, !serviceRoom.empty());
    EXPECT_EQ(file->RelayMaxSlots, 4);
    auto rt = rs::readHeadlessRuntimeStatus(5s);
    ASSERT_TRUE(rt) << rt.error().Message();
    EXPECT_EQ(rt->Relay.enabled, !serviceRoom.empty());
    EXPECT_EQ(rt->Relay.maxSlots, 4);

    // Reload and the log tail reach it too.
    auto reloaded = f.app->relayContribution().ServiceReload();
    ASSERT_TRUE(reloaded) << reloaded.error().Message();
    EXPECT_NE(reloaded->find("\"ok\":true"), std::string::npos) << *reloaded;
    auto logs = f.app->relayContribution().ServiceLogsTail(0);
    EXPECT_TRUE(logs) << logs.error().Message();
  }
}

TEST(ServiceCommandsProcess, PushToAStoppedServiceRewritesItsFile) {
  PV_NEEDS_ROOT();
  ServiceFixture f(standInConfig("svcroom", false), platform::ServiceStartType::Manual, std::string(kServiceHost));
  ASSERT_EQ(f.service.why, "");
  AppTestAccess::setCurrentGroup(*f.app, " room9 ");
  config::RelayContributionSettings s;
  s.CanRelay = s.ShareBandwidth = true;
  s.WindowStart = "7:30";
  auto saved = f.app->relayContribution().SaveRelayContributionSettings(s);
  ASSERT_TRUE(saved) << saved.error().Message();
  auto file = f.service.file();
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->GroupKey, "room9");
  EXPECT_TRUE(file->RelayEnabled);
  EXPECT_EQ(file->RelayWindowStart, "07:30");
  // The other keys keep their values.
  EXPECT_EQ(file->ServerHost, kServiceHost);

  // A file that does not load fails the push; the save keeps the old settings.
  writeFile(rs::headlessServiceConfigPath(), "relay_max_slots: [\n");
  config::RelayContributionSettings more = s;
  more.MaxSlots = 9;
  auto refused = f.app->relayContribution().SaveRelayContributionSettings(more);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("update stopped relay service config: ", 0), 0u)
      << refused.error().Message();
  EXPECT_EQ(f.app->relayContribution().GetRelayContributionSettings().MaxSlots, s.MaxSlots);
}

// The replies the service program never gives, from a scripted pipe.
TEST(ServiceCommands, ScriptedReplies) {
  TempDir dir;
  TempRoots roots(dir.path() / "roots");
  ScriptedServicePipe pipe;
  AppOptions o = testOptions(Services{}, dir.path() / "app" / "Pelorvane-Client");
  o.relayServiceSCMQuery = [] { return Result<rs::headlessSCMStatus>(svc("running")); };
  o.relayServiceCommand = [&](std::string_view c, Duration t) { return pipe.call(c, t); };
  auto app = App::New(prodConfig(), std::move(o));

  // "ok" false: the pipe is not counted as up.
  pipe.reply("status", std::string(R"({"ok":false,"ready":true,"version":"2.11.29"})"));
  auto st = app->relayContribution().observeRelayServiceStatus();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->ipc, "down");
  EXPECT_EQ(st->version, "");
  EXPECT_EQ(app->relayContribution().ServiceHealth().message, "后台中继服务进程存在，但 IPC 不可用");

  // The log count: 0 asks for 40, 1000 for 500.
  pipe.reply("logs", std::string("line"));
  (void)app->relayContribution().ServiceLogsTail(0);
  (void)app->relayContribution().ServiceLogsTail(1000);
  (void)app->Call("ServiceLogsTail", "[7]");
  std::vector<std::string> logs;
  for (const auto& c : pipe.commands())
    if (c.rfind("logs", 0) == 0) logs.push_back(c);
  EXPECT_EQ(logs, (std::vector<std::string>{"logs 40", "logs 500", "logs 7"}));

  // A configure refused without an error text carries the raw reply.
  pipe.reply("status", std::string(R"({"ok":true,"group_key":"g1"})"));
  pipe.reply("configure", std::string(R"({"ok":false})"));
  Status pushed = app->relayContribution().syncRelayServiceConfig("", config::RelayContributionSettings{});
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().Message(), R"(update relay service: {"ok":false})");
  pipe.reply("configure", std::string(R"({"ok":false,"error":"relay_max_slots must be between 1 and 16"})"));
  pushed = app->relayContribution().syncRelayServiceConfig("", config::RelayContributionSettings{});
  EXPECT_EQ(pushed.error().Message(), "update relay service: relay_max_slots must be between 1 and 16");

  // The reload's reply goes back as it came, trimmed.
  pipe.reply("reload", std::string("reloaded"));
  EXPECT_EQ(*app->Call("ServiceReload", "[]"), "\"reloaded\"");
}

// The page's status record is there also when the look failed: "unknown"
// when the service manager cannot be asked, "conflict" for a foreign
// registration (which also fails the look).
TEST(ServiceCommands, TheStatusRecordShowsUnknownAndConflict) {
  struct Case {
    const char* rule;
    std::function<Result<rs::headlessSCMStatus>()> query;
    const char* state;
    const char* startType;
  } cases[] = {
      {"the query fails", [] { return Result<rs::headlessSCMStatus>(Fail("service manager unavailable")); }, "unknown",
       "unknown"},
      {"a foreign registration", [] { return Result<rs::headlessSCMStatus>(svc("running", "automatic", true)); },
       "conflict", "automatic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    TempDir dir;
    TempRoots roots(dir.path() / "roots");
    AppOptions o = testOptions(Services{}, dir.path() / "app" / "Pelorvane-Client");
    o.relayServiceSCMQuery = c.query;
    auto app = App::New(prodConfig(), std::move(o));
    auto r = app->Call("ServiceStatus", "[]");
    ASSERT_TRUE(r) << r.error().Message();
    auto j = nlohmann::json::parse(*r);
    EXPECT_EQ(j.value("name", ""), "pelorvane-relay");
    EXPECT_EQ(j.value("state", ""), c.state);
    EXPECT_EQ(j.value("startType", ""), c.startType);
    EXPECT_EQ(j.value("ipc", ""), "down");
    EXPECT_FALSE(j.value("compatible", true));
  }
}

}  // namespace
}  // namespace pelorvane::app
