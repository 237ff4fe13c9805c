// Data protection for the current user and the private files under it.
#include "platform/protected_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "platform/private_file.h"
#include "support/temp_dir.h"

namespace pelorvane::platform {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks at a link itself and not at its target. A missing file gives 0, which fails any comparison
// with a real mode.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The members are built in the order they stand in: the key path needs the folder, and the
// protection needs the path. None of the key's parent folders exist yet, so the first use has to
// make them.
class ProtectedDataTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path keyFile = tmp / "cfg" / "Pelorvane" / "data-protection" / "user.key";
  DataProtection dp{keyFile};
};

TEST_F(ProtectedDataTest, RoundTripAndTheKeyFileMadeOnFirstUse) {
  // Opening makes no key file: a blob without one is foreign.
  auto early = dp.Unprotect(Bytes(40, 1));
  ASSERT_FALSE(early);
  EXPECT_TRUE(errors::Is(early.error(), ErrProtectedDataForeign));
  EXPECT_FALSE(fs::exists(keyFile));

  auto blob = dp.Protect("secret bytes");
  ASSERT_TRUE(blob) << blob.error().Message();
  // The text has 12 bytes and the blob grows by a fixed overhead, so nothing is padded.
  EXPECT_EQ(blob->size(), kProtectedDataOverhead + 12);
  EXPECT_EQ((*blob)[0], 1);
  EXPECT_EQ(modeOf(keyFile), 0600u);
  EXPECT_EQ(modeOf(keyFile.parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(keyFile), 32u);
  auto back = dp.Unprotect(*blob);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->view().str(), "secret bytes");
  // A fresh nonce each time; the empty text works too.
  auto second = dp.Protect("secret bytes");
  ASSERT_TRUE(second);
  // Equal texts must give different blobs, or someone who sees two of them could tell that the
  // contents match.
  EXPECT_NE(*second, *blob);
  auto empty = dp.Protect("");
  ASSERT_TRUE(empty);
  auto emptyBack = dp.Unprotect(*empty);
  ASSERT_TRUE(emptyBack);
  EXPECT_TRUE(emptyBack->empty());
}

// Whatever is wrong with a blob, the caller gets the same error, whether it was changed, cut or
// made with another key.
TEST_F(ProtectedDataTest, DamagedAndForeignBlobsFail) {
  auto blob = dp.Protect("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(blob);
  DataProtection other(tmp / "other" / "user.key");
  auto foreign = other.Protect("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(foreign);
  std::vector<std::pair<const char*, Bytes>> cases;
  // The changed bytes are the first, one near the start, the middle and the last, so every region
  // of the blob has to be covered by the check.
  for (size_t at : {size_t(0), size_t(5), blob->size() / 2, blob->size() - 1}) {
    Bytes b = *blob;
    b[at] ^= 0x40;
    cases.emplace_back("one bit changed", b);
  }
  cases.emplace_back("cut", Bytes(blob->begin(), blob->end() - 1));
  // One byte less than the overhead is shorter than the blob of an empty text, so it has to be
  // refused before its parts are read.
  cases.emplace_back("too short", Bytes(blob->begin(), blob->begin() + kProtectedDataOverhead - 1));
  cases.emplace_back("empty", Bytes{});
  cases.emplace_back("another key file's", *foreign);
  for (const auto& [name, b] : cases) {
    SCOPED_TRACE(name);
    auto r = dp.Unprotect(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrProtectedDataForeign)) << r.error().Message();
  }
}

TEST_F(ProtectedDataTest, KeyFilesThatAreNotPrivateAreRefusedAndKept) {
  auto blob = dp.Protect("x");
  ASSERT_TRUE(blob);
  const std::string key = readAll(keyFile);
  const fs::path moved = tmp / "moved.key";

  // Each case changes the key file or its folder and then puts it back, so the next one starts
  // from the same working state. The undo must restore the very same key, or the old blob would no
  // longer open.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<void()> undo;
  };
  const Case cases[] = {
      {"a link to the key", [&] { fs::rename(keyFile, moved); fs::create_symlink(moved, keyFile); },
       [&] { fs::remove(keyFile); fs::rename(moved, keyFile); }},
      {"the folder a link",
       [&] { fs::rename(keyFile.parent_path(), tmp / "dir"); fs::create_directory_symlink(tmp / "dir", keyFile.parent_path()); },
       [&] { fs::remove(keyFile.parent_path()); fs::rename(tmp / "dir", keyFile.parent_path()); }},
      {"another user's key", [&] { ASSERT_EQ(::chown(keyFile.c_str(), 65534, 65534), 0); },
       [&] { ASSERT_EQ(::chown(keyFile.c_str(), ::geteuid(), ::getegid()), 0); }},
      {"another user's folder", [&] { ASSERT_EQ(::chown(keyFile.parent_path().c_str(), 65534, 65534), 0); },
       [&] { ASSERT_EQ(::chown(keyFile.parent_path().c_str(), ::geteuid(), ::getegid()), 0); }},
  };
  // Giving files to another user needs root. The skip leaves the whole test, so the link cases and
  // the size check below do not run without root either.
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // Protect has to fail here and not make a new key, as blobs written with the old one would
    // then be lost.
    auto p = dp.Protect("y");
    EXPECT_FALSE(p);
    auto u = dp.Unprotect(*blob);
    ASSERT_FALSE(u);
    EXPECT_TRUE(errors::Is(u.error(), ErrProtectedDataForeign));
    c.undo();
    // Checked after the undo, when the path leads to the original file again; it shows that the
    // refused calls left the key as it was.
    EXPECT_EQ(readAll(keyFile), key);
    EXPECT_TRUE(dp.Unprotect(*blob));
  }
  // A key file of the wrong size is refused, never replaced.
  { std::ofstream(keyFile, std::ios::trunc) << "short"; }
  EXPECT_FALSE(dp.Protect("z"));
  EXPECT_EQ(readAll(keyFile), "short");
}

// The second call reports success although it writes nothing, so callers have to read the file
// back to learn which content won.
TEST(PrivateFile, CreateOnceKeepsTheFirst) {
  testing::TempDir tmp;
  const fs::path p = tmp / "a" / "b" / "f";
  ASSERT_TRUE(CreatePrivateFileOnce(p, "first"));
  ASSERT_TRUE(CreatePrivateFileOnce(p, "second"));
  auto r = ReadPrivateFile(p, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->view().str(), "first");
  // One entry in the folder means that neither call left a temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1);
  // Size bounds and a missing file.
  auto small = ReadPrivateFile(p, 4);
  // The file holds five bytes and the limit is four: the read fails as a whole and does not return
  // a shortened text.
  ASSERT_FALSE(small);
  EXPECT_TRUE(errors::Is(small.error(), ErrFileTooLarge));
  auto missing = ReadPrivateFile(tmp / "a" / "none", 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotExist));
  // A missing folder gives the same error as a missing file, so callers need only one check for
  // "not there yet".
  auto noFolder = ReadPrivateFile(tmp / "x" / "none", 100);
  ASSERT_FALSE(noFolder);
  EXPECT_TRUE(errors::Is(noFolder.error(), ErrNotExist));
  // A FIFO in the file's place is refused without blocking.
  ASSERT_EQ(::mkfifo((tmp / "a" / "fifo").c_str(), 0600), 0);
  // A plain open of a FIFO for reading waits for a writer, and none comes here, so a blocking open
  // would hang the test.
  auto fifo = ReadPrivateFile(tmp / "a" / "fifo", 100);
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(errors::Is(fifo.error(), ErrNotPrivateFile));
}

}  // namespace
}  // namespace pelorvane::platform
