/*
 * Runs the start-up apply and the next-launch hand-off against a real folder tree in a temporary
 * directory, then compares the manifest, the version folder, the service folder and the state file
 * with what each case expects. The fixture lays down an installation of 2.11.29, stage() writes a
 * package with a state file that records its digest, and options() describes the running program
 * to ApplyStagedOnStartup or PrepareStagedForNextLaunch. The step hook is set outside the fixture,
 * so it has to be cleared after use. It lets a test fail the apply, or kill a child process, at a
 * named step.
 */
#include "core/updater/apply.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/files.h"
#include "core/installroot/manifest.h"
#include "core/installroot/paths.h"
#include "core/updater/handoff.h"
#include "core/updater/update_download.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace pelorvane::core::updater {
namespace {

namespace fs = std::filesystem;
namespace ir = core::installroot;
using pelorvane::testing::MakeZip;
using pelorvane::testing::ReadText;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;
using pelorvane::testing::ZipTestEntry;

// The hand-off accepts only a target newer than the running version, so kNew has to stay above
// kOld. The text 2.12.0 is also written out in kEntry, in the window library entries and in the
// expected payload-version, so these change together.
constexpr const char* kOld = "2.11.29";
constexpr const char* kNew = "2.12.0";
const std::string kClient = std::string(ir::kClientExeName);
// Built from kClient, which must stay above it: globals in one source file are initialised in the
// order they are declared.
const std::string kEntry = ".pelorvane/bin/2.12.0/" + kClient;

// The prefix is joined to the names as it is, so it must end with a slash. The service executable
// stays first, because VersionedPackagesTable drops the first element to get the rest of the
// payload.
std::vector<ZipTestEntry> payload(std::string prefix = ".pelorvane/service/") {
  return {{prefix + "pelorvane-service.exe", "service v2"},
          {prefix + "install-windows-service.ps1", "install"},
          {prefix + "uninstall-windows-service.ps1", "uninstall"},
          {prefix + "config.template.yaml", "config"}};
}

// The client entry leads and the service files follow, which is the ordinary order. The "service
// executable first" case turns it round to show that the apply does not depend on it.
std::vector<ZipTestEntry> fullPackage() {
  std::vector<ZipTestEntry> e = {{kEntry, "new client"},
                                 {".pelorvane/bin/2.12.0/pelorvane-window.so", "window"},
                                 {".pelorvane/bin/2.12.0/pelorvane-startup-window.so", "startup window"}};
  for (auto& p : payload()) e.push_back(p);
  return e;
}

// Each test gets its own temporary tree. Both kinds of apply are covered: into a version folder
// below an installation root, and in place for a loose executable without a root.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An installation running 2.11.29 with its service payload.
    fs::create_directories(paths.BinDir / kOld);
    // Old and new files differ in content, so a test can tell from the text alone which version a
    // path holds.
    WriteText(paths.BinDir / kOld / kClient, "old client");
    ir::Manifest m;
    m.SetCurrent({kOld, ir::ClientEntryPath(kOld), 100}, 100);
    ASSERT_TRUE(ir::WriteManifest(paths.ManifestPath, m, 100));
    fs::create_directories(service());
    WriteText(service() / "pelorvane-service.exe", "service v1");
    // The line break belongs to the content and is compared with it. This old folder holds just
    // two files, so a fresh payload and an untouched folder cannot be mistaken for each other.
    WriteText(service() / "payload-version", "2.11.29\n");
  }
  // Runs even when an ASSERT has left the test early, so a hook never reaches the next test.
  void TearDown() override { SetApplyStepHook(nullptr); }
  // The installation as SetUp made it, for the next case of a table.
  void reinstall() {
    // Clears the hidden folder and the upgrade folder, which holds the state file and the staged
    // package. The backup folder and the loose executable are outside both and stay, so tests that
    // use the loose file write it again themselves.
    fs::remove_all(paths.HiddenDir);
    fs::remove_all(dir / "upgrade");
    SetUp();
  }

  fs::path service() const { return paths.HiddenDir / "service"; }
  // The state file gets the target version and digest from stage() but no path, so this name,
  // upgrade_2.12.0.pkg, is what ties the package to the recorded target.
  fs::path package() const { return staged / ("upgrade_" + std::string(kNew) + ".pkg"); }
  // Package and state are written from the same bytes, so the recorded digest matches until a test
  // changes one of them. Another state can be passed in to imitate an idle program or an apply
  // that was cut short.
  void stage(const std::string& bytes, std::string_view state = kStateStaged) {
    fs::create_directories(staged);
    WriteText(package(), bytes);
    UpgradeRuntimeState s = DefaultState(kOld, clock);
    s.State = std::string(state);
    s.TargetVersion = kNew;
    s.PackageSHA256 = Sha256Hex(ByteView(bytes));
    s.Progress = 100;
    ASSERT_TRUE(SaveState(statePath, &s, clock));
  }
  // With installed false, InstallRoot and ManifestPath stay empty and the executable lies outside
  // any version folder. That combination leads the apply to replace the file in place instead of
  // adding a version folder.
  ApplyOptions options(bool installed = true) const {
    ApplyOptions o;
    o.CurrentVersion = kOld;
    o.ExecutablePath = installed ? paths.BinDir / kOld / kClient : dir / "loose" / kClient;
    o.StatePath = statePath;
    o.StagedDir = staged;
    o.BackupDir = dir / "backup";
    if (installed) {
      o.InstallRoot = dir.path();
      o.ManifestPath = paths.ManifestPath;
    }
    return o;
  }
  // An unreadable manifest and an absent one both give an empty string. It equals neither version,
  // so the comparison in the test fails instead of dereferencing nothing.
  std::string current() const {
    auto m = ir::ReadManifest(paths.ManifestPath);
    return m && *m ? (**m).current : "";
  }
  // A state file that cannot be loaded gives a default state, so the field checks that follow
  // report the problem.
  UpgradeRuntimeState state() const { return LoadState(statePath).value_or(UpgradeRuntimeState{}); }
  // The manifest names a whole version: its executable exists with one of
  // the two contents.
  void expectWholeVersion() const {
    const std::string cur = current();
    // Stops the helper before an empty or foreign version is used to build the path below. ASSERT
    // returns from this helper only; the calling test goes on.
    ASSERT_TRUE(cur == kOld || cur == kNew) << cur;
    EXPECT_EQ(ReadText(paths.BinDir / cur / kClient), cur == kOld ? "old client" : "new client");
  }

  TempDir dir;
  FakeClock clock;
  ir::Paths paths = ir::NewPaths(dir.path());
  fs::path statePath = dir / "upgrade" / "state.json";
  fs::path staged = dir / "upgrade" / "staged";
};

// Every case starts from a fresh installation and ends in one of two ways: the switch to 2.12.0 is
// complete, or the manifest, the service folder and the package are as they were and the state is
// failed with the same message as the returned error.
TEST_F(ApplyTest, VersionedPackagesTable) {
  struct Case {
    const char* name;
    std::vector<ZipTestEntry> entries;
    std::string rawPackage;  // used when entries is empty
    std::string wantError;   // "" when it applies
    std::map<std::string, std::string> wantService;  // empty: the old folder stays
  };
  // The fifth file, payload-version, is in no package. The apply writes it with the new version
  // and a line break.
  const std::map<std::string, std::string> fresh = {{"pelorvane-service.exe", "service v2"},
                                                   {"install-windows-service.ps1", "install"},
                                                   {"uninstall-windows-service.ps1", "uninstall"},
                                                   {"config.template.yaml", "config"},
                                                   {"payload-version", "2.12.0\n"}};
  // Takes both lists by value and keeps their order, so a case decides which entry the apply meets
  // first.
  auto withPayload = [](std::vector<ZipTestEntry> e, std::vector<ZipTestEntry> p) {
    e.insert(e.end(), p.begin(), p.end());
    return e;
  };
  // Service entries are recognised by folder and file name, whatever the letter case, slash
  // direction, leading "./" or extra folders, and are written flat under their usual names. For
  // example, x\.PELORVANE\Service\Pelorvane-Service.EXE ends up as pelorvane-service.exe, and the
  // entry that only names a folder adds nothing.
  std::vector<ZipTestEntry> oddNames = {{"x\\.PELORVANE\\Service\\Pelorvane-Service.EXE", "service v2"},
                                        {"./.pelorvane/service/install-windows-service.ps1", "install"},
                                        {"deep/er/.pelorvane/service/", ""},
                                        {"deep/er/.pelorvane/service/UNINSTALL-windows-service.ps1", "uninstall"},
                                        {".pelorvane/service/sub/config.template.yaml", "config"},
                                        {".pelorvane/service/README.TXT", "read me"}};
  auto oddService = fresh;
  // An optional file: accepted when present and stored as README.txt although the entry spells it
  // README.TXT. The "only optional files" case shows that such files do not make a payload by
  // themselves.
  oddService["README.txt"] = "read me";
  const std::vector<ZipTestEntry> p = payload();
  const std::vector<ZipTestEntry> restOfPayload(p.begin() + 1, p.end());
  ZipTestEntry big{kEntry, "new client"};
  // One byte over the limit: 256 shifted left by 20 is 268435456, plus 1. The entry really holds
  // ten bytes, so the refusal must come from the size the archive declares.
  big.declaredSize = uint32_t((uint64_t(256) << 20) + 1);
  ZipTestEntry damaged{kEntry, "new client"};
  // A checksum that does not belong to the content, so the damage shows up only when the entry is
  // read and checked.
  damaged.crc = 1234;
  ZipTestEntry link{kEntry, "target"};
  // The mode of a Unix symbolic link, 0120000, with permissions 0777. A link in the client's place
  // must be refused, not extracted.
  link.mode = 0120777;
  const std::vector<Case> cases = {
      {"full", fullPackage(), "", "", fresh},
      {"odd payload names", withPayload({{kEntry, "new client"}}, oddNames), "", "", oddService},
      {"no payload", {{kEntry, "new client"}}, "", "", {}},
      {"service executable first",
       withPayload({{".pelorvane/service/pelorvane-service.exe", "service v2"}, {kEntry, "new client"}},
                   restOfPayload),
       "", "", fresh},
      {"bare client name", withPayload({{kClient, "new client"}}, payload()), "", "", fresh},
      {"notes.txt in the payload", withPayload(fullPackage(), {{".pelorvane/service/notes.txt", "x"}}), "",
       "extract: unexpected service payload entry: notes.txt", {}},
      {"duplicate config",
       withPayload(fullPackage(), {{".pelorvane/service/more/config.template.yaml", "x"}}), "",
       "extract: duplicate service payload entry: config.template.yaml", {}},
      {"only optional files",
       {{kEntry, "new client"},
        {".pelorvane/service/readme.txt", "r"},
        {".pelorvane/service/prod-relay-install.bat", "i"},
        {".pelorvane/service/prod-relay-uninstall.bat", "u"}},
       "", "extract: incomplete service payload: pelorvane-service.exe missing", {}},
      {"no client", payload(), "", "extract: " + kClient + " not found in zip", {}},
      {"entry over 256 MiB", withPayload({big}, payload()), "",
       "extract: package entry exceeds size limit: " + kEntry, {}},
      {"damaged entry", withPayload({damaged}, payload()), "", "extract: archive entry is damaged", {}},
      {"client as a link", {link}, "", "extract: unsafe package entry: " + kEntry, {}},
      {"client outside its folder", {{"../" + kClient, "x"}}, "", "extract: unsafe package entry: ../" + kClient, {}},
      {"not an archive", {}, "plain bytes", "extract: open zip: Not a zip archive", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for each case, since a successful one leaves the manifest on 2.12.0 and the service
    // folder replaced.
    reinstall();
    // A case without entries stages its raw text instead, which is how the "not an archive" case
    // gets in.
    stage(c.entries.empty() ? c.rawPackage : MakeZip(c.entries));
    auto res = ApplyStagedOnStartup(options(), clock);
    const UpgradeRuntimeState s = state();
    if (c.wantError.empty()) {
      ASSERT_TRUE(res) << res.error().Message();
      // True means that an update was applied. Success with false means that there was nothing to
      // apply, as NothingStagedAndMissingPackage shows.
      EXPECT_TRUE(*res);
      EXPECT_EQ(current(), kNew);
      EXPECT_EQ(ReadText(paths.BinDir / kNew / kClient), "new client");
      struct stat st{};
      ASSERT_EQ(::stat((paths.BinDir / kNew / kClient).c_str(), &st), 0);
      // The client has to be startable after extraction, so the exact permission bits are
      // compared, not just the content.
      EXPECT_EQ(st.st_mode & 0777, 0755u);
      EXPECT_EQ(s.State, kStateIdle);
      EXPECT_EQ(s.CurrentVersion, kNew);
      EXPECT_EQ(s.TargetVersion, "");
      EXPECT_FALSE(fs::exists(package()));
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.wantError);
      EXPECT_EQ(current(), kOld);
      EXPECT_EQ(s.State, kStateFailed);
      EXPECT_EQ(s.LastError, c.wantError);
      // A failed apply leaves the package where it was; only success removes it.
      EXPECT_TRUE(fs::exists(package()));
    }
    // Collects the whole folder, so a file too many fails the comparison just like a missing or
    // wrong one.
    std::map<std::string, std::string> have;
    for (const auto& e : fs::directory_iterator(service())) have[e.path().filename().string()] = ReadText(e.path());
    // An empty expectation means the 2.11.29 folder must be untouched. This covers the failures
    // and also the successful "no payload" case, where the client changes and the service stays.
    if (c.wantService.empty()) {
      EXPECT_EQ(have, (std::map<std::string, std::string>{{"pelorvane-service.exe", "service v1"},
                                                          {"payload-version", "2.11.29\n"}}));
    } else {
      EXPECT_EQ(have, c.wantService);
      struct stat st{};
      ASSERT_EQ(::stat(service().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
    // Neither the set-aside old folder nor a half-built new one may remain, after a failure as
    // well as after success.
    EXPECT_FALSE(fs::exists(service().string() + ".old"));
    for (const auto& e : fs::directory_iterator(paths.HiddenDir))
      EXPECT_FALSE(e.path().filename().string().starts_with(".service.next-")) << e.path();
    if (std::string(c.name) == "full") {
      EXPECT_EQ(ReadText(paths.BinDir / kNew / "pelorvane-window.so"), "window");
      EXPECT_EQ(ReadText(paths.BinDir / kNew / "pelorvane-startup-window.so"), "startup window");
    }
  }
}

// An idle state gives success with false even though a package lies in the staged folder: the
// state decides, not the file. Once the state says staged, a missing file is an error and is
// recorded as failed.
TEST_F(ApplyTest, NothingStagedAndMissingPackage) {
  stage(MakeZip(fullPackage()), kStateIdle);
  auto none = ApplyStagedOnStartup(options(), clock);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  stage(MakeZip(fullPackage()));
  fs::remove(package());
  auto missing = ApplyStagedOnStartup(options(), clock);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("staged package missing: ")) << missing.error().Message();
  EXPECT_EQ(state().State, kStateFailed);
  ApplyOptions o = options();
  // The state is failed by now, yet the missing executable path is still reported as an error.
  o.ExecutablePath.clear();
  EXPECT_EQ(ApplyStagedOnStartup(o, clock).error().Message(), "current binary path is required");
}

// An ".old" folder without a service folder (a switch cut between its two
// renames) is moved back before the new payload is built.
TEST_F(ApplyTest, InterruptedServiceSwitchIsRecovered) {
  fs::rename(service(), service().string() + ".old");
  // The package also carries an entry for the service folder itself. It must be skipped, not taken
  // for an unexpected payload file.
  std::vector<ZipTestEntry> e = {{kEntry, "new client"}, {".pelorvane/service/", ""}};
  for (const auto& p : payload()) e.push_back(p);
  stage(MakeZip(e));
  ASSERT_TRUE(ApplyStagedOnStartup(options(), clock));
  EXPECT_EQ(ReadText(service() / "pelorvane-service.exe"), "service v2");
  EXPECT_FALSE(fs::exists(service().string() + ".old"));
}

// A hook that returns false makes the named step fail with "injected failure at rename-next"; true
// lets every other step run.
bool failRenameNext(std::string_view step) { return step != "rename-next"; }

// Without an installation root the executable itself is replaced. A failure after the replacement
// has begun is rolled back, so the file must hold either the complete new content or the old one.
TEST_F(ApplyTest, InPlaceTable) {
  struct Case {
    const char* name;
    std::string package;
    bool failRename;
    const char* wantError;
    const char* wantExe;
  };
  // The rows also show how the executable is chosen. The client entry wins wherever it stands;
  // without one, bin/pelorvane is taken and docs/pelorvane-guide.txt is passed over. A package
  // that is no archive is itself the new executable, whereas the versioned apply refuses such a
  // package.
  const std::vector<Case> cases = {
      {"archive", MakeZip(fullPackage()), false, "", "new client"},
      {"service executable first",
       MakeZip({{"pelorvane-service.exe", "service"}, {"README", "r"}, {kEntry, "new client"}}), false, "",
       "new client"},
      {"candidate rule without a client entry", MakeZip({{"docs/pelorvane-guide.txt", "g"}, {"bin/pelorvane", "new client"}}),
       false, "", "new client"},
      {"not an archive", "new client", false, "", "new client"},
      {"no executable", MakeZip({{"README", "r"}}), false,
       "apply failed and rollback completed: zip package has no executable payload", "old client"},
      {"failed rename rolled back", MakeZip(fullPackage()), true,
       "apply failed and rollback completed: rename .next to current failed: injected failure at rename-next",
       "old client"},
  };
  const fs::path exe = options(false).ExecutablePath;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(exe.parent_path());
    // Each case writes the old executable and its mode again, because the case before may have
    // replaced it. This takes the place of reinstall(), which does not touch the loose file.
    WriteText(exe, "old client");
    ::chmod(exe.c_str(), 0755);
    stage(c.package);
    SetApplyStepHook(c.failRename ? failRenameNext : nullptr);
    auto res = ApplyStagedOnStartup(options(false), clock);
    SetApplyStepHook(nullptr);
    EXPECT_EQ(ReadText(exe), c.wantExe);
    struct stat st{};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    // The mode has to survive both the replacement and the rollback, or the program could not be
    // started again.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(fs::exists(exe.string() + ".next"));
    const UpgradeRuntimeState s = state();
    // A rollback ends in idle, unlike a failed versioned apply, which ends in failed. The caller
    // still gets an error, so the state alone does not tell success from rollback; LastError and
    // the kept target do.
    if (std::string(c.wantError).empty()) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(s.State, kStateIdle);
      EXPECT_EQ(s.CurrentVersion, kNew);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.wantError);
      // Rolled back: idle, the target kept, the failure noted.
      EXPECT_EQ(s.State, kStateIdle);
      EXPECT_EQ(s.TargetVersion, kNew);
      EXPECT_TRUE(s.LastError.starts_with("apply failed: ")) << s.LastError;
    }
    // The backup folder is not emptied at the end of an apply, whether it succeeded or was rolled
    // back.
    EXPECT_FALSE(fs::is_empty(dir / "backup"));
  }
}

// An in-place replacement cut between its renames: ".next" is promoted only
// when it is the staged package's executable.
TEST_F(ApplyTest, OrphanedNextPromotedOnlyWhenItIsThePackage) {
  const fs::path exe = options(false).ExecutablePath;
  fs::create_directories(exe.parent_path());
  // The applying state together with a ".next" file is what a process stopped in the middle of a
  // replacement leaves behind.
  stage(MakeZip(fullPackage()), kStateApplying);
  WriteText(exe, "old client");
  // These bytes are not the package's client, so the leftover must not become the executable.
  WriteText(exe.string() + ".next", "something else");
  ASSERT_TRUE(ApplyStagedOnStartup(options(false), clock));
  EXPECT_EQ(ReadText(exe), "new client");  // applied from the package instead
  stage(MakeZip(fullPackage()), kStateApplying);
  WriteText(exe, "old client");
  // Now the leftover has exactly the content of the package's client entry and may be promoted.
  // Finishing the interrupted replacement counts as an applied update, hence true below.
  WriteText(exe.string() + ".next", "new client");
  auto res = ApplyStagedOnStartup(options(false), clock);
  ASSERT_TRUE(res);
  EXPECT_TRUE(*res);
  EXPECT_EQ(ReadText(exe), "new client");
  EXPECT_FALSE(fs::exists(exe.string() + ".next"));
  EXPECT_EQ(state().State, kStateIdle);
}

// A child running the apply is killed at each step; the manifest then names
// a whole version, the service folder is whole or restorable, and the next
// start finishes the apply.
const char* g_killAt = nullptr;
// SIGKILL cannot be caught, so no destructor or clean-up code of the apply runs. g_killAt must be
// set before this hook is used, because comparing a string_view with a null pointer is undefined.
bool killAt(std::string_view step) {
  if (step == g_killAt) ::kill(::getpid(), SIGKILL);
  return true;
}

TEST_F(ApplyTest, KilledAtEachStep) {
  // These names must match the steps the apply reports. With a name that is never reached the
  // child would run on to _exit(3), and the WIFSIGNALED check would fail.
  const char* steps[] = {"applying-saved", "client-written", "service-backup", "service-publish",
                         "payload-written", "manifest-written", "finalised"};
  for (const char* at : steps) {
    SCOPED_TRACE(at);
    reinstall();
    stage(MakeZip(fullPackage()));
    // Set before the fork, so the child inherits the value.
    g_killAt = at;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Installed in the child only; the second apply, in the parent, must run without it. The
      // child leaves through _exit, never by returning, since the fixture's destructors would
      // otherwise run in both processes and the temporary folder belongs to the parent.
      SetApplyStepHook(killAt);
      (void)ApplyStagedOnStartup(options(), clock);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    expectWholeVersion();
    // The service folder is replaced by two renames. A kill between them leaves only the ".old"
    // folder, which must then still be complete enough to be moved back.
    const bool serviceWhole = fs::exists(service() / "payload-version");
    const bool restorable = fs::exists(fs::path(service().string() + ".old") / "payload-version");
    EXPECT_TRUE(serviceWhole || restorable);

    // Only success is required, not the value true: if the killed process had already saved the
    // idle state, nothing is left to apply.
    auto again = ApplyStagedOnStartup(options(), clock);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(current(), kNew);
    expectWholeVersion();
    EXPECT_EQ(ReadText(service() / "payload-version"), "2.12.0\n");
    // No temporary payload folder of the killed apply stays.
    for (const auto& e : fs::directory_iterator(paths.HiddenDir))
      EXPECT_FALSE(e.path().filename().string().starts_with(".service.next-")) << e.path();
    EXPECT_EQ(state().State, kStateIdle);
    EXPECT_EQ(state().CurrentVersion, kNew);
  }
}

// The staged package is applied only as it was staged: one changed since,
// or one staged without a recorded digest, is refused and nothing of it is
// installed, in an installation and in place.
TEST_F(ApplyTest, AStagedPackageThatIsNotTheRecordedOneIsNotApplied) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* wantError;
  } cases[] = {
      {"changed after staging", [this] { WriteText(package(), MakeZip({{kEntry, "other client"}})); },
       "staged package: staged package digest mismatch"},
      {"no digest recorded",
       [this] {
         // The package still has the bytes it was staged with. Only the record is removed, so the
         // refusal is about the missing digest and not about changed content.
         UpgradeRuntimeState s = state();
         s.PackageSHA256.clear();
         ASSERT_TRUE(SaveState(statePath, &s, clock));
       },
       "staged package: no digest recorded: staged package digest mismatch"},
  };
  const fs::path loose = options(false).ExecutablePath;
  // The digest has to be checked on both paths, so each case runs with an installation root and
  // without one.
  for (bool installed : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (installed ? " (installed)" : " (in place)"));
      reinstall();
      fs::create_directories(loose.parent_path());
      // reinstall() does not restore this file, so it is written again for each round.
      WriteText(loose, "old client");
      stage(MakeZip(fullPackage()));
      // Runs after stage(), so the change falls between recording the digest and applying. The
      // replaced package is a well-formed archive with the right entry name, which leaves the
      // digest as the only thing that can give it away.
      c.change();
      auto res = ApplyStagedOnStartup(options(installed), clock);
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.wantError);
      // Failed in place as well, not idle as after a rollback: the refusal comes before anything
      // has been replaced. The checks below look at both the installation and the loose
      // executable, whichever of them was the target.
      EXPECT_EQ(state().State, kStateFailed);
      EXPECT_EQ(state().LastError, c.wantError);
      EXPECT_EQ(current(), kOld);
      EXPECT_FALSE(fs::exists(paths.BinDir / kNew / kClient));
      EXPECT_EQ(ReadText(service() / "pelorvane-service.exe"), "service v1");
      EXPECT_EQ(ReadText(loose), "old client");
      EXPECT_FALSE(fs::exists(loose.string() + ".next"));
    }
  }
}

// The hand-off prepares the new version while the old one is still running, so it must never touch
// the running executable. Each case starts from valid input and spoils one thing.
TEST_F(ApplyTest, HandOffTable) {
  struct Case {
    const char* name;
    // Gets the arguments by reference and can also edit the files through the fixture, just before
    // the call.
    std::function<void(std::string& target, std::string& digest, ApplyOptions& o)> change;
    std::string wantError;  // "" when ready
    bool applied;           // the new version folder was written by this call
  };
  // The digest may be in either letter case but must have its full length; 62 characters are
  // refused. A target equal to the running version is refused, while a running version of
  // "unknown" does not block the update.
  const std::vector<Case> cases = {
      {"ready", [](auto&, auto&, auto&) {}, "", true},
      {"upper-case digest", [](auto&, std::string& d, auto&) { for (char& c : d) c = char(std::toupper(c)); }, "", true},
      {"no root", [](auto&, auto&, ApplyOptions& o) { o.InstallRoot.clear(); },
       "next-launch preparation requires an installation root and current executable", false},
      {"build metadata", [](std::string& t, auto&, auto&) { t = "2.12.0+b1"; }, "invalid next-launch target version",
       false},
      {"same as running", [](auto&, auto&, ApplyOptions& o) { o.CurrentVersion = kNew; },
       "next-launch target must be newer than the running version", false},
      {"running version unknown", [](auto&, auto&, ApplyOptions& o) { o.CurrentVersion = "unknown"; }, "", true},
      {"short digest", [](auto&, std::string& d, auto&) { d.resize(62); }, "invalid next-launch package digest", false},
      {"foreign manifest", [this](auto&, auto&, ApplyOptions& o) { o.ManifestPath = dir / "other" / "manifest.json"; },
       "next-launch manifest must belong to the installation root", false},
      {"other target staged", [this](auto&, auto&, auto&) {
         // Only the recorded target changes to 2.13.0; the call still asks for 2.12.0, so the two
         // disagree.
         UpgradeRuntimeState s = state();
         s.TargetVersion = "2.13.0";
         ASSERT_TRUE(SaveState(statePath, &s, clock));
       }, "staged target does not match the verified update", false},
      {"other digest", [](auto&, std::string& d, auto&) { d = std::string(64, 'a'); },
       "staged update digest differs from the verified package", false},
      {"running executable in the target folder",
       [this](auto&, auto&, ApplyOptions& o) { o.ExecutablePath = paths.BinDir / kNew / kClient; },
       "next-launch preparation cannot replace the running executable", false},
      {"interrupted replacement", [this](auto&, auto&, ApplyOptions& o) { WriteText(o.ExecutablePath.string() + ".next", "x"); },
       "legacy recovery must be completed during startup", false},
      {"already current and equal", [this](auto&, auto&, auto&) {
         // Imitates a version that is already in place while the state still says staged. The
         // client matches the package, so the call succeeds without writing anything.
         fs::create_directories(paths.BinDir / kNew);
         WriteText(paths.BinDir / kNew / kClient, "new client");
         ir::Manifest m;
         m.SetCurrent({kNew, ir::ClientEntryPath(kNew), 100}, 100);
         ASSERT_TRUE(ir::WriteManifest(paths.ManifestPath, m, 100));
       }, "", false},
      {"already current and different", [this](auto&, auto&, auto&) {
         fs::create_directories(paths.BinDir / kNew);
         // Same layout with other bytes: the call reports the difference and does not overwrite a
         // version the manifest already names.
         WriteText(paths.BinDir / kNew / kClient, "tampered");
         ir::Manifest m;
         m.SetCurrent({kNew, ir::ClientEntryPath(kNew), 100}, 100);
         ASSERT_TRUE(ir::WriteManifest(paths.ManifestPath, m, 100));
       }, "prepared executable differs from the verified package", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reinstall();
    stage(MakeZip(fullPackage()));
    std::string target = kNew;
    std::string digest = ComputeFileSHA256(package()).value_or("");
    ApplyOptions o = options();
    c.change(target, digest, o);
    // Taken after the change, because some cases edit the state file themselves. A refused
    // hand-off must leave the file byte for byte as it found it.
    const std::string stateBefore = ReadText(statePath);
    auto res = PrepareStagedForNextLaunch(target, digest, o, clock);
    if (c.wantError.empty()) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_TRUE(*res);
      EXPECT_EQ(current(), kNew);
      EXPECT_EQ(ReadText(paths.BinDir / kNew / kClient), "new client");
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.wantError);
      EXPECT_EQ(ReadText(statePath), stateBefore);
    }
    // The state becomes idle only when this call did the work. In the "already current and equal"
    // case the call succeeds, yet the state remains staged.
    EXPECT_EQ(state().State, c.applied ? kStateIdle : kStateStaged);
    // Uses fresh options, since a case may have pointed its own copy at another executable.
    EXPECT_EQ(ReadText(options().ExecutablePath), "old client");
  }
  // Without a manifest the hand-off stops; the start-up apply writes it.
  reinstall();
  stage(MakeZip(fullPackage()));
  fs::remove(paths.ManifestPath);
  EXPECT_FALSE(PrepareStagedForNextLaunch(kNew, ComputeFileSHA256(package()).value_or(""), options(), clock));
  // Still staged, so the next start finds the package and can apply it.
  EXPECT_EQ(state().State, kStateStaged);
}

// Dot segments are resolved before the comparison: /a/b/../c and /a/c are the same path.
TEST(SameStartupPath, Table) {
  EXPECT_TRUE(sameStartupPath("/a/b/../c", "/a/c"));
  EXPECT_TRUE(sameStartupPath("/a/./c", "/a/c"));
  EXPECT_FALSE(sameStartupPath("/a/C", "/a/c"));  // letter case counts here
  EXPECT_FALSE(sameStartupPath("/a/c", "/a/d"));
}

}  // namespace
}  // namespace pelorvane::core::updater
