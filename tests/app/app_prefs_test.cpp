/*
 * Runs an App built on fake services inside a temporary installation, and checks preferences,
 * storage path, relay settings, unfinished transfers, statistics, build information and the table
 * of callable operations. A test changes state through the App or the fakes, then looks at three
 * places for the effect: the App's own getters, the recorded service calls and the files on disk.
 * Saved settings go to conf.ini, so several tests prove that a refused or failed change left both
 * that file and the value in memory alone. Operations reached through Call take a JSON array of
 * arguments and give JSON text or an error.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_fakes.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;

// Member order matters: the paths are built from dir, so dir must come first, and destruction runs
// backwards, so the App goes before the fakes it uses and before its folder is removed. The
// constructor writes the manifest before detectInstallPaths, which it expects to succeed, and sets
// up logging and configuration after that. None of these steps creates conf.ini, which lets tests
// take its existence as proof of a save.
struct PrefsFixture {
  TempDir dir;
  fs::path root = dir.path() / "inst";
  fs::path exe = root / "Pelorvane-Client";
  FakeServices fakes;
  std::unique_ptr<App> app;
  fs::path conf = root / ".pelorvane" / "conf.ini";
  PrefsFixture() {
    writeFile(root / ".pelorvane" / "manifest.json", "{}");
    app = App::New(prodConfig(), testOptions(fakes.all(), exe));
    EXPECT_TRUE(app->detectInstallPaths());
    app->initLogger();
    app->loadConfig();
  }
  // Returns the recorded calls that start with "relay.", in the order they were made; rfind with
  // position 0 can match at the start only.
  std::vector<std::string> serviceCalls() {
    std::vector<std::string> out;
    for (auto& c : fakes.rec.calls())
      if (c.rfind("relay.", 0) == 0) out.push_back(c);
    return out;
  }
};

TEST(UserPreferences, StartOnBootDecisions) {
  // The calls field is the whole expected sequence of service calls, so an extra or reordered call
  // fails the case as well as a missing one.
  struct Case {
    const char* rule;
    ServiceStatus status;
    bool apply, wanted;
    std::vector<std::string> calls;
  };
  // The service is touched only when apply is set, and its status is asked first. For example,
  // running with manual start and wanted on gives a status query and then an install with
  // manual=false, while automatic start that is already in place stops after the query.
  const std::vector<Case> cases = {
      {"not applied: nothing touched", {"running", "manual"}, false, true, {}},
      {"manual start is reinstalled automatic", {"running", "manual"}, true, true,
       {"relay.status", "relay.install manual=false"}},
      {"already automatic", {"stopped", "automatic"}, true, true, {"relay.status"}},
      {"switched off while installed", {"running", "automatic"}, true, false, {"relay.status", "relay.uninstall"}},
      {"switched off while not installed", {"not_installed", ""}, true, false, {"relay.status"}},
      {"unknown counts as not installed", {"unknown", "automatic"}, true, true,
       {"relay.status", "relay.install manual=false"}},
  };
  for (const auto& c : cases) {
    PrefsFixture f;
    f.fakes.relay->status = c.status;
    UserPreferences p = f.app->GetUserPreferences();
    p.startOnSystemBoot = c.wanted;
    p.applyStartOnSystemBoot = c.apply;
    // GetUserPreferences above asks the service for its status too, so the calls made so far are
    // counted here and cut off below.
    auto before = f.serviceCalls().size();
    EXPECT_TRUE(f.app->SetUserPreferences(p)) << c.rule;
    auto calls = f.serviceCalls();
    // The cast gives the signed offset that iterator arithmetic expects.
    calls.erase(calls.begin(), calls.begin() + long(before));
    EXPECT_EQ(calls, c.calls) << c.rule;
    EXPECT_FALSE(fs::exists(f.conf)) << c.rule;  // same storage path: no save
  }
}

TEST(UserPreferences, ReadsStartOnBootFromTheService) {
  PrefsFixture f;
  f.fakes.relay->status = ServiceStatus{"running", "automatic"};
  UserPreferences p = f.app->GetUserPreferences();
  EXPECT_TRUE(p.startOnSystemBoot);
  // Reading leaves the apply flag off, so preferences that are read and written back unchanged do
  // not reach the service.
  EXPECT_FALSE(p.applyStartOnSystemBoot);
  EXPECT_TRUE(p.notificationEnabled);
  EXPECT_EQ(p.defaultDownloadPath, (f.root / "data").string());
  // A status query that fails reads as "not started on boot"; the getter still returns preferences
  // instead of an error.
  f.fakes.relay->status = Fail("scm down");
  EXPECT_FALSE(f.app->GetUserPreferences().startOnSystemBoot);
}

TEST(UserPreferences, StoragePathChangeIsValidatedAndSaved) {
  PrefsFixture f;
  const std::string old = f.app->GetStoragePath();
  // This folder lies under the installation's own .pelorvane folder, which the validation refuses
  // before anything is changed.
  UserPreferences inside{(f.root / ".pelorvane" / "x").string()};
  auto st = f.app->SetUserPreferences(inside);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "请选择软件内部目录之外的保存位置");
  EXPECT_EQ(f.app->GetStoragePath(), old);

  const fs::path chosen = f.dir.path() / "Downloads";
  ASSERT_TRUE(f.app->SetUserPreferences(UserPreferences{chosen.string()}));
  EXPECT_EQ(f.app->GetStoragePath(), chosen.string());
  // The line feed in the searched text makes the match cover the whole value; without it a longer
  // path with the same beginning would pass.
  EXPECT_NE(readFile(f.conf).find("storage_path=" + chosen.string() + "\n"), std::string::npos);
}

TEST(UserPreferences, FailedSaveKeepsThePreviousPath) {
  PrefsFixture f;
  const std::string old = f.app->GetStoragePath();
  // A line feed would break conf.ini's line format: the save refuses it.
  auto st = f.app->SetUserPreferences(UserPreferences{(f.dir.path() / "else\nwhere").string()});
  ASSERT_FALSE(st);
  // The prefix shows that the path got as far as the save and was refused there, not by the folder
  // validation. What follows it is the save's own text and is left unchecked.
  EXPECT_EQ(st.error().Message().rfind("persist desktop config: ", 0), 0u);
  EXPECT_EQ(f.app->GetStoragePath(), old);
}

// The folder dialog of SetStoragePath, answering from a queue ("" cancels).
struct FolderDialog {
  // Each dialog takes the front entry, which is either a path or a failure to hand back.
  std::vector<Result<std::string>> answers;
  std::vector<DialogOptions> asked;
  // The hook captures this, so the FolderDialog must stay alive and in place for as long as the
  // App may open a dialog.
  WindowHooks hooks() {
    WindowHooks h;
    h.openDirectoryDialog = [this](const Context&, const DialogOptions& o) -> Result<std::string> {
      asked.push_back(o);
      // With nothing queued the dialog acts as cancelled, so a test that sets no answers exercises
      // the cancel path.
      if (answers.empty()) return std::string();
      // The answer is copied before the erase, which would leave a reference to the front element
      // invalid.
      auto a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
    return h;
  }
};

TEST(SetStoragePath, AsksForAFolderAndSavesTheValidChoice) {
  PrefsFixture f;
  FolderDialog dialog;
  f.app->SetWindowHooks(dialog.hooks());
  AppTestAccess::setContext(*f.app, Context::Background());
  const std::string old = f.app->GetStoragePath();

  // Cancelled: the current path, nothing saved.
  auto r = f.app->SetStoragePath();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, old);
  ASSERT_EQ(dialog.asked.size(), 1u);
  EXPECT_EQ(dialog.asked[0].title, "Select Storage Directory");
  // The dialog opens at the storage path in force, so the user starts from the current choice.
  EXPECT_EQ(dialog.asked[0].defaultDirectory, old);
  EXPECT_FALSE(fs::exists(f.conf));

  // A dialog failure is the error; a folder inside the installation is refused.
  dialog.answers = {Fail("portal gone"), (f.root / ".pelorvane" / "sub").string()};
  // The two queued answers are used up in order: this call gets the failure, the next one the
  // folder inside the installation.
  EXPECT_EQ(f.app->SetStoragePath().error().Message(), "portal gone");
  EXPECT_EQ(f.app->SetStoragePath().error().Message(), "请选择软件内部目录之外的保存位置");
  EXPECT_EQ(f.app->GetStoragePath(), old);
  EXPECT_FALSE(fs::exists(f.conf));

  // A valid choice is cleaned, becomes the storage path and is saved.
  const fs::path chosen = f.dir.path() / "Downloads";
  dialog.answers = {(chosen / "." / "").string()};
  r = f.app->SetStoragePath();
  ASSERT_TRUE(r);
  // The dialog gave ".../Downloads/./"; the returned, stored and saved value is ".../Downloads".
  EXPECT_EQ(*r, chosen.string());
  EXPECT_EQ(f.app->GetStoragePath(), chosen.string());
  EXPECT_NE(readFile(f.conf).find("storage_path=" + chosen.string() + "\n"), std::string::npos);
}

TEST(SetStoragePath, FailedSaveRestoresThePreviousPath) {
  PrefsFixture f;
  FolderDialog dialog;
  f.app->SetWindowHooks(dialog.hooks());
  AppTestAccess::setContext(*f.app, Context::Background());
  const std::string old = f.app->GetStoragePath();
  // conf.ini's folder is a file now: the save fails.
  fs::remove_all(f.root / ".pelorvane");
  writeFile(f.root / ".pelorvane", "not a folder");
  // The chosen folder is outside the installation and passes validation, so the error below comes
  // from the save.
  dialog.answers = {(f.dir.path() / "Elsewhere").string()};
  auto r = f.app->SetStoragePath();
  ASSERT_FALSE(r);
  EXPECT_EQ(f.app->GetStoragePath(), old);
}

TEST(RelaySettings, SavedNormalisedIntoConfIniAndReadBack) {
  PrefsFixture f;
  // No conf.ini exists yet, so these are the defaults. The result is compared as text, which fixes
  // the order of the keys as well as their values.
  EXPECT_EQ(*f.app->Call("GetRelayContributionSettings", "[]"),
            R"({"canRelay":false,"shareBandwidth":false,"maxSlots":2,"alwaysRelay":false,"windowStart":"00:00",)"
            R"("windowEnd":"23:59","idleBandwidthMbps":20,"activeBandwidthMbps":10})");
  // Clamps of the loader: slots capped at 16, blank window bounds, idle at least active.
  auto r = f.app->Call("SaveRelayContributionSettings",
                       R"([{"canRelay":false,"shareBandwidth":true,"maxSlots":40,"alwaysRelay":true,"windowStart":" ",)"
                       R"("windowEnd":"18:30","idleBandwidthMbps":5,"activeBandwidthMbps":30}])");
  ASSERT_TRUE(r) << r.error().Message();
  // Traced from the request: 40 slots become 16, the blank windowStart becomes "00:00", and an
  // idle bandwidth of 5 is raised to the active 30.
  const std::string want =
      R"({"canRelay":false,"shareBandwidth":true,"maxSlots":16,"alwaysRelay":true,"windowStart":"00:00",)"
      R"("windowEnd":"18:30","idleBandwidthMbps":30,"activeBandwidthMbps":30})";
  EXPECT_EQ(*r, want);
  EXPECT_EQ(*f.app->Call("GetRelayContributionSettings", "[]"), want);
  // conf.ini must hold the normalised values, not those of the request. The text is also kept to
  // compare with after the refused saves.
  const std::string ini = readFile(f.conf);
  for (const char* line : {"relay_max_slots=16\n", "relay_window_end=18:30\n", "relay_idle_bandwidth_mbps=30\n"})
    EXPECT_NE(ini.find(line), std::string::npos) << line;

  struct Case {
    std::string args, error;
  };
  // Wrong types and malformed times are refused, not clamped. "8:00" lacks the two-digit hour, and
  // the value with a line feed would otherwise add a second line, "env=dev", to conf.ini. A blank
  // bound, as saved above, is still accepted and takes its default.
  const std::vector<Case> refused = {
      {"[]", "SaveRelayContributionSettings: argument 1 must be an object"},
      {R"([{"maxSlots":"3"}])", "SaveRelayContributionSettings: maxSlots must be a number"},
      {R"([{"canRelay":1}])", "SaveRelayContributionSettings: canRelay must be a boolean"},
      {R"([{"windowStart":"8:00"}])", "SaveRelayContributionSettings: windowStart must be a time of day HH:MM"},
      {R"([{"windowEnd":"23:59\nenv=dev"}])", "SaveRelayContributionSettings: windowEnd must be a time of day HH:MM"},
  };
  for (const auto& c : refused) {
    auto bad = f.app->Call("SaveRelayContributionSettings", c.args);
    ASSERT_FALSE(bad) << c.args;
    EXPECT_EQ(bad.error().Message(), c.error);
  }
  // The whole file is compared, so a refused call may not have written even a part of its
  // settings.
  EXPECT_EQ(readFile(f.conf), ini);  // nothing changed

  // A contributing save that fails leaves the settings in force as they were;
  // a withdrawal stays in force although conf.ini did not take it.
  fs::remove_all(f.root / ".pelorvane");
  writeFile(f.root / ".pelorvane", "not a folder");
  EXPECT_FALSE(f.app->Call("SaveRelayContributionSettings", R"([{"canRelay":true,"shareBandwidth":true,"maxSlots":3}])"));
  // The failed save asked for canRelay true and 3 slots; the settings in force are still those of
  // the earlier successful save.
  EXPECT_EQ(*f.app->Call("GetRelayContributionSettings", "[]"), want);
  // Fields left out take their defaults, not the values in force: shareBandwidth goes from true to
  // false and windowEnd from "18:30" to "23:59", while the given 3 slots are kept.
  EXPECT_FALSE(f.app->Call("SaveRelayContributionSettings", R"([{"maxSlots":3}])"));
  EXPECT_EQ(*f.app->Call("GetRelayContributionSettings", "[]"),
            R"({"canRelay":false,"shareBandwidth":false,"maxSlots":3,"alwaysRelay":false,"windowStart":"00:00",)"
            R"("windowEnd":"23:59","idleBandwidthMbps":20,"activeBandwidthMbps":10})");
}

// Builds a resume state with the fixed file name "f.bin"; tests that do not depend on age or order
// leave updatedAt at 0.
core::ResumeState state(std::string task, std::string key, std::string dir, int64_t done, int64_t size,
                        std::string local, std::string tmp, int64_t updatedAt = 0) {
  core::ResumeState s;
  s.task_id = std::move(task);
  s.content_key = std::move(key);
  s.direction = std::move(dir);
  s.bytes_done = done;
  s.file_size = size;
  s.local_path = std::move(local);
  s.temp_path = std::move(tmp);
  s.file_name = "f.bin";
  s.updated_at = updatedAt;
  return s;
}

TEST(UnfinishedTransfers, KeepsLiveStatesWithTheirProgress) {
  PrefsFixture f;
  const fs::path src = f.dir.path() / "src.bin", tmp = f.dir.path() / "f.bin.tmp", empty = f.dir.path() / "empty.tmp";
  writeFile(src, "data");
  writeFile(tmp, std::string(1000, 'x'));
  writeFile(empty, "");
  // Ages are counted back from the App's own clock, so the age limit does not depend on the
  // machine's time.
  const int64_t now = f.app->clock()->UnixSeconds();
  // Listed newest first: updated_at decides the order here.
  for (const auto& s : {
           state("t1", "k1", "download", 950, 1000, "", tmp.string(), now - 1),
           state("t2", "k2", "download", 1000, 1000, "", tmp.string(), now - 2),
           state("t3", "k3", "download", 10, 1000, "", (f.dir.path() / "gone.tmp").string(), now - 3),
           state("t4", "k4", "download", 10, 1000, "", empty.string(), now - 4),
           state("t5", "k5", "upload", 1, 3, src.string(), "", now - 5),
           state("t6", "k6", "upload", 1, 3, f.dir.path().string(), "", now - 6),  // a folder is not a source
           state("t7", "k7", "sideways", 1, 3, src.string(), tmp.string(), now - 7),
           state("t8", "k8", "download", 10, 1000, "", tmp.string(), now - 8 * 86400),  // too old
       }) {
    writeResumeState(f.root, s);
  }
  auto got = f.app->GetUnfinishedTransfers();
  // Kept are t1, t2 and t5. The others drop out one reason at a time: t3's temporary file is
  // missing, t4's is empty, t6's source is a folder, t7 has an unknown direction, and t8 is eight
  // days old.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].contentKey, "k1");
  // 950 of 1000 bytes done is 95 percent.
  EXPECT_DOUBLE_EQ(got[0].progressPct, 95.0);
  EXPECT_EQ(got[0].updatedAt, now - 1);
  EXPECT_EQ(got[0].fileName, "f.bin");
  EXPECT_EQ(got[1].contentKey, "k2");
  // All 1000 of 1000 bytes are done, but an unfinished transfer is held at 99.9 and does not show
  // 100.
  EXPECT_DOUBLE_EQ(got[1].progressPct, 99.9);
  // An upload needs its source file; its temporary path may be empty.
  EXPECT_EQ(got[2].contentKey, "k5");
}

TEST(UnfinishedTransfers, ClearingAKeyRemovesEveryStateAndOnlyDownloadTemporaries) {
  PrefsFixture f;
  const fs::path src = f.dir.path() / "src.bin", tmp = f.dir.path() / "f.bin.tmp";
  writeFile(src, "data");
  writeFile(tmp, "part");
  writeResumeState(f.root, state("up", "key", "upload", 1, 4, src.string(), ""));
  writeResumeState(f.root, state("down", "key", "download", 1, 4, "", tmp.string()));
  // This state has another key and names src as its temporary file, so clearing "key" must leave
  // both the state and src alone.
  writeResumeState(f.root, state("other", "other", "download", 1, 4, "", src.string()));
  // A checkpoint still waiting in the writer is dropped too.
  f.app->resumeWriter()->Save(f.root, state("down", "key", "download", 2, 4, "", tmp.string()));
  EXPECT_TRUE(f.app->ClearResumeTask("key"));
  // A blank key succeeds and clears nothing: other.json is still there below.
  EXPECT_TRUE(f.app->ClearResumeTask("   "));
  // The writer is closed before the folder is examined, so no late write can bring down.json back
  // after the checks.
  f.app->resumeWriter()->Close();
  const fs::path dir = core::ResumeDir(f.root);
  EXPECT_FALSE(fs::exists(dir / "up.json"));
  EXPECT_FALSE(fs::exists(dir / "down.json"));
  EXPECT_TRUE(fs::exists(dir / "other.json"));
  // An upload's local path is the user's own file and survives the clearing; the download's
  // temporary file does not.
  EXPECT_TRUE(fs::exists(src));
  EXPECT_FALSE(fs::exists(tmp));
  // The count is 2 for up.json and down.json; the waiting checkpoint belongs to the same task as
  // down.json and adds nothing.
  EXPECT_NE(readFile(f.root / ".pelorvane" / "pelorvane.log")
                .find("[resume-clear] cleared content_key=key file=f.bin direction=download states=2"),
            std::string::npos);
}

TEST(WorkbenchStats, CountersAndPeakSpeed) {
  PrefsFixture f;
  EXPECT_EQ(f.app->GetWorkbenchStats().peakSpeedMbps, 0);  // no history
  // The peak is the highest sample of either direction: 40.25 from the download, not 12.5 from the
  // upload.
  f.fakes.direct->history.samples = {{"upload", 12.5, "probe", 1}, {"download", 40.25, "transfer", 2}};
  AppTestAccess::setRelayCounters(*f.app, 77, false);
  WorkbenchStats s = f.app->GetWorkbenchStats();
  EXPECT_EQ(s.thisMonthTransferredBytes, 0);
  EXPECT_EQ(s.thisMonthContributedBytes, 77);
  EXPECT_DOUBLE_EQ(s.peakSpeedMbps, 40.25);
  // Delegated to the service: its counter replaces ours when it answers.
  AppTestAccess::setRelayCounters(*f.app, 77, true);
  // The fake service has no runtime status to give yet, so the App's own counter of 77 is still
  // reported.
  EXPECT_EQ(f.app->GetWorkbenchStats().thisMonthContributedBytes, 77);
  f.fakes.relay->runtime = HeadlessRuntimeStatus{5000};
  EXPECT_EQ(f.app->GetWorkbenchStats().thisMonthContributedBytes, 5000);
}

TEST(BuildInfo, FromTheConfiguration) {
  TempDir dir;
  auto cfg = prodConfig();
  // A blank environment name is reported as "prod".
  cfg->Env = "  ";
  auto app = App::New(cfg, testOptions(Services{}, dir.path() / "x"));
  BuildInfo b = app->GetBuildInfo();
  EXPECT_EQ(b.version, "2.11.29");
  EXPECT_EQ(b.env, "prod");
  EXPECT_EQ(b.serverHost, "example.test:50010");
  // An App without a configuration must still answer, with "unknown" as its version.
  auto none = App::New(nullptr, testOptions(Services{}, dir.path() / "x"));
  EXPECT_EQ(none->GetBuildInfo().version, "unknown");
  EXPECT_EQ(none->GetBuildInfo().serverHost, "");
}

TEST(Bindings, EveryOperationIsBoundOnceAndLaterOnesSayTheyAreNotAvailable) {
  TempDir dir;
  auto app = App::New(prodConfig(), testOptions(Services{}, dir.path() / "x"));
  auto names = app->OperationNames();
  // Adding or removing an operation changes this number, so it has to be updated together with the
  // table.
  EXPECT_EQ(names.size(), 113u);
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());

#if defined(__x86_64__)
  const std::string arch = "amd64";
#else
  // On other architectures the expected value comes from the App itself, so there the case checks
  // the JSON form and not the name.
  const std::string arch = app->GetDesktopCapabilities().architecture;
#endif
  struct Case {
    std::string op, args;
    bool ok;
    std::string want;  // result JSON or error text
  };
  // Argument text is checked before an operation runs: an empty text counts as no arguments, but a
  // JSON object in place of the array is refused.
  const std::vector<Case> cases = {
      {"DispatchFolderSignal", "[]", false, "DispatchFolderSignal: not available in this build yet"},
      {"GetUpgradeState", "[]", false, "GetUpgradeState: not available in this build yet"},
      {"NoSuchThing", "[]", false, "unknown operation: NoSuchThing"},
      {"ClearResumeTask", "[1]", false, "ClearResumeTask: argument 1 must be a string"},
      {"ClearResumeTask", "{}", false, "ClearResumeTask: arguments must be a JSON array"},
      {"SetUserPreferences", R"([{"startOnSystemBoot":"yes"}])", false,
       "SetUserPreferences: startOnSystemBoot must be a boolean"},
      {"GetAppVersion", "[]", true, R"("2.11.29")"},
      {"GetOfflineTransferHistory", "[]", true, "[]"},
      {"ClearResumeTask", R"([""])", true, "null"},
      {"GetBuildInfo", "", true, R"({"version":"2.11.29","env":"prod","serverHost":"example.test:50010"})"},
      {"GetDesktopCapabilities", "[]", true,
       R"({"platform":"linux","architecture":")" + arch +
           R"(","automaticUpdate":true,"backgroundService":true,"externalPlugins":true,"folderSync":true,"browserLogin":false})"},
  };
  for (const auto& c : cases) {
    auto r = app->Call(c.op, c.args);
    // This has to be an ASSERT, since the next line reads either the value or the error depending
    // on c.ok.
    ASSERT_EQ(r.has_value(), c.ok) << c.op << " " << c.args;
    EXPECT_EQ(c.ok ? *r : r.error().Message(), c.want) << c.op;
  }
  auto probe = nlohmann::json::parse(*app->Call("GetStartupNetworkProbeStatus", "[]"));
  EXPECT_EQ(probe["status"], "not_started");
  // This App was built but never started, so the probe has no completion time and the key is left
  // out altogether.
  EXPECT_FALSE(probe.contains("completedAtUnixMs"));
}

}  // namespace
}  // namespace pelorvane::app
