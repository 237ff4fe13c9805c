/*
 * Keeps a request id on disk so that repeated uploads of the same content under the same name,
 * room and scope reuse it. Loading hashes those four values into a file name, creates the file
 * with a new UUID if none exists, then checks and reads it. Releasing deletes it after comparing
 * inode and content with what was loaded. Both work under the same named lock, and release takes
 * it itself, so its caller must not hold it.
 */
#include "app/offline/room_ticket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/scope_exit.h"
#include "base/uuid.h"
#include "offline/shared_room.h"
#include "offline/upload.h"
#include "reports/outbox_store.h"

namespace pelorvane::app {

namespace fs = std::filesystem;

const Error ErrTicketLock("无法保存房间上传记录，请重试");
const Error ErrTicketWrite("无法保存房间上传记录");
const Error ErrTicketBroken("房间上传记录不可用");

namespace {

constexpr size_t kTicketBytes = 36;
constexpr const char* kLockName = "write.lock";

bool regularTicket(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_size == off_t(kTicketBytes); }

// At most kTicketBytes + 1 bytes of the open file.
std::optional<std::string> readTicket(int fd) {
  // The spare byte exposes a file that grew after its size check: it reads as 37 bytes and cannot
  // equal a 36-character id.
  std::string buf(kTicketBytes + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += size_t(n);
  }
  buf.resize(got);
  return buf;
}

}  // namespace

std::string RoomTicketName(std::string_view scope, std::string_view room, std::string_view fileName,
                           std::string_view digestHex) {
  std::string joined;
  joined.reserve(scope.size() + room.size() + fileName.size() + digestHex.size() + 3);
  // The NUL separators keep shifted values apart: "ab" with "c" and "a" with "bc" would otherwise
  // give the same hash.
  joined.append(scope).push_back('\0');
  joined.append(room).push_back('\0');
  joined.append(fileName).push_back('\0');
  joined.append(digestHex);
  return Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(joined.data()), joined.size()));
}

Result<RoomUploadTicket> LoadRoomUploadTicket(const fs::path& dir, std::string_view scope, std::string_view room,
                                              std::string_view fileName, std::string_view digestHex) {
  if (dir.empty() || !dir.is_absolute()) return Fail(offline::ErrUploadFile);
  if (Status st = reports::EnsureOutboxDir(dir, true); !st) return Fail(ErrTicketLock);
  auto lock = reports::AcquireOutboxNamedLock(dir, kLockName);
  if (!lock) return Fail(ErrTicketLock);
  const std::string name = RoomTicketName(scope, room, fileName, digestHex);
  const fs::path path = dir / name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing file leads to a new id; any other failure must not replace a record that may
    // still be in use.
    if (errno != ENOENT) return Fail(ErrTicketBroken);
    auto id = UUID::NewV4();
    if (!id) return Fail(ErrTicketWrite);
    if (Status w = reports::WriteOutboxAtomic(dir / (name + ".pending"), path, id->String()); !w)
      return Fail(ErrTicketWrite);
  }
  if (::lstat(path.c_str(), &st) != 0 || !regularTicket(st)) return Fail(ErrTicketBroken);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(ErrTicketBroken);
  OnExit closeFd{[fd] { ::close(fd); }};
  struct stat opened {};
  // The path could have been swapped between lstat and open; equal device and inode prove that the
  // descriptor is the file just checked.
  if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    return Fail(ErrTicketBroken);
  auto bytes = readTicket(fd);
  if (!bytes || !offline::IsCanonicalRequestID(*bytes)) return Fail(ErrTicketBroken);
  RoomUploadTicket t;
  t.requestID = std::move(*bytes);
  t.path = path;
  t.info = RoomUploadTicket::Identity{st.st_dev, st.st_ino};
  return t;
}

void RoomUploadTicket::release() const {
  if (!info) return;
  auto lock = reports::AcquireOutboxNamedLock(path.parent_path(), kLockName);
  if (!lock) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !regularTicket(st) || st.st_dev != info->dev || st.st_ino != info->ino)
    return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  auto bytes = readTicket(fd);
  ::close(fd);
  // The inode check alone is not enough, since a file system may reuse an inode number for a newer
  // ticket.
  if (bytes && *bytes == requestID) ::unlink(path.c_str());
}

}  // namespace pelorvane::app
