/*
 * Wraps one non-blocking inotify descriptor: directories are added as watches, and each read hands
 * a buffer of kernel records to the parser, which copies them into owned values. The watch limit
 * has an error of its own, so callers can tell it from other failures.
 */
#include "platform/file_notify.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelorvane::platform {

namespace {
const Error kWatchLimit = Error::New("inotify watch limit reached (ENOSPC)");
}

bool IsWatchLimit(const Error& err) { return err && errors::Is(err, kWatchLimit); }

Error WatchLimitError() { return kWatchLimit; }

Result<std::unique_ptr<Notifier>> OpenFileNotifier() {
  auto n = FileNotifier::Open();
  if (!n) return Fail(n.error());
  return std::unique_ptr<Notifier>(std::make_unique<FileNotifier>(std::move(*n)));
}

std::vector<NotifyRecord> ParseNotifyRecords(const uint8_t* buf, size_t n) {
  std::vector<NotifyRecord> out;
  size_t off = 0;
  // off never passes n, so the unsigned subtraction cannot wrap.
  while (n - off >= sizeof(inotify_event)) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);
    const size_t total = sizeof(inotify_event) + size_t(ev.len);
    // With n = 40 and a second 16-byte header at offset 16, 8 bytes remain for its name; a len of
    // 16 stops the walk and keeps the first record.
    if (ev.len > n - off - sizeof(inotify_event)) break;
    NotifyRecord r{ev.wd, ev.mask, ev.cookie, {}};
    if (ev.len > 0) {
      const char* name = reinterpret_cast<const char*>(buf + off + sizeof(inotify_event));
      // The kernel pads names with null bytes: "a.txt" in a 16-byte field gives 5 characters.
      r.name.assign(name, strnlen(name, ev.len));
    }
    out.push_back(std::move(r));
    off += total;
  }
  return out;
}

Result<FileNotifier> FileNotifier::Open() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Failf("inotify_init1: {}", std::strerror(errno));
  return FileNotifier(UniqueFd(fd));
}

Result<int> FileNotifier::AddDirectory(const std::string& absPath) {
  // IN_ONLYDIR and IN_DONT_FOLLOW make the call fail on a file or on a link as the last element.
  const uint32_t mask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                        IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
  const int wd = ::inotify_add_watch(fd_.get(), absPath.c_str(), mask);
  if (wd < 0) {
    if (errno == ENOSPC) return Fail(kWatchLimit);
    return Failf("inotify_add_watch: {}", std::strerror(errno));
  }
  return wd;
}

void FileNotifier::Remove(int wd) { (void)::inotify_rm_watch(fd_.get(), wd); }

Result<std::vector<NotifyRecord>> FileNotifier::Read() {
  alignas(inotify_event) uint8_t buf[64 * 1024];
  const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
  if (n < 0) {
    // An interrupted read counts as empty too; waiting records stay queued for the next call.
    if (errno == EAGAIN || errno == EINTR) return std::vector<NotifyRecord>{};
    return Failf("inotify read: {}", std::strerror(errno));
  }
  return ParseNotifyRecords(buf, size_t(n));
}

Status FileNotifier::Close() {
  if (!fd_) return {};
  // Released first, so the destructor cannot close the same number again; a second Close succeeds
  // without doing anything.
  const int fd = fd_.release();
  if (::close(fd) != 0) return Failf("inotify close: {}", std::strerror(errno));
  return {};
}

}  // namespace pelorvane::platform
