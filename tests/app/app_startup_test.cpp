/*
 * Drives an App through start-up, shutdown, the choice of its installation root and the move of
 * legacy resume states, on temporary folders and mostly with fake services. Service fakes,
 * progress callbacks and window hooks write into one recorder, so order across them can be
 * compared as a single list of strings. Effects that leave no recorded call are read back from
 * disk, the log file or the App's getters. Where only one step matters, a test calls it directly,
 * partly through AppTestAccess, in place of a whole start-up.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "app_fakes.h"
#include "app/identity.h"
#include "core/updater/upgrade_paths.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;

// An installation root with its marker, the client executable and a conf.ini.
struct Install {
  // Must stay the first member: root is initialised from dir, and exe from root, in declaration
  // order. Being first also makes it the last destroyed.
  TempDir dir;
  fs::path root = dir.path() / "inst";
  fs::path exe = root / "Pelorvane-Client";
  Install() {
    writeFile(root / ".pelorvane" / "manifest.json", "{}");
    writeFile(exe, "");
  }
};

// Drops the calls recorded with the prefix "bg:" and keeps the rest in order. Background steps run
// alongside the start-up, so their place in the list is not fixed and an exact comparison has to
// leave them out.
std::vector<std::string> foreground(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls)
    if (c.rfind("bg:", 0) != 0) out.push_back(c);
  return out;
}

TEST(AppStartup, RunsEveryStepInOrderWithItsProgress) {
  Install inst;
  // storage_path is relative on purpose: it has to resolve against the installation root, giving
  // root/received below.
  writeFile(inst.root / ".pelorvane" / "conf.ini", "storage_path=received\nserver_host=conf.test:50010\n");
  writeFile(inst.root / "Pelorvane-Client.old", "stale");
  const fs::path resumeDir = inst.root / ".pelorvane" / "resume";
  writeFile(resumeDir / "old.json", "{}");
  writeFile(resumeDir / "recent.json", "{}");
  // 8 days is 192 hours, past the 7 day (168 hour) limit, while recent.json keeps its fresh time
  // and must survive.
  ageFile(resumeDir / "old.json", std::chrono::hours(24 * 8));
  // Declared outside the inner block so that the recorder outlives the App, whose background steps
  // write to it until they are joined.
  FakeServices fs_;
  {
    auto app = App::New(prodConfig(), testOptions(fs_.all(), inst.exe));
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Progress goes into the same recorder as the service calls, which pins each message to its
    // place between the steps and not just to its own sequence.
    app->startupWithProgress(ctx, [&](std::string_view t, int p) { fs_.rec.add(fmt::format("progress {} {}", t, p)); });

    const std::string root = inst.root.string();
    // The whole list is compared, so a missing, additional or swapped foreground step fails the
    // test. A new start-up step that records a call needs its entry here.
    EXPECT_EQ(foreground(fs_.rec.calls()), (std::vector<std::string>{
                                               "progress 正在打开软件 35",
                                               "reports.ensure",
                                               "progress 正在准备运行环境 50",
                                               "plugins.init",
                                               "direct.startProbe",
                                               "relay.reconcile startup false",
                                               "update.initState",
                                               "progress 正在检查已准备的更新 65",
                                               "update.applyStaged",
                                               "online.prune " + root + "/.pelorvane/online-deliveries",
                                               "account.init",
                                               "folder.init",
                                               "progress 正在打开主界面 90",
                                           }));
    // Paths, log, settings and identity are in place.
    ASSERT_TRUE(app->installPaths());
    EXPECT_EQ(app->installPaths()->Root, inst.root);
    EXPECT_EQ(app->GetStoragePath(), (inst.root / "received").string());
    EXPECT_TRUE(fs::is_directory(inst.root / "received"));
    EXPECT_EQ(app->appConfig()->ServerHost, "conf.test:50010");
    // rfind with position 0 can match only at the start, so a result of 0 means the id begins with
    // "machine_"; any other id gives npos.
    EXPECT_EQ(app->machineID().rfind("machine_", 0), 0u);
    EXPECT_FALSE(fs::exists(inst.root / "Pelorvane-Client.old"));  // automatic update is built
    const std::string log = readFile(inst.root / ".pelorvane" / "pelorvane.log");
    // A failed ownership check is logged and does not stop the start-up: the steps after it are in
    // the list above.
    EXPECT_NE(log.find("background relay ownership check failed: scm unavailable"), std::string::npos);
    // Resume states older than 7 days are gone.
    EXPECT_NE(log.find("resume cleanup removed 1 expired states"), std::string::npos);
    EXPECT_FALSE(fs::exists(resumeDir / "old.json"));
    EXPECT_TRUE(fs::exists(resumeDir / "recent.json"));
    EXPECT_NE(log.find("[machine] machine_id resolved"), std::string::npos);
  }
  // The background steps ran (the App joined them when it went away).
  for (const char* bg : {"bg:update.cleanupOld", "bg:direct.networkProfile", "bg:update.loop",
                         "bg:direct.publicIP conf.test:50010 cancellable=false"}) {
    // Only presence is checked, since the order among background steps is not fixed.
    EXPECT_TRUE(fs_.rec.has(bg)) << bg;
  }
}

TEST(AppStartup, WithoutProgressFunctionAndWithoutInstallation) {
  TempDir dir;
  // No marker is written beside or above this executable, so no installation is found and its own
  // folder, bin, takes the root's place.
  const fs::path exe = dir.path() / "bin" / "Pelorvane-Client";
  writeFile(exe, "");
  // Lies under bin/data, the storage path used when there is no conf.ini, and not under bin itself
  // where the log goes.
  const fs::path oldState = dir.path() / "bin" / "data" / ".pelorvane" / "resume" / "old.json";
  writeFile(oldState, "{}");
  ageFile(oldState, std::chrono::hours(24 * 8));
  FakeServices fs_;
  auto app = App::New(prodConfig(), testOptions(fs_.all(), exe));
  // A null progress function is accepted; the start-up still gets as far as folder.init.
  app->startupWithProgress(Context::Background(), nullptr);
  EXPECT_TRUE(fs_.rec.has("folder.init"));
  EXPECT_FALSE(app->installPaths());
  // Log, settings and data live next to the executable.
  EXPECT_TRUE(fs::exists(dir.path() / "bin" / "pelorvane.log"));
  EXPECT_EQ(app->GetStoragePath(), (dir.path() / "bin" / "data").string());
  EXPECT_FALSE(fs::exists(oldState));  // the resume clean-up ran under the storage path
}

TEST(AppStartup, NotBuiltServicesSayTheyAreNotBuilt) {
  Install inst;
  // An empty Services has no subsystem behind it, so each call that needs one must log a line and
  // return without failing.
  auto app = App::New(prodConfig(), testOptions(Services{}, inst.exe));
  app->startupWithProgress(Context::Background(), nullptr);
  app->shutdown(Context::Background());
  const std::string log = readFile(inst.root / ".pelorvane" / "pelorvane.log");
  for (const char* line : {"[auth] initAuth: not built yet",
                           "[folder] initFolder: not built yet", "[network] startStartupNetworkProbe: not built yet"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // The program's features are reported on even while their subsystems are not built.
  DesktopCapabilities c = app->GetDesktopCapabilities();
  EXPECT_EQ(c.platform, "linux");
  EXPECT_TRUE(c.automaticUpdate && c.backgroundService && c.externalPlugins && c.folderSync);
  // The one capability expected to be false here, although the other subsystems are just as
  // absent.
  EXPECT_FALSE(c.browserLogin);
  // The relay contribution and the plugin set-up are built into the App itself.
  EXPECT_EQ(log.find("[relay]"), std::string::npos);
  EXPECT_EQ(log.find("[plugins]"), std::string::npos);
  EXPECT_NE(log.find("[upgrade] initUpgradeState: not built yet"), std::string::npos);
}

TEST(AppStartup, NoDataFolderShowsTheFatalDialogAndQuits) {
  TempDir dir;
  FakeServices fs_;
  auto app = App::New(prodConfig(), testOptions(fs_.all(), dir.path() / "Pelorvane-Client"));
  std::vector<MessageDialogOptions> dialogs;
  WindowHooks h;
  h.messageDialog = [&](const Context&, const MessageDialogOptions& o) {
    dialogs.push_back(o);
    fs_.rec.add("dialog");
  };
  h.quit = [&](const Context&) { fs_.rec.add("quit"); };
  app->SetWindowHooks(h);
  // Enters the failure path directly, so the test needs no folder that really refuses to be
  // created.
  AppTestAccess::failStartupNoDataDir(*app, Context::Background(), [&](std::string_view t, int p) {
    fs_.rec.add(fmt::format("progress {} {}", t, p));
  });
  // An assertion, not an expectation: the lines below index dialogs[0], which must exist.
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].type, shell::MessageKind::Error);
  EXPECT_EQ(dialogs[0].title, "无法启动 Pelorvane");
  EXPECT_EQ(dialogs[0].message, "无法准备本机数据目录，请检查用户目录权限后重试。");
  EXPECT_EQ(dialogs[0].buttons, std::vector<std::string>{"退出"});
  // The progress text comes first with 0 percent, and quit follows only after the dialog has
  // returned, so the user can read the reason before the program goes.
  EXPECT_EQ(fs_.rec.calls(),
            (std::vector<std::string>{"progress 无法准备本机数据目录，请检查用户目录权限 0", "dialog", "quit"}));
}

TEST(AppShutdown, StopsInOrderAndOnlyOnce) {
  TempDir dir;
  FakeServices fs_;
  auto app = App::New(prodConfig(), testOptions(fs_.all(), dir.path() / "Pelorvane-Client"));
  // The P2P object is put in by hand because no start-up runs that could create one; without it
  // there would be no p2p.close to record.
  AppTestAccess::setP2P(*app, std::make_shared<FakeP2P>(fs_.rec));
  // Shutdown without a start-up: every step works on what exists.
  app->shutdown(Context::Background());
  // A second shutdown runs the same steps again in the same order, so the services receive their
  // stop calls twice: six entries per call, twelve in want. Stop and close functions therefore
  // have to tolerate repetition.
  app->shutdown(Context::Background());
  std::vector<std::string> once = {"account.stop", "folder.stop", "reports.stop",
                                   "direct.resetPunch", "p2p.close", "plugins.close"};
  std::vector<std::string> want = once;
  want.insert(want.end(), once.begin(), once.end());
  EXPECT_EQ(fs_.rec.calls(), want);
  EXPECT_TRUE(AppTestAccess::resumeWriterClosed(*app));
}

TEST(AppDev, TakesADevelopmentSlotAndReleasesItAtShutdown) {
  TempDir dir;
  auto cfg = prodConfig();
  cfg->Env = "dev";
  std::vector<std::string> errs;
  AppOptions o = testOptions(Services{}, dir.path() / "Pelorvane-Client");
  o.stdErr = [&](std::string_view l) { errs.emplace_back(l); };
  auto app = App::New(cfg, o);
  const fs::path slot = dir.path() / "build" / "bin1";
  // In env "dev" App::New itself takes the slot, so the paths are there before any start-up.
  ASSERT_TRUE(app->installPaths());
  EXPECT_EQ(app->installPaths()->Root, slot);
  // The slot names the device, so a restart in the same slot is the same member.
  const std::string id = "client_0a1b2c3d4e5f_dev_" + DevSlotSuffix(slot);
  // Checks the readable part on its own, because id above is built with the same DevSlotSuffix the
  // App may use and would follow a change in it.
  EXPECT_TRUE(id.starts_with("client_0a1b2c3d4e5f_dev_bin1_")) << id;
  EXPECT_EQ(app->GetClientID(), id);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0], "[dev] using isolated root: " + slot.string());
  EXPECT_TRUE(fs::exists(slot / ".pelorvane" / ".dev.lock"));
  // The upgrade folder is the slot's, not the one beside the build's program.
  auto upgrade = core::updater::RuntimeUpgradeDir();
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(*upgrade, slot / ".pelorvane" / "runtime" / "upgrade");
  app->shutdown(Context::Background());
  EXPECT_FALSE(fs::exists(slot / ".pelorvane" / ".dev.lock"));
  EXPECT_TRUE(core::updater::getRuntimeUpgradeDirOverride().empty());

  // The first App is shut down but not yet destroyed, so getting bin1 again shows that shutdown
  // alone frees the slot.
  auto again = App::New(cfg, o);
  ASSERT_TRUE(again->installPaths());
  EXPECT_EQ(again->installPaths()->Root, slot);
  EXPECT_EQ(again->GetClientID(), id);
  again->shutdown(Context::Background());
}

// PELORVANE_TEST_INSTALL_ROOT names the installation in env "dev" only, and
// only a checked folder: no link at any level, the marker inside, nobody
// else may write it. Otherwise the slot (dev) or nothing (prod) stays.
TEST(AppDev, TakesTheTestInstallationRootOnlyInDevAndOnlyAChecked) {
  TempDir dir;
  const fs::path work = dir.path() / "work";
  const fs::path slot = work / "build" / "bin1";
  // Canonical because the system's temporary folder may itself be reached through a link, which
  // would get even the valid cases refused.
  const fs::path named = fs::canonical(dir.path()) / "inst";  // no link on the way
  struct Case {
    const char* name;
    const char* env;
    // Runs inside the loop, after the clean-up, and not while the table is built; otherwise the
    // folders of all cases would exist together.
    std::function<std::string()> prepare;  // the variable's value
    std::optional<fs::path> root;          // none: no installation yet
  };
  const Case cases[] = {
      {"dev, an installation with its launcher", "dev",
       [&] {
         // The launcher beside a .pelorvane folder is enough of a marker, even with no
         // manifest.json inside.
         writeFile(named / "Pelorvane", "");
         fs::create_directories(named / ".pelorvane");
         return named.string();
       },
       named},
      {"dev, an installation with its manifest", "dev",
       [&] {
         writeFile(named / ".pelorvane" / "manifest.json", "{}");
         // The trailing slash must be dropped from Root: as paths, "inst/" and "inst" compare
         // unequal. The message on stdErr still shows the value as it was given.
         return named.string() + "/";
       },
       named},
      {"prod", "prod",
       [&] {
         // The same valid folder as in the dev cases, so only the environment makes the
         // difference; nothing is printed either.
         writeFile(named / ".pelorvane" / "manifest.json", "{}");
         return named.string();
       },
       std::nullopt},
      {"dev, relative", "dev",
       [&] {
         writeFile(named / ".pelorvane" / "manifest.json", "{}");
         // Names the valid folder correctly from the current directory; being relative is the only
         // reason to refuse it.
         return fs::relative(named, fs::current_path()).string();
       },
       slot},
      {"dev, a link to the installation", "dev",
       [&] {
         writeFile(named / ".pelorvane" / "manifest.json", "{}");
         fs::create_directory_symlink(named, named.parent_path() / "link");
         return (named.parent_path() / "link").string();
       },
       slot},
      {"dev, through a linked folder", "dev",
       [&] {
         writeFile(named / ".pelorvane" / "manifest.json", "{}");
         // "up" points back at its own parent, so up/inst reaches the real folder with the link in
         // the middle of the path and not at its end.
         fs::create_directory_symlink(named.parent_path(), named.parent_path() / "up");
         return (named.parent_path() / "up" / "inst").string();
       },
       slot},
      {"dev, a linked hidden folder", "dev",
       [&] {
         writeFile(dir.path() / "elsewhere" / "manifest.json", "{}");
         fs::create_directories(named);
         // Here the named folder is real and the link sits one level below it, so checking only
         // the path in the variable would not be enough.
         fs::create_directory_symlink(dir.path() / "elsewhere", named / ".pelorvane");
         return named.string();
       },
       slot},
      {"dev, a linked manifest", "dev",
       [&] {
         writeFile(dir.path() / "manifest.json", "{}");
         fs::create_directories(named / ".pelorvane");
         // One level deeper again: both folders are real and only the marker file is a link.
         fs::create_symlink(dir.path() / "manifest.json", named / ".pelorvane" / "manifest.json");
         return named.string();
       },
       slot},
      {"dev, no marker", "dev",
       [&] {
         // The hidden folder alone does not count as a marker; it takes the manifest or the
         // launcher.
         fs::create_directories(named / ".pelorvane");
         return named.string();
       },
       slot},
      {"dev, others may write it", "dev",
       [&] {
         writeFile(named / ".pelorvane" / "manifest.json", "{}");
         // Write permission for the group is already enough to refuse the folder.
         fs::permissions(named / ".pelorvane", fs::perms::group_write, fs::perm_options::add);
         return named.string();
       },
       slot},
      {"dev, with a dot-dot", "dev",
       [&] {
         writeFile(named / ".pelorvane" / "manifest.json", "{}");
         fs::create_directories(dir.path() / "sub");
         // sub exists, so the path does resolve to the valid folder; it is refused for containing
         // ".." at all.
         return (named.parent_path() / "sub" / ".." / "inst").string();
       },
       slot},
      {"dev, missing", "dev", [&] { return (named.parent_path() / "none").string(); }, slot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each case starts from an empty tree, "work" included, so that bin1 is free again. remove_all
    // deletes a link itself and does not follow it, which matters for "up": following it would
    // empty the whole temporary folder.
    for (const char* p : {"inst", "link", "up", "elsewhere", "manifest.json", "sub", "work"})
      fs::remove_all(dir.path() / p, ec);
    const std::string value = c.prepare();
    ::setenv("PELORVANE_TEST_INSTALL_ROOT", value.c_str(), 1);
    auto cfg = prodConfig();
    cfg->Env = c.env;
    std::vector<std::string> errs;
    AppOptions o = testOptions(Services{}, work / "Pelorvane-Client");
    o.stdErr = [&](std::string_view l) { errs.emplace_back(l); };
    // The variable is set just for this call and removed right after it, before any assertion can
    // leave the test and pass it on to later ones.
    auto app = App::New(cfg, o);
    ::unsetenv("PELORVANE_TEST_INSTALL_ROOT");
    if (c.root) {
      ASSERT_TRUE(app->installPaths());
      EXPECT_EQ(app->installPaths()->Root, *c.root);
      EXPECT_EQ(app->installPaths()->ManifestPath, *c.root / ".pelorvane" / "manifest.json");
    } else {
      EXPECT_FALSE(app->installPaths());
      EXPECT_TRUE(errs.empty());
    }
    if (std::string_view(c.env) == "dev") {
      // The slot is still taken: it names the device.
      EXPECT_TRUE(app->GetClientID().starts_with("client_0a1b2c3d4e5f_dev_bin1_")) << app->GetClientID();
      // errs[0] reports the slot and errs[1] the decision on the variable, so a refusal is never
      // silent.
      ASSERT_EQ(errs.size(), 2u);
      const std::string& said = errs[1];
      // A refused folder leaves the slot as root, so for a dev case this comparison tells refused
      // from accepted.
      if (c.root == slot) {
        EXPECT_TRUE(said.starts_with("[dev] PELORVANE_TEST_INSTALL_ROOT not used: ")) << said;
      } else {
        EXPECT_EQ(said, "[dev] installation root from PELORVANE_TEST_INSTALL_ROOT: " + value);
      }
    }
    // Frees the slot for the next case, which expects bin1 in its client id again.
    app->shutdown(Context::Background());
  }
}

// Legacy resume states under the storage path move to the installation root.
TEST(AppMigrateResume, MovesNewFilesAndKeepsExistingOnes) {
  Install inst;
  const fs::path storage = inst.dir.path() / "store";
  const fs::path oldDir = storage / ".pelorvane" / "resume", newDir = inst.root / ".pelorvane" / "resume";
  writeFile(oldDir / "a.json", "old-a");
  // Upper-case extension and .tmp ending together: the match ignores case and takes unfinished
  // writes along.
  writeFile(oldDir / "b.JSON.tmp", "old-b");
  writeFile(oldDir / "c.json", "old-c");
  writeFile(oldDir / "notes.txt", "keep");
  writeFile(newDir / "c.json", "new-c");
  fs::create_symlink(inst.dir.path() / "elsewhere.json", oldDir / "link.json");
  auto app = App::New(prodConfig(), testOptions(Services{}, inst.exe));
  // These calls replace the start-up and keep its order: the log is expected under the
  // installation root, so the root must be known before initLogger, and the storage path must be
  // set before the migration looks below it.
  ASSERT_TRUE(app->detectInstallPaths());
  app->initLogger();
  AppTestAccess::setStoragePath(*app, storage);
  app->migrateLegacyResumeDir();

  EXPECT_EQ(readFile(newDir / "a.json"), "old-a");
  EXPECT_EQ(readFile(newDir / "b.JSON.tmp"), "old-b");
  EXPECT_EQ(readFile(newDir / "c.json"), "new-c");  // the new copy wins
  // The old duplicate is deleted, not left behind, although its content was never taken over.
  EXPECT_FALSE(fs::exists(oldDir / "c.json"));
  EXPECT_TRUE(fs::exists(oldDir / "notes.txt"));  // not a resume state: folder stays
  EXPECT_FALSE(fs::exists(newDir / "link.json"));
  const std::string log = readFile(inst.root / ".pelorvane" / "pelorvane.log");
  // The count covers files really moved: a.json and b.JSON.tmp make 2. The dropped c.json,
  // notes.txt and the link are not in it.
  EXPECT_NE(log.find("[resume-migrate] moved 2 resume state(s) " + oldDir.string() + " \u2192 " + newDir.string()),
            std::string::npos);
}

TEST(AppMigrateResume, StoragePathEqualToRootMigratesNothing) {
  Install inst;
  writeFile(inst.root / ".pelorvane" / "resume" / "a.json", "x");
  auto app = App::New(prodConfig(), testOptions(Services{}, inst.exe));
  ASSERT_TRUE(app->detectInstallPaths());
  // Old and new resume folder are now the same. Without a check for this, a.json would look like a
  // state that already exists at its destination, and the rule that removes the old copy would
  // delete the only one.
  AppTestAccess::setStoragePath(*app, inst.root);
  app->migrateLegacyResumeDir();
  EXPECT_TRUE(fs::exists(inst.root / ".pelorvane" / "resume" / "a.json"));
}

}  // namespace
}  // namespace pelorvane::app
