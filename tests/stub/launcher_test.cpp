// The launcher's steps in process: version rule, user texts, the versions
// manifest both programs write, the fast launch, manifest checks, folders
// under the root, package extraction, the download with its retries, and
// the repair with a scripted start.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/encoding.h"
#include "base/files.h"
#include "base/http_client.h"
#include "core/installroot/manifest.h"
#include "startupui/startup_window.h"
#include "stub/launch.h"
#include "stub/recovery_download.h"
#include "stub/recovery_files.h"
#include "stub/self_heal.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "stub/launcher_fixture.h"

namespace pelorvane::stub {
namespace {

namespace fs = std::filesystem;
namespace installroot = core::installroot;
using namespace stub::test;
using testing::TempDir;

// A file that can't be opened reads as an empty string, so a check on its contents fails as a
// plain mismatch instead of throwing.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of its statement, so the bytes are on file before the
// mode is set. The explicit chmod makes the mode exact whatever the umask is, and also applies it
// to a file that was already there.
void writeText(const fs::path& p, const std::string& s, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
  ::chmod(p.c_str(), mode);
}

// Returns bare file names in whatever order the folder gives them, so callers check the count
// before they look at an entry and join the name to the folder again to read it.
std::vector<std::string> retainedIn(const fs::path& dir, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(name + ".retained-")) out.push_back(e.path().filename().string());
  return out;
}

// A version is three groups of digits with nothing around them. Leading zeros pass, while a sign,
// suffix, blank or line break on either side fails. The row ending in a line break is there
// because some patterns let their end anchor match just before a final newline.
TEST(VersionPattern, Table) {
  struct Case {
    const char* v;
    bool ok;
  } cases[] = {{"1.2.3", true},   {"01.002.0003", true}, {"10.20.30", true}, {"1.2", false},
               {"v1.2.3", false}, {" 1.2.3", false},     {"1.2.3 ", false},  {"1.2.3\n", false},
               {"1.2.3-rc1", false}, {"1.2.3+b", false}, {"", false},        {"1..3", false},
               {"1.2.3.4", false}};
  for (const auto& c : cases) EXPECT_EQ(versionPattern(c.v), c.ok) << c.v;
  // Groups compare as numbers. As text "1.10.0" would sort before "1.2.3", because '1' is less
  // than '2', but here 10 is greater than 2.
  EXPECT_LT(compareVersions("1.2.3", "1.10.0"), 0);
  // Two spellings of one version compare equal, so equality here doesn't mean the strings, or the
  // folders named after them, are the same.
  EXPECT_EQ(compareVersions("01.2.3", "1.2.3"), 0);
  EXPECT_GT(compareVersions("2.0.0", "1.99.99"), 0);
}

// The text is chosen by the kind of error, found even inside a wrapped one: a manifest error
// wrapped with "fetch" still gets the manifest text. A temporary response and an error of no known
// kind share the same general text.
TEST(RecoveryUserMessage, Table) {
  struct Case {
    Error err;
    std::string text;
  } cases[] = {
      {errRecoveryNetwork, "暂时无法连接下载服务，请检查网络后重试"},
      {Error::Wrap(errRecoveryManifest, "fetch"), "更新信息暂不可用，请稍后重试"},
      {errRecoveryIncomplete, "下载内容不完整，请重新尝试"},
      {errRecoveryVerification, "下载内容校验未通过，请重新尝试"},
      {errRecoveryStorage, "无法保存启动文件，请检查安装目录权限后重试"},
      {Error::Wrap(ErrDeadlineExceeded, "wait"), "下载等待时间较长，请检查网络后重试；已下载内容将保留。"},
      {errRecoveryTemporaryResponse, "暂时无法打开软件，请关闭后重新尝试。"},
      {Error::New("anything"), "暂时无法打开软件，请关闭后重新尝试。"},
  };
  for (const auto& c : cases) EXPECT_EQ(recoveryUserMessage(c.err), c.text) << c.err.Message();
}

TEST(LauncherManifest, ReadBackByTheOtherProgram) {
  TempDir dir;
  const fs::path p = dir / ".pelorvane" / "manifest.json";
  installroot::Manifest m;
  m.current = "1.2.3";
  // Each entry is version, path and install time. The second has a path that isn't a client path
  // and a zero time, so the round trip also covers values that no real install would give.
  m.versions = {{"1.2.2", ".pelorvane/bin/1.2.2/Pelorvane-Client", 100}, {"1.2.3", "x", 0}};
  // The launcher writes, the client reads.
  ASSERT_TRUE(writeManifestAtomic(p, m));
  auto back = installroot::ReadManifest(p);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->current, "1.2.3");
  ASSERT_EQ((*back)->versions.size(), 2u);
  EXPECT_EQ((*back)->versions[0].installedAt, 100);
  // The test never sets this time on m, so a positive value has to come from the write itself.
  EXPECT_GT((*back)->updatedAt, 0);
  // The client writes, the launcher reads.
  installroot::Manifest c = **back;
  ASSERT_TRUE(installroot::WriteManifest(p, c, 42));
  auto mine = readManifest(p);
  ASSERT_TRUE(mine && *mine);
  // Comparing the encoded forms checks every field the encoder writes at once, including the time
  // that the second write concerns.
  EXPECT_EQ(installroot::EncodeManifest(**mine), installroot::EncodeManifest(c));
  // No versions: null, read back as none by both.
  ASSERT_TRUE(writeManifestAtomic(p, installroot::Manifest{}));
  // An empty list is written as the literal null, not as [], and the text ends at the closing
  // brace with no line break after it. Both programs must accept that null, or a manifest without
  // versions would read as damaged.
  EXPECT_NE(readText(p).find("\"versions\": null"), std::string::npos) << readText(p);
  EXPECT_EQ(readText(p).back(), '}');
  auto empty = installroot::ReadManifest(p);
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->versions.empty());
  // The manifest is written through a temporary file beside it; after the writes above none with
  // that prefix may be left in the folder.
  for (const auto& e : fs::directory_iterator(p.parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".manifest-")) << e.path();
}

TEST(LauncherManifest, OversizeIsAReadError) {
  TempDir dir;
  const fs::path p = dir / "manifest.json";
  // The filler alone is as long as the limit, so the JSON around it takes the file over. The JSON
  // is well formed and its version valid, which leaves the size as the reason to refuse it.
  writeText(p, "{\"current\":\"1.2.3\",\"x\":\"" + std::string(installroot::kMaxManifestBytes, 'a') + "\"}");
  // readManifest returns a result around an optional. This checks that the outer result is an
  // error, which is different from a successful read that found no manifest.
  EXPECT_FALSE(readManifest(p));
  EXPECT_FALSE(launchFromManifest(dir.path(), [](const fs::path&) { return Ok(); }));
}

TEST(LaunchFromManifest, StartsOnlyAUsableCurrentVersion) {
  struct Case {
    const char* name;
    std::string manifest;  // "" leaves the file out
    // Sets up the path where the client is expected; its folder already exists when this runs.
    std::function<void(const fs::path& exe)> prepare;
    bool launched;
  };
  // A file with content and the execute bit is enough to count as usable. It is never run, since
  // the start is a callback that just records the path.
  auto exeFile = [](const fs::path& exe) { writeText(exe, "#!/bin/sh\n", 0755); };
  auto m = [](const std::string& current) { return "{\"current\":\"" + current + "\"}"; };
  std::vector<Case> cases = {
      {"starts", m("1.2.3"), exeFile, true},
      {"leading zero", m("1.02.3"), exeFile, true},
      {"no manifest", "", exeFile, false},
      {"not JSON", "{", exeFile, false},
      {"two groups", m("1.2"), exeFile, false},
      {"v prefix", m("v1.2.3"), exeFile, false},
      {"blank", m(" 1.2.3"), exeFile, false},
      {"suffix", m("1.2.3-beta"), exeFile, false},
      {"empty current", m(""), exeFile, false},
      {"missing exe", m("1.2.3"), [](const fs::path&) {}, false},
      {"empty exe", m("1.2.3"), [](const fs::path& exe) { writeText(exe, ""); }, false},
      {"linked exe", m("1.2.3"),
       [](const fs::path& exe) {
         // The link points to a real, non-empty, executable file, so the row fails because the
         // client is a link and not because its target is unusable.
         writeText(exe.parent_path() / "real", "x", 0755);
         fs::create_symlink("real", exe);
       },
       false},
      {"folder", m("1.2.3"), [](const fs::path& exe) { fs::create_directories(exe); }, false},
  };
  for (const auto& c : cases) {
    TempDir root;
    if (!c.manifest.empty()) writeText(manifestPath(root.path()), c.manifest);
    // Finds the version folder to fill for this row. A current version that passes the pattern is
    // used as spelled, so "1.02.3" gets a folder named 1.02.3. For the rest, such as "v1.2.3" or
    // broken JSON, a good client goes under 1.2.3, so a refusal there is due to the manifest and
    // not to an absent client.
    auto current = readManifest(manifestPath(root.path()));
    std::string v = current && *current ? (*current)->current : "1.2.3";
    if (!versionPattern(v)) v = "1.2.3";
    fs::create_directories(clientExePath(root.path(), v).parent_path());
    c.prepare(clientExePath(root.path(), v));
    std::vector<fs::path> started;
    Status st = launchFromManifest(root.path(), [&](const fs::path& exe) {
      started.push_back(exe);
      return Ok();
    });
    EXPECT_EQ(bool(st), c.launched) << c.name << ": " << (st ? "" : st.error().Message());
    // A refused row must not reach the start callback at all; a start that was tried and then
    // reported as failed would not be enough.
    EXPECT_EQ(started.size(), c.launched ? 1u : 0u) << c.name;
    if (c.launched) {
      EXPECT_EQ(started[0], clientExePath(root.path(), v)) << c.name;
    }
  }
}

// The exec happens in another process, so its failure has to be carried back to the caller.
// Otherwise a launcher would report success for a program that never ran. The first file exists
// but has no execute bit, and the second doesn't exist.
TEST(SpawnDetached, AFailedExecIsAFailedStart) {
  TempDir dir;
  writeText(dir / "not-a-program", "plain text", 0644);
  EXPECT_FALSE(spawnDetached(dir / "not-a-program", {}));
  EXPECT_FALSE(spawnDetached(dir / "missing", {}));
}

// One test server plays both roles: the server asked for the manifest over plain http and the host
// the package comes from over https. The download host includes the port, because package
// addresses are compared with it and the test server's port isn't the default one.
LauncherSettings settingsFor(const ProductServer& s) {
  LauncherSettings st;
  st.serverHost = "127.0.0.1";
  st.serverPort = std::to_string(s.port());
  st.downloadHost = "127.0.0.1:" + std::to_string(s.port());
  st.publisherKey = kTestPublisherKey;
  st.extraCAFile = s.caFile();
  st.downloadPageURL = "https://example.invalid/download";
  return st;
}

TEST(ValidateRecoveryManifest, AddressesAndSignature) {
  LauncherSettings s;
  s.downloadHost = "dl.example.test";
  s.publisherKey = kTestPublisherKey;
  // A hex SHA-256 digest has 64 characters. The row with 63 is one short, and the rows with 'A'
  // are the same digest in upper case.
  const std::string sha(64, 'a');
  const std::string v = "1.4.0";
  const std::string versioned = "https://dl.example.test" + versionedPath(v, sha);
  const std::string fixed = "https://dl.example.test/assets/Pelorvane-Client.zip";
  // Rows that leave out the signature field get a manifest that is properly signed, while "" means
  // none at all. The digest field may be upper case, but the address has to carry the lower-case
  // form. The "other host" address begins with the right host name, so a prefix comparison would
  // wrongly accept it. The long version is 34 characters of otherwise valid form.
  struct Case {
    const char* name;
    ManifestFields fields;
    bool ok;
    bool allowUnsigned = false;
  } cases[] = {
      {"versioned", {"stable", v, versioned, sha}, true},
      {"fixed", {"stable", v, fixed, sha}, true},
      {"upper-case digest, lower-case path", {"stable", v, versioned, std::string(64, 'A')}, true},
      {"upper-case digest in the path", {"stable", v, "https://dl.example.test" + versionedPath(v, std::string(64, 'A')), sha}, false},
      {"other host", {"stable", v, "https://dl.example.test.evil/assets/Pelorvane-Client.zip", sha}, false},
      {"port", {"stable", v, "https://dl.example.test:8443/assets/Pelorvane-Client.zip", sha}, false},
      {"http", {"stable", v, "http://dl.example.test/assets/Pelorvane-Client.zip", sha}, false},
      {"query", {"stable", v, fixed + "?x=1", sha}, false},
      {"fragment", {"stable", v, fixed + "#x", sha}, false},
      {"version too long", {"stable", "1.2." + std::string(30, '1'), fixed, sha}, false},
      {"bad version", {"stable", "1.4", fixed, sha}, false},
      {"short digest", {"stable", v, fixed, std::string(63, 'a')}, false},
      {"unsigned", {"stable", v, fixed, sha, ""}, false},
      {"wrong signature", {"stable", v, fixed, sha, testing::UpdateHost::SignWithSeed(std::string(32, 'x'), "stable", v, sha)}, false},
      {"signed for another channel", {"dev", v, fixed, sha}, false},
      {"unsigned, allowed by the build", {"stable", v, fixed, sha, ""}, true, true},
  };
  for (const auto& c : cases) {
    // Set again for every row, so that a row which allows unsigned manifests can't loosen the one
    // after it.
    s.allowUnsigned = c.allowUnsigned;
    auto m = parseServerManifest(manifestJSON(c.fields));
    // Every row has to parse, even those to be refused. That way the failure below comes from the
    // validation and not from the JSON.
    ASSERT_TRUE(m) << c.name;
    Status st = validateRecoveryManifest(m, s);
    EXPECT_EQ(bool(st), c.ok) << c.name;
    if (!st) {
      EXPECT_TRUE(errors::Is(st.error(), errRecoveryManifest)) << c.name;
    }
  }
  EXPECT_FALSE(validateRecoveryManifest(std::nullopt, s));
  // A field of the wrong type and a top-level array already fail in the parser, before any rule
  // about addresses or signatures is applied.
  EXPECT_FALSE(parseServerManifest("{\"latestVersion\":5}"));
  EXPECT_FALSE(parseServerManifest("[]"));
  // Without a publisher key nothing is taken.
  s.publisherKey.clear();
  // The last row of the table left this true, and with it a manifest could pass without a key. It
  // has to be off for the check to show that an empty key accepts nothing, not even a signed
  // manifest.
  s.allowUnsigned = false;
  EXPECT_FALSE(validateRecoveryManifest(parseServerManifest(manifestJSON({"stable", v, fixed, sha})), s));
}

// Each folder below the root is checked on the way down, existing ones included. A link, a plain
// file or a folder that others can write to stops it with the storage error, since files placed
// below could otherwise land elsewhere or be replaced.
TEST(EnsureRecoveryDirectory, LinksUnderTheRoot) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> prepare;
    bool ok;
  } cases[] = {
      {"fresh", [](const fs::path&) {}, true},
      {"existing", [](const fs::path& r) { fs::create_directories(r / ".pelorvane/runtime/upgrade/downloads"); }, true},
      {"hidden folder is a link",
       [](const fs::path& r) {
         // The link's target lies inside the same root, and the row still fails: what counts is
         // that a step is a link, not where it leads.
         fs::create_directories(r / "elsewhere");
         fs::create_directory_symlink(r / "elsewhere", r / ".pelorvane");
       },
       false},
      {"downloads is a link",
       [](const fs::path& r) {
         fs::create_directories(r / ".pelorvane/runtime/upgrade");
         fs::create_directories(r / "elsewhere");
         fs::create_directory_symlink(r / "elsewhere", r / ".pelorvane/runtime/upgrade/downloads");
       },
       false},
      {"a file in the way", [](const fs::path& r) { writeText(r / ".pelorvane/runtime", "x"); }, false},
      {"writable by others",
       [](const fs::path& r) {
         // The mode is set by chmod after the folder is made, because the umask would normally
         // strip the write bits for others at creation.
         fs::create_directories(r / ".pelorvane/runtime");
         ::chmod((r / ".pelorvane/runtime").c_str(), 0777);
       },
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path root = dir / "root";
    fs::create_directories(root);
    c.prepare(root);
    auto d = ensureRecoveryDirectory(root, {".pelorvane", "runtime", "upgrade", "downloads"});
    EXPECT_EQ(bool(d), c.ok) << c.name;
    if (d) {
      EXPECT_TRUE(fs::is_directory(root / ".pelorvane/runtime/upgrade/downloads")) << c.name;
    }
    if (!d) {
      EXPECT_TRUE(errors::Is(d.error(), errRecoveryStorage)) << c.name;
    }
  }
  // A root reached through a link is taken as its target.
  TempDir dir;
  // The ban on links starts below the root. The root itself is resolved first, so the returned
  // path lies under "real" and not under "via".
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "via");
  auto d = ensureRecoveryDirectory(dir / "via", {".pelorvane"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->path, fs::canonical(dir / "real") / ".pelorvane");
  // Each part has to be a plain folder name. These three would climb up, stay in place or add
  // nothing, so the result would not be the folder asked for.
  for (const char* bad : {"..", ".", ""}) EXPECT_FALSE(ensureRecoveryDirectory(dir / "real", {bad})) << bad;
}

// The temporary folder is declared first and so destroyed last, after both RecoveryDir members
// that refer to folders inside it.
struct ExtractFixture {
  TempDir dir;
  RecoveryDir downloads, bin;
  ExtractFixture() {
    downloads = std::move(*ensureRecoveryDirectory(dir.path(), {".pelorvane", "runtime", "upgrade", "downloads"}));
    bin = std::move(*ensureRecoveryDirectory(dir.path(), {".pelorvane", "bin", "1.4.0"}));
  }
  // Writes the package under the name the download would give it, replacing the one from an
  // earlier call, then extracts it. Without a digest the right one for these bytes is used, so a
  // failure then comes from the archive's content; pass a digest to test the check on it.
  Status extract(const std::string& pkg, std::optional<std::string> digest = std::nullopt) {
    writeText(downloads.path / "upgrade_1.4.0.pkg", pkg);
    return extractRecoveryTarget(Context(), downloads, "upgrade_1.4.0.pkg", bin, "1.4.0",
                                 digest ? *digest : sha256Hex(pkg));
  }
};

// The client may sit at its versioned path or at the top level, but there has to be exactly one
// candidate. With both present the package is refused even though the versioned one alone would
// do. Names are compared exactly, so another case, backslashes or another version's folder don't
// count as the client.
TEST(ExtractRecoveryTarget, TheOneClientEntry) {
  using testing::ZipTestEntry;
  const std::string v = ".pelorvane/bin/1.4.0/Pelorvane-Client";
  struct Case {
    const char* name;
    std::vector<ZipTestEntry> entries;
    const Error* want;  // null: extracted
  } cases[] = {
      {"versioned", {{v, "CLIENT", 0100755}}, nullptr},
      {"top level", {{"Pelorvane-Client", "CLIENT", 0100755}}, nullptr},
      {"both", {{v, "CLIENT"}, {"Pelorvane-Client", "OTHER"}}, &errRecoveryIncomplete},
      {"other case", {{".pelorvane/bin/1.4.0/pelorvane-client", "CLIENT"}}, &errRecoveryIncomplete},
      {"backslashes", {{".pelorvane\\bin\\1.4.0\\Pelorvane-Client", "CLIENT"}}, &errRecoveryIncomplete},
      {"other version", {{".pelorvane/bin/1.3.0/Pelorvane-Client", "CLIENT"}}, &errRecoveryIncomplete},
      {"empty entry", {{v, ""}}, &errRecoveryIncomplete},
      {"link entry", {{v, "target", 0120777}}, &errRecoveryIncomplete},
      {"damaged entry", {{v, "CLIENT", 0100755, std::nullopt, 1234u}}, &errRecoveryIncomplete},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, so a client extracted by an earlier row can't make the check for
    // its absence fail.
    ExtractFixture f;
    Status st = f.extract(testing::MakeZip(c.entries));
    if (!c.want) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
      EXPECT_EQ(readText(f.bin.path / "Pelorvane-Client"), "CLIENT") << c.name;
      struct stat sb{};
      ASSERT_EQ(::stat((f.bin.path / "Pelorvane-Client").c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 0777, 0755u) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(errors::Is(st.error(), *c.want)) << c.name << ": " << st.error().Message();
      EXPECT_FALSE(fs::exists(f.bin.path / "Pelorvane-Client")) << c.name;
    }
  }
  ExtractFixture f;
  EXPECT_TRUE(errors::Is(f.extract("not a zip at all").error(), errRecoveryIncomplete));
  // The archive is well formed and only the digest is wrong, which gives the verification error.
  // The call above is the reverse: the digest fits but the bytes are no archive, which gives the
  // incomplete error. The two lead to different user texts.
  Status wrong = f.extract(clientPackage("1.4.0", "CLIENT"), std::string(64, '0'));
  EXPECT_TRUE(errors::Is(wrong.error(), errRecoveryVerification));
}

TEST(ExtractRecoveryTarget, SetsAsideWhatWasThereAndBringsTheModule) {
  ExtractFixture f;
  writeText(f.bin.path / "Pelorvane-Client", "OLD", 0755);
  const std::string pkg = clientPackage("1.4.0", "NEW", "MODULE");
  // Digests match without regard to case.
  std::string upper = sha256Hex(pkg);
  // Changes just the letters a to f of the hex text; the digits stay as they are.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  ASSERT_TRUE(f.extract(pkg, upper));
  EXPECT_EQ(readText(f.bin.path / "Pelorvane-Client"), "NEW");
  EXPECT_EQ(readText(f.bin.path / "pelorvane-startup-window.so"), "MODULE");
  auto kept = retainedIn(f.bin.path, "Pelorvane-Client");
  ASSERT_EQ(kept.size(), 1u);
  // The name is a fixed prefix of 26 characters plus a suffix of 24, so 50 in all. A change in the
  // suffix length shows up here.
  EXPECT_EQ(kept[0].size(), std::string("Pelorvane-Client.retained-").size() + 24);
  EXPECT_EQ(readText(f.bin.path / kept[0]), "OLD");
}

// The package overwritten in place (same file, same length) once it has
// been hashed: the client extracted is the hashed one.
std::filesystem::path g_swapPath;
std::string g_swapBytes;

// The rewrite is done from a hook that runs between hashing and extraction. The path and bytes are
// globals because the hook is a lambda without captures.
TEST(ExtractRecoveryTarget, APackageSwappedAfterItsHashIsNotExtracted) {
  ExtractFixture f;
  const std::string pkg = clientPackage("1.4.0", "HASHED");
  g_swapBytes = clientPackage("1.4.0", "SWAPPD");
  // The two packages must be equally long. The overwrite then changes neither the file nor its
  // size, so a check on size alone can't notice it and the test really covers the contents.
  ASSERT_EQ(pkg.size(), g_swapBytes.size());
  g_swapPath = f.downloads.path / "upgrade_1.4.0.pkg";
  SetRecoveryHashedHook([] {
    // Opened without truncation, so the file keeps its length while it is rewritten. A failed
    // assertion in here leaves only the hook, not the test; the comparison of the file further
    // down catches that.
    int fd = ::open(g_swapPath.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, g_swapBytes.data(), g_swapBytes.size(), 0), ssize_t(g_swapBytes.size()));
    ::close(fd);
  });
  Status st = f.extract(pkg);
  // The hook is shared by the whole process, so it has to be cleared before other tests extract
  // packages.
  SetRecoveryHashedHook(nullptr);
  // Proves that the hook ran and the swap took place. Without this the test would pass even if the
  // hook were never called.
  ASSERT_EQ(readText(g_swapPath), g_swapBytes);
  // Either outcome is fine: the extraction worked on the bytes it hashed, or it noticed the change
  // and left no client. What may not appear is "SWAPPD".
  if (st) {
    EXPECT_EQ(readText(f.bin.path / "Pelorvane-Client"), "HASHED");
  } else {
    EXPECT_FALSE(fs::exists(f.bin.path / "Pelorvane-Client"));
  }
}

TEST(ExtractRecoveryTarget, AnEndedTokenStopsTheHashing) {
  ExtractFixture f;
  // The client is 2 MiB of data, and the package and digest are both right. The token is ended
  // before the call, so the cancellation is the one reason for it to fail, and it must come back
  // as such and not as a damaged package.
  const std::string pkg = clientPackage("1.4.0", std::string(2 << 20, 'x'));
  writeText(f.downloads.path / "upgrade_1.4.0.pkg", pkg);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  Status st = extractRecoveryTarget(ctx, f.downloads, "upgrade_1.4.0.pkg", f.bin, "1.4.0", sha256Hex(pkg));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled));
}

class DownloadTest : public ::testing::Test {
 protected:
  // The order matters: the settings need the running server's port, the versioned path needs the
  // digest of the package, and the client is built from the finished settings.
  void SetUp() override {
    std::string why;
    server = ProductServer::Start(testing::ListenMode::Both, &why);
    ASSERT_TRUE(server) << why;
    settings = settingsFor(*server);
    pkg = clientPackage(version, std::string(200000, 'c'));
    digest = sha256Hex(pkg);
    path = versionedPath(version, digest);
    auto d = ensureRecoveryDirectory(root.path(), {".pelorvane", "runtime", "upgrade", "downloads"});
    ASSERT_TRUE(d);
    downloads = std::move(*d);
    client = recoveryHTTPClient(settings);
  }
  serverManifest manifest() {
    return *parseServerManifest(manifestJSON({"stable", version, server->httpsURL(path), digest}));
  }
  // Runs one download with its own retries. Either pointer may be null if a test doesn't care:
  // attempts collects the number of each try, starting at 1, and reports collects pairs of bytes
  // written and total.
  Status download(std::vector<int>* attempts = nullptr, std::vector<std::pair<int64_t, int64_t>>* reports = nullptr) {
    std::vector<AttemptObserver> obs;
    if (attempts) obs.push_back([attempts](int n) { attempts->push_back(n); });
    return downloadRecoveryPackage(
        Context(), settings, client, manifest(), downloads, "upgrade_1.4.0.pkg",
        [reports](int64_t w, int64_t t) {
          if (reports) reports->emplace_back(w, t);
        },
        obs);
  }
  fs::path partFile() const { return downloads.path / "upgrade_1.4.0.pkg.part"; }
  fs::path packageFile() const { return downloads.path / "upgrade_1.4.0.pkg"; }

  // Members are destroyed from the bottom up, so the client and the downloads folder go before the
  // temporary root and the server they depend on.
  std::unique_ptr<ProductServer> server;
  LauncherSettings settings;
  TempDir root;
  RecoveryDir downloads;
  http::Client client;
  std::string version = "1.4.0";
  std::string pkg, digest, path;
};

TEST_F(DownloadTest, WholePackageWithProgress) {
  servePackage(*server, path, pkg);
  std::vector<std::pair<int64_t, int64_t>> reports;
  ASSERT_TRUE(download(nullptr, &reports));
  EXPECT_EQ(readText(packageFile()), pkg);
  EXPECT_FALSE(fs::exists(partFile()));
  ASSERT_FALSE(reports.empty());
  // Progress starts with a report of zero that already knows the total, and ends with one where
  // both numbers are the package size.
  EXPECT_EQ(reports.front(), std::make_pair(int64_t{0}, int64_t(pkg.size())));
  EXPECT_EQ(reports.back(), std::make_pair(int64_t(pkg.size()), int64_t(pkg.size())));
  auto req = server->RequestsTo(path);
  ASSERT_EQ(req.size(), 1u);
  // Asking for the identity encoding keeps the bytes on the wire equal to the bytes of the
  // package, so lengths, range offsets and the digest all refer to the same data.
  EXPECT_EQ(req[0].Header("Accept-Encoding").value_or(""), "identity");
  EXPECT_FALSE(req[0].Header("Range"));
}

TEST_F(DownloadTest, ACutBodyResumesWithRange) {
  int calls = 0;
  // The tweak runs on every answer, so the counter limits the cut to the first one. The second
  // answer is left whole.
  servePackage(*server, path, pkg, [&calls](const RecordedRequest&, ScriptedResponse& r) {
    if (calls++ == 0) r.bodyCut = 70000;
  });
  std::vector<int> attempts;
  ASSERT_TRUE(download(&attempts));
  EXPECT_EQ(readText(packageFile()), pkg);
  EXPECT_EQ(attempts, (std::vector<int>{1, 2}));
  auto req = server->RequestsTo(path);
  ASSERT_EQ(req.size(), 2u);
  // The first 70000 bytes have offsets 0 to 69999 and stay in the partial file, so the next
  // request starts at offset 70000.
  EXPECT_EQ(req[1].Header("Range").value_or(""), "bytes=70000-");
}

TEST_F(DownloadTest, AWholeAnswerToARangeSetsThePartialAside) {
  // 1000 good bytes and 7 bad ones make a partial of 1007 bytes, so the request asks for
  // "bytes=1007-". The client can't tell yet that the tail is wrong.
  writeText(partFile(), pkg.substr(0, 1000) + "garbage");
  // The server ignores the range and sends the whole package.
  servePackage(*server, path, pkg, [whole = pkg](const RecordedRequest&, ScriptedResponse& r) {
    // With status 200 and no Content-Range the body starts at offset 0. Appending it to the
    // partial would give a damaged file, so the partial is moved aside, not deleted, and the
    // download starts over.
    r.status = 200;
    r.headers.clear();
    r.body = whole;
  });
  ASSERT_TRUE(download());
  EXPECT_EQ(server->RequestsTo(path).at(0).Header("Range").value_or(""), "bytes=1007-");
  EXPECT_EQ(readText(packageFile()), pkg);
  auto kept = retainedIn(downloads.path, "upgrade_1.4.0.pkg.part");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(readText(downloads.path / kept[0]), pkg.substr(0, 1000) + "garbage");
}

TEST_F(DownloadTest, RefusedAnswers) {
  struct Case {
    const char* name;
    // Starts the row with the first 100 bytes already in the partial file, so the request carries
    // a range from 100 and the answer has to fit it.
    bool withPartial;
    Tweak tweak;
    const Error* want;
    // Requests and attempts expected in all. A 503 is tried again, up to three times; the other
    // answers here would not get better by asking again and end the download at once.
    size_t requests;
  } cases[] = {
      {"range starting elsewhere", true,
       [this](const RecordedRequest&, ScriptedResponse& r) {
         // Claims to start at 10 when the request asked for 100. Appending it would put the bytes
         // at the wrong place.
         r.headers = {{"Content-Range", "bytes 10-" + std::to_string(pkg.size() - 1) + "/" + std::to_string(pkg.size())}};
       },
       &errRecoveryIncomplete, 1},
      {"range with * total", true,
       [](const RecordedRequest&, ScriptedResponse& r) { r.headers = {{"Content-Range", "bytes 100-199/*"}}; },
       &errRecoveryIncomplete, 1},
      {"range with an extra blank", true,
       [this](const RecordedRequest&, ScriptedResponse& r) {
         r.headers = {{"Content-Range", "bytes  100-" + std::to_string(pkg.size() - 1) + "/" + std::to_string(pkg.size())}};
       },
       &errRecoveryIncomplete, 1},
      {"partial answer without a range request", false,
       [this](const RecordedRequest&, ScriptedResponse& r) {
         // No range was asked for, so a 206 is refused even though its range covers the whole
         // package.
         r.status = 206;
         r.headers = {{"Content-Range", "bytes 0-" + std::to_string(pkg.size() - 1) + "/" + std::to_string(pkg.size())}};
       },
       &errRecoveryIncomplete, 1},
      {"gzip", false, [](const RecordedRequest&, ScriptedResponse& r) { r.headers.emplace_back("Content-Encoding", "gzip"); },
       &errRecoveryIncomplete, 1},
      {"no length", false, [](const RecordedRequest&, ScriptedResponse& r) { r.noLength = true; },
       &errRecoveryIncomplete, 1},
      {"redirect", false,
       [](const RecordedRequest&, ScriptedResponse& r) {
         // The redirect isn't followed. It counts as a network error after a single request.
         r.status = 302;
         r.body.clear();
         r.headers = {{"Location", "https://127.0.0.1/elsewhere"}};
       },
       &errRecoveryNetwork, 1},
      {"not found", false, [](const RecordedRequest&, ScriptedResponse& r) { r.status = 404; }, &errRecoveryNetwork, 1},
      {"three 503s", false, [](const RecordedRequest&, ScriptedResponse& r) { r.status = 503; r.body.clear(); },
       &errRecoveryNetwork, 3},
      {"wrong digest", false, [](const RecordedRequest&, ScriptedResponse& r) { r.body[100] ^= 1; },
       &errRecoveryVerification, 1},
  };
  for (const auto& c : cases) {
    server->ResetScripts();
    server->ClearRequests();
    // A partial or retained file from the row before would turn this row's fresh download into a
    // resumed one or spoil the count of files set aside.
    for (const auto& e : fs::directory_iterator(downloads.path)) fs::remove(e.path());
    if (c.withPartial) writeText(partFile(), pkg.substr(0, 100));
    servePackage(*server, path, pkg, c.tweak);
    std::vector<int> attempts;
    Status st = download(&attempts);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(errors::Is(st.error(), *c.want)) << c.name << ": " << st.error().Message();
    EXPECT_EQ(packageGets(*server, path), c.requests) << c.name;
    EXPECT_EQ(attempts.size(), c.requests) << c.name;
    EXPECT_FALSE(fs::exists(packageFile())) << c.name;
    // That row flips one bit at byte 100, so the length is right and just the digest can tell. The
    // rejected bytes are kept under a retained name.
    if (c.want == &errRecoveryVerification) {
      EXPECT_EQ(retainedIn(downloads.path, "upgrade_1.4.0.pkg.part").size(), 1u);
    }
  }
}

// No package is scripted on the server, so both downloads must succeed from disk alone. The
// finished package is removed before the second one, which then finds a complete partial, checks
// it and gives it the final name.
TEST_F(DownloadTest, AVerifiedPackageOrPartialIsUsedWithoutARequest) {
  writeText(packageFile(), pkg);
  ASSERT_TRUE(download());
  fs::remove(packageFile());
  writeText(partFile(), pkg);
  ASSERT_TRUE(download());
  EXPECT_EQ(readText(packageFile()), pkg);
  EXPECT_EQ(packageGets(*server, path), 0u);
}

// Here any refused answer is a manifest error after one request, even a 404, which the package
// download reports as a network error. Repeated 503s are still tried three times and end as a
// network error.
TEST_F(DownloadTest, ManifestRequest) {
  // Trailing blanks keep JSON valid, so the padded rows differ from this one in size alone: 65536
  // bytes are taken, and 65537 are refused though the content is the same.
  const std::string good = manifestJSON({"stable", version, server->httpsURL(path), digest});
  struct Case {
    const char* name;
    ScriptedResponse r;
    const Error* want;  // null: taken
    size_t requests;
  } cases[] = {
      {"signed", {200, good}, nullptr, 1},
      {"unsigned", {200, manifestJSON({"stable", version, server->httpsURL(path), digest, ""})}, &errRecoveryManifest, 1},
      {"exactly 64 KiB, padded", {200, good + std::string(65536 - good.size(), ' ')}, nullptr, 1},
      {"one byte more", {200, good + std::string(65537 - good.size(), ' ')}, &errRecoveryManifest, 1},
      {"redirect", {302, "", "", {{"Location", "/elsewhere"}}}, &errRecoveryManifest, 1},
      {"404", {404, ""}, &errRecoveryManifest, 1},
      {"gzip", {200, good, "application/json", {{"Content-Encoding", "gzip"}}}, &errRecoveryManifest, 1},
      {"three 503s", {503, ""}, &errRecoveryNetwork, 3},
  };
  for (const auto& c : cases) {
    server->ResetScripts();
    server->ClearRequests();
    // Scripted for plain http. The checks below confirm that the request came over http and that
    // its target has no query.
    server->Respond("/api/upgrade/manifest", c.r, "http");
    std::vector<int> attempts;
    auto m = fetchRecoveryManifest(Context(), settings, client, {[&](int n) { attempts.push_back(n); }});
    EXPECT_EQ(bool(m), c.want == nullptr) << c.name;
    if (!m && c.want) {
      EXPECT_TRUE(errors::Is(m.error(), *c.want)) << c.name << ": " << m.error().Message();
    }
    auto req = server->RequestsTo("/api/upgrade/manifest");
    EXPECT_EQ(req.size(), c.requests) << c.name;
    if (!req.empty()) {
      EXPECT_EQ(req[0].scheme, "http");
      EXPECT_EQ(req[0].target, "/api/upgrade/manifest");
    }
    if (c.requests == 3) {
      EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
    }
  }
}

// The repair with a scripted start.
class SelfHealTest : public DownloadTest {
 protected:
  // Scripts a signed manifest and its package, so a repair succeeds unless a test changes
  // something. Tests that need other answers reset the scripts and have to add the manifest again.
  void SetUp() override {
    DownloadTest::SetUp();
    server->Respond("/api/upgrade/manifest", {200, manifestJSON({"stable", version, server->httpsURL(path), digest})},
                    "http");
    servePackage(*server, path, pkg);
  }
  // Runs a repair with a launch result chosen by the test, recording each path before that result
  // is returned. The records in started and shown add up over several calls, so a test that
  // repairs more than once clears them or doesn't count them.
  Status heal(std::function<Status(const fs::path&)> launch, const Context& ctx = Context()) {
    SelfHealOptions o;
    o.launch = [&, launch](const fs::path& exe) {
      started.push_back(exe);
      return launch(exe);
    };
    o.progress = [this](std::string_view t, int p) { shown.emplace_back(std::string(t), p); };
    return selfHealAndLaunchWith(ctx, root.path(), settings, std::move(o));
  }
  // An unreadable manifest and an absent one both give nullopt here, so tests that dereference the
  // result rely on a manifest being there.
  std::optional<installroot::Manifest> onDisk() {
    auto m = readManifest(manifestPath(root.path()));
    return m && *m ? std::optional(**m) : std::nullopt;
  }
  std::vector<fs::path> started;
  std::vector<std::pair<std::string, int>> shown;
};

// The current version "9.9" has two groups and is no valid version, so it doesn't count as newer
// than the 1.4.0 on offer. The 1.3.0 entry stays as it was, while the 1.4.0 entry gets the real
// client path and a new time in place, not as a second entry.
TEST_F(SelfHealTest, RepairsRewritesTheEntryAndStarts) {
  writeText(manifestPath(root.path()),
            R"({"current":"9.9","versions":[{"version":"1.3.0","path":"a","installed_at":5},)"
            R"({"version":"1.4.0","path":".pelorvane/bin/1.4.0/old","installed_at":6}]})");
  ASSERT_TRUE(heal([](const fs::path&) { return Ok(); }));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], clientExePath(root.path(), "1.4.0"));
  auto m = onDisk();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->current, "1.4.0");
  ASSERT_EQ(m->versions.size(), 2u);
  EXPECT_EQ(m->versions[0].path, "a");
  EXPECT_EQ(m->versions[0].installedAt, 5);
  EXPECT_EQ(m->versions[1].path, ".pelorvane/bin/1.4.0/Pelorvane-Client");
  EXPECT_GT(m->versions[1].installedAt, 6);
  // The number of download reports between 15 and 80 isn't fixed, so the steps are checked from
  // both ends: 5, 10 and 15 from the front, then 95, 90, 85 and 80 from the back.
  ASSERT_GE(shown.size(), 6u);
  EXPECT_EQ(shown.front(), std::make_pair(std::string("正在检查启动文件"), 5));
  EXPECT_EQ(shown[1], std::make_pair(std::string("正在检查最新版本"), 10));
  EXPECT_EQ(shown[2], std::make_pair(std::string("正在下载启动文件"), 15));
  EXPECT_EQ(shown.back(), std::make_pair(std::string("正在打开软件"), 95));
  EXPECT_EQ(shown[shown.size() - 2], std::make_pair(std::string("正在准备启动文件"), 90));
  EXPECT_EQ(shown[shown.size() - 3], std::make_pair(std::string("正在校验启动文件"), 85));
  EXPECT_EQ(shown[shown.size() - 4], std::make_pair(std::string("正在下载启动文件"), 80));
}

TEST_F(SelfHealTest, AFailedStartPutsTheManifestBack) {
  // Both manifests name 1.4.0, so the version alone can't show which one is on disk. The path "p"
  // can, since a repair would have put the real client path there.
  const std::string before = R"({"current":"1.4.0","versions":[{"version":"1.4.0","path":"p"}],"updated_at":7})";
  writeText(manifestPath(root.path()), before);
  Status st = heal([](const fs::path&) { return Fail("exec failed"); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), errRecoveryIncomplete));
  auto m = onDisk();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->current, "1.4.0");
  ASSERT_EQ(m->versions.size(), 1u);
  EXPECT_EQ(m->versions[0].path, "p");
  // A previous manifest that was not JSON comes back as an empty one.
  writeText(manifestPath(root.path()), "{");
  ASSERT_FALSE(heal([](const fs::path&) { return Fail("exec failed"); }));
  EXPECT_NE(readText(manifestPath(root.path())).find("\"versions\": null"), std::string::npos);
  // The earlier bytes "{" are not copied back. What can't be parsed is restored as a manifest with
  // no current version and no entries, which at least reads without error.
  EXPECT_EQ(onDisk()->current, "");
}

TEST_F(SelfHealTest, ACancelledRepairLeavesTheManifest) {
  auto [ctx, cancel] = WithCancel(Context());
  SelfHealOptions o;
  o.launch = [](const fs::path&) { return Ok(); };
  // The last step before the start cancels.
  o.progress = [&cancel](std::string_view t, int p) {
    // At 90 the package has already been checked. A cancel here must still take effect before the
    // new manifest replaces the old one, which is why 0.0.1 is still there afterwards.
    if (p == 90) cancel();
    (void)t;
  };
  writeText(manifestPath(root.path()), R"({"current":"0.0.1"})");
  Status st = selfHealAndLaunchWith(ctx, root.path(), settings, std::move(o));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled));
  EXPECT_EQ(onDisk()->current, "0.0.1");
}

TEST_F(SelfHealTest, TheClientsFinishedDownloadIsReused) {
  writeText(packageFile(), pkg);
  SelfHealOptions o;
  o.launch = [](const fs::path&) { return Ok(); };
  o.progress = [this](std::string_view t, int p) { shown.emplace_back(std::string(t), p); };
  // Handing over a manifest skips the request for one, so the 10 percent step is absent from the
  // list below. With the package already on disk there are no download reports either, and 15 is
  // followed directly by 85.
  o.manifest = parseServerManifest(manifestJSON({"stable", version, server->httpsURL(path), digest}));
  ASSERT_TRUE(selfHealAndLaunchWith(Context(), root.path(), settings, std::move(o)));
  EXPECT_EQ(packageGets(*server, path), 0u);
  EXPECT_TRUE(server->RequestsTo("/api/upgrade/manifest").empty());
  std::vector<int> percents;
  for (auto& s : shown) percents.push_back(s.second);
  EXPECT_EQ(percents, (std::vector<int>{5, 15, 85, 90, 95}));
}

TEST_F(SelfHealTest, TheEmbeddedManifestNeedsNoSignature) {
  writeText(packageFile(), pkg);
  // The empty signature would be refused if this came from the server. Built into the settings it
  // is accepted without one, and the server isn't asked.
  const std::string json = manifestJSON({"stable", version, server->httpsURL(path), digest, ""});
  settings.embeddedManifest = Base64Encode(ByteView(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  ASSERT_TRUE(heal([](const fs::path&) { return Ok(); }));
  EXPECT_TRUE(server->RequestsTo("/api/upgrade/manifest").empty());
  EXPECT_EQ(packageGets(*server, path), 0u);
  // Its rules still hold: another address is refused and the server decides.
  const std::string other = manifestJSON({"stable", version, "https://elsewhere.test/assets/Pelorvane-Client.zip", digest, ""});
  settings.embeddedManifest = Base64Encode(ByteView(reinterpret_cast<const uint8_t*>(other.data()), other.size()));
  ASSERT_TRUE(heal([](const fs::path&) { return Ok(); }));
  EXPECT_EQ(server->RequestsTo("/api/upgrade/manifest").size(), 1u);
}

TEST_F(SelfHealTest, WithoutAManifestAtHandTheServerIsAsked) {
  writeText(packageFile(), pkg);
  ASSERT_TRUE(heal([](const fs::path&) { return Ok(); }));
  EXPECT_EQ(server->RequestsTo("/api/upgrade/manifest").size(), 1u);
  EXPECT_EQ(packageGets(*server, path), 0u);
}

// 1.5.0 is installed and the server offers 1.4.0. A valid signature doesn't help: the repair stops
// before the package is requested, nothing is started and the manifest stays as it was.
TEST_F(SelfHealTest, AnOlderSignedManifestInstallsNothing) {
  writeText(manifestPath(root.path()), R"({"current":"1.5.0","versions":[{"version":"1.5.0","path":"p"}]})");
  Status st = heal([](const fs::path&) { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), errRecoveryManifest));
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(packageGets(*server, path), 0u);
  EXPECT_EQ(onDisk()->current, "1.5.0");
}

// Without a versions manifest each other record of what was installed keeps
// an older release out on its own; a folder without a client is no record.
TEST_F(SelfHealTest, EachRecordOfANewerVersionAloneRefusesAnOlderManifest) {
  // The server offers 1.4.0 throughout. A record of 1.5.0 refuses it, while an equal version
  // doesn't, so the same release can be installed again. The damaged state file names 1.5.0 too,
  // but a file that isn't valid as a whole is no record.
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, LauncherSettings&)> prepare;
    bool refused;
  } cases[] = {
      {"version folder with a client",
       [](const fs::path& r, LauncherSettings&) { writeText(clientExePath(r, "1.5.0"), "CLIENT", 0755); }, true},
      {"upgrade state's current version",
       [](const fs::path& r, LauncherSettings&) {
         writeText(r / ".pelorvane/runtime/upgrade/state.json",
                   R"({"currentVersion":"1.5.0","state":"idle","progress":0})");
       },
       true},
      {"the launcher's own version", [](const fs::path&, LauncherSettings& s) { s.buildVersion = "1.5.0"; }, true},
      {"version folder without a client",
       [](const fs::path& r, LauncherSettings&) { fs::create_directories(r / ".pelorvane/bin/1.5.0"); }, false},
      {"a damaged state file",
       [](const fs::path& r, LauncherSettings&) {
         writeText(r / ".pelorvane/runtime/upgrade/state.json", R"({"currentVersion":"1.5.0","state":"odd"})");
       },
       false},
      {"the same version everywhere",
       [this](const fs::path& r, LauncherSettings& s) {
         writeText(clientExePath(r, version), "CLIENT", 0755);
         s.buildVersion = version;
       },
       false},
  };
  // Some rows set the launcher's own version. Each row starts from this copy, or that version
  // would refuse the manifest for the rows after it.
  const LauncherSettings base = settings;
  for (const auto& c : cases) {
    // Removes the downloads folder along with the versions and the manifest, so each repair starts
    // from an empty root and has to create its folders again.
    fs::remove_all(root.path() / ".pelorvane");
    settings = base;
    started.clear();
    c.prepare(root.path(), settings);
    ASSERT_FALSE(fs::exists(manifestPath(root.path()))) << c.name;
    // Requests aren't cleared between rows, and rows that succeed fetch the package. A refused row
    // is therefore checked against the count from just before its repair.
    const size_t gets = packageGets(*server, path);
    Status st = heal([](const fs::path&) { return Ok(); });
    if (c.refused) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(errors::Is(st.error(), errRecoveryManifest)) << c.name << ": " << st.error().Message();
      EXPECT_TRUE(started.empty()) << c.name;
      EXPECT_EQ(packageGets(*server, path), gets) << c.name;
      EXPECT_FALSE(fs::exists(manifestPath(root.path()))) << c.name;
    } else {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
      EXPECT_EQ(started.size(), 1u) << c.name;
    }
  }
}

// A view whose end the test decides, like a user closing the window.
class ClosableView : public startupui::View {
 public:
  // Takes the lock because the window may call this from a thread other than the test's own.
  void Show(const std::string& m, int p) override {
    std::lock_guard lk(mu);
    shown.emplace_back(m, p);
  }
  // Ends the view through the same signal the test fires for a user, so whoever waits on Done sees
  // one kind of end for both.
  void Close() override { done.Fire(); }
  const Signal& Done() const override { return done; }
  std::mutex mu;
  std::vector<std::pair<std::string, int>> shown;
  Signal done;
};

TEST_F(SelfHealTest, ClosingTheWindowEndsTheRepairQuietly) {
  server->ResetScripts();
  server->Respond("/api/upgrade/manifest", {200, manifestJSON({"stable", version, server->httpsURL(path), digest})},
                  "http");
  ScriptedResponse hang;
  // The package answer is held back until ReleaseHangs, so the repair is still downloading when
  // the window closes.
  hang.hang = true;
  server->Respond(path, hang);
  auto view = std::make_unique<ClosableView>();
  // The window takes ownership of the view, so this plain pointer is the test's way to reach the
  // signal. It is used only while the window still exists.
  ClosableView* v = view.get();
  auto window = startupui::Window::Open(std::move(view));
  std::thread closer([&] {
    // Waits for the package request before closing, so the end comes in the middle of the download
    // and not before the repair has begun.
    ASSERT_TRUE(testing::Eventually([&] { return packageGets(*server, path) == 1; }));
    v->done.Fire();
  });
  int code = repairBehindWindow(window, root.path(), settings, [this](const fs::path& exe) {
    started.push_back(exe);
    return Ok();
  });
  // The thread uses the view and the server by reference and must end before either goes away. The
  // held answer is released after that, when the repair has already returned without it.
  closer.join();
  server->ReleaseHangs();
  // Closing the window is the user's choice and not a failure, so the exit code is 0, with nothing
  // started and no manifest written.
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(fs::exists(manifestPath(root.path())));
}

}  // namespace
}  // namespace pelorvane::stub
