// Tickets of shared-room uploads: one per identity, room, name and content,
// written whole under "write.lock", removed only when unchanged.
#include "app/offline/room_ticket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "offline/shared_room.h"
#include "support/temp_dir.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;

// Checks LoadRoomUploadTicket and release() against real files in temporary folders. The first
// load stores a new request id in a file named by a hash of the inputs; later loads with the same
// inputs return that id until release() removes the file. The other tests disturb that state,
// through damaged contents, a link, a replaced file or a lock held by a child process, and expect
// a refusal or an untouched file.
const std::string kScope(64, 'a');
const std::string kDigest(64, 'b');

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

TEST(RoomUploadTicket, NewTicketIsKeptAndNamedByItsInputs) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "state" / "offline-upload-requests";
  auto t = LoadRoomUploadTicket(folder, kScope, "room1", "a.bin", kDigest);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_TRUE(offline::IsCanonicalRequestID(t->requestID));
  // The zero bytes keep the inputs apart: without them "room1" with "a.bin" and "room" with
  // "1a.bin" would give the same name.
  const std::string joined = kScope + '\0' + "room1" + '\0' + "a.bin" + '\0' + kDigest;
  EXPECT_EQ(t->path, folder / Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(joined.data()), joined.size())));
  EXPECT_EQ(readAll(t->path), t->requestID);
  struct stat st {};
  ASSERT_EQ(::stat(t->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(t->path.string() + ".pending"));

  auto again = LoadRoomUploadTicket(folder, kScope, "room1", "a.bin", kDigest);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->requestID, t->requestID) << "a failed attempt repeats with the same id";
  auto other = LoadRoomUploadTicket(folder, std::string(64, 'c'), "room1", "a.bin", kDigest);
  ASSERT_TRUE(other);
  EXPECT_NE(other->requestID, t->requestID) << "each identity has its own tickets";

  t->release();
  EXPECT_FALSE(fs::exists(t->path));
  auto fresh = LoadRoomUploadTicket(folder, kScope, "room1", "a.bin", kDigest);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->requestID, t->requestID) << "after a removal a new id";
}

TEST(RoomUploadTicket, ContentsThatAreRefused) {
  // Three of the bad ids have the right length of 36 characters, so a length check alone would let
  // them pass.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"upper-case hex", "3F2B8C1E-4A5D-4E6F-9A0B-1C2D3E4F5A6B"},
      {"line break", "3f2b8c1e-4a5d-4e6f-9a0b-1c2d3e4f5a6b\n"},
      {"all zeros", "00000000-0000-0000-0000-000000000000"},
      {"short", "3f2b8c1e-4a5d-4e6f-9a0b-1c2d3e4f5a6"},
      {"no hyphens", "3f2b8c1e4a5d4e6f9a0b1c2d3e4f5a6b0000"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path folder = dir.path() / "t";
    fs::create_directories(folder);
    write(folder / RoomTicketName(kScope, "room1", "a.bin", kDigest), c.content);
    auto t = LoadRoomUploadTicket(folder, kScope, "room1", "a.bin", kDigest);
    ASSERT_FALSE(t) << c.name;
    EXPECT_TRUE(t.error().Same(ErrTicketBroken)) << c.name;
  }
  testing::TempDir dir;
  const fs::path folder = dir.path() / "t";
  fs::create_directories(folder);
  // The link's target holds a well-formed id, so the refusal is down to the link itself.
  write(dir.path() / "elsewhere", "3f2b8c1e-4a5d-4e6f-9a0b-1c2d3e4f5a6b");
  fs::create_symlink(dir.path() / "elsewhere", folder / RoomTicketName(kScope, "room1", "a.bin", kDigest));
  auto t = LoadRoomUploadTicket(folder, kScope, "room1", "a.bin", kDigest);
  ASSERT_FALSE(t) << "a link";
  EXPECT_TRUE(t.error().Same(ErrTicketBroken));
  auto relative = LoadRoomUploadTicket("relative/folder", kScope, "room1", "a.bin", kDigest);
  ASSERT_FALSE(relative);
}

TEST(RoomUploadTicket, ReleaseRemovesOnlyTheSameFileWithTheSameContent) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "t";
  auto t = LoadRoomUploadTicket(folder, kScope, "room1", "a.bin", kDigest);
  ASSERT_TRUE(t);
  // Another id written in place (same file): kept.
  {
    // Opened without O_TRUNC or O_CREAT, so one byte changes and the file stays the same one.
    int fd = ::open(t->path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Picks a digit that is sure to differ from the first one.
    const char other = t->requestID[0] == '4' ? '5' : '4';
    ASSERT_EQ(::pwrite(fd, &other, 1, 0), 1);
    ::close(fd);
  }
  t->release();
  EXPECT_TRUE(fs::exists(t->path)) << "other content";
  // The same content in another file moved over it: kept.
  write(t->path.string() + ".new", t->requestID);
  // The rename puts a different file under the old name, now with the matching id, so equal
  // content must not be enough for removal.
  fs::rename(t->path.string() + ".new", t->path);
  t->release();
  EXPECT_TRUE(fs::exists(t->path));
  RoomUploadTicket none;
  none.path = t->path;
  none.requestID = t->requestID;
  none.release();
  EXPECT_TRUE(fs::exists(t->path)) << "a ticket without file information does nothing";
}

TEST(RoomUploadTicket, AnotherProcessHoldingTheLockRefusesAtOnce) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "t";
  fs::create_directories(folder);
  const std::string lockPath = (folder / "write.lock").string();
  // The child reports through this pipe once it holds the lock, so the load below can't run too
  // early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    // The zeroes matter: a length of 0 covers the whole file, and open file description locks
    // require l_pid to be 0.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // _exit ends the child without running the test program's exit handlers in it.
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &fl) != 0) _exit(1);
    char c = 'x';
    if (::write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // The parent's own write end is closed by now, so a child that exits early gives 0 here instead
  // of a hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  auto t = LoadRoomUploadTicket(folder, kScope, "room1", "a.bin", kDigest);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked only after the child is killed and reaped, so a failed check leaves no process behind.
  // The child's death also frees the lock for the last load.
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "无法保存房间上传记录，请重试");
  EXPECT_TRUE(LoadRoomUploadTicket(folder, kScope, "room1", "a.bin", kDigest)) << "free again";
}

}  // namespace
}  // namespace pelorvane::app
