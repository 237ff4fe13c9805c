#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "app/update/app_self_update.h"
#include "app_fakes.h"
#include "base/crypto.h"
#include "core/installroot/manifest.h"
#include "core/updater/apply.h"
#include "core/updater/upgrade_paths.h"
#include "core/updater/upgrade_state.h"
#include "support/eventually.h"
#include "support/zip_writer.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;
namespace up = core::updater;

// A package of 2.12.0 staged in upgrade for a client of 2.11.29.
void stage2120(const fs::path& upgrade, Clock& clock) {
  const std::string pkg = pelorvane::testing::MakeZip({{".pelorvane/bin/2.12.0/Pelorvane-Client", "new client"}});
  writeFile(upgrade / "staged" / "upgrade_2.12.0.pkg", pkg);
  up::UpgradeRuntimeState s = up::DefaultState("2.11.29", clock);
  s.State = "staged";
  s.TargetVersion = "2.12.0";
  s.PackageSHA256 = Sha256Hex(ByteView(pkg));
  s.Progress = 100;
  ASSERT_TRUE(up::SaveState(upgrade / "state.json", &s, clock));
}

// A client started in an installation with a package staged: the start-up
// steps apply it into its version folder, the manifest names it, and
// "GetUpgradeState" shows the state file. Outside env "dev" the crash tests'
// PELORVANE_TEST_APPLY_KILL_AT is not read: the apply runs through its steps.
TEST(AppSelfUpdate, StartupAppliesTheStagedPackageAndShowsTheState) {
  ::setenv("PELORVANE_TEST_APPLY_KILL_AT", "applying-saved", 1);
  TempDir dir;
  const fs::path root = dir.path() / "inst";
  const fs::path exe = root / ".pelorvane" / "bin" / "2.11.29" / "Pelorvane-Client";
  writeFile(exe, "old client");
  writeFile(root / ".pelorvane" / "manifest.json", R"({"current":"2.11.29"})");
  const fs::path upgrade = root / ".pelorvane" / "runtime" / "upgrade";
  up::SetRuntimeUpgradeDirOverride(upgrade);
  FakeClock clock;
  stage2120(upgrade, clock);

  FakeServices fs_;
  Services services = fs_.all();
  auto update = std::make_shared<AppSelfUpdate>();
  services.update = update;
  {
    AppOptions options = testOptions(services, exe);
    auto log = std::make_shared<std::string>();
    options.logEcho = [log](std::string_view line) { *log += std::string(line) + "\n"; };
    auto app = App::New(prodConfig(), std::move(options));
    update->Bind(app.get());
    auto [ctx, cancel] = WithCancel(Context::Background());
    app->startupWithProgress(ctx, [](std::string_view, int) {});
    auto manifest = core::installroot::ReadManifest(root / ".pelorvane" / "manifest.json");
    ASSERT_TRUE(manifest && *manifest);
    EXPECT_EQ((**manifest).current, "2.12.0") << *log;
    EXPECT_EQ(log->find("PELORVANE_TEST_APPLY_KILL_AT"), std::string::npos) << *log;
    std::ifstream in(root / ".pelorvane" / "bin" / "2.12.0" / "Pelorvane-Client");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "new client");
    // The state file's view, or the loop's first cycle, which fails here:
    // this build trusts no publisher key, so nothing is fetched. The cycle
    // may still be "checking" when first read.
    auto view = app->Call("GetUpgradeState", "[]");
    ASSERT_TRUE(view) << view.error().Message();
    const auto settled = [](const std::string& v) {
      return v.find("\"state\":\"idle\"") != std::string::npos ||
             v.find("\"phaseText\":\"暂时无法更新，仍可使用当前版本\"") != std::string::npos;
    };
    EXPECT_TRUE(pelorvane::testing::Eventually([&] {
      view = app->Call("GetUpgradeState", "[]");
      return view && settled(*view);
    })) << (view ? *view : view.error().Message());
    ASSERT_TRUE(view);
    EXPECT_NE(view->find("\"readyToRestart\":false"), std::string::npos) << *view;
    cancel();
  }
  up::SetRuntimeUpgradeDirOverride({});
  ::unsetenv("PELORVANE_TEST_APPLY_KILL_AT");
}

const char* g_killStep = nullptr;
bool killAtStep(std::string_view step) {
  if (step == g_killStep) ::kill(::getpid(), SIGKILL);
  return true;
}

// A client outside an installation killed between the two renames of its
// in-place apply leaves no executable, only "<exe>.old" and "<exe>.next":
// the next start finishes the replacement before any clean-up, so a whole
// executable (the new one) is in place and no companion stays.
TEST(AppSelfUpdate, AStartAfterAKillBetweenTheRenamesRunsAWholeVersion) {
  TempDir dir;
  const fs::path exe = dir.path() / "loose" / "Pelorvane-Client";
  writeFile(exe, "old client");
  const fs::path upgrade = dir.path() / "upgrade";
  up::SetRuntimeUpgradeDirOverride(upgrade);
  FakeClock clock;
  stage2120(upgrade, clock);

  g_killStep = "rename-next";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    up::SetApplyStepHook(killAtStep);
    up::ApplyOptions o;
    o.CurrentVersion = "2.11.29";
    o.ExecutablePath = exe;
    (void)up::ApplyStagedOnStartup(o, clock);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_FALSE(fs::exists(exe));
  ASSERT_TRUE(fs::exists(exe.string() + ".next"));

  FakeServices fs_;
  Services services = fs_.all();
  auto update = std::make_shared<AppSelfUpdate>();
  services.update = update;
  {
    auto log = std::make_shared<std::string>();
    AppOptions options = testOptions(services, exe);
    options.logEcho = [log](std::string_view line) { *log += std::string(line) + "\n"; };
    auto app = App::New(prodConfig(), std::move(options));
    update->Bind(app.get());
    auto [ctx, cancel] = WithCancel(Context::Background());
    app->startupWithProgress(ctx, [](std::string_view, int) {});
    cancel();
    std::ifstream in(exe);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "new client") << *log;
    EXPECT_FALSE(fs::exists(exe.string() + ".next"));
    EXPECT_FALSE(fs::exists(exe.string() + ".old"));
  }
  up::SetRuntimeUpgradeDirOverride({});
}

}  // namespace
}  // namespace pelorvane::app
