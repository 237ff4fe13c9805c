/*
 * Checks a filesystem confined to one root directory, on real temporary trees. A relative path is
 * first resolved or refused by its text alone; the operations then look at the disk and answer
 * errLinkOrReplaced for links on the way, mount points, a replaced root, and an open of anything
 * but a regular file. The StoreTree tests share a tree of files, links and special files, so their
 * expected lists and counts depend on what it holds. After a refusal they often look at the disk
 * as well, to show that nothing was created or removed.
 */
#include "folder/store/basic_filesystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "folder/store/filesystem_guard.h"
#include "platform/file_lease.h"
#include "platform/rooted_open.h"
#include "store_fixture.h"

namespace pelorvane::folder::testing {
namespace {

// The path rules on their own: what each relative path names, or the
// rules' message byte for byte.
TEST(PathRules, Table) {
  TempDir tmp;
  // The "/./" at the end must not survive: Root() returns the plain path, and the absolute paths
  // below are built on it.
  auto f = NewBasicFilesystem(tmp.path().string() + "/./");
  ASSERT_TRUE(f) << f.error().Message();
  const std::string root = tmp.path().string();
  EXPECT_EQ((*f)->Root(), root);
  struct Case {
    std::string rel;
    std::string want;  // absolute path, or "!" + message
  };
  // 255 bytes is the longest name accepted; the case with one more "n" is refused.
  const std::string name255(255, 'n');
  // Dots are folded as text before the root check: "a/.." ends at the root and passes, while
  // "a/../../x" climbs one level above it and is refused. The string with a NUL is given its
  // length of 3, as it would otherwise stop after "a".
  const std::vector<Case> cases = {
      {"", root},
      {".", root},
      {"/", root},
      {"a", root + "/a"},
      {"/a", root + "/a"},  // a leading "/" is no root
      {"a/../b", root + "/b"},
      {"a//b/./c/", root + "/a/b/c"},
      {"/../x", root + "/x"},  // ".." right after the leading "/" vanishes
      {"a/..", root},
      {"C:x", root + "/C:x"},  // Windows-only refusal, off here
      {name255, root + "/" + name255},
      {"a\\b", "!folder: rel path must use UNIX separators, got \"a\\\\b\""},
      {"../x", "!folder: path escapes root: \"../x\""},
      {"a/../../x", "!folder: path escapes root: \"a/../../x\""},
      {"..", "!folder: path escapes root: \"..\""},
      {"C:/x", "!folder: rel path must not be absolute: \"C:/x\""},
      {"C:\\x", "!folder: rel path must not be absolute: \"C:\\\\x\""},
      {"//host/share/x", "!folder: rel path must not be absolute: \"//host/share/x\""},
      {"\\\\server\\share\\x", "!folder: rel path must not be absolute: \"\\\\\\\\server\\\\share\\\\x\""},
      {std::string("a\0b", 3), "!folder: rel path contains a NUL byte: \"a\\x00b\""},
      {"x/" + name255 + "n", "!folder: rel path has a name longer than 255 bytes: \"x/" + name255 + "n\""},
      {std::string(4097, 'a'), "!folder: rel path longer than 4096 bytes (4097 bytes)"},
      // Quoting escapes control characters and invalid bytes, keeps printable text.
      {"../\xff\n\x01\xe4\xb8\xad", "!folder: path escapes root: \"../\\xff\\n\\x01\xe4\xb8\xad\""},
  };
  for (const auto& c : cases) {
    // The temporary directory is empty, so abs has to work out the path without needing the entry
    // to exist.
    auto got = (*f)->abs(c.rel);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.rel << " -> " << *got;
      EXPECT_EQ(got.error().Message(), c.want.substr(1)) << c.rel;
    } else {
      ASSERT_TRUE(got) << c.rel << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.rel;
    }
  }
}

TEST(PathRules, Construction) {
  TempDir tmp;
  WriteText(tmp / "file", "x");
  auto rel = NewBasicFilesystem("relative/root");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(), "folder.NewBasicFilesystem: root must be absolute, got \"relative/root\"");
  auto missing = NewBasicFilesystem((tmp / "missing").string());
  ASSERT_FALSE(missing);
  // The error keeps its cause under the added prefix, so callers can still test for ErrNotExist.
  // Only the start of the message is compared because the rest comes from the system error.
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotExist));
  EXPECT_TRUE(missing.error().Message().starts_with("folder.NewBasicFilesystem: stat root: "))
      << missing.error().Message();
  auto file = NewBasicFilesystem((tmp / "file").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(),
            "folder.NewBasicFilesystem: root \"" + (tmp / "file").string() + "\" is not a directory");
}

TEST(PathRules, WindowsNamesBehindTheSwitch) {
  // The rules are off in this build, which is why abs accepts "C:x". The function behind them is
  // called directly so that it is still tested here.
  EXPECT_FALSE(platform::kWindowsNameRules);
  struct Case {
    const char* name;
    bool refused;
  };
  // A device name counts in any part of the path, in any letter case, and with an extension or
  // trailing space after it. The match is on the whole name: COM10, CONSOLE and aux_file pass. The
  // bytes c2 b9 are a superscript one, which Windows also takes as a port digit.
  const Case cases[] = {
      {"a/b.txt", false}, {"C:x", true},        {"what?", true},       {"docs/NUL", true},
      {"con.txt", true},  {"x/Com1.log", true}, {"lpt9", true},        {"COM10", false},
      {"CONSOLE", false}, {"nul /x", true},     {"LPT\xc2\xb9", true}, {"aux_file", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::WindowsRefusedName(c.name), c.refused) << c.name;
}

// Each operation against the fixture tree: the rule it shows.
TEST_F(StoreTree, EdgeCases) {
  // The failure text prints the operation as its number, from 0 for StatOp to 5 for RenameOp, so a
  // new one belongs at the end.
  enum Op { StatOp, OpenOp, RemoveOp, RemoveDirOp, MkdirOp, RenameOp };
  struct Case {
    Op op;
    std::string rel;
    std::string rel2;
    Error want;           // empty: only the message is checked
    std::string message;  // when set, the exact message
  };
  // All cases run on one tree, one after the other, so each refused operation must leave it as it
  // was for the next. Where both the error and the message are empty, as for RemoveDirOp on
  // "a.txt", only the refusal itself is checked.
  const std::vector<Case> cases = {
      {RemoveOp, "", "", {}, "folder: refuse to remove sync root itself"},
      {RemoveOp, ".", "", {}, "folder: refuse to remove sync root itself"},
      {RemoveOp, "/", "", {}, "folder: refuse to remove sync root itself"},
      {StatOp, "missing/x", "", ErrNotExist, ""},
      {StatOp, "dirlink_in/b.txt", "", errLinkOrReplaced, ""},  // a link on the way, even back inside
      {StatOp, "dirlink_out/secret.txt", "", errLinkOrReplaced, ""},
      {OpenOp, "link_in", "", errLinkOrReplaced, ""},
      {OpenOp, "link_out", "", errLinkOrReplaced, ""},
      {OpenOp, "dirlink_out/secret.txt", "", errLinkOrReplaced, ""},
      {OpenOp, "fifo", "", errLinkOrReplaced, ""},  // never blocks
      {OpenOp, "sock", "", errLinkOrReplaced, ""},
      {OpenOp, "dev", "", errLinkOrReplaced, ""},
      {OpenOp, "docs", "", errLinkOrReplaced, ""},
      {OpenOp, "missing.txt", "", ErrNotExist, ""},
      {OpenOp, "a.txt/x", "", errLinkOrReplaced, ""},  // a file on the way
      {RemoveOp, "dirlink_out/secret.txt", "", errLinkOrReplaced, ""},
      {RemoveOp, "docs", "", ErrExist, ""},  // not empty
      {RemoveDirOp, "", "", {}, "folder: refuse to remove sync root itself"},
      {RemoveDirOp, "a.txt", "", {}, ""},  // a file is never removed as a directory
      {RemoveDirOp, "docs", "", ErrExist, ""},
      {RemoveDirOp, "dirlink_out", "", {}, ""},  // nor a link
      {MkdirOp, "dirlink_out/new", "", errLinkOrReplaced, ""},
      {MkdirOp, "dirlink_in/new", "", errLinkOrReplaced, ""},
      {MkdirOp, "a.txt/new", "", errLinkOrReplaced, ""},
      {RenameOp, "a.txt", "nodir/a.txt", ErrNotExist, ""},
      {RenameOp, "a.txt", "dirlink_out/a.txt", errLinkOrReplaced, ""},
      {RenameOp, "dirlink_out/secret.txt", "stolen.txt", errLinkOrReplaced, ""},
      {RenameOp, "", "x", {}, "folder: refuse to rename sync root itself"},
  };
  for (const auto& c : cases) {
    // Starts as success and Stat and Open set it only on failure, so an operation that wrongly
    // works is caught by the ASSERT_FALSE below.
    Status st;
    switch (c.op) {
      case StatOp: {
        auto r = fs_->Stat(c.rel);
        if (!r) st = Fail(r.error());
        break;
      }
      case OpenOp: {
        auto r = fs_->Open(c.rel);
        if (!r) st = Fail(r.error());
        break;
      }
      case RemoveOp: st = fs_->Remove(c.rel); break;
      case RemoveDirOp: st = fs_->RemoveDir(c.rel); break;
      case MkdirOp: st = fs_->MkdirAll(c.rel); break;
      case RenameOp: st = fs_->Rename(c.rel, c.rel2); break;
    }
    const std::string what = std::to_string(int(c.op)) + " " + c.rel + " " + c.rel2;
    ASSERT_FALSE(st) << what << " succeeded";
    if (c.want) {
      EXPECT_TRUE(errors::Is(st.error(), c.want)) << what << ": " << st.error().Message();
    }
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().Message(), c.message) << what;
    }
  }
  // The refused creations left nothing behind.
  EXPECT_FALSE(fs::exists(root_ / "docs" / "new"));
  // The file and the link were both handed to RemoveDirOp above and must still be there.
  EXPECT_TRUE(fs::exists(root_ / "a.txt"));
  EXPECT_TRUE(fs::is_symlink(root_ / "dirlink_out"));
}

TEST_F(StoreTree, StatOpenMkdirRenameRemove) {
  // The empty path names the root itself: it may be examined, though Remove, RemoveDir and Rename
  // refuse it.
  auto root = fs_->Stat("");
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_TRUE(root->IsDir);
  EXPECT_EQ(root->Mode & ModeDir, ModeDir);

  auto link = fs_->Stat("link_in");
  ASSERT_TRUE(link) << link.error().Message();
  EXPECT_TRUE(link->IsSymlnk);
  EXPECT_FALSE(link->IsDir);
  EXPECT_EQ(link->RelPath, "link_in");
  EXPECT_EQ(link->Size, 5);  // the link text "a.txt", not the target

  auto file = fs_->Stat("/docs//b.txt");
  ASSERT_TRUE(file) << file.error().Message();
  // RelPath gives back the caller's spelling, not the cleaned path, even though the lookup went to
  // docs/b.txt.
  EXPECT_EQ(file->RelPath, "/docs//b.txt");
  EXPECT_EQ(file->Size, 3);
  EXPECT_TRUE(isRegularMode(file->Mode));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "docs/b.txt").c_str(), &st), 0);
  // Seconds and nanoseconds are added before the cast to the clock's own unit, so both sides lose
  // the same digits, if any.
  const auto ns = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  EXPECT_EQ(file->ModTime.time_since_epoch(), std::chrono::duration_cast<WallTime::duration>(ns));
  struct ModeCase {
    const char* rel;
    uint32_t type;
  };
  // Masking with ModeType drops the permission bits. A character device carries two type bits, so
  // testing for ModeDevice alone would not tell it from a block device.
  for (const ModeCase& c : {ModeCase{"fifo", ModeNamedPipe}, ModeCase{"dev", ModeDevice | ModeCharDevice},
                            ModeCase{"sock", ModeSocket}, ModeCase{"docs", ModeDir}}) {
    auto m = fs_->Stat(c.rel);
    ASSERT_TRUE(m) << c.rel;
    EXPECT_EQ(m->Mode & ModeType, c.type) << c.rel;
  }

  auto opened = fs_->Open("docs/sub/c.txt");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(readAll(*opened), "sea");
  // A plain Open takes no lease on the file.
  EXPECT_FALSE(opened->Leased());

  ASSERT_TRUE(fs_->MkdirAll("x/y/z"));
  EXPECT_TRUE(fs::is_directory(root_ / "x/y/z"));
  ASSERT_TRUE(fs_->MkdirAll("x/y/z"));  // again: nothing to do
  EXPECT_FALSE(fs::exists(root_ / "x/y/z/.directory-entry"));

  // The target exists already, so this shows that Rename replaces it: the text "old" ends up under
  // the new name and the source name is gone.
  WriteText(root_ / "x/old.txt", "old");
  WriteText(root_ / "x/y/new.txt", "replaced");
  ASSERT_TRUE(fs_->Rename("x/old.txt", "x/y/new.txt"));
  EXPECT_EQ(ReadText(root_ / "x/y/new.txt"), "old");
  EXPECT_FALSE(fs::exists(root_ / "x/old.txt"));

  // Goes from the inside out, because a directory that still has entries is refused with ErrExist.
  // Remove also takes an empty directory, as "x/y/z" shows.
  ASSERT_TRUE(fs_->Remove("x/y/new.txt"));
  ASSERT_TRUE(fs_->Remove("x/y/z"));
  EXPECT_FALSE(fs::exists(root_ / "x/y/z"));
  ASSERT_TRUE(fs_->RemoveDir("x/y"));
  EXPECT_FALSE(fs::exists(root_ / "x/y"));
  ASSERT_TRUE(fs_->Remove("link_out"));  // the link itself, never its target
  // is_symlink looks at the entry itself; exists would follow the link and say nothing sure about
  // it.
  EXPECT_FALSE(fs::is_symlink(root_ / "link_out"));
}

TEST_F(StoreTree, WalkOrderLinksAndErrors) {
  // The two added names make the order visible: "B.txt" sorts before "a.txt" by byte value, and
  // "a-first.txt" must come first inside docs.
  WriteText(root_ / "B.txt", "upper");
  WriteText(root_ / "docs" / "a-first.txt", "1");
  std::vector<std::string> seen;
  std::map<std::string, FileMetadata> metas;
  auto st = fs_->Walk([&](const std::string& rel, const FileMetadata& m) -> Status {
    seen.push_back(rel);
    metas[rel] = m;
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
  // A directory is reported right before its contents, and the root is not reported. Links are
  // listed but not entered, so nothing appears below dirlink_in or dirlink_out.
  const std::vector<std::string> want = {"B.txt",          "a.txt", "dev",  "dirlink_in", "dirlink_out",
                                         "docs",           "docs/a-first.txt", "docs/b.txt", "docs/sub",
                                         "docs/sub/c.txt", "empty", "fifo", "link_in",    "link_out", "sock"};
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(metas["dirlink_out"].IsSymlnk);
  EXPECT_FALSE(metas["dirlink_out"].IsDir);
  EXPECT_TRUE(metas["docs/sub"].IsDir);
  EXPECT_EQ(metas["docs/b.txt"].Size, 3);

  // SkipDir on a directory skips its contents; on a file the rest of its directory.
  seen.clear();
  st = fs_->Walk([&](const std::string& rel, const FileMetadata&) -> Status {
    seen.push_back(rel);
    // SkipDir travels as a failed Status but only steers the walk; Walk itself still returns
    // success.
    return rel == "docs" ? Fail(SkipDir) : Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "docs/b.txt"), 0);
  EXPECT_EQ(seen.back(), "sock");
  seen.clear();
  st = fs_->Walk([&](const std::string& rel, const FileMetadata&) -> Status {
    seen.push_back(rel);
    return rel == "a.txt" ? Fail(SkipDir) : Ok();
  });
  ASSERT_TRUE(st);
  // a.txt lies in the root, so skipping the rest of its directory ends the whole walk after two
  // entries.
  EXPECT_EQ(seen, (std::vector<std::string>{"B.txt", "a.txt"}));

  seen.clear();
  // Any error other than SkipDir stops the walk at once and reaches the caller in a form
  // errors::Is still recognises.
  const Error stop = Error::New("stop here");
  st = fs_->Walk([&](const std::string& rel, const FileMetadata&) -> Status {
    seen.push_back(rel);
    return rel == "docs/b.txt" ? Fail(stop) : Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), stop));
  EXPECT_EQ(seen.back(), "docs/b.txt");

  // readDir lists a directory (any order) and refuses one behind a link.
  auto entries = fs_->readDir("docs");
  ASSERT_TRUE(entries) << entries.error().Message();
  std::set<std::string> names;
  for (const auto& e : *entries) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"a-first.txt", "b.txt", "sub"}));
  auto viaLink = fs_->readDir("dirlink_out");
  ASSERT_FALSE(viaLink);
  EXPECT_TRUE(errors::Is(viaLink.error(), errLinkOrReplaced));
  auto top = fs_->readDir("");
  ASSERT_TRUE(top);
  // The 11 are the names without a slash in the list above: the fixture's ten and the added B.txt.
  // readDir does not descend, so a-first.txt is not counted.
  EXPECT_EQ(top->size(), 11u);
}

// An entry removed while the walk runs (after its directory was listed, or
// after it was reported and before it was entered) is left out; the walk
// goes on with the rest.
TEST_F(StoreTree, WalkLeavesOutEntriesRemovedMeanwhile) {
  WriteText(root_ / "B.txt", "upper");
  struct Case {
    const char* name;
    std::string visiting, remove;
    std::vector<std::string> gone;  // never reported
  };
  // The second case removes docs/sub during its own report, so the directory has been seen and
  // only its file is missing. In the third, docs goes before its turn, so the directory is missing
  // too.
  const Case cases[] = {
      {"a file removed after its directory was listed", "B.txt", "a.txt", {"a.txt"}},
      {"a directory removed after it was reported", "docs/sub", "docs/sub", {"docs/sub/c.txt"}},
      {"a directory removed before it was reached", "a.txt", "docs", {"docs", "docs/b.txt", "docs/sub"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back what the case before removed. After the second case that includes the directory
    // docs/sub, not just its file.
    WriteText(root_ / "a.txt", "hello");
    WriteText(root_ / "docs" / "b.txt", "bee");
    WriteText(root_ / "docs" / "sub" / "c.txt", "sea");
    std::vector<std::string> seen;
    auto st = fs_->Walk([&](const std::string& rel, const FileMetadata&) -> Status {
      seen.push_back(rel);
      // Removing from inside the callback fixes the moment exactly, with no second thread. At
      // "B.txt" the root has already been listed, so the walk still holds the name a.txt when it
      // disappears.
      if (rel == c.visiting) fs::remove_all(root_ / c.remove);
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().Message();
    for (const auto& g : c.gone) EXPECT_EQ(std::count(seen.begin(), seen.end(), g), 0) << g;
    // sock sorts last, so reaching it proves the walk did not stop at the missing entry.
    EXPECT_EQ(seen.back(), "sock");
  }
}

TEST_F(StoreTree, RootMovedAndReplaced) {
  fs::rename(root_, tmp_ / "moved");
  fs::create_directories(root_);
  // The new directory has an a.txt as well, so a lookup by path alone would succeed. The refusal
  // has to come from noticing that the root is no longer the directory fs_ was made for.
  WriteText(root_ / "a.txt", "impostor");
  auto st = fs_->Stat("a.txt");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), errLinkOrReplaced));
  auto op = fs_->Open("a.txt");
  ASSERT_FALSE(op);
  EXPECT_TRUE(errors::Is(op.error(), errLinkOrReplaced));
  auto mk = fs_->MkdirAll("new");
  EXPECT_TRUE(!mk && errors::Is(mk.error(), errLinkOrReplaced));
  EXPECT_FALSE(fs::exists(root_ / "new"));
  // Nothing is created in either place: not in the replacement now at the root path, and not in
  // the original under its new name.
  EXPECT_FALSE(fs::exists(tmp_ / "moved" / "new"));
  auto walk = fs_->Walk([](const std::string&, const FileMetadata&) { return Ok(); });
  EXPECT_TRUE(!walk && errors::Is(walk.error(), errLinkOrReplaced));
  // Moved back, the same folder is accepted again.
  fs::remove_all(root_);
  // Renaming keeps the directory's identity, so it is recognised on return. The replacement has to
  // be removed first, since rename does not overwrite a directory with entries.
  fs::rename(tmp_ / "moved", root_);
  EXPECT_TRUE(fs_->Stat("a.txt"));
}

TEST_F(StoreTree, RootThatIsOrLiesBelowALink) {
  fs::create_directory_symlink(root_, tmp_ / "rootlink");
  fs::create_directory_symlink(tmp_.path(), tmp_ / "up");
  // The link is the last part of the first path and a middle part of the second. Both lead to the
  // real root, yet each later operation is refused.
  for (const fs::path& p : {tmp_ / "rootlink", tmp_ / "up" / "root"}) {
    auto f = NewBasicFilesystem(p.string());
    ASSERT_TRUE(f) << p << ": " << f.error().Message();  // accepted: its status follows links
    auto st = (*f)->Stat("a.txt");
    ASSERT_FALSE(st) << p;
    EXPECT_TRUE(errors::Is(st.error(), errLinkOrReplaced)) << p << ": " << st.error().Message();
    auto op = (*f)->Open("a.txt");
    EXPECT_TRUE(!op && errors::Is(op.error(), errLinkOrReplaced)) << p;
  }
}

TEST_F(StoreTree, MountPointInsideTheRootIsRefused) {
  fs::create_directories(root_ / "mnt");
  // A bind mount shows another directory without any link being there to detect, and may even keep
  // the same device number. It needs privileges, so the test is skipped where the system refuses
  // it.
  if (::mount(outside_.c_str(), (root_ / "mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mount not permitted here: " << std::strerror(errno);
  }
  WriteText(root_ / "mounted.txt", "x");
  // A single file can be mounted over as well, but only onto an existing one, hence mounted.txt.
  // This mount may fail on its own, and then just its check is left out.
  const bool fileMounted =
      ::mount((outside_ / "secret.txt").c_str(), (root_ / "mounted.txt").c_str(), nullptr, MS_BIND, nullptr) == 0;
  // From here on the checks are EXPECTs: an ASSERT would return before the unmounts below and
  // leave the mounts in the tree that is to be deleted.
  auto st = fs_->Stat("mnt/secret.txt");
  EXPECT_TRUE(!st && errors::Is(st.error(), errLinkOrReplaced));
  auto op = fs_->Open("mnt/secret.txt");
  EXPECT_TRUE(!op && errors::Is(op.error(), errLinkOrReplaced));
  auto mk = fs_->MkdirAll("mnt/new");
  EXPECT_TRUE(!mk && errors::Is(mk.error(), errLinkOrReplaced));
  if (fileMounted) {
    auto f = fs_->Open("mounted.txt");
    EXPECT_TRUE(!f && errors::Is(f.error(), errLinkOrReplaced)) << (f ? readAll(*f) : f.error().Message());
    ::umount2((root_ / "mounted.txt").c_str(), MNT_DETACH);
  }
  ::umount2((root_ / "mnt").c_str(), MNT_DETACH);
}

// A file swapped for another between the status and the open is refused
// and the opened file closed.
TEST_F(StoreTree, FileSwappedBetweenStatusAndOpen) {
  WriteText(root_ / "other.txt", "other");
  auto gn = fs_->guard("a.txt", false);
  ASSERT_TRUE(gn) << gn.error().Message();
  int openedFd = -1;
  // The open step is passed in as a callback that regularFile runs after the status of a.txt was
  // taken. Doing the rename there makes the race happen on every run.
  auto f = gn->first.regularFile(gn->second, [&](const filesystemGuard& g, const std::string& native) -> Result<File> {
    fs::rename(root_ / "other.txt", root_ / "a.txt");
    // This open succeeds, on the file that was other.txt. The difference shows only when the
    // opened file is compared with the earlier status.
    auto fd = g.openAt(native, O_RDONLY, 0);
    if (!fd) return Fail(fd.error());
    // Only the number is kept for the check below; the File takes over the descriptor itself.
    openedFd = fd->get();
    return File(std::move(*fd), g.display(native));
  });
  ASSERT_FALSE(f);
  EXPECT_TRUE(errors::Is(f.error(), errLinkOrReplaced));
  ASSERT_GE(openedFd, 0);
  // fcntl fails on a closed descriptor, so -1 shows the refused file did not leak. This holds as
  // long as nothing opens another descriptor in between, which could get the same number.
  EXPECT_EQ(::fcntl(openedFd, F_GETFD), -1);
}

TEST(PartFileIdentity, DeviceAndInodeHalves) {
  platform::EntryStatus st;
  st.device = 0x803;
  st.inode = 0x1234567890abcdefULL;
  // Device, upper 32 bits and lower 32 bits of the inode, in hex: 0x1234567890abcdef splits into
  // 12345678 and 90abcdef. The halves are not padded, so inode 0x10 gives "0:10" below.
  EXPECT_EQ(partFileIdentity(st), "803:12345678:90abcdef");
  st.device = 0;
  st.inode = 0x10;
  EXPECT_EQ(partFileIdentity(st), "0:0:10");
  TempDir tmp;
  WriteText(tmp / "f", "x");
  auto f = NewBasicFilesystem(tmp.path().string());
  ASSERT_TRUE(f);
  auto opened = (*f)->Open("f");
  ASSERT_TRUE(opened);
  struct stat s {};
  ASSERT_EQ(::stat((tmp / "f").c_str(), &s), 0);
  // The form for an open file can fail, so it returns a Result. It must agree with the same three
  // parts worked out from a separate stat of the path.
  auto id = partFileIdentity(*opened);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, fmt::format("{:x}:{:x}:{:x}", uint64_t(s.st_dev), uint64_t(s.st_ino) >> 32,
                             uint64_t(s.st_ino) & 0xffffffffu));
}

TEST(StableReadError, JoinsSharingViolationsOnly) {
  const Error sys = Error::Wrap(platform::ErrSharingViolation, "open /x/a.txt");
  // Joining keeps both errors findable: callers can test for errFileInUse while the platform's own
  // error and path stay in the text, on the second line.
  const Error joined = stableReadError(sys);
  EXPECT_TRUE(errors::Is(joined, errFileInUse));
  EXPECT_TRUE(errors::Is(joined, platform::ErrSharingViolation));
  EXPECT_EQ(joined.Message(), "file is in use or changing\nopen /x/a.txt: file is open for writing by another program");
  const Error other = PathError("open", "/x", EACCES);
  // An error of another kind comes back as the very same error, with nothing joined to it.
  EXPECT_TRUE(stableReadError(other).Same(other));
  // An empty error stays empty, so a successful read is not turned into a failure by passing
  // through here.
  EXPECT_FALSE(stableReadError(Error()));
  EXPECT_EQ(errLinkOrReplaced.Message(), "同步目录包含链接或已被替换，已停止访问");
}

}  // namespace
}  // namespace pelorvane::folder::testing
