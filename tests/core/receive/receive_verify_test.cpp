/*
 * Checks how a received file is found again on disk and how the staging file for a direct transfer
 * is opened. The name tests fix which numbered names belong to a file, and the search tests put
 * candidates in a fresh folder and expect the intact one or none. Tests that need a change at an
 * exact moment call the internal variants, which run a callback between two steps, so a file can
 * grow, be replaced or lose its context right there.
 */
#include "core/receive/receive_verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "base/crypto.h"
#include "support/temp_dir.h"

namespace pelorvane::core {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

// 15 bytes long. The edited bodies used below have the same length, so the digest and not the size
// has to reject them.
const std::string kBody = "the report body";

std::string md5Of(std::string_view s) { return Md5Hex(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size())); }

std::string upper(std::string s) {
  // std::toupper is undefined for negative values, so the possibly signed char is made unsigned
  // first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ReceiveNames, NumberedNamesOfTheInstaller) {
  struct Case {
    const char* name;
    const char* file;
    bool want;
  };
  // The number is plain decimal from 1 to 999: 0, 1000, 02 and +2 are refused. It stands before
  // the last extension after a single space, so archive.tar.gz gives "archive.tar (3).gz". A
  // leading dot starts the extension, which puts the number in front of .bashrc. Case matters, so
  // .PDF does not belong to report.pdf.
  const Case cases[] = {
      {"report (2).pdf", "report.pdf", true},   {"report (999).pdf", "report.pdf", true},
      {"report.pdf", "report.pdf", true},       {"report (0).pdf", "report.pdf", false},
      {"report (1000).pdf", "report.pdf", false}, {"report (02).pdf", "report.pdf", false},
      {"report (+2).pdf", "report.pdf", false}, {"report(2).pdf", "report.pdf", false},
      {"report (2).PDF", "report.pdf", false},  {"README (4)", "README", true},
      {" (2).bashrc", ".bashrc", true},         {"archive.tar (3).gz", "archive.tar.gz", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isOnlineReceiveName(c.name, c.file), c.want) << c.name << " / " << c.file;
  EXPECT_EQ(onlineReceiveName("/d/archive.tar.gz", 3), "/d/archive.tar (3).gz");
  // The dot belongs to the folder, not to the file name, so README counts as having no extension.
  EXPECT_EQ(onlineReceiveName("/d.x/README", 12), "/d.x/README (12)");
}

// The search over report.pdf and its numbered siblings, which covers the
// verification of each candidate.
TEST(ReceiveVerify, SearchTable) {
  struct Case {
    const char* rule;
    std::function<void(const TempDir&)> setup;
    std::string md5 = md5Of(kBody);
    int64_t size = static_cast<int64_t>(kBody.size());
    std::string found;  // file name, "" for none
    bool error = false;
    // Cancels the context before the search, with a matching file in place, so the error cannot
    // come from finding nothing.
    bool endedContext = false;
  };
  const Case cases[] = {
      {"the destination itself", [](const TempDir& d) { WriteText(d / "report.pdf", kBody); }, md5Of(kBody),
       int64_t(kBody.size()), "report.pdf"},
      {"a numbered copy", [](const TempDir& d) { WriteText(d / "report (2).pdf", kBody); }, md5Of(kBody),
       int64_t(kBody.size()), "report (2).pdf"},
      {"the first intact copy in name order",
       [](const TempDir& d) {
         // Candidates are tried in text order, not by number: "(20)" sorts before "(3)", so the
         // copy numbered 20 is the one returned.
         WriteText(d / "report.pdf", "edited body....");
         WriteText(d / "report (1).pdf", "edited too.....");
         WriteText(d / "report (3).pdf", kBody);
         WriteText(d / "report (20).pdf", kBody);
       },
       md5Of(kBody), int64_t(kBody.size()), "report (20).pdf"},
      {"a directory destination is never intact",
       [](const TempDir& d) { fs::create_directory(d / "report.pdf"); }, md5Of(kBody), int64_t(kBody.size()), ""},
      {"a directory destination beside an intact copy",
       [](const TempDir& d) {
         // The directory cannot be the file, but it does not end the search either; the numbered
         // copy beside it is still found.
         fs::create_directory(d / "report.pdf");
         WriteText(d / "report (1).pdf", kBody);
       },
       md5Of(kBody), int64_t(kBody.size()), "report (1).pdf"},
      {"a symlinked sibling is skipped",
       [](const TempDir& d) {
         // The link leads to intact bytes, so it can only be turned down for being a link.
         WriteText(d / "elsewhere" / "real.pdf", kBody);
         fs::create_symlink(d / "elsewhere" / "real.pdf", d / "report (1).pdf");
       },
       md5Of(kBody), int64_t(kBody.size()), ""},
      {"a symlinked destination", [](const TempDir& d) {
         WriteText(d / "elsewhere" / "real.pdf", kBody);
         // The same rule holds for the destination itself: a link is not followed, even to the
         // right content.
         fs::create_symlink(d / "elsewhere" / "real.pdf", d / "report.pdf");
       },
       md5Of(kBody), int64_t(kBody.size()), ""},
      {"an upper-case expected MD5", [](const TempDir& d) { WriteText(d / "report.pdf", kBody); },
       upper(md5Of(kBody)), int64_t(kBody.size()), "report.pdf"},
      {"a zero-byte file", [](const TempDir& d) { WriteText(d / "report.pdf", ""); }, md5Of(""), 0, "report.pdf"},
      {"an edited file", [](const TempDir& d) { WriteText(d / "report.pdf", "the report bodY"); }, md5Of(kBody),
       int64_t(kBody.size()), ""},
      {"another size", [](const TempDir& d) { WriteText(d / "report.pdf", kBody); }, md5Of(kBody),
       int64_t(kBody.size()) + 1, ""},
      {"no name of the file", [](const TempDir& d) { WriteText(d / "report (02).pdf", kBody); }, md5Of(kBody),
       int64_t(kBody.size()), ""},
      {"an empty expected MD5 looks at nothing", [](const TempDir& d) { WriteText(d / "report.pdf", kBody); }, "",
       int64_t(kBody.size()), ""},
      {"a malformed expected MD5", [](const TempDir& d) { WriteText(d / "report.pdf", kBody); }, "xyz",
       int64_t(kBody.size()), ""},
      {"an ended context", [](const TempDir& d) { WriteText(d / "report.pdf", kBody); }, md5Of(kBody),
       int64_t(kBody.size()), "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    TempDir d;
    c.setup(d);
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (c.endedContext) cancel();
    auto got = findVerifiedOnlineReceiveFile(ctx, d / "report.pdf", c.size, c.md5);
    // Only the ended context is an error. An empty or malformed digest, a wrong size or an edited
    // file gives success with an empty path.
    ASSERT_EQ(!got, c.error) << (got ? "" : got.error().Message());
    if (!got) {
      EXPECT_TRUE(errors::Is(got.error(), ErrCanceled));
      continue;
    }
    EXPECT_EQ(got->empty() ? "" : got->filename().string(), c.found);
  }
}

TEST(ReceiveVerify, MissingFolderAndFileGiveFalseWithoutError) {
  TempDir d;
  // Size 0 and the digest of empty input would fit an empty file, so code that took an absent file
  // for an empty one would return true here.
  auto v = verifyOnlineReceiveFile(Context::Background(), d / "absent" / "x.bin", 0, md5Of(""));
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
  auto f = findVerifiedOnlineReceiveFile(Context::Background(), d / "absent" / "x.bin", 0, md5Of(""));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->empty());
}

TEST(ReceiveVerify, AFileThatGrowsWhileHashedIsNotIntact) {
  TempDir d;
  const std::string body(4 * kVerifyReadBytes, 'a');
  WriteText(d / "grow.bin", body);
  int pieces = 0;
  // The callback runs after each piece read, and with four pieces the file can change while most
  // of it is still unread.
  auto v = receive_verify_internal::verify(Context::Background(), d / "grow.bin", int64_t(body.size()), md5Of(body),
                                           [&] {
                                             // Appends once, after the first piece. The first four
                                             // pieces stay as they were and would still give the
                                             // expected digest, so the false below shows that the
                                             // growth itself is noticed.
                                             if (++pieces != 1) return;
                                             // Another writer appends after the first piece.
                                             std::thread writer([&] {
                                               std::ofstream(d / "grow.bin", std::ios::app | std::ios::binary) << "more";
                                             });
                                             // Waiting for the writer makes sure the extra bytes
                                             // are in the file before the hashing goes on.
                                             writer.join();
                                           });
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
  // Unchanged, the same file verifies.
  WriteText(d / "grow.bin", body);
  auto again = verifyOnlineReceiveFile(Context::Background(), d / "grow.bin", int64_t(body.size()), md5Of(body));
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

TEST(ReceiveVerify, AContextEndedBetweenPiecesStopsTheHash) {
  TempDir d;
  const std::string body(3 * kVerifyReadBytes, 'b');
  WriteText(d / "f.bin", body);
  auto [ctx, cancel] = WithCancel(Context::Background());
  int pieces = 0;
  auto v = receive_verify_internal::verify(ctx, d / "f.bin", int64_t(body.size()), md5Of(body), [&] {
    if (++pieces == 1) cancel();
  });
  // An interrupted hash is an error and not false, so a caller can tell "stopped" from "not
  // intact".
  ASSERT_FALSE(v);
  EXPECT_TRUE(errors::Is(v.error(), ErrCanceled));
  // Of three pieces only one was read: the context is looked at before the next one.
  EXPECT_EQ(pieces, 1);
}

mode_t modeOf(const fs::path& p) {
  // lstat describes the path itself, so a symlink would show up as one instead of as its target.
  // The mask keeps only the permission bits.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(DirectStaging, AbsentPathIsCreatedExclusively) {
  TempDir d;
  // With nothing at the path there is nothing to protect, so the path itself is used even though
  // reuse is off.
  auto s = openOnlineDirectStaging(d / "f.bin.tmp", false);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(s->temporary);
  EXPECT_EQ(s->path, d / "f.bin.tmp");
  EXPECT_EQ(modeOf(s->path), 0600u);
}

TEST(DirectStaging, WithoutReuseAFreshTemporaryFileAndTheOldOneKept) {
  TempDir d;
  WriteText(d / "f.bin.tmp", "checkpointed bytes");
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse);
    auto s = openOnlineDirectStaging(d / "f.bin.tmp", reuse);
    ASSERT_TRUE(s) << s.error().Message();
    // An existing file is opened only when reuse is allowed; otherwise a new file is made next to
    // it.
    EXPECT_EQ(s->temporary, !reuse);
    if (!reuse) {
      const std::string name = s->path.filename().string();
      EXPECT_TRUE(name.starts_with(".pelorvane-direct-") && name.ends_with(".tmp")) << name;
      EXPECT_EQ(s->path.parent_path(), d.path());
      EXPECT_EQ(modeOf(s->path), 0600u);
      fs::remove(s->path);
    }
    // Holds in both passes, so opening for reuse must not truncate the file either.
    EXPECT_EQ(pelorvane::testing::ReadText(d / "f.bin.tmp"), "checkpointed bytes");
  }
}

TEST(DirectStaging, NotAPlainFileGivesATemporaryFile) {
  TempDir d;
  fs::create_directory(d / "f.bin.tmp");
  // Reuse is allowed here, yet a directory cannot hold the bytes. It stays where it is and a
  // temporary file is used.
  auto s = openOnlineDirectStaging(d / "f.bin.tmp", true);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->temporary);
  EXPECT_TRUE(fs::is_directory(d / "f.bin.tmp"));
}

TEST(DirectStaging, ReplacedBetweenLookAndOpen) {
  TempDir d;
  WriteText(d / "f.bin.tmp", "first");
  // The callback runs between looking at the path and opening it. The rename puts a different file
  // under the same name, and both texts are 5 bytes long, so neither name nor size gives the
  // change away.
  auto s = receive_verify_internal::openStaging(d / "f.bin.tmp", true, [&] {
    WriteText(d / "other", "other");
    fs::rename(d / "other", d / "f.bin.tmp");
  });
  // A changed checkpoint is an error; there is no quiet fall back to a temporary file as there is
  // for a directory.
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrReceiveCheckpointChanged));
  EXPECT_EQ(s.error().Message(), "receive checkpoint changed before opening");
}

}  // namespace
}  // namespace pelorvane::core
