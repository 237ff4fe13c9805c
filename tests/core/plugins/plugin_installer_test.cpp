/*
 * Drives the plugin installer against a loopback HTTPS server and checks both the error it returns
 * and what it leaves on disk. A typical test builds a zip, serves it, describes it in a signed
 * release and calls Install, then lists the version folder: one folder named after the archive
 * digest on success, nothing on failure. The table tests change one thing per case, so the
 * expected error points at the rule that refused it. Edits to a release come before signRelease,
 * because a stale signature would be refused first and hide the rule under test. The later tests
 * cover expiry during a download, the gate that serialises installs, and races between installers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "core/plugins/plugin_file_trust.h"
#include "core/plugins/plugin_installer_fixture.h"

namespace pelorvane::core::testing {
namespace {

using pelorvane::testing::MakeZip;
using pelorvane::testing::ScriptedResponse;

// An empty error gives an empty string, so it can be streamed into an assertion message whatever
// the outcome.
std::string errorText(const Error& e) { return e ? e.Message() : ""; }

std::string testPluginProgram() {
  return pelorvane::testing::ReadText(fs::path(PV_BINARY_DIR) / "tests/support/pv-test-plugin");
}

// lstat reports a link's own mode instead of its target's, and the mask keeps the set-ID and
// sticky bits, so an unexpected one of those fails the comparison too.
mode_t modeOf(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(SafePluginArchivePath, Table) {
  struct Case {
    const char* name;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"bin/tool.exe", true},  {"com0", true},        {"lpt10", true},     {"console.txt", true},
      {"a/b/c.dll", true},     {"aux.txt", false},    {"com1", false},     {"lpt9.log", false},
      {"CON", false},          {"conin$", false},     {"CONOUT$.x", false}, {"nul.tar.gz", false},
      {"nul .txt", false},     {"com\u00b9", false},  {"name.", false},    {"name ", false},
      {"a//b", false},         {"./a", false},        {"a/../b", false},   {"..", false},
      {"C:x", false},          {"/abs", false},       {"a\\b", false},     {"", false},
      {".", false},            {"a/", false},         {"a/./b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safePluginArchivePath(c.name), c.safe) << c.name;
  // The length is given because a plain C string would end at the NUL and test only "a".
  EXPECT_FALSE(safePluginArchivePath(std::string_view("a\0b", 3)));
}

class PluginInstaller : public InstallerFixture {};

// Three installs with one installer: the first downloads, the second finds the package in place,
// the third finds it altered and must fail without fetching it again.
TEST_F(PluginInstaller, InstallsOnceAndReusesThePackage) {
  const std::string program = testPluginProgram();
  ASSERT_FALSE(program.empty());
  // The archive's modes are not what ends up on disk: the program is stored as 0755 and checked as
  // 0500 below, so the installer sets modes of its own.
  const std::string zip = MakeZip({{"bin/", ""}, {"bin/tool.exe", program, 0100755}, {"README.txt", "hello"}});
  serve("/pkg/plugin.zip", zip);
  auto r = release(zip, program);
  // The exact unpacked size, the program plus the five bytes of "hello". The folder entry adds
  // nothing, so this also shows that a sum equal to the limit is accepted.
  r.unpacked_bytes = int64_t(program.size() + 5);
  signRelease(r);
  TransportPluginInstaller installer(options());

  auto cfg = installer.Install(Context::Background(), r);
  ASSERT_TRUE(cfg) << errorText(cfg.error());
  const fs::path pkg = versionDir(r) / r.archive_sha256;
  EXPECT_EQ(cfg->ID, "pv-test");
  EXPECT_TRUE(cfg->Enabled);
  EXPECT_EQ(cfg->Executable, (pkg / "bin" / "tool.exe").string());
  EXPECT_EQ(cfg->SHA256, r.program_sha256);
  EXPECT_EQ(cfg->Version, "v1.0.0");
  EXPECT_EQ(cfg->Runtime, "pelorvane-stream-v1");
  EXPECT_EQ(cfg->TrustExpiresAt, kReleaseExpiry);
  EXPECT_FALSE(cfg->Relay);
  EXPECT_TRUE(cfg->Relays.empty());
  EXPECT_FALSE(cfg->Builtin);
  // The program can be read and run by its owner but not written, the other file is private, and
  // the folders are open to the owner alone.
  EXPECT_EQ(modeOf(cfg->Executable), 0500u);
  EXPECT_EQ(modeOf(pkg / "README.txt"), 0600u);
  EXPECT_EQ(modeOf(pkg / "bin"), 0700u);
  EXPECT_EQ(modeOf(pkg), 0700u);
  // The digest folder is the sole entry, so no staging folder or archive was left beside it.
  EXPECT_EQ(versionEntries(r), std::vector<std::string>{r.archive_sha256});
  EXPECT_TRUE(validateTransportPluginExecutable(Context::Background(), *cfg));

  auto requests = server->RequestsTo("/pkg/plugin.zip");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The digest and length in the release describe the zip's own bytes, so the client asks for no
  // content coding. DownloadCases shows that a coded answer is refused.
  EXPECT_EQ(requests[0].Header("Accept-Encoding"), "identity");

  // In place: no download.
  auto again = installer.Install(Context::Background(), r);
  ASSERT_TRUE(again) << errorText(again.error());
  EXPECT_EQ(*again, *cfg);
  // The count is still one, which proves that the second install used the package on disk.
  EXPECT_EQ(server->RequestsTo("/pkg/plugin.zip").size(), 1u);

  // A changed program is not repaired.
  ::chmod(cfg->Executable.c_str(), 0700);
  // The temporary stream closes at the end of this statement, so the byte is on disk before the
  // mode is put back. With 0500 restored, the content is the only thing that differs from a good
  // install.
  std::ofstream(cfg->Executable, std::ios::app) << "x";
  ::chmod(cfg->Executable.c_str(), 0500);
  auto changed = installer.Install(Context::Background(), r);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(errors::Is(changed.error(), ErrPluginCachedPackageInvalid)) << errorText(changed.error());
  EXPECT_EQ(errorText(changed.error()), "transport plugin cached package failed validation");
  EXPECT_EQ(server->RequestsTo("/pkg/plugin.zip").size(), 1u);
}

// Calls Verify alone, with no archive served, so the outcome depends on the release, the keys and
// the platform in the options.
TEST_F(PluginInstaller, VerifyRules) {
  const std::string program = "program";
  const std::string zip = MakeZip({{"bin/tool.exe", program}});
  TransportPluginInstaller installer(options());
  struct Case {
    const char* name;
    std::function<void(TransportPluginRelease&)> edit;
    // True signs the edited release again, so that the edited field is what gets refused. The bad
    // signature case leaves it false to keep the old signature over a changed version.
    bool resign;
    Error want;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, true, {}},
      {"bad signature", [](auto& r) { r.version = "v1.0.1"; }, false, common::ErrReleaseUntrusted},
      {"expired", [](auto& r) { r.expires_at = 1000; }, true, common::ErrReleaseUntrusted},
      {"linux", [](auto& r) { r.os = "linux"; }, true, ErrPluginPackageIncompatible},
      {"arm64", [](auto& r) { r.arch = "arm64"; }, true, ErrPluginPackageIncompatible},
      {"unsafe program", [](auto& r) { r.program = "bin/../tool.exe"; }, true, ErrPluginPackageIncompatible},
      {"program device name", [](auto& r) { r.program = "bin/aux.exe"; }, true, ErrPluginPackageIncompatible},
      {"etcat version", [](auto& r) { r.id = "etcat"; r.runtime = "etcat-cli-v1"; }, true,
       ErrPluginVersionUnsupported},
      {"url host in other case",
       [](auto& r) { r.url = "https://LOCALHOST:1/pkg.zip"; }, true, common::ErrPluginSourceNotAllowed},
  };
  for (const auto& c : cases) {
    auto r = release(zip, program);
    c.edit(r);
    if (c.resign) signRelease(r);
    auto st = installer.Verify(r);
    // An empty error in the table means that the release must pass.
    if (!c.want) {
      EXPECT_TRUE(st) << c.name << ": " << errorText(st.error());
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(errors::Is(st.error(), c.want)) << c.name << ": " << errorText(st.error());
    }
  }
  // Without a usable publisher key nothing verifies.
  auto opts = options();
  opts.keys = common::DefaultTransportPluginTrustKeys("test-key", "AAAA");
  EXPECT_FALSE(TransportPluginInstaller(opts).Verify(release(zip, program)));
  // The platform pair is the installer's own.
  opts = options();
  // The release still says windows, so this is the linux case of the table turned round: the
  // installer compares with its options, not with a fixed platform.
  opts.os = "linux";
  EXPECT_TRUE(errors::Is(TransportPluginInstaller(opts).Verify(release(zip, program)).error(),
                         ErrPluginPackageIncompatible));
}

// Each case scripts one or more paths and starts at /pkg/plugin.zip. Three outcomes are kept
// apart: a response refused by its status or headers, a body that does not match the release, and
// a transfer or redirect that fails.
TEST_F(PluginInstaller, DownloadCases) {
  const std::string program = "the program";
  const std::string zip = MakeZip({{"bin/tool.exe", program}});
  std::string other = zip;
  // Flips one bit and keeps the length, so that the digest is the only thing that can tell this
  // archive from the signed one.
  other.back() ^= 1;
  // The location may be relative: "../b" against /pkg/plugin.zip resolves to /b.
  auto redirectTo = [](std::string location) {
    ScriptedResponse s;
    s.status = 302;
    s.headers = {{"Location", std::move(location)}};
    return s;
  };
  // A chunked body declares no length, so a wrong size shows only once the bytes are read. The
  // same extra byte with a declared length is refused from the headers, which is why the two cases
  // expect different errors.
  auto body = [](std::string b, bool chunked = false) {
    ScriptedResponse s;
    s.body = std::move(b);
    s.contentType = "application/zip";
    s.chunked = chunked;
    return s;
  };
  const std::string port = std::to_string(server->port());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, ScriptedResponse>> scripts;
    Error want;  // empty: installed
  };
  std::vector<Case> cases = {
      {"plain", {{"/pkg/plugin.zip", body(zip)}}, {}},
      {"chunked", {{"/pkg/plugin.zip", body(zip, true)}}, {}},
      {"a byte long without length", {{"/pkg/plugin.zip", body(zip + "x", true)}}, ErrPluginArchiveInvalidated},
      {"a byte short without length",
       {{"/pkg/plugin.zip", body(zip.substr(0, zip.size() - 1), true)}},
       ErrPluginArchiveInvalidated},
      {"declared length above", {{"/pkg/plugin.zip", body(zip + "x")}}, ErrPluginDownloadRejected},
      {"gzip",
       {{"/pkg/plugin.zip",
         [&] {
           // The body is still the plain zip. The header alone must be enough for a refusal.
           auto s = body(zip);
           s.headers = {{"Content-Encoding", "gzip"}};
           return s;
         }()}},
       ErrPluginDownloadRejected},
      {"status 404",
       {{"/pkg/plugin.zip",
         [&] {
           auto s = body(zip);
           s.status = 404;
           return s;
         }()}},
       ErrPluginDownloadRejected},
      {"digest mismatch", {{"/pkg/plugin.zip", body(other)}}, ErrPluginArchiveInvalidated},
      {"cut short",
       {{"/pkg/plugin.zip",
         [&] {
           auto s = body(zip);
           s.bodyCut = zip.size() / 2;
           return s;
         }()}},
       ErrPluginArchiveInvalidated},
      {"dropped", {{"/pkg/plugin.zip", [] {
                      ScriptedResponse s;
                      s.drop = true;
                      return s;
                    }()}},
       ErrPluginDownloadFailed},
      {"listed to listed",
       {{"/pkg/plugin.zip", redirectTo("https://localhost:" + port + "/b")}, {"/b", body(zip)}},
       {}},
      {"relative",
       {{"/pkg/plugin.zip", redirectTo("../b")}, {"/b", body(zip)}},
       {}},
      {"four redirects",
       {{"/pkg/plugin.zip", redirectTo("/r1")}, {"/r1", redirectTo("/r2")}, {"/r2", redirectTo("/r3")},
        {"/r3", redirectTo("/r4")}, {"/r4", body(zip)}},
       {}},
      {"a fifth redirect",
       {{"/pkg/plugin.zip", redirectTo("/r1")}, {"/r1", redirectTo("/r2")}, {"/r2", redirectTo("/r3")},
        {"/r3", redirectTo("/r4")}, {"/r4", redirectTo("/r5")}, {"/r5", body(zip)}},
       ErrPluginDownloadFailed},
      {"to an unlisted host",
       {{"/pkg/plugin.zip", redirectTo("https://127.0.0.2:" + port + "/b")}, {"/b", body(zip)}},
       ErrPluginDownloadFailed},
      {"to a host differing in case",
       {{"/pkg/plugin.zip", redirectTo("https://LOCALHOST:" + port + "/b")}, {"/b", body(zip)}},
       ErrPluginDownloadFailed},
      {"to http",
       {{"/pkg/plugin.zip", redirectTo("http://127.0.0.1:" + port + "/b")}, {"/b", body(zip)}},
       ErrPluginDownloadFailed},
      {"with user information",
       {{"/pkg/plugin.zip", redirectTo("https://u@127.0.0.1:" + port + "/b")}, {"/b", body(zip)}},
       ErrPluginDownloadFailed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Paths such as /b and /r1 are used by several cases, and a script left from an earlier one
    // would still answer.
    server->ResetScripts();
    server->ClearRequests();
    for (auto& [path, s] : c.scripts) server->Respond(path, s);
    // The cases share one archive digest, so with a common root a package installed by one case
    // would be reused by the next without a download.
    pelorvane::testing::TempDir root;
    auto opts = options();
    opts.root = (root / "packages").string();
    auto r = release(zip, program);
    auto cfg = TransportPluginInstaller(opts).Install(Context::Background(), r);
    const fs::path version = root / "packages" / r.id / r.version;
    std::vector<std::string> left;
    // Without an error code this throws if the folder is missing, so the test also requires the
    // version folder to exist after a failed install.
    for (const auto& e : fs::directory_iterator(version)) left.push_back(e.path().filename().string());
    if (!c.want) {
      ASSERT_TRUE(cfg) << errorText(cfg.error());
      EXPECT_EQ(left, std::vector<std::string>{r.archive_sha256});
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_TRUE(errors::Is(cfg.error(), c.want)) << errorText(cfg.error());
      EXPECT_TRUE(left.empty()) << left.front();
    }
    // A refused response or redirect leaves no archive file behind.
    if (errors::Is(c.want, ErrPluginDownloadRejected) || errors::Is(c.want, ErrPluginDownloadFailed)) {
      const fs::path archive = root / "package.zip";
      // download is called directly because Install clears up after a failure, which would hide a
      // file that download itself had left. The scripts still stand, so the same refusal is met
      // again.
      auto st = TransportPluginInstaller(opts).download(Context::Background(), archive, r);
      EXPECT_TRUE(errors::Is(st.error(), c.want)) << errorText(st.error());
      EXPECT_FALSE(fs::exists(archive));
    }
  }
  // Nothing past the fourth redirect was asked for.
  EXPECT_TRUE(server->RequestsTo("/r5").empty());
}

// A release is valid when the install starts and expired when its archive arrives. This fails if
// the expiry is checked only before the download.
TEST_F(PluginInstaller, ReleaseExpiringDuringTheDownloadIsNotActivated) {
  const std::string program = "the program";
  const std::string zip = MakeZip({{"bin/tool.exe", program}});
  // The clock starts ten seconds before the expiry. The route handler moves it on by twenty, so
  // the archive arrives ten seconds too late.
  auto clock = std::make_shared<FakeClock>(WallTime(std::chrono::seconds(kReleaseExpiry - 10)));
  server->Route("/pkg/plugin.zip", [&](const pelorvane::testing::RecordedRequest&) {
    clock->Advance(std::chrono::seconds(20));
    ScriptedResponse s;
    s.body = zip;
    return s;
  });
  auto opts = options();
  opts.clock = clock;
  auto r = release(zip, program);
  auto cfg = TransportPluginInstaller(opts).Install(Context::Background(), r);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(errors::Is(cfg.error(), common::ErrReleaseUntrusted)) << errorText(cfg.error());
  EXPECT_TRUE(versionEntries(r).empty());
}

// One install hangs in its download and holds the gate while a copy of the installer waits for it.
// The waiting install must give up at its own deadline, and the gate must not bind an installer
// that has its own.
TEST_F(PluginInstaller, CancelledWhileWaitingForTheGate) {
  const std::string program = "the program";
  const std::string zip = MakeZip({{"bin/tool.exe", program}});
  ScriptedResponse hang;
  hang.hang = true;
  server->Respond("/pkg/plugin.zip", hang);
  TransportPluginInstaller installer(options());
  auto r = release(zip, program);
  auto [first, stopFirst] = WithCancel(Context::Background());
  // The context is copied into the thread. The installer and the release are shared by reference
  // and have to live until the join.
  std::thread t([&, ctx = first] { (void)installer.Install(ctx, r); });
  // Once the request has arrived the first install is past the gate and holds it. Without this
  // wait the second one could get there first.
  ASSERT_TRUE(server->WaitForRequests(1));
  // A copy shares the gate; a copy with its own gate does not.
  TransportPluginInstaller copy = installer;
  auto [second, stopSecond] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto waited = copy.Install(second, r);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errors::Is(waited.error(), ErrDeadlineExceeded)) << errorText(waited.error());
  // Still the first install's request: the second gave up before it reached the download.
  EXPECT_EQ(server->RequestsTo("/pkg/plugin.zip").size(), 1u);
  // The first install is cancelled and joined before the folder is looked at, since it may still
  // be clearing up until its thread ends.
  stopFirst();
  t.join();
  EXPECT_TRUE(versionEntries(r).empty());
  server->ReleaseHangs();
  serve("/pkg/plugin.zip", zip);
  // Goes through its own gate and ends well now that the path serves the archive.
  EXPECT_TRUE(installer.WithOwnGate().Install(Context::Background(), r));
}

// Two installers with separate gates fetch the same package at once, so nothing in the process
// keeps them apart. Whichever finishes second finds the target folder taken and has to accept the
// package there instead of failing.
TEST_F(PluginInstaller, RacingInstallsOfOnePackageBothEndWell) {
  const std::string program = "the program";
  const std::string zip = MakeZip({{"bin/tool.exe", program}});
  ScriptedResponse slow;
  slow.body = zip;
  // Holds both answers back long enough for the two downloads to overlap. Without the delay one
  // install could finish before the other starts and simply be reused.
  slow.delay = std::chrono::milliseconds(300);
  server->Respond("/pkg/plugin.zip", slow);
  auto r = release(zip, program);
  TransportPluginInstaller installer(options());
  // Each thread writes its own result, and they are read only after both joins, so no lock is
  // needed.
  Result<TransportPluginConfig> a, b;
  std::thread ta([&] { a = installer.WithOwnGate().Install(Context::Background(), r); });
  std::thread tb([&] { b = installer.WithOwnGate().Install(Context::Background(), r); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << errorText(a.error());
  ASSERT_TRUE(b) << errorText(b.error());
  EXPECT_EQ(*a, *b);
  // One folder for two installs: the loser's staging folder is gone as well.
  EXPECT_EQ(versionEntries(r), std::vector<std::string>{r.archive_sha256});
}

// The releases are signed correctly for their archives, digest included, so each refusal comes
// from the zip's structure or contents and not from the download checks.
TEST_F(PluginInstaller, HostileArchives) {
  const std::string program = "the program";
  // The good program goes into most of the bad archives, so that they cannot fail merely because
  // the program is missing.
  auto tool = [&] { return ZipTestEntry{"bin/tool.exe", program}; };
  // The count includes the program: many(256) is the program and 255 small files, which is the
  // most that is accepted.
  auto many = [&](size_t n) {
    std::vector<ZipTestEntry> v{tool()};
    for (size_t i = 1; i < n; ++i) v.push_back({"f" + std::to_string(i), "x"});
    return v;
  };
  struct Case {
    const char* name;
    // As the cases show, the values after an entry's mode are the declared size, the checksum,
    // whether it is deflated and the creator system. The type bits of the mode matter too: 0120000
    // marks a link, 010000 a pipe and 020000 a device.
    std::vector<ZipTestEntry> entries;
    Error want;  // empty: installed
    // The limit on the declared sizes together. The program has 11 bytes and "data" 10, so a limit
    // of 21 lets the archive through and 20 refuses it.
    int64_t unpacked = 1 << 20;
    std::string raw;  // the archive's bytes instead of entries
  };
  std::vector<Case> cases = {
      {"plain", {tool()}, {}},
      {"case duplicates", {tool(), {"BIN/tool.exe", "x"}}, ErrPluginArchiveEntryUnsafe},
      {"folder and file of one name", {tool(), {"docs/", ""}, {"docs", "x"}}, ErrPluginArchiveEntryUnsafe},
      {"same name twice", {tool(), {"a", "x"}, {"a", "y"}}, ErrPluginArchiveEntryUnsafe},
      {"zip slip", {tool(), {"../escaped", "x"}}, ErrPluginArchiveEntryUnsafe},
      {"deep zip slip", {tool(), {"bin/../../escaped", "x"}}, ErrPluginArchiveEntryUnsafe},
      {"absolute", {tool(), {"/tmp/escaped", "x"}}, ErrPluginArchiveEntryUnsafe},
      {"drive", {tool(), {"C:escaped", "x"}}, ErrPluginArchiveEntryUnsafe},
      {"backslash", {tool(), {"..\\escaped", "x"}}, ErrPluginArchiveEntryUnsafe},
      {"device name", {tool(), {"bin/aux.txt", "x"}}, ErrPluginArchiveEntryUnsafe},
      {"trailing dot", {tool(), {"bin.", "x"}}, ErrPluginArchiveEntryUnsafe},
      {"symbolic link", {tool(), {"link", "/etc/passwd", 0120777}}, ErrPluginArchiveEntryUnsafe},
      {"symbolic link folder", {{"bin/", "", 0120777}, tool()}, ErrPluginArchiveEntryUnsafe},
      {"fifo", {tool(), {"pipe", "", 010644}}, ErrPluginArchiveEntryUnsafe},
      {"device", {tool(), {"dev", "", 020644}}, ErrPluginArchiveEntryUnsafe},
      {"ms-dos creator", {{"bin/tool.exe", program, 0, {}, {}, false, 0}}, {}},
      {"deflated", {{"bin/tool.exe", program, 0100644, {}, {}, true}}, {}},
      {"declared size larger", {{"bin/tool.exe", program, 0100644, uint32_t(program.size() + 1)}},
       ErrPluginExtractionInvalid},
      {"declared size smaller", {{"bin/tool.exe", program, 0100644, uint32_t(program.size() - 1)}},
       ErrPluginExtractionInvalid},
      {"deflated, declared larger", {{"bin/tool.exe", program, 0100644, uint32_t(program.size() + 1), {}, true}},
       ErrPluginExtractionInvalid},
      {"deflated, declared smaller", {{"bin/tool.exe", program, 0100644, uint32_t(program.size() - 1), {}, true}},
       ErrPluginExtractionInvalid},
      {"bad checksum", {{"bin/tool.exe", program, 0100644, {}, 12345}}, ErrPluginExtractionInvalid},
      {"256 entries", many(256), {}},
      {"257 entries", many(257), ErrPluginArchiveLimits},
      {"sizes at the limit", {tool(), {"data", "0123456789"}}, {}, int64_t(program.size() + 10)},
      {"one byte above", {tool(), {"data", "0123456789"}}, ErrPluginArchiveEntryUnsafe,
       int64_t(program.size() + 9)},
      {"one huge declared size", {tool(), {"data", "0", 0100644, 0xfffffff0u, {}, true}}, ErrPluginArchiveEntryUnsafe},
      {"program missing", {{"bin/other.exe", program}}, ErrPluginProgramMissing},
      {"program is a folder", {{"bin/tool.exe/", ""}}, ErrPluginProgramMissing},
      {"program changed", {{"bin/tool.exe", "another program"}}, ErrPluginSHA256Mismatch},
      {"not a zip", {}, ErrPluginArchiveInvalid, 1 << 20, "this is not a zip archive"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zip = c.raw.empty() ? MakeZip(c.entries) : c.raw;
    serve("/pkg/plugin.zip", zip);
    pelorvane::testing::TempDir root;
    auto opts = options();
    // The extra levels give a path that climbs out of the package somewhere to land inside root,
    // where the walk below finds it.
    opts.root = (root / "a" / "b" / "packages").string();
    auto r = release(zip, program);
    r.unpacked_bytes = c.unpacked;
    // The limit is part of the release, so it is signed again after the change.
    signRelease(r);
    auto cfg = TransportPluginInstaller(opts).Install(Context::Background(), r);
    const fs::path version = root / "a" / "b" / "packages" / r.id / r.version;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(version)) left.push_back(e.path().filename().string());
    if (!c.want) {
      ASSERT_TRUE(cfg) << errorText(cfg.error());
      EXPECT_EQ(left, std::vector<std::string>{r.archive_sha256});
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_TRUE(errors::Is(cfg.error(), c.want)) << errorText(cfg.error());
      EXPECT_TRUE(left.empty()) << left.front();
    }
    // Nothing was written beside the install tree: every entry is a folder
    // on the way to the version folder or inside the package.
    std::vector<std::string> outside;
    const std::string package = (version / r.archive_sha256).string();
    for (const auto& e : fs::recursive_directory_iterator(root.path())) {
      const std::string p = e.path().string();
      // A path is excused if the version folder's path begins with it, which covers a, a/b and so
      // on down to the version folder itself. Paths inside the package are excused only for a case
      // that should install.
      if (version.string().starts_with(p) || (!c.want && p.starts_with(package))) continue;
      outside.push_back(p);
    }
    EXPECT_TRUE(outside.empty()) << outside.front();
    EXPECT_FALSE(fs::exists(dir / "escaped"));
    // Looked for separately, because the entry with the absolute name would land outside the
    // folder walked above.
    EXPECT_FALSE(fs::exists("/tmp/escaped"));
  }
}

// The archive is served and the release is valid, so each refusal here comes from the folders
// alone: a relative root, a link above the root, and a link in place of the version folder.
TEST_F(PluginInstaller, UnprotectedRootsAndVersionFolders) {
  const std::string program = "the program";
  const std::string zip = MakeZip({{"bin/tool.exe", program}});
  serve("/pkg/plugin.zip", zip);
  auto r = release(zip, program);
  auto relative = options();
  relative.root = "plugins/packages";
  EXPECT_TRUE(errors::Is(TransportPluginInstaller(relative).Install(Context::Background(), r).error(),
                         ErrPluginCacheNotProtected));
  // A link on the way to the root.
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  auto linked = options();
  // The linked folder exists and could be written to, so it is the link itself that gets refused.
  linked.root = (dir / "link" / "packages").string();
  EXPECT_TRUE(errors::Is(TransportPluginInstaller(linked).Install(Context::Background(), r).error(),
                         ErrPluginCacheNotProtected));
  // A version folder that is a link.
  auto opts = options();
  fs::create_directories(fs::path(opts.root) / r.id);
  // The folders above are real ones, so the root passes its check and the error names the version
  // folder.
  fs::create_symlink(dir / "real", fs::path(opts.root) / r.id / r.version);
  EXPECT_TRUE(errors::Is(TransportPluginInstaller(opts).Install(Context::Background(), r).error(),
                         ErrPluginVersionDirUnsafe));
  // Both links lead here, so an empty folder shows that nothing was written through either of
  // them.
  EXPECT_TRUE(fs::is_empty(dir / "real"));
  // The folders are checked before the download, so none of the three attempts sent a request.
  EXPECT_TRUE(server->RequestsTo("/pkg/plugin.zip").empty());
}

}  // namespace
}  // namespace pelorvane::core::testing
