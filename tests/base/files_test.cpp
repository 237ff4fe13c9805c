/*
 * Exercises the file helpers against a real folder under /tmp: atomic writes, the variant that
 * keeps the old file during the switch, moves that refuse to overwrite, bounded reads, and
 * creating and removing folders. The fixture makes a new folder for each test and removes it
 * afterwards, so tests can't see each other's files. Most tests change the folder through a
 * helper, then compare both the content and the full list of names, which exposes forgotten
 * temporary files. Symbolic links get special attention, since the helpers act on the link itself
 * and not on what it points to.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace pelorvane {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pv-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)RemoveAll(dir_); }

  fs::path p(const std::string& name) const { return dir_ / name; }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next call looks at it.
  void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  std::string get(const fs::path& path) { return ReadFileBounded(path, 1 << 20).value(); }
  // Lists the top level only, including names that start with a dot, so leftover temporary files
  // show up. Sorting is needed because directory_iterator gives no fixed order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesAndLeavesNothingBehind) {
  const fs::path f = p("conf.ini");
  ASSERT_TRUE(WriteFileAtomic(f, "one", 0600));
  ASSERT_TRUE(WriteFileAtomic(f, "two"));
  EXPECT_EQ(get(f), "two");
  // The first write set 0600 and the second used the default, so the mode comes from the latest
  // call and is not inherited from the replaced file.
  EXPECT_EQ(Lstat(f)->mode, 0644u);
  EXPECT_EQ(names(), std::vector<std::string>{"conf.ini"});

  AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.sync = false;
  opts.tempPattern = ".conf-*.tmp";
  ASSERT_TRUE(WriteFileAtomic(f, "three", opts));
  EXPECT_EQ(get(f), "three");
  EXPECT_EQ(Lstat(f)->mode, 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"conf.ini"});
}

TEST_F(FilesTest, AtomicWriteFailureKeepsTarget) {
  // A directory in the way: the rename fails, the temporary file goes away.
  ASSERT_TRUE(MkdirAll(p("target/sub")));
  auto st = WriteFileAtomic(p("target"), "x");
  EXPECT_FALSE(st);
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
  // A missing folder is reported with the path.
  st = WriteFileAtomic(p("nope/f"), "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrNotExist));
  // The searched text stops at the slash after "nope", so the check holds whichever file name
  // follows it in the message.
  EXPECT_NE(st.error().Message().find(dir_.string() + "/nope/"), std::string::npos) << st.error().Message();
}

TEST_F(FilesTest, AtomicWriteCanRemoveTheTargetAndRetry) {
  // An empty directory in the way goes; a non-empty one stays, and so does
  // no temporary file.
  AtomicWriteOptions opts;
  opts.removeTargetOnRenameFailure = true;
  ASSERT_TRUE(MkdirAll(p("empty")));
  // A file can't be renamed over a directory, even an empty one, so success here means the
  // directory was removed and the rename tried again.
  ASSERT_TRUE(WriteFileAtomic(p("empty"), "x", opts));
  EXPECT_EQ(get(p("empty")), "x");
  ASSERT_TRUE(MkdirAll(p("full/sub")));
  EXPECT_FALSE(WriteFileAtomic(p("full"), "x", opts));
  EXPECT_EQ(names(), (std::vector<std::string>{"empty", "full"}));
}

TEST_F(FilesTest, AtomicWriteReplacesSymlinkNotItsTarget) {
  put(p("real"), "secret");
  fs::create_symlink(p("real"), p("link"));
  // rename replaces the name "link" itself. Opening the path for writing would instead follow the
  // link and overwrite "real".
  ASSERT_TRUE(WriteFileAtomic(p("link"), "new"));
  EXPECT_EQ(get(p("real")), "secret");
  EXPECT_EQ(LstatKind(p("link")).value(), FileKind::Regular);
}

TEST_F(FilesTest, KeepOldSwitchAndCrashRecovery) {
  const fs::path f = p("conf.ini");
  const fs::path old = OldCompanion(f);
  EXPECT_EQ(old, p("conf.ini.old"));

  ASSERT_TRUE(WriteFileAtomicKeepOld(f, "v1"));
  // As long as the main file exists, a companion is out of date. The next save must get past it
  // and also leave no companion behind.
  put(old, "stale");  // left from an earlier crash after the switch
  ASSERT_TRUE(WriteFileAtomicKeepOld(f, "v2"));
  EXPECT_EQ(get(f), "v2");
  EXPECT_EQ(names(), std::vector<std::string>{"conf.ini"});

  // Crash after the old file was moved aside, before the new one was renamed in:
  // the next start restores it.
  put(p(".conf.ini.tmp-123"), "half");
  // Recreates by hand the state between the two renames: no main file, the good content under the
  // companion name, and a half-written temporary file that must not be picked for recovery.
  ASSERT_EQ(::rename(f.c_str(), old.c_str()), 0);
  EXPECT_EQ(RecoverFromOld(f).value(), true);
  EXPECT_EQ(get(f), "v2");
  EXPECT_FALSE(Exists(old));

  // Nothing to restore: the main file exists, or neither exists.
  put(old, "older");
  // The value tells whether something was restored. False is not a failure: here the main file
  // exists and wins over "older" in the companion.
  EXPECT_EQ(RecoverFromOld(f).value(), false);
  EXPECT_EQ(get(f), "v2");
  EXPECT_EQ(RecoverFromOld(p("missing")).value(), false);

  // A leftover temporary file does not disturb the next save.
  ASSERT_TRUE(WriteFileAtomicKeepOld(f, "v3"));
  EXPECT_EQ(get(f), "v3");
  // The save cleared the "older" companion but left the foreign temporary file alone, as it only
  // tidies up its own.
  EXPECT_EQ(names(), (std::vector<std::string>{".conf.ini.tmp-123", "conf.ini"}));
}

TEST_F(FilesTest, KeepOldRefusesWhenOldCannotBeMovedAside) {
  // A non-empty directory under the companion name blocks the first rename.
  const fs::path f = p("state.json");
  ASSERT_TRUE(WriteFileAtomicKeepOld(f, "good"));
  ASSERT_TRUE(MkdirAll(p("state.json.old/x")));
  auto st = WriteFileAtomicKeepOld(f, "new");
  EXPECT_FALSE(st);
  // The old file has to be moved aside first. When that step fails, the main file has not been
  // touched, so "good" is still in place.
  EXPECT_EQ(get(f), "good");
  EXPECT_EQ(names(), (std::vector<std::string>{"state.json", "state.json.old"}));

  // A folder at the target is refused, not moved aside.
  ASSERT_TRUE(MkdirAll(p("folder/x")));
  EXPECT_FALSE(WriteFileAtomicKeepOld(p("folder"), "new"));
  EXPECT_TRUE(IsDirectory(p("folder/x")));
  EXPECT_EQ(names(), (std::vector<std::string>{"folder", "state.json", "state.json.old"}));
}

TEST_F(FilesTest, MoveNoReplace) {
  put(p("a"), "A");
  put(p("b"), "B");
  // Both functions must give the same promise, so each is run on the same pair. A refused move
  // leaves source and target as they were, which lets the second pass reuse them.
  for (auto move : {&MoveNoReplace, &files_internal::MoveNoReplaceByLink}) {
    auto st = move(p("a"), p("b"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrExist)) << st.error().Message();
    EXPECT_EQ(get(p("a")), "A");
    EXPECT_EQ(get(p("b")), "B");
  }
  fs::create_symlink(p("nowhere"), p("dangling"));
  // The link points to nothing, but its name is taken. A check that followed links would call the
  // name free.
  EXPECT_FALSE(MoveNoReplace(p("a"), p("dangling")));

  ASSERT_TRUE(MoveNoReplace(p("a"), p("c")));
  ASSERT_TRUE(files_internal::MoveNoReplaceByLink(p("c"), p("d")));
  EXPECT_FALSE(Exists(p("a")));
  EXPECT_FALSE(Exists(p("c")));
  EXPECT_EQ(get(p("d")), "A");
}

TEST_F(FilesTest, BoundedReaderRefusesWhatIsNotASmallRegularFile) {
  put(p("small"), "12345");
  put(p("big"), std::string(100, 'x'));
  fs::create_symlink(p("small"), p("link"));
  // A plain open of a fifo for reading waits until a writer appears, and there is none here. The
  // reader must therefore refuse it without blocking, or the test would hang.
  ASSERT_EQ(mkfifo(p("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(MkdirAll(p("dir")));

  // The limit is inclusive: 5 bytes pass with a limit of 5 and 100 with 100, while the table below
  // refuses the same 100 bytes with a limit of 99.
  EXPECT_EQ(ReadFileBounded(p("small"), 5).value(), "12345");
  EXPECT_EQ(ReadFileBounded(p("big"), 100)->size(), 100u);
  put(p("empty"), "");
  EXPECT_EQ(ReadFileBounded(p("empty"), 0).value(), "");

  struct Case {
    const char* name;
    size_t max;
    const Error& want;
  };
  const Case cases[] = {
      {"big", 99, ErrFileTooLarge}, {"link", 100, ErrIsSymlink}, {"fifo", 100, ErrNotRegular},
      {"dir", 100, ErrNotRegular},  {"missing", 100, ErrNotExist},
  };
  for (const auto& c : cases) {
    auto r = ReadFileBounded(p(c.name), c.max);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), c.want)) << c.name << ": " << r.error().Message();
    EXPECT_NE(r.error().Message().find(p(c.name).string()), std::string::npos) << r.error().Message();
  }
  EXPECT_TRUE(errors::Is(OpenFile(p("link"), O_RDONLY).error(), ErrIsSymlink));
}

TEST_F(FilesTest, KindsNeverFollowLinks) {
  put(p("f"), "x");
  ASSERT_TRUE(MkdirAll(p("d")));
  fs::create_symlink(p("d"), p("ld"));
  fs::create_symlink(p("nowhere"), p("dangling"));
  struct Case {
    const char* name;
    FileKind kind;
  };
  // "f/under" goes through a regular file, which the system reports as "not a directory" and not
  // as "no such file". LstatKind turns both into Missing, so callers need no extra case.
  const Case cases[] = {{"f", FileKind::Regular},      {"d", FileKind::Directory},   {"ld", FileKind::Symlink},
                        {"dangling", FileKind::Symlink}, {"none", FileKind::Missing}, {"f/under", FileKind::Missing}};
  for (const auto& c : cases) EXPECT_EQ(LstatKind(p(c.name)).value(), c.kind) << c.name;
  EXPECT_TRUE(IsSymlink(p("ld")));
  EXPECT_FALSE(IsDirectory(p("ld")));
  EXPECT_TRUE(Exists(p("dangling")));
  EXPECT_TRUE(IsRegularFile(p("f")));
}

TEST_F(FilesTest, MkdirAllAndRemove) {
  ASSERT_TRUE(MkdirAll(p("a/b/c"), 0700));
  ASSERT_TRUE(MkdirAll(p("a/b/c")));  // again: fine
  // The second call asked for the default mode, yet 0700 remains: folders that already exist keep
  // their permissions.
  EXPECT_EQ(Lstat(p("a/b/c"))->mode, 0700u);
  put(p("a/file"), "x");
  // A regular file in the way is an error both as a parent and as the last part of the path; only
  // an existing folder counts as done.
  EXPECT_FALSE(MkdirAll(p("a/file/sub")));
  EXPECT_FALSE(MkdirAll(p("a/file")));

  // RemoveAll removes a link, never what it points to.
  put(p("keep"), "k");
  fs::create_symlink(p("keep"), p("a/b/link"));
  ASSERT_TRUE(RemoveAll(p("a")));
  EXPECT_FALSE(Exists(p("a")));
  EXPECT_EQ(get(p("keep")), "k");
  // The folder is already gone, and removing it again still succeeds, so cleanup can be repeated.
  EXPECT_TRUE(RemoveAll(p("a")));

  ASSERT_TRUE(MkdirAll(p("e")));
  // RemoveFile also takes an empty directory, not just files.
  EXPECT_TRUE(RemoveFile(p("e")));
  EXPECT_TRUE(RemoveFile(p("keep")));
  EXPECT_TRUE(RemoveFile(p("keep")));  // missing is fine
  EXPECT_EQ(names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace pelorvane
