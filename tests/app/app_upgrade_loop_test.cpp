// The App's upgrade loop on a fake clock: which interval it backs off to,
// a transfer putting cycles off, a prepared update ending the loop,
// development builds, and the old-version clean-up holding cycles back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "app/update/app_self_update.h"
#include "app_fakes.h"
#include "base/crypto.h"
#include "config/upgrade_settings.h"
#include "core/installroot/manifest.h"
#include "core/installroot/paths.h"
#include "core/updater/upgrade_paths.h"
#include "core/updater/upgrade_state.h"
#include "support/update_host.h"
#include "support/zip_writer.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;
namespace up = core::updater;
namespace ir = core::installroot;
using std::chrono::seconds;
using pelorvane::testing::ManifestFields;
using pelorvane::testing::ReadText;
using pelorvane::testing::ScriptedResponse;
using pelorvane::testing::UpdateHost;

class AppUpgradeLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    up::SetRuntimeUpgradeDirOverride(upgrade);
    ::unsetenv(config::kTestUpdatePublisherKeyVar);
  }
  void TearDown() override {
    if (loop.valid()) {
      cancel();
      loop.wait();
    }
    app.reset();
    up::SetRuntimeUpgradeDirOverride({});
    ::unsetenv(config::kTestUpdatePublisherKeyVar);
  }
  // An App of cfg for the executable exe; a "dev" App keeps its
  // installation in work/build/bin1.
  void make(std::shared_ptr<config::AppConfig> cfg, const fs::path& exe) {
    services = fakes.all();
    update = std::make_shared<AppSelfUpdate>();
    services.update = update;
    AppOptions o = testOptions(services, exe);
    o.clock = clock;
    o.workingDir = work;
    o.logEcho = [log = log](std::string_view line) { *log += std::string(line) + "\n"; };
    app = App::New(std::move(cfg), std::move(o));
    update->Bind(app.get());
  }
  void startLoop() {
    loop = std::async(std::launch::async, [this, ctx = ctx] { update->UpgradeLoop(ctx); });
  }
  std::string view() {
    auto v = app->Call("GetUpgradeState", "[]");
    return v ? *v : "error: " + v.error().Message();
  }
  // A host offering version with a package holding a client of that version.
  std::unique_ptr<UpdateHost> hostOffering(const std::string& version) {
    std::string why;
    auto host = UpdateHost::Start(&why);
    EXPECT_TRUE(host) << why;
    if (!host) return host;
    auto pkg = std::make_shared<std::string>(
        pelorvane::testing::MakeZip({{ir::ClientEntryPath(version), "new client"}}));
    host->ServePackageBytes("/pkg", pkg);
    ManifestFields f;
    f.channel = "dev";  // the channel of env "dev"
    f.latestVersion = version;
    f.downloadUrl = host->httpURL("/pkg");
    f.sha256 = Sha256Hex(ByteView(std::string_view(*pkg)));
    host->ServeManifest(ScriptedResponse{.body = host->SignedManifest(f)});
    ::setenv(config::kTestUpdatePublisherKeyVar, host->PublisherKeySetting().c_str(), 1);
    return host;
  }
  static std::shared_ptr<config::AppConfig> devConfig(const std::string& host) {
    auto c = prodConfig();
    c->Env = "dev";
    c->ServerHost = host;
    return c;
  }

  TempDir dir;
  const fs::path work = dir.path() / "work";
  const fs::path slot = work / "build" / "bin1";
  const fs::path upgrade = dir.path() / "upgrade";
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<std::string> log = std::make_shared<std::string>();
  FakeServices fakes;
  Services services;
  std::shared_ptr<AppSelfUpdate> update;
  std::unique_ptr<App> app;
  Context ctx;
  CancelFunc cancel;
  std::future<void> loop;

 public:
  AppUpgradeLoop() { std::tie(ctx, cancel) = WithCancel(Context::WithClock(clock)); }
};

// Failed cycles back off from 60 s to the environment's interval: 3600 s
// (ceiling 900 s) outside "dev", 300 s in it. Without a publisher key every
// check fails before any request.
TEST_F(AppUpgradeLoop, BackoffFollowsTheEnvironmentsInterval) {
  struct Case {
    const char* env;
    std::vector<int> waits;
  };
  const Case cases[] = {
      {"prod", {60, 120, 240, 480, 900, 900}},
      {"dev", {60, 120, 240, 300, 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    auto cfg = prodConfig();
    cfg->Env = c.env;
    make(cfg, dir.path() / c.env / "Pelorvane-Client");
    startLoop();
    for (size_t i = 0; i < c.waits.size(); ++i) {
      ASSERT_TRUE(clock->WaitForTimerDueIn(seconds(c.waits[i]))) << "wait " << i << "\n" << *log;
      // Waiting: the cycle before has ended, failed.
      EXPECT_NE(view().find("\"phase\":\"failed\""), std::string::npos) << view();
      clock->Advance(seconds(c.waits[i]));
    }
    cancel();
    loop.get();
    app.reset();
    std::tie(ctx, cancel) = WithCancel(Context::WithClock(clock));
  }
}

// A running transfer puts each cycle off without a check or a change of the
// view (60 s, then 120 s); once it has ended the next cycle checks, finds
// nothing newer and waits the interval.
TEST_F(AppUpgradeLoop, ATransferPutsTheCycleOff) {
  auto host = hostOffering("2.11.29");
  ASSERT_TRUE(host);
  make(devConfig(host->server().hostPort()), work / "Pelorvane-Client");
  AppTestAccess::setTransferring(*app, true);
  const std::string before = view();
  startLoop();
  ASSERT_TRUE(clock->WaitForTimerDueIn(seconds(60))) << *log;
  EXPECT_TRUE(host->server().RequestsTo("/api/upgrade/manifest").empty());
  EXPECT_EQ(view(), before);
  clock->Advance(seconds(60));
  ASSERT_TRUE(clock->WaitForTimerDueIn(seconds(120))) << *log;
  EXPECT_TRUE(host->server().RequestsTo("/api/upgrade/manifest").empty());
  AppTestAccess::setTransferring(*app, false);
  clock->Advance(seconds(120));
  ASSERT_TRUE(clock->WaitForTimerDueIn(seconds(300))) << *log;
  EXPECT_EQ(host->server().RequestsTo("/api/upgrade/manifest").size(), 1u);
  EXPECT_NE(view().find("\"phase\":\"idle\""), std::string::npos) << view();
}

// A cycle that prepares the update for the next start ends the loop: the
// version folder and the manifest name it, and no further check comes.
TEST_F(AppUpgradeLoop, APreparedUpdateEndsTheLoop) {
  auto host = hostOffering("2.12.0");
  ASSERT_TRUE(host);
  const fs::path exe = slot / ".pelorvane" / "bin" / "2.11.29" / ir::kClientExeName;
  writeFile(exe, "old client");
  writeFile(slot / ".pelorvane" / "manifest.json", R"({"current":"2.11.29"})");
  make(devConfig(host->server().hostPort()), exe);
  startLoop();
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(120)), std::future_status::ready) << *log;
  loop.get();
  const std::string v = view();
  EXPECT_NE(v.find("\"readyToRestart\":true"), std::string::npos) << v << "\n" << *log;
  EXPECT_NE(v.find("\"phase\":\"staged\""), std::string::npos) << v;
  auto m = ir::ReadManifest(slot / ".pelorvane" / "manifest.json");
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((**m).current, "2.12.0");
  EXPECT_EQ(ReadText(slot / ".pelorvane" / "bin" / "2.12.0" / ir::kClientExeName), "new client");
  EXPECT_EQ(ReadText(exe), "old client");
  clock->Advance(seconds(3600));
  EXPECT_EQ(host->server().RequestsTo("/api/upgrade/manifest").size(), 1u);
}

// A development build (name ending "-dev" before an optional ".exe", exact
// case) neither applies a staged package nor starts the loop; other names
// do both.
TEST_F(AppUpgradeLoop, DevelopmentBuildNames) {
  struct Case {
    const char* name;
    bool dev;
  };
  const Case cases[] = {
      {"Pelorvane-Client-dev", true},
      {"Pelorvane-Client-dev.exe", true},
      {"Pelorvane-Client-DEV.exe", false},
      {"Pelorvane-Client-dev.EXE", false},
      {"Pelorvane-Client", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path exe = dir.path() / c.name / c.name;
    writeFile(exe, "old client");
    fs::remove_all(upgrade);
    const std::string pkg = pelorvane::testing::MakeZip({{ir::ClientEntryPath("2.12.0"), "new client"}});
    writeFile(upgrade / "staged" / "upgrade_2.12.0.pkg", pkg);
    up::UpgradeRuntimeState s = up::DefaultState("2.11.29", *clock);
    s.State = "staged";
    s.TargetVersion = "2.12.0";
    s.PackageSHA256 = Sha256Hex(ByteView(pkg));
    s.Progress = 100;
    ASSERT_TRUE(up::SaveState(upgrade / "state.json", &s, *clock));
    make(prodConfig(), exe);
    update->ApplyStagedUpgradeOnStartup();
    EXPECT_EQ(ReadText(exe), c.dev ? "old client" : "new client");
    EXPECT_EQ(up::LoadState(upgrade / "state.json")->State, c.dev ? "staged" : "idle");
    startLoop();
    if (c.dev) {
      EXPECT_EQ(loop.wait_for(std::chrono::seconds(60)), std::future_status::ready);
      // No cycle ran: the view is still the state file's.
      EXPECT_NE(view().find("\"state\":\"staged\""), std::string::npos) << view();
    } else {
      // The first cycle fails (no publisher key) and backs off.
      EXPECT_TRUE(clock->WaitForTimerDueIn(seconds(60))) << *log;
    }
    cancel();
    loop.get();
    app.reset();
    log->clear();
    std::tie(ctx, cancel) = WithCancel(Context::WithClock(clock));
  }
}

// The clean-up holds the upgrade lock through its 30 s: a cycle that wants
// to start meanwhile begins only once the manifest has been pruned.
TEST_F(AppUpgradeLoop, ACycleWaitsForTheCleanUp) {
  const ir::Paths paths = ir::NewPaths(slot);
  ir::Manifest m;
  int64_t at = 100;
  for (const char* v : {"2.0.0", "2.1.0", "2.2.0", "2.3.0", "2.11.29"}) {
    m.versions.push_back({v, ir::ClientEntryPath(v), at++});
    writeFile(paths.VersionedExePath(v), "exe");
  }
  m.current = "2.11.29";
  ASSERT_TRUE(ir::WriteManifest(paths.ManifestPath, m, 1));
  make(devConfig("example.test:50010"), paths.VersionedExePath("2.11.29"));
  auto cleanup = std::async(std::launch::async, [this, ctx = ctx] { update->CleanupOldVersions(ctx); });
  ASSERT_TRUE(clock->WaitForTimerDueIn(seconds(30))) << *log;
  startLoop();
  // Held back: the view is still the state file's, no cycle has begun.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(view().find("\"phase\":\"failed\""), std::string::npos) << view();
  EXPECT_EQ(loop.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock->Advance(seconds(30));
  cleanup.get();
  // Then the cycle runs (and fails: no publisher key) and backs off.
  ASSERT_TRUE(clock->WaitForTimerDueIn(seconds(60))) << *log;
  EXPECT_NE(view().find("\"phase\":\"failed\""), std::string::npos) << view();
  auto pruned = ir::ReadManifest(paths.ManifestPath);
  ASSERT_TRUE(pruned && *pruned);
  std::vector<std::string> kept;
  for (const auto& v : (**pruned).versions) kept.push_back(v.version);
  EXPECT_EQ(kept, (std::vector<std::string>{"2.3.0", "2.11.29"})) << *log;
  for (const char* gone : {"2.0.0", "2.1.0", "2.2.0"}) EXPECT_FALSE(fs::exists(paths.BinDir / gone)) << gone;
  EXPECT_TRUE(fs::exists(paths.VersionedExePath("2.3.0")));
}

}  // namespace
}  // namespace pelorvane::app
