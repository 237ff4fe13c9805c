// Part files and their owner records.
#include "folder/store/part_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "folder/store/part_owner_record.h"
#include "folder/store/store_internal.h"
#include "store_fixture.h"

namespace pelorvane::folder::testing {
namespace {

// Gives each test a root of its own with a docs directory, and one file system, fs_, that stands
// for the running process. Tests that need a restart or a second process open the same root again
// through fresh().
class Parts : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ / "docs");
    fs_ = fresh();
  }
  // Another process's view: a file system that knows no parts yet.
  std::shared_ptr<BasicFilesystem> fresh() {
    auto f = NewBasicFilesystem(root_.string());
    EXPECT_TRUE(f);
    return *f;
  }
  // Uses the given file system, or fs_ when there is none. A refusal is recorded as a failure and
  // gives null; tests that expect one call OpenPart themselves.
  std::unique_ptr<partFile> open(const std::string& rel, const std::string& tag,
                                 std::shared_ptr<BasicFilesystem> f = nullptr) {
    auto p = (f ? f : fs_)->OpenPart(rel, tag);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }
  static void write(partFile& p, const std::string& s, int64_t off) {
    ASSERT_TRUE(p.WriteAt(s.data(), s.size(), off));
  }
  // The record is named after the part file alone, without its directory, and lies in a state
  // directory apart from the part.
  fs::path record(const partFile& p) const {
    return root_ / ".pvsync/state/parts" / (fs::path(p.partRel()).filename().string() + ".json");
  }
  // Empty when the text is not a valid record, which includes one that is no longer there if
  // ReadText gives nothing for it.
  std::optional<partOwnerRecord> readRecord(const partFile& p) const {
    return parsePartOwnerRecord(ReadText(record(p)));
  }

  // Declared first and so destroyed last: the file system lets go of its files before the
  // directory is removed.
  TempDir tmp_;
  fs::path root_;
  std::shared_ptr<BasicFilesystem> fs_;
};

TEST_F(Parts, WriteHalfCloseAndReopen) {
  auto p = open("docs/new.bin", "abcd1234");
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::regex_match(p->partRel(), std::regex(R"(docs/\.pvsync\.part\.[0-9a-f]{32})"))) << p->partRel();
  // The name follows from target and tag alone, which is how a later open finds the same part
  // without keeping a list.
  EXPECT_EQ(p->partRel(), "docs/" + partFileName("docs/new.bin", "abcd1234"));
  write(*p, "first half", 0);
  // The record is there while the part is still open, with "closed" false, so a crash from here on
  // leaves a file that can be claimed.
  auto rec = readRecord(*p);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->closed);
  // The record keeps the target with backslashes, whatever separator the caller used.
  EXPECT_EQ(rec->final, "docs\\new.bin");
  // A second open of the same target and tag while it is open is busy.
  auto again = fs_->OpenPart("docs/new.bin", "abcd1234");
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), errFileInUse));
  EXPECT_EQ(again.error().Message(), "folder.OpenPart: open: file is in use or changing");
  const std::string partRel = p->partRel();
  ASSERT_TRUE(p->Close());
  rec = readRecord(*p);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->closed);
  // "first half" is ten bytes; closing records the size the file then has.
  EXPECT_EQ(rec->size, 10);
  EXPECT_EQ(fs::status(record(*p)).permissions() & fs::perms::all, fs::perms(0600));
  // After Close the size is an error and not the last known value.
  EXPECT_EQ(p->Size().error().Message(), "folder.partFile: size after close");

  auto resumed = open("docs/new.bin", "abcd1234");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->partRel(), partRel);
  EXPECT_EQ(*resumed->Size(), 10);
  EXPECT_EQ(*resumed->ReadAll(), "first half");
  // Written at offset 10, right behind the resumed bytes, so the installed text shows that nothing
  // was cut or overwritten.
  write(*resumed, " and the rest", 10);
  ASSERT_TRUE(resumed->Commit());
  EXPECT_EQ(ReadText(root_ / "docs/new.bin"), "first half and the rest");
  EXPECT_FALSE(fs::exists(root_ / partRel));
  EXPECT_FALSE(fs::exists(record(*resumed)));
  auto after = resumed->Commit();
  EXPECT_TRUE(after);  // a second commit does nothing
}

TEST_F(Parts, AbandonedPartIsResumedByAFreshProcess) {
  auto p = open("a.bin", "");
  ASSERT_TRUE(p);
  // An empty tag gives the same name as the tag "00000000".
  EXPECT_EQ(p->partRel(), partFileName("a.bin", "00000000"));
  write(*p, "written before the crash", 0);
  ASSERT_TRUE(p->Sync());
  // No close: a fresh process finds the record open ("closed" false).
  auto later = open("a.bin", "", fresh());
  // The first part object is still open in fs_, but that does not count as in use here: a fresh
  // file system goes by the record on disk.
  ASSERT_TRUE(later);
  EXPECT_EQ(later->partRel(), p->partRel());
  EXPECT_EQ(*later->ReadAll(), "written before the crash");
  ASSERT_TRUE(later->Abort());
  EXPECT_FALSE(fs::exists(root_ / later->partRel()));
  EXPECT_FALSE(fs::exists(record(*later)));
}

// In each case a file that reads "foreign" ends up under the part name without a record that
// proves it ours. The open then has to work on a copy under a longer name and leave that file
// alone.
TEST_F(Parts, ForeignChangedAndUnprovableFilesAreNeverTouched) {
  const std::string name = partFileName("docs/t.txt", "tag00001");
  struct Case {
    const char* what;
    std::function<void()> make;  // leaves a file at the part name this process cannot claim
  };
  const Case cases[] = {
      {"made by another program", [&] { WriteText(root_ / "docs" / name, "foreign"); }},
      {"changed while closed",
       [&] {
         auto p = open("docs/t.txt", "tag00001");
         write(*p, "mine", 0);
         // Closing records a size of 4 bytes, and the file written next has 7, so the record no
         // longer describes what lies under the name.
         ASSERT_TRUE(p->Close());
         WriteText(root_ / "docs" / name, "foreign");  // same name, new content
       }},
      {"record of 8,193 bytes",
       [&] {
         auto p = open("docs/t.txt", "tag00001", fresh());
         write(*p, "foreign", 0);
         ASSERT_TRUE(p->Close());
         // One byte more than the 8,192 the parser accepts, so the record proves nothing although
         // the part itself is unchanged.
         WriteText(record(*p), std::string(8193, ' '));
       }},
      {"record for another final",
       [&] {
         auto p = open("docs/t.txt", "tag00001", fresh());
         write(*p, "foreign", 0);
         ASSERT_TRUE(p->Close());
         auto rec = readRecord(*p);
         // Only the target differs; identity, size and time still fit the file. A match on those
         // alone must not be enough.
         rec->final = "docs\\other.txt";
         WriteText(record(*p), *encodePartOwnerRecord(*rec));
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "docs");
    fs::remove_all(root_ / ".pvsync");
    fs::create_directories(root_ / "docs");
    fs_ = fresh();
    c.make();
    // Only "changed while closed" starts with a c, and it reopens through the file system that
    // made the part. The others start fresh. A new case whose name starts with c would take the
    // first way too.
    auto f = c.what[0] == 'c' ? fs_ : fresh();
    auto side = open("docs/t.txt", "tag00001", f);
    ASSERT_TRUE(side) << c.what;
    // The side name is the usual one with a dot and 16 hex digits added.
    EXPECT_TRUE(std::regex_match(side->partRel(), std::regex("docs/" + name + R"(\.[0-9a-f]{16})"))) << c.what;
    EXPECT_EQ(*side->ReadAll(), "foreign") << c.what;  // a copy of what holds the name
    write(*side, "downloaded", 0);
    ASSERT_TRUE(side->Abort());
    // The abort removed the side copy only.
    EXPECT_EQ(ReadText(root_ / "docs" / name), "foreign") << c.what;
  }
}

// A process killed after creating its part but before the part's record
// leaves an empty file under the part name: the next download takes the
// name, and once installed nothing is left beside the file.
TEST_F(Parts, EmptyPartWithoutARecordIsTakenOver) {
  const std::string name = partFileName("docs/k.txt", "tag00003");
  // Unlike the file made by another program in the test above, this one is empty. The part name
  // itself is taken and no side name is used.
  WriteText(root_ / "docs" / name, "");
  auto p = open("docs/k.txt", "tag00003", fresh());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->partRel(), "docs/" + name);
  write(*p, "downloaded", 0);
  ASSERT_TRUE(p->Commit());
  EXPECT_EQ(ReadText(root_ / "docs/k.txt"), "downloaded");
  for (const auto& e : fs::directory_iterator(root_ / "docs"))
    EXPECT_EQ(e.path().filename(), "k.txt") << "left beside the file";
}

// The earlier layout put the tag and the file name in plain text into the name. Its content seeds
// the new part, which has a name of its own, and the earlier file is still there after the
// install.
TEST_F(Parts, EarlierPartNameIsOnlyRead) {
  WriteText(root_ / "docs/.pvsync.part.tag00002.e.txt", "from the earlier layout");
  auto p = open("docs/e.txt", "tag00002");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->partRel(), "docs/" + partFileName("docs/e.txt", "tag00002"));
  EXPECT_EQ(*p->ReadAll(), "from the earlier layout");
  // Nothing was written here, so the installed content can only have come from the earlier file.
  ASSERT_TRUE(p->Commit());
  EXPECT_EQ(ReadText(root_ / "docs/e.txt"), "from the earlier layout");
  EXPECT_EQ(ReadText(root_ / "docs/.pvsync.part.tag00002.e.txt"), "from the earlier layout");
}

TEST_F(Parts, AnotherTagInstalledReapsTheOldPart) {
  auto old = open("docs/v.txt", "oldtag00");
  write(*old, "old version, half", 0);
  ASSERT_TRUE(old->Close());
  const std::string oldRel = old->partRel();
  auto neu = open("docs/v.txt", "newtag00");
  // The tag goes into the name, so parts of two versions of one target lie side by side until one
  // is installed.
  EXPECT_NE(neu->partRel(), oldRel);
  write(*neu, "new version", 0);
  EXPECT_EQ(*neu->ContentSHA256(), Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>("new version"), 11)));
  // Installing the target also removes the closed part of the other tag and its record, since that
  // download has been overtaken.
  ASSERT_TRUE(neu->commitChecked(false));
  EXPECT_EQ(ReadText(root_ / "docs/v.txt"), "new version");
  EXPECT_FALSE(fs::exists(root_ / oldRel));
  EXPECT_FALSE(fs::exists(record(*old)));
  EXPECT_FALSE(fs::exists(record(*neu)));
}

// Leftover parts of an earlier run are found by one listing of their
// directory, however many files are installed there afterwards, and each is
// reaped when its own target is installed.
TEST_F(Parts, LeftoversOfAnEarlierRunAreFoundByOneListing) {
  // A separate file system makes the leftovers, so fs_ starts without knowing them and has to find
  // them on disk.
  auto earlier = fresh();
  std::vector<std::string> leftovers;
  for (const char* target : {"docs/a.txt", "docs/b.txt"}) {
    auto old = open(target, "oldtag00", earlier);
    write(*old, "an older version, half", 0);
    ASSERT_TRUE(old->Close());
    leftovers.push_back(old->partRel());
  }
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; i++) {
    auto p = open("docs/n" + std::to_string(i) + ".txt", "newtag00");
    write(*p, "file " + std::to_string(i), 0);
    ASSERT_TRUE(p->commitChecked(false));
  }
  // One listing serves all 200 installs; listing at each install would give 200 here.
  EXPECT_EQ(fs_->PartDirectoryListings(), 1u);
  // The installs so far were for other targets, so the two leftovers have to be untouched.
  EXPECT_TRUE(fs::exists(root_ / leftovers[0]));
  EXPECT_TRUE(fs::exists(root_ / leftovers[1]));
  for (const char* target : {"docs/a.txt", "docs/b.txt"}) {
    auto p = open(target, "newtag00");
    write(*p, "the new version", 0);
    ASSERT_TRUE(p->commitChecked(false));
    EXPECT_EQ(ReadText(root_ / target), "the new version");
  }
  EXPECT_FALSE(fs::exists(root_ / leftovers[0]));
  EXPECT_FALSE(fs::exists(root_ / leftovers[1]));
  // Reaping worked from what the first listing found, without a second look at the directory.
  EXPECT_EQ(fs_->PartDirectoryListings(), 1u);
}

// Also with the sender's modification time given: the installed file
// carries it, and a failed install's part stays resumable.
TEST_F(Parts, FailedInstallKeepsAResumablePart) {
  const int64_t sent = 1600000000123456789;
  WriteText(root_ / "docs/exists.txt", "local file");
  auto p = open("docs/exists.txt", "cafe0000");
  write(*p, "download", 0);
  auto st = p->commitChecked(false, sent);  // a new-file install onto an existing file
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("commit: rename: ")) << st.error().Message();
  EXPECT_EQ(ReadText(root_ / "docs/exists.txt"), "local file");
  // The failed commit has closed the part and marked its record so, which is why the same file
  // system can open it again below without finding it in use.
  auto rec = readRecord(*p);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->closed);
  auto again = open("docs/exists.txt", "cafe0000");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->partRel(), p->partRel());
  EXPECT_EQ(*again->ReadAll(), "download");
  // With true the existing file is replaced, so the same part that was refused before now goes in.
  ASSERT_TRUE(again->commitChecked(true, sent));
  EXPECT_EQ(ReadText(root_ / "docs/exists.txt"), "download");
  struct stat st2 {};
  ASSERT_EQ(::stat((root_ / "docs/exists.txt").c_str(), &st2), 0);
  // Seconds and nanoseconds are put together again: 1600000000 * 1000000000 + 123456789 is the
  // value sent, so no digit was rounded off.
  EXPECT_EQ(int64_t(st2.st_mtim.tv_sec) * 1000000000 + st2.st_mtim.tv_nsec, sent);
  auto gone = open("docs/gone.txt", "cafe0000");
  write(*gone, "x", 0);
  EXPECT_FALSE(gone->commitChecked(true));  // a replace needs the target
  // The part can be opened again after this refusal too.
  ASSERT_TRUE(open("docs/gone.txt", "cafe0000"));
}

// The exchange put the download in place but the replaced file could not be
// removed: the install is done, and the replaced file goes at a later part
// (only while it is still that file).
TEST_F(Parts, AReplacedFileThatStaysIsRemovedLater) {
  struct Case {
    const char* name;
    bool takenMeanwhile;  // another file took the left name before the retry
  };
  const Case cases[] = {{"the replaced file", false}, {"another file under its name", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(root_ / "docs/live.txt", "old content");
    auto p = open("docs/live.txt", "feed0000");
    write(*p, "new content", 0);
    // The exchange swaps the two names, so the replaced file ends up under the part's name.
    const fs::path left = root_ / p->partRel();
    // Takes the place of unlinkat for the replaced file and fails with EIO, leaving the file where
    // it is.
    store_internal::unlinkDisplaced = [](int, const char*, int) {
      errno = EIO;
      return -1;
    };
    Status st = p->commitChecked(true);
    // Put back before the status is checked, so a failed assertion cannot leave the failing
    // function in place for later tests.
    store_internal::unlinkDisplaced = ::unlinkat;
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(ReadText(root_ / "docs/live.txt"), "new content");
    EXPECT_EQ(ReadText(left), "old content");
    EXPECT_FALSE(fs::exists(record(*p)));
    if (c.takenMeanwhile) {
      // Removed and written anew, not overwritten, so a different file holds the name.
      fs::remove(left);
      WriteText(left, "someone else's");
    }
    // Opening any part is enough to try the removal again, here one for another target.
    auto next = open("docs/other.txt", "");
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->Abort());
    EXPECT_EQ(fs::exists(left), c.takenMeanwhile);
    fs::remove(left);
  }
}

TEST_F(Parts, ReadAllIsBoundedTheDigestStreams) {
  auto p = open("big.bin", "");
  // One byte over the limit: kMaxReadAllBytes is 67,108,864, so the message has to name
  // 67,108,865.
  const int64_t size = kMaxReadAllBytes + 1;
  write(*p, "z", size - 1);  // sparse up to the last byte
  auto all = p->ReadAll();
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().Message().starts_with("folder.partFile: part of 67108865 bytes is too large"))
      << all.error().Message();
  Sha256Hasher h;
  // The expected digest is built in pieces of 1 MiB: 64 of zeros for the sparse stretch, then the
  // single "z".
  std::vector<uint8_t> zeros(1 << 20);
  for (int64_t left = size - 1; left > 0; left -= int64_t(zeros.size())) {
    h.Update(ByteView(zeros.data(), size_t(std::min<int64_t>(left, int64_t(zeros.size())))));
  }
  const uint8_t z = 'z';
  h.Update(ByteView(&z, 1));
  EXPECT_EQ(*p->ContentSHA256(), h.FinalHex());
  ASSERT_TRUE(p->Abort());
}

TEST(PartOwnerRecord, ReadAndWrite) {
  const partOwnerRecord r{"docs\\a <b>.txt", "803:0:1f", 42, 1700000000123456789, true};
  EXPECT_EQ(*encodePartOwnerRecord(r),
            R"({"final":"docs\\a \u003cb\u003e.txt","identity":"803:0:1f","size":42,)"
            R"("mtime":1700000000123456789,"closed":true})");
  struct Case {
    std::string text;
    bool valid;
  };
  // Unknown keys are skipped and missing ones allowed, but a known key of the wrong type spoils
  // the whole record. 18446744073709551615 is refused because it does not fit a signed 64-bit
  // size. The last text is 10 + 8181 + 2 = 8,193 bytes, one too many.
  const std::vector<Case> cases = {
      {*encodePartOwnerRecord(r), true},
      {R"({"final":"x","identity":"1:0:2","size":1,"mtime":2,"closed":false,"extra":[1,2]})", true},
      {R"({"final":"x"})", true},  // missing keys keep their zero values
      {R"({"final":"x","size":"1"})", false},
      {R"({"final":1})", false},
      {R"({"final":"x","closed":"true"})", false},
      {R"({"final":"x","mtime":1.5})", false},
      {R"({"final":"x","size":18446744073709551615})", false},
      {R"(["final"])", false},
      {"{", false},
      {"", false},
      {R"({"final":")" + std::string(8181, 'a') + R"("})", false},  // over 8,192 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(parsePartOwnerRecord(c.text).has_value(), c.valid) << c.text.substr(0, 80);
}

TEST_F(Parts, RefusedArguments) {
  // All three name the root itself and leave no file name to install to, so they get the same
  // message.
  for (const char* rel : {"", ".", "/"}) {
    auto p = fs_->OpenPart(rel, "");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), "folder.OpenPart: empty rel path");
  }
  // The target is fine here; it is the tag with a path in it that is refused.
  auto bad = fs_->OpenPart("a", "../x");
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace pelorvane::folder::testing
