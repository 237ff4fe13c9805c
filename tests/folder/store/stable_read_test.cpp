// Stable reads against another process that holds the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "folder/store/basic_filesystem.h"
#include "folder/store/filesystem_guard.h"
#include "platform/file_lease.h"
#include "store_fixture.h"
#include "file_holder.h"
#include "support/eventually.h"

namespace pelorvane::folder::testing {
namespace {

using pelorvane::testing::Eventually;

// Checks the protocol for reading a file that others may change: OpenStable, then Stat on the open
// file, then the read, then ValidateStable with that first status. Two mechanisms work together.
// The read lease deals with programs that open the file for writing, and the comparison of
// statuses catches changes such as a rename, a deletion or a new mode. FileHolder plays the other
// program, holding the file through the given shell-style redirection. Each test starts with a
// fresh root containing one regular file, doc.txt.
class StableRead : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    WriteText(root_ / "doc.txt", "stable content");
    auto f = NewBasicFilesystem(root_.string());
    ASSERT_TRUE(f) << f.error().Message();
    fs_ = *f;
  }
  fs::path file() const { return root_ / "doc.txt"; }

  // Members are destroyed in reverse order, so fs_ lets go of the root before tmp_ goes. The
  // holders' logs are put in tmp_ beside the root, not inside it.
  TempDir tmp_;
  fs::path root_;
  std::shared_ptr<BasicFilesystem> fs_;
};

TEST_F(StableRead, WriterBeforeTheOpenIsBusy) {
  FileHolder writer(file(), ">>", tmp_ / "writer.log");
  ASSERT_TRUE(writer.Started());
  // Started does not yet mean that the file is held. Without this wait OpenStable could get in
  // first and succeed.
  ASSERT_TRUE(Eventually([&] { return writer.Ready(); }));
  auto f = fs_->OpenStable("doc.txt");
  ASSERT_FALSE(f);
  EXPECT_TRUE(errors::Is(f.error(), errFileInUse));
  EXPECT_TRUE(f.error().Message().starts_with("file is in use or changing: ")) << f.error().Message();
  // The replace opener: the path error joined, testing as both.
  auto gn = fs_->guard("doc.txt", false);
  ASSERT_TRUE(gn);
  // Goes through the guard directly to reach openProtected, whose error must still match the
  // platform's sharing violation as well as errFileInUse.
  auto r = gn->first.regularFile(gn->second, [](const filesystemGuard& g, const std::string& native) {
    return g.openProtected(native, true);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), errFileInUse));
  EXPECT_TRUE(errors::Is(r.error(), platform::ErrSharingViolation));
  EXPECT_EQ(r.error().Message(),
            "file is in use or changing\nopen " + file().string() + ": file is open for writing by another program");
  writer.Release();
  // The refusal leaves no state behind: once the writer is gone, the same fs_ opens the file.
  // Nothing polls here, so the file must be free when Release returns.
  auto later = fs_->OpenStable("doc.txt");
  ASSERT_TRUE(later) << later.error().Message();
}

TEST_F(StableRead, AReaderElsewhereIsAccepted) {
  FileHolder reader(file(), "<", tmp_ / "reader.log");
  ASSERT_TRUE(reader.Started());
  ASSERT_TRUE(Eventually([&] { return reader.Ready(); }));
  auto f = fs_->OpenStable("doc.txt");
  ASSERT_TRUE(f) << f.error().Message();
  // A Linux read lease conflicts only with opens for writing and with truncation, so it can be had
  // while another process reads.
  EXPECT_TRUE(f->Leased());
  // Taken before the read, as the baseline: ValidateStable can only report changes made after this
  // point.
  auto atOpen = f->Stat();
  ASSERT_TRUE(atOpen);
  EXPECT_EQ(readAll(*f), "stable content");
  EXPECT_TRUE(fs_->ValidateStable("doc.txt", *f, *atOpen));
}

TEST_F(StableRead, WriterDuringTheReadBreaksIt) {
  auto f = fs_->OpenStable("doc.txt");
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_TRUE(f->Leased());
  auto atOpen = f->Stat();
  ASSERT_TRUE(atOpen);
  EXPECT_EQ(readAll(*f), "stable content");
  FileHolder writer(file(), ">>", tmp_ / "writer.log");
  ASSERT_TRUE(writer.Started());
  // The lease goes at once on the break notice; the kernel alone would hold
  // the writer for the 45 s lease-break time.
  EXPECT_TRUE(Eventually([&] { return writer.Ready(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(platform::ReadLeaseLost(f->fd()));
  auto v = fs_->ValidateStable("doc.txt", *f, *atOpen);
  ASSERT_FALSE(v);
  EXPECT_TRUE(errors::Is(v.error(), errFileInUse));
}

TEST_F(StableRead, ChangesAfterTheOpenAreBusy) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"mtime through an earlier descriptor",
       [&] {
         int early = ::open(file().c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_GE(early, 0);
         // The descriptor predates the stable open; the change comes later.
         const struct timespec times[2] = {{1000, 0}, {1000, 0}};
         // Moves mtime to 1000 s after the epoch and leaves content and size alone.
         ASSERT_EQ(::futimens(early, times), 0);
         ::close(early);
       }},
      {"deleted", [&] { fs::remove(file()); }},
      {"moved away", [&] { fs::rename(file(), root_ / "gone.txt"); }},
      {"replaced by another file", [&] {
         // Same text and same size as the original, so a check of the content would see no
         // difference; the path now leads to another inode.
         WriteText(root_ / "other.txt", "stable content");
         fs::rename(root_ / "other.txt", file());
       }},
      {"mode changed", [&] { fs::permissions(file(), fs::perms(0600)); }},
  };
  for (const auto& c : cases) {
    // Restores the file that the previous case removed, moved or altered. The stable file of that
    // case went out of scope with its iteration, so its lease does not stand in the way of this
    // write.
    WriteText(file(), "stable content");
    fs::remove(root_ / "gone.txt");
    auto f = fs_->OpenStable("doc.txt");
    ASSERT_TRUE(f) << c.what << ": " << f.error().Message();
    auto atOpen = f->Stat();
    ASSERT_TRUE(atOpen);
    c.change();
    auto v = fs_->ValidateStable("doc.txt", *f, *atOpen);
    ASSERT_FALSE(v) << c.what;
    EXPECT_TRUE(errors::Is(v.error(), errFileInUse)) << c.what << ": " << v.error().Message();
  }
}

TEST_F(StableRead, LinksAndSpecialFilesAreRefused) {
  // The link's target is a good regular file, so the refusal is about the link itself. The fifo
  // has no writer, and a plain blocking open for reading would hang on it.
  fs::create_symlink("doc.txt", root_ / "link");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
  for (const char* rel : {"link", "fifo"}) {
    auto f = fs_->OpenStable(rel);
    ASSERT_FALSE(f) << rel;
    EXPECT_TRUE(errors::Is(f.error(), errLinkOrReplaced)) << rel << ": " << f.error().Message();
  }
  auto missing = fs_->OpenStable("missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotExist));
}

TEST(SameStableFile, EveryFieldCounts) {
  platform::EntryStatus a;
  a.device = 1;
  a.inode = 2;
  a.mode = S_IFREG | 0644;
  a.size = 10;
  a.mtimeNs = 100;
  a.ctimeNs = 200;
  EXPECT_TRUE(sameStableFile(a, a));
  // Each entry alters one field. The last two split mode into its halves: other permissions on a
  // regular file, then another file type with the same permissions.
  const std::function<void(platform::EntryStatus&)> changes[] = {
      [](auto& s) { s.device++; },  [](auto& s) { s.inode++; },   [](auto& s) { s.size++; },
      [](auto& s) { s.mtimeNs++; }, [](auto& s) { s.ctimeNs++; }, [](auto& s) { s.mode = S_IFREG | 0600; },
      [](auto& s) { s.mode = S_IFIFO | 0644; },
  };
  for (const auto& change : changes) {
    // Starts again from a, so that each comparison differs in a single field and a field left out
    // of sameStableFile shows up.
    platform::EntryStatus b = a;
    change(b);
    EXPECT_FALSE(sameStableFile(a, b));
  }
}

}  // namespace
}  // namespace pelorvane::folder::testing
