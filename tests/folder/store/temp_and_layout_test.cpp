// Temporary files, the install steps and the internal metadata layout.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "folder/store/basic_filesystem.h"
#include "folder/store/filesystem_guard.h"
#include "folder/store/internal_layout.h"
#include "folder/store/temp_file.h"
#include "file_holder.h"
#include "platform/file_lease.h"
#include "store_fixture.h"
#include "support/eventually.h"

namespace pelorvane::folder::testing {
namespace {

// Checks the path a file takes into a sync root, and the private folder the sync keeps there. Temp
// files are made beside their target, written, then committed or aborted; the install steps move
// finished files into place under a guard. Later tests cover how writers are shut out, which paths
// count as internal, and how the internal layout is created, refused or migrated. Most assertions
// look at the real directory tree before and after a call, so a refused step must also leave the
// disk as it was.
std::vector<std::string> tempNames(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(".pvsync.tmp.")) out.push_back(n);
  }
  return out;
}

// Turns the byte count from Write into a plain Status, so a test can assert on it; a failed write
// keeps its error.
Status writeText(TempFile& t, const std::string& s) {
  auto n = t.Write(s.data(), s.size());
  if (!n) return Fail(n.error());
  return Ok();
}

// Follows one temp file through write, sync, commit and the calls after the commit, then does the
// same for a target whose parent folders don't exist yet.
TEST_F(StoreTree, TempFileCommitsOntoExistingAndNewTargets) {
  auto t = fs_->CreateTemp("a.txt");
  ASSERT_TRUE(t) << t.error().Message();
  // The temp file is looked for in the root, the target's own directory. Being there lets the
  // commit be a rename within one file system.
  auto names = tempNames(root_);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\.pvsync\.tmp\.[0-9a-f]{8})"))) << names[0];
  // The umask can only be read by setting it, so this call returns the mask the temp file was made
  // under and leaves 0 in force. With a mask of 022 the file must be 0644 & ~022 = 0644; with 077
  // it must be 0600.
  EXPECT_EQ(fs::status(root_ / names[0]).permissions() & fs::perms::all, fs::perms(0644) & ~fs::perms(::umask(0)));
  ASSERT_TRUE(writeText(**t, "new content"));
  ASSERT_TRUE((*t)->Sync());
  EXPECT_EQ(ReadText(root_ / "a.txt"), "hello");  // untouched until the commit
  ASSERT_TRUE((*t)->Commit());
  EXPECT_EQ(ReadText(root_ / "a.txt"), "new content");
  EXPECT_TRUE(tempNames(root_).empty());
  EXPECT_TRUE((*t)->Commit());  // a second commit does nothing
  EXPECT_TRUE((*t)->Abort());   // nor does an abort after it
  EXPECT_EQ(ReadText(root_ / "a.txt"), "new content");
  // Once committed, the object refuses more data with its own message, so a late write can't reach
  // the installed file.
  auto w = (*t)->Write("x", 1);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "folder.TempFile: write after close");
  auto s = (*t)->Sync();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "folder.TempFile: sync after close");

  // Neither new nor new/dir exists, so CreateTemp has to make both before it can place the temp
  // file.
  auto n = fs_->CreateTemp("new/dir/x.txt");
  ASSERT_TRUE(n) << n.error().Message();
  ASSERT_TRUE(writeText(**n, "x"));
  ASSERT_TRUE((*n)->Commit());
  EXPECT_EQ(ReadText(root_ / "new/dir/x.txt"), "x");
  // The mask has been 0 since the earlier umask call, so the new directory must have exactly mode
  // 0755.
  EXPECT_EQ(fs::status(root_ / "new/dir").permissions() & fs::perms::all, fs::perms(0755) & ~fs::perms(::umask(0)));
}

// The ways a temp file ends without reaching its target, and the targets for which none is made.
TEST_F(StoreTree, TempFileAbortAndRefusals) {
  auto t = fs_->CreateTemp("docs/b.txt");
  ASSERT_TRUE(t);
  ASSERT_TRUE(writeText(**t, "never"));
  ASSERT_TRUE((*t)->Abort());
  EXPECT_TRUE(tempNames(root_ / "docs").empty());
  EXPECT_EQ(ReadText(root_ / "docs/b.txt"), "bee");
  // After an abort the temp file is gone, so Commit must report an error. This differs from an
  // abort after a commit, which succeeds and does nothing.
  auto c = (*t)->Commit();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "folder.TempFile: commit after abort");

  // Two at once for the same target get different names.
  auto one = fs_->CreateTemp("a.txt");
  auto two = fs_->CreateTemp("a.txt");
  ASSERT_TRUE(one && two);
  // Both files exist at the same time, so the name can't depend on the target path alone.
  EXPECT_EQ(tempNames(root_).size(), 2u);
  ASSERT_TRUE((*one)->Abort());
  two->reset();  // dropped without an end: aborted
  EXPECT_TRUE(tempNames(root_).empty());

  // These name the root itself rather than an entry in it, so there is no target to put a temp
  // file beside.
  for (const char* rel : {"", ".", "/"}) {
    auto e = fs_->CreateTemp(rel);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), "folder.CreateTemp: empty rel path");
  }
  // dirlink_out points to ../outside. CreateTemp must refuse to go through the link, and TearDown
  // compares the outside folder again to show that nothing was made there.
  auto out = fs_->CreateTemp("dirlink_out/x.txt");
  ASSERT_FALSE(out);
  EXPECT_TRUE(errors::Is(out.error(), errLinkOrReplaced));
}

// Fixes the name format: the path with backslashes, then the 8 random bytes, is hashed, and the
// first 8 hex digits follow the prefix. Here that is 14 path bytes plus 8 random ones.
TEST(TempFileName, DigestOverTheBackslashName) {
  const uint8_t random[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::string input = "docs\\sub\\x.txt";
  input.append(reinterpret_cast<const char*>(random), 8);
  const std::string want =
      ".pvsync.tmp." + Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(input.data()), input.size())).substr(0, 8);
  // The path is passed with forward slashes although the digest is over backslashes, so
  // tempFileName has to convert them itself.
  EXPECT_EQ(tempFileName("docs/sub/x.txt", random), want);
  // 12 characters of prefix plus 8 hex digits.
  EXPECT_EQ(want.size(), 20u);
}

// Runs the new-file and replace steps on one source, docs/part. Each refused step must leave that
// source in place, because the next step uses it again.
TEST_F(StoreTree, InstallSteps) {
  WriteText(root_ / "docs" / "part", "part content");
  auto gn = fs_->guard("docs/b.txt", false);
  ASSERT_TRUE(gn);
  const auto& g = gn->first;
  // A new file never overwrites.
  auto clash = installNewFile(g, "docs/part", "docs/b.txt");
  ASSERT_FALSE(clash);
  // Callers tell "the target already exists" from other failures with this predicate, so a missing
  // target further down must not match it.
  EXPECT_TRUE(isNewFileCollision(clash.error())) << clash.error().Message();
  EXPECT_EQ(ReadText(root_ / "docs/b.txt"), "bee");
  EXPECT_TRUE(fs::exists(root_ / "docs/part"));
  // A replace needs the target.
  auto gone = replaceDownloadedFile(g, "docs/part", "docs/missing.txt");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), ErrNotExist)) << gone.error().Message();
  EXPECT_FALSE(isNewFileCollision(gone.error()));
  EXPECT_TRUE(fs::exists(root_ / "docs/part"));
  // A directory at the target is exchanged back.
  auto dir = replaceDownloadedFile(g, "docs/part", "docs/sub");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(errors::Is(dir.error(), errLinkOrReplaced));
  // Both sides are checked: the source is back under its own name with its content, and the
  // directory still holds its file.
  EXPECT_EQ(ReadText(root_ / "docs/part"), "part content");
  EXPECT_EQ(ReadText(root_ / "docs/sub/c.txt"), "sea");
  // The last argument picks the step: true replaces an existing target, false installs a new file
  // and needs the name to be free.
  ASSERT_TRUE(install(g, "docs/part", "docs/b.txt", true));
  EXPECT_EQ(ReadText(root_ / "docs/b.txt"), "part content");
  EXPECT_FALSE(fs::exists(root_ / "docs/part"));
  WriteText(root_ / "docs" / "part2", "second");
  ASSERT_TRUE(install(g, "docs/part2", "docs/fresh.txt", false));
  EXPECT_EQ(ReadText(root_ / "docs/fresh.txt"), "second");

  WriteText(tmp_ / "received", "r");
  // This form takes full paths and no guard. The refused attempt must keep the source, since the
  // same file is installed as r.txt next.
  auto abs = InstallNewFile(tmp_ / "received", root_ / "a.txt");
  ASSERT_FALSE(abs);
  EXPECT_TRUE(isNewFileCollision(abs.error()));
  ASSERT_TRUE(InstallNewFile(tmp_ / "received", root_ / "r.txt"));
  EXPECT_EQ(ReadText(root_ / "r.txt"), "r");
}

// A rename can't cross file systems, so the install must fail rather than leave a partial file at
// the target.
TEST_F(StoreTree, InstallFromAnotherVolumeFailsAndKeepsTheSource) {
  const fs::path vol = tmp_ / "volume";
  fs::create_directories(vol);
  // A tmpfs mounted inside the temp folder gives a second file system. Mounting needs privileges,
  // so the test is skipped where it is denied.
  if (::mount("pv-test", vol.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "tmpfs mount not permitted here: " << std::strerror(errno);
  }
  WriteText(vol / "received", "payload");
  auto st = InstallNewFile(vol / "received", root_ / "moved.txt");
  ASSERT_FALSE(st);
  // The target name is free, so this failure must not look like a collision, or a caller could
  // take it for an existing file.
  EXPECT_FALSE(isNewFileCollision(st.error())) << st.error().Message();
  EXPECT_EQ(ReadText(vol / "received"), "payload");
  EXPECT_FALSE(fs::exists(root_ / "moved.txt"));
  ::umount2(vol.c_str(), MNT_DETACH);
}

// openForReplace must fail while a writer has the file open, and succeed with a lease once the
// writer has let go.
TEST_F(StoreTree, OpenForReplaceShutsWritersOut) {
  FileHolder writer(root_ / "a.txt", ">>", tmp_ / "writer.log");
  ASSERT_TRUE(writer.Started());
  // Without this wait openForReplace could run before the holder has opened the file, and would
  // find it free.
  ASSERT_TRUE(pelorvane::testing::Eventually([&] { return writer.Ready(); }));
  auto busy = fs_->openForReplace("a.txt");
  ASSERT_FALSE(busy);
  // The one error matches both the store's sentinel and the platform's, so callers at either level
  // can test for it.
  EXPECT_TRUE(errors::Is(busy.error(), errFileInUse));
  EXPECT_TRUE(errors::Is(busy.error(), platform::ErrSharingViolation));
  writer.Release();
  auto held = fs_->openForReplace("a.txt");
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_TRUE(held->Leased());
  auto missing = fs_->openForReplace("missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotExist));
}

TEST(IsSyncInternalPath, Table) {
  // The internal folders count only at the top of the root, but in any letter case, with a
  // trailing dot or space, with backslashes, with a leading slash and after .. is resolved. Names
  // of part and temp files count at any depth.
  for (const char* p : {".pvsync", ".PVSYNC/x", ".pvsync./x", ".pvsync /x", ".pvsync-state/a", ".pvsync-versions",
                        "a/b/.pvsync.part.00ff", "a/.PvSync.Tmp.x1", ".pvsync\\state", "/.pvsync/x", "x/../.pvsync"}) {
    EXPECT_TRUE(IsSyncInternalPath(p)) << p;
  }
  // Near misses: an internal folder name below the top level, a longer name that only starts the
  // same, and a part name without its leading dot.
  for (const char* p : {"a/.pvsync/x", ".pvsyncx/a", "docs/pvsync.part.1", "", ".", "a/.pvsync-state"}) {
    EXPECT_FALSE(IsSyncInternalPath(p)) << p;
  }
}

// A bare root without StoreTree's files, links and devices, so a test can compare the whole tree
// with just what the layout step creates.
class Layout : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = NewBasicFilesystem(tmp_.path().string());
    ASSERT_TRUE(f);
    fs_ = *f;
  }
  fs::path root() const { return tmp_.path(); }
  TempDir tmp_;
  std::shared_ptr<BasicFilesystem> fs_;
};

TEST_F(Layout, FreshRootGetsTheMarkerOnly) {
  ASSERT_TRUE(fs_->PrepareInternalLayout());
  // The full snapshot is compared, so any extra file or folder fails the test too.
  EXPECT_EQ(snapshot(root()), (std::map<std::string, std::string>{
                                  {".pvsync", "dir"}, {".pvsync/.layout-v1", "file:Pelorvane sync metadata v1\n"}}));
  EXPECT_EQ(fs::status(root() / ".pvsync").permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(root() / ".pvsync/.layout-v1").permissions() & fs::perms::all, fs::perms(0600));
  // Once prepared, a second call does nothing.
  fs::remove(root() / ".pvsync/.layout-v1");
  // The marker was just removed and must not come back: the filesystem object remembers that it is
  // prepared and doesn't look at the disk again.
  ASSERT_TRUE(fs_->PrepareInternalLayout());
  EXPECT_FALSE(fs::exists(root() / ".pvsync/.layout-v1"));
}

// Each case builds a .pvsync that must not be taken over, then checks both the error and that the
// tree is unchanged.
TEST_F(Layout, ForeignOrDamagedInternalDirectoriesAreLeftAlone) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    Error want;
    std::string message;
  };
  // The marker is 27 bytes long, so adding 173 gives the 200-byte case, which starts correctly but
  // is too long. Another case drops only the final line feed.
  const std::string marker(kLayoutMarkerText);
  const std::vector<Case> cases = {
      {"non-empty unmarked", [](const fs::path& r) { WriteText(r / ".pvsync/notes.txt", "mine"); },
       errInternalDirOccupied, ""},
      {"200-byte marker",
       [&](const fs::path& r) { WriteText(r / ".pvsync/.layout-v1", marker + std::string(173, 'x')); },
       errInternalDirOccupied, ""},
      {"no line feed",
       [&](const fs::path& r) { WriteText(r / ".pvsync/.layout-v1", marker.substr(0, marker.size() - 1)); },
       errInternalDirOccupied, ""},
      {"a file named .pvsync", [](const fs::path& r) { WriteText(r / ".pvsync", "file"); }, errLinkOrReplaced, ""},
      {"a link named .pvsync", [](const fs::path& r) { fs::create_directory_symlink("/tmp", r / ".pvsync"); },
       errLinkOrReplaced, ""},
      {"earlier state and new state both there",
       [&](const fs::path& r) {
         // The marker is valid here, so the refusal comes from state existing in both the old and
         // the new place, where moving one would hit the other.
         WriteText(r / ".pvsync/.layout-v1", marker);
         WriteText(r / ".pvsync/state/parts/x.json", "new");
         WriteText(r / ".pvsync-state/parts/y.json", "old");
       },
       errInternalDirOccupied, "同步内部目录已被占用，请保留现有目录并检查后重试: .pvsync/state"},
  };
  for (const auto& c : cases) {
    // Each case needs its own folder and its own filesystem object, because the object keeps its
    // prepared state.
    TempDir tmp;
    c.make(tmp.path());
    const auto before = snapshot(tmp.path());
    auto f = NewBasicFilesystem(tmp.path().string());
    ASSERT_TRUE(f);
    auto st = (*f)->PrepareInternalLayout();
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(errors::Is(st.error(), c.want)) << c.what << ": " << st.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().Message(), c.message) << c.what;
    }
    EXPECT_EQ(snapshot(tmp.path()), before) << c.what;
  }
}

// The two earlier top-level folders become state and versions inside .pvsync, contents included,
// and the marker is written as for a fresh root.
TEST_F(Layout, EarlierLayoutIsMovedIn) {
  WriteText(root() / ".pvsync-state/parts/p.json", "record");
  WriteText(root() / ".pvsync-versions/blob", "v");
  ASSERT_TRUE(fs_->PrepareInternalLayout());
  EXPECT_FALSE(fs::exists(root() / ".pvsync-state"));
  EXPECT_FALSE(fs::exists(root() / ".pvsync-versions"));
  EXPECT_EQ(ReadText(root() / ".pvsync/state/parts/p.json"), "record");
  EXPECT_EQ(ReadText(root() / ".pvsync/versions/blob"), "v");
  EXPECT_EQ(ReadText(root() / ".pvsync/.layout-v1"), std::string(kLayoutMarkerText));
}

}  // namespace
}  // namespace pelorvane::folder::testing
