/*
 * Tests how service payload files and the download folder are checked and held open, and how the
 * held bytes are then run. A payload goes through lockAndValidateServicePayload with a table of
 * name and digest pairs; the result carries final paths, file descriptors and a release function.
 * Later tests change the file behind the held descriptor and start it through the elevation code
 * to see which bytes run. The folder tests do the same kind of checking for
 * lockServicePayloadDownloadDirectory, which also creates missing levels. Many tests compare the
 * number of open descriptors before and after, so leaks show on success and on refusal. Rows that
 * give a file or folder to another user need the right to change ownership.
 */
#include "core/relayservice/payload_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/crypto.h"
#include "core/relayservice/payload_prepare.h"
#include "core/relayservice/service_control.h"
#include "platform/elevation.h"
#include "support/service_roots.h"
#include "support/temp_dir.h"

namespace pelorvane::core::relayservice {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteText;

// The folder iterator opens a descriptor of its own and counts it each time, so only the
// difference between two calls has a meaning, not the number itself.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) n++;
  return n;
}

std::string digestOf(const std::string& text) {
  return Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST(ServicePayloadHashMapTest, EntriesTrimmedLowerCasedAndSplitAtTheFirstColon) {
  // Of the five pieces between commas, "junk" has no colon and the last is blank, so both are
  // dropped and two entries remain. The digest side is lower-cased as well, and later colons stay
  // in the value.
  auto m = expectedServicePayloadHashMap(" Pelorvane-Service.EXE : ABCDEF , junk, other:aa:bb ,");
  // The size has to be read first, because the lookups below would insert a missing name.
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["pelorvane-service.exe"], "abcdef");
  EXPECT_EQ(m["other"], "aa:bb");
}

TEST(ServicePayloadAncestorsTest, ParentUpwardWithoutTheRoot) {
  // The nearest folder comes first, and a file directly below the root yields an empty list.
  EXPECT_EQ(servicePayloadAncestorDirectories("/a/b/c/file"),
            (std::vector<std::string>{"/a/b/c", "/a/b", "/a"}));
  EXPECT_EQ(servicePayloadAncestorDirectories("/file"), std::vector<std::string>{});
}

// Each row builds a payload under a fresh folder and says whether it is accepted.
TEST(ServicePayloadLockTest, AcceptanceTable) {
  const std::string content = "service executable bytes";
  // One table serves all rows; they vary the file, its name or its surroundings, so each refusal
  // comes from the file and not from a different table.
  const std::string table = "pelorvane-service.exe:" + digestOf(content);
  struct Case {
    const char* rule;
    // Builds the payload below dir and returns the path to hand over.
    std::function<std::string(const fs::path& dir)> build;
    std::string wantError;  // empty: accepted
    // Compared with the end of the returned path only, because the temporary folder in front of it
    // differs from run to run.
    std::string wantCanonicalTail = "/pelorvane-service.exe";
  };
  const Case cases[] = {
      {"a plain file is accepted under its own path",
       [&](const fs::path& d) {
         WriteText(d / "pelorvane-service.exe", content);
         return (d / "pelorvane-service.exe").string();
       },
       ""},
      {"a name in other letter case is looked up lower-cased",
       [&](const fs::path& d) {
         // The table holds only the lower-case name, yet the returned path must keep the spelling
         // found on disk.
         WriteText(d / "PELORVANE-SERVICE.EXE", content);
         return (d / "PELORVANE-SERVICE.EXE").string();
       },
       "", "/PELORVANE-SERVICE.EXE"},
      {"a symbolic link is refused",
       [&](const fs::path& d) {
         // The link leads to the right bytes under the right name, so only its being a link can
         // cause the refusal.
         WriteText(d / "real.bin", content);
         fs::create_symlink(d / "real.bin", d / "pelorvane-service.exe");
         return (d / "pelorvane-service.exe").string();
       },
       "service asset is not a regular file"},
      {"a path through a linked folder is accepted under its final path",
       [&](const fs::path& d) {
         // Unlike a link in the last place, a link higher up is followed. The caller gets the path
         // below "real", so a later change of the link does not alter what that path means.
         WriteText(d / "real" / "pelorvane-service.exe", content);
         fs::create_directory_symlink(d / "real", d / "via");
         return (d / "via" / "pelorvane-service.exe").string();
       },
       "", "/real/pelorvane-service.exe"},
      {"a group-writable folder level is refused",
       [&](const fs::path& d) {
         // The mode is set by a separate chmod, since the process umask would otherwise mask the
         // group-write bit.
         WriteText(d / "open" / "pelorvane-service.exe", content);
         ::chmod((d / "open").c_str(), 0775);
         return (d / "open" / "pelorvane-service.exe").string();
       },
       "validate service payload ancestor"},
      {"a file others may write is refused",
       [&](const fs::path& d) {
         WriteText(d / "pelorvane-service.exe", content);
         ::chmod((d / "pelorvane-service.exe").c_str(), 0666);
         return (d / "pelorvane-service.exe").string();
       },
       "service asset may be changed by others"},
      {"a file of another user is refused",
       [&](const fs::path& d) {
         // Content and mode are still acceptable here; only the owner differs. The check inside
         // the builder is an EXPECT because an ASSERT returns without a value and cannot be used
         // in a function that returns a string.
         WriteText(d / "pelorvane-service.exe", content);
         EXPECT_EQ(::chown((d / "pelorvane-service.exe").c_str(), 54321, 54321), 0);
         return (d / "pelorvane-service.exe").string();
       },
       "service asset may be changed by others"},
      {"a wrong digest is refused",
       [&](const fs::path& d) {
         WriteText(d / "pelorvane-service.exe", content + "x");
         return (d / "pelorvane-service.exe").string();
       },
       "service payload authentication failed: pelorvane-service.exe"},
      {"a name missing from the table is refused even with the right content",
       [&](const fs::path& d) {
         // The digest alone is not enough: it is looked up by file name, and this name has no
         // entry.
         WriteText(d / "other.exe", content);
         return (d / "other.exe").string();
       },
       "service payload is not authenticated: other.exe"},
      {"a folder is refused",
       [&](const fs::path& d) {
         fs::create_directories(d / "pelorvane-service.exe");
         return (d / "pelorvane-service.exe").string();
       },
       "service asset is not a regular file"},
      {"a missing file is refused",
       [&](const fs::path& d) { return (d / "pelorvane-service.exe").string(); },
       "lock service asset pelorvane-service.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TempDir tmp;
    const std::string path = c.build(tmp.path());
    // Taken after the payload is built, so only descriptors opened by the call under test can make
    // a difference.
    const size_t before = openDescriptors();
    auto got = lockAndValidateServicePayload({path}, table);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_EQ(got->paths.size(), 1u);
      EXPECT_TRUE(got->paths[0].ends_with(c.wantCanonicalTail)) << got->paths[0];
      // An accepted path must be the fully resolved one, with no link left in it.
      EXPECT_EQ(got->paths[0], fs::canonical(path).string());
      got->release();
    } else {
      ASSERT_FALSE(got);
      // Searches for a part of the message, which leaves room for details around it.
      EXPECT_NE(got.error().Message().find(c.wantError), std::string::npos) << got.error().Message();
    }
    // Reached after a release and after a refusal alike, so a refused payload must close by itself
    // what it had opened on the way.
    EXPECT_EQ(openDescriptors(), before) << "descriptors left open";
  }
}

TEST(ServicePayloadLockTest, EmptyListIsRefused) {
  auto got = lockAndValidateServicePayload({}, "pelorvane-service.exe:00");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "service payload is empty");
}

TEST(ServicePayloadLockTest, TwoFilesInOneFolderHoldThatFolderOnce) {
  TempDir tmp;
  WriteText(tmp / "a.exe", "one");
  WriteText(tmp / "b.exe", "two");
  const std::string table = "a.exe:" + digestOf("one") + ",b.exe:" + digestOf("two");
  // Number of folder levels above the files, without the root; each should be held by one
  // descriptor. For files in /tmp/x that is 2, giving 2 + 2 = 4 new descriptors, where holding the
  // levels once per file would give 6.
  const size_t depth = servicePayloadAncestorDirectories((tmp / "a.exe").string()).size();
  const size_t before = openDescriptors();
  auto got = lockAndValidateServicePayload({(tmp / "a.exe").string(), (tmp / "b.exe").string()}, table);
  ASSERT_TRUE(got) << got.error().Message();
  // The list holds just the files, in contrast to the folder descriptors, which are open but not
  // listed.
  EXPECT_EQ(got->fds.size(), 2u);
  EXPECT_EQ(openDescriptors(), before + 2 + depth);
  got->release();
  got->release();  // a second call is harmless
  EXPECT_EQ(openDescriptors(), before);
}

TEST(ServicePayloadLockTest, DroppedReleaseClosesEverything) {
  TempDir tmp;
  WriteText(tmp / "pelorvane-service.exe", "x");
  const size_t before = openDescriptors();
  {
    // The result lives only in this inner scope and release is never called, so its destruction
    // has to close the files and folders.
    auto got = lockAndValidateServicePayload({(tmp / "pelorvane-service.exe").string()},
                                             "pelorvane-service.exe:" + digestOf("x"));
    ASSERT_TRUE(got);
    EXPECT_GT(openDescriptors(), before);
  }
  EXPECT_EQ(openDescriptors(), before);
}

// The bytes that run are the bytes hashed, even when the name is renamed over.
TEST(ServicePayloadLockTest, ElevatedRunUsesTheHeldFileAfterARenameOver) {
  TempDir tmp;
  const fs::path payload = tmp / "pelorvane-service.exe";
  // This program prints the digest of the file it is given. Told to read /proc/self/exe, it
  // reports on its own running image and so reveals which bytes were started.
  fs::copy_file("/usr/bin/sha256sum", payload);
  const std::string bytes = testing::ReadText(payload);
  const std::string digest = digestOf(bytes);
  auto held = lockAndValidateServicePayload({payload.string()}, "pelorvane-service.exe:" + digest);
  ASSERT_TRUE(held) << held.error().Message();

  fs::copy_file("/bin/true", tmp / "swap");
  // The rename puts a new inode under the name, while the held descriptor still refers to the old
  // one.
  fs::rename(tmp / "swap", payload);

  platform::ElevationOptions opts;
  opts.asRoot = true;
  // The path in the command now leads to the swapped file, so the run depends on this descriptor
  // and not on the name.
  opts.executableFd = held->fds[0];
  auto out = platform::RunElevated({held->paths[0], "/proc/self/exe"}, opts);
  ASSERT_FALSE(out.err) << out.err.Message() << " " << out.output;
  // A SHA-256 digest is 64 hex characters; the program prints the file name after it.
  EXPECT_EQ(out.output.substr(0, 64), digest) << out.output;
  held->release();
}

// The owner of an accepted file can still write into it; what runs is a
// sealed copy of the checked bytes, which nobody can change any more.
TEST(ServicePayloadLockTest, ElevatedRunUsesASealedCopyAfterAnInPlaceWrite) {
  TempDir tmp;
  const fs::path payload = tmp / "pelorvane-service.exe";
  fs::copy_file("/usr/bin/sha256sum", payload);
  const std::string digest = digestOf(testing::ReadText(payload));
  const std::string table = "pelorvane-service.exe:" + digest;
  auto held = lockAndValidateServicePayload({payload.string()}, table);
  ASSERT_TRUE(held) << held.error().Message();
  auto sealed = sealedServicePayloadCopy(held->fds[0], "pelorvane-service.exe", table);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  // Masked with the four expected seals so that further seals do not fail the test. F_SEAL_SEAL
  // matters as much as the others, as it stops the set of seals from being changed later.
  const int seals = ::fcntl(sealed->get(), F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
            F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  // Not even a descriptor opened for writing changes it.
  UniqueFd rw(::open(("/proc/self/fd/" + std::to_string(sealed->get())).c_str(), O_RDWR));
  // Opening for writing may itself be refused, which is just as good; only if it succeeds is the
  // write tried, and it must fail.
  if (rw) {
    EXPECT_LT(::pwrite(rw.get(), "x", 1, 0), 0);
  }
  rw.reset();  // a writable descriptor would keep it from running

  // The same inode rewritten in place, as its owner may.
  {
    const std::string other = testing::ReadText("/bin/true");
    // Truncating keeps the inode, unlike the rename in the test above, so the held descriptor now
    // sees the new bytes. The inner scope closes this writer before anything is run.
    UniqueFd w(::open(payload.c_str(), O_WRONLY | O_TRUNC));
    ASSERT_TRUE(w);
    ASSERT_EQ(::write(w.get(), other.data(), other.size()), ssize_t(other.size()));
  }
  platform::ElevationOptions opts;
  opts.asRoot = true;
  opts.executableFd = sealed->get();
  auto out = platform::RunElevated({held->paths[0], "/proc/self/exe"}, opts);
  ASSERT_FALSE(out.err) << out.err.Message() << " " << out.output;
  // Still the digest of the first bytes, although the payload file now holds another program.
  EXPECT_EQ(out.output.substr(0, 64), digest) << out.output;
  // A copy made now is of the changed bytes, and refused.
  auto late = sealedServicePayloadCopy(held->fds[0], "pelorvane-service.exe", table);
  // The copy is checked against the table when it is made, so having accepted the file earlier
  // does not carry over.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "service payload authentication failed: pelorvane-service.exe");
  EXPECT_FALSE(sealedServicePayloadCopy(held->fds[0], "other.exe", table));
  held->release();
}

// The bootstrap of an accepted payload starts the held file with its
// arguments, naming the file it came from; once the installed executable is
// a root-owned copy of it, that path runs instead.
TEST(ServicePayloadLockTest, BootstrapRunsTheHeldPayload) {
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const platform::SystemRoots roots = testing::TestServiceRoots(tmp / "roots");
  const fs::path payload = tmp / "pelorvane-service.exe";
  // The payload only prints its arguments, so the output is the command line it was started with.
  fs::copy_file("/bin/echo", payload);
  auto held = lockAndValidateServicePayload({payload.string()},
                                            "pelorvane-service.exe:" + digestOf(testing::ReadText(payload)));
  ASSERT_TRUE(held) << held.error().Message();
  fs::copy_file("/bin/true", tmp / "swap");
  fs::rename(tmp / "swap", payload);
  // Takes over the path, descriptor and release function of the held payload, which therefore must
  // stay unreleased until the end of the test.
  preparedServicePayload prepared{held->paths[0], held->fds[0], held->release};
  platform::ElevationOptions opts;
  opts.asRoot = true;
  auto out = runElevatedServiceBootstrap(prepared, "install", "e30=", opts, roots);
  ASSERT_FALSE(out.err) << out.err.Message();
  // The line break that echo adds is expected to be gone from the output by now. The payload text
  // arrives exactly as it was passed in.
  EXPECT_EQ(out.output, "-service-bootstrap-program " + held->paths[0] +
                            " -service-bootstrap-action install -service-bootstrap-payload e30=");

  // Installed copies: the same bytes run from the installed path; other
  // bytes, or a copy another user may change, leave the held file to run.
  const fs::path installed = headlessInstalledBinaryPath(roots);
  fs::create_directories(installed.parent_path());
  struct Case {
    const char* what;
    const char* source;
    fs::perms mode;
    bool runsInstalled;
  };
  for (const Case& c : {Case{"the same bytes", "/bin/echo", fs::perms(0755), true},
                        Case{"other bytes", "/bin/true", fs::perms(0755), false},
                        Case{"writable by others", "/bin/echo", fs::perms(0757), false}}) {
    SCOPED_TRACE(c.what);
    // The copy below fails if its target exists, so the file of the previous round is removed; in
    // the first round there is nothing to remove, which is no error.
    fs::remove(installed);
    fs::copy_file(c.source, installed);
    fs::permissions(installed, c.mode);
    // The copy belongs to whoever runs the test, so it counts as root-owned only when that is
    // root. Without root the answer must be false in all three rows, and the run below is skipped.
    EXPECT_EQ(rootOwnedCopyOf(installed.string(), held->fds[0]), c.runsInstalled && ::geteuid() == 0);
    if (::geteuid() != 0) continue;
    auto ran = runElevatedServiceBootstrap(prepared, "uninstall", "", opts, roots);
    if (c.runsInstalled) {
      // Running from the installed path, the command names no source program, and the empty
      // payload leaves out its argument too.
      EXPECT_EQ(ran.output, "-service-bootstrap-action uninstall");
    } else {
      EXPECT_EQ(ran.output, "-service-bootstrap-program " + held->paths[0] + " -service-bootstrap-action uninstall");
    }
  }
  prepared.release();
  // An empty prepared payload has no file to start and must give an error.
  EXPECT_TRUE(runElevatedServiceBootstrap(preparedServicePayload{}, "install", "", opts, roots).err);
}

TEST(ServicePayloadDirectoryLockTest, RefusedBeforeAnythingIsCreated) {
  TempDir tmp;
  const fs::path cwd = fs::current_path();
  // Relative paths are resolved from here, so a folder created by mistake would appear below tmp,
  // where the check after the loop looks for it.
  fs::current_path(tmp.path());
  for (const char* dir : {"relative/cache", "", "//server/share/cache"}) {
    SCOPED_TRACE(dir);
    auto got = lockServicePayloadDownloadDirectory(dir);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "service cache must be on a local absolute path");
  }
  EXPECT_FALSE(fs::exists(tmp / "relative"));
  EXPECT_FALSE(fs::exists("/server"));
  // The working directory belongs to the whole process, so later tests would otherwise start in a
  // temporary folder.
  fs::current_path(cwd);
}

TEST(ServicePayloadDirectoryLockTest, MissingLevelsAreCreatedPrivateAndAnExistingChainIsReused) {
  TempDir tmp;
  const fs::path dir = tmp / "a" / "b" / "c";
  const size_t before = openDescriptors();
  // On success the result is a function that gives up the hold; calling it must close the
  // descriptors of the chain.
  auto got = lockServicePayloadDownloadDirectory(dir.string());
  ASSERT_TRUE(got) << got.error().Message();
  for (const fs::path& level : {tmp / "a", tmp / "a" / "b", dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(level.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
  }
  (*got)();
  EXPECT_EQ(openDescriptors(), before);
  // The levels now exist with mode 0700 and must pass the same checks. The trailing slash must not
  // count as another level.
  auto again = lockServicePayloadDownloadDirectory(dir.string() + "/");
  ASSERT_TRUE(again) << again.error().Message();
  (*again)();
}

// Stricter than the check of payload files: a linked folder on the way is refused here, not
// resolved. In each row the fault lies in the parent of "cache", and the cache folder itself does
// not exist yet.
TEST(ServicePayloadDirectoryLockTest, RedirectedOrOpenLevelsAreRefused) {
  struct Case {
    const char* rule;
    std::function<fs::path(const fs::path&)> build;
    std::string want;
  };
  const Case cases[] = {
      {"a linked level",
       [](const fs::path& d) {
         fs::create_directories(d / "real");
         fs::create_directory_symlink(d / "real", d / "via");
         return d / "via" / "cache";
       },
       "service cache directory is redirected or unavailable"},
      {"a group-writable level",
       [](const fs::path& d) {
         fs::create_directories(d / "open");
         ::chmod((d / "open").c_str(), 0770);
         return d / "open" / "cache";
       },
       "service cache directory is redirected or unavailable: writable by group or others"},
      {"a level owned by another user",
       [](const fs::path& d) {
         fs::create_directories(d / "theirs");
         EXPECT_EQ(::chown((d / "theirs").c_str(), 54321, 54321), 0);
         return d / "theirs" / "cache";
       },
       "service cache directory is redirected or unavailable: owned by another user"},
      {"a file in the way",
       [](const fs::path& d) {
         WriteText(d / "file", "x");
         return d / "file" / "cache";
       },
       "service cache directory is redirected or unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TempDir tmp;
    const fs::path dir = c.build(tmp.path());
    const size_t before = openDescriptors();
    auto got = lockServicePayloadDownloadDirectory(dir.string());
    ASSERT_FALSE(got);
    // Compared in full, so the reason after the colon must appear for open and foreign levels and
    // be absent for the linked level and the file.
    EXPECT_EQ(got.error().Message(), c.want);
    // A refused chain must not leave the last folder behind. For the row with a file in the way
    // this lookup also answers false, without throwing.
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(openDescriptors(), before);
  }
}

}  // namespace
}  // namespace pelorvane::core::relayservice
