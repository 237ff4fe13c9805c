#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

namespace pelorvane::shell {
namespace {

using namespace std::chrono_literals;

constexpr int kIoTimeoutMs = 3000;

bool validId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.')) {
      return false;
    }
  }
  return id[0] != '.';
}

// Writes all of data, waiting at most the time-out for each step.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool readExact(int fd, char* buf, size_t len) {
  while (len > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) return false;
    ssize_t n = ::recv(fd, buf, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// A frame: 4-byte big-endian length, then the payload.
bool writeFrame(int fd, std::string_view payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  char head[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return writeAll(fd, std::string_view(head, 4)) && writeAll(fd, payload);
}

Result<std::string> readFrame(int fd) {
  unsigned char head[4];
  if (!readExact(fd, reinterpret_cast<char*>(head), 4)) return Fail("hand-over: connection ended early");
  size_t n = (size_t(head[0]) << 24) | (size_t(head[1]) << 16) | (size_t(head[2]) << 8) | size_t(head[3]);
  if (n > internal::kMaxHandOverBytes) return Fail("hand-over: message too large");
  std::string payload(n, '\0');
  if (n && !readExact(fd, payload.data(), n)) return Fail("hand-over: connection ended early");
  return payload;
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return Failf("socket path too long: {}", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

int connectTo(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

namespace internal {

std::string EncodeArgs(const std::vector<std::string>& args) {
  return nlohmann::json(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<std::string>> DecodeArgs(std::string_view payload) {
  if (payload.size() > kMaxHandOverBytes) return Fail("hand-over: message too large");
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Fail("hand-over: not a JSON array");
  if (j.size() > kMaxHandOverArgs) return Fail("hand-over: too many arguments");
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const auto& a : j) {
    if (!a.is_string()) return Fail("hand-over: arguments must be texts");
    out.push_back(a.get<std::string>());
  }
  return out;
}

}  // namespace internal

Result<std::string> DefaultRuntimeDir() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
    struct stat st{};
    if (::stat(x, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) return std::string(x);
  }
  std::string dir = "/tmp/pelorvane-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Failf("create {}: {}", dir, std::strerror(errno));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return Failf("inspect {}: {}", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return Failf("refusing runtime folder {}: not a private folder of this user", dir);
  }
  return dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& dir, const std::string& id,
                                                                const std::vector<std::string>& args) {
  if (!validId(id)) return Failf("single-instance id {:?} is not a plain name", id);
  const std::string lockPath = dir + "/" + id + ".lock";
  const std::string sockPath = dir + "/" + id + ".sock";
  auto addr = socketAddress(sockPath);
  if (!addr) return Fail(addr.error());

  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return Failf("open {}: {}", lockPath, std::strerror(errno));
  if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    self->lockFd_ = lockFd;
    ::unlink(sockPath.c_str());  // left by a process that ended without cleaning up
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failf("socket: {}", std::strerror(errno));
    self->listenFd_ = fd;
    mode_t old = ::umask(077);
    int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
    ::umask(old);
    if (rc != 0) return Failf("bind {}: {}", sockPath, std::strerror(errno));
    if (::listen(fd, 16) != 0) return Failf("listen {}: {}", sockPath, std::strerror(errno));
    self->socketPath_ = sockPath;
    return self;
  }
  int err = errno;
  ::close(lockFd);
  if (err != EWOULDBLOCK) return Failf("lock {}: {}", lockPath, std::strerror(err));

  // Another instance runs; it may still be setting up its socket.
  int fd = -1;
  auto until = std::chrono::steady_clock::now() + 5s;
  while ((fd = connectTo(*addr)) < 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  if (fd < 0) return Failf("the running instance does not answer on {}", sockPath);
  std::string payload = internal::EncodeArgs(args);
  if (payload.size() > internal::kMaxHandOverBytes || args.size() > internal::kMaxHandOverArgs) {
    ::close(fd);
    return Fail("hand-over: arguments too large");
  }
  bool sent = writeFrame(fd, payload);
  auto reply = sent ? readFrame(fd) : Result<std::string>(Fail("hand-over: could not send the arguments"));
  ::close(fd);
  if (!reply) return Fail(reply.error());
  if (*reply != "ok") return Failf("the running instance refused the arguments: {}", *reply);
  return std::unique_ptr<SingleInstance>();
}

void SingleInstance::Serve(std::function<void(std::vector<std::string>)> onArgs) {
  if (thread_.joinable() || listenFd_ < 0) return;
  onArgs_ = std::move(onArgs);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { loop(); });
}

void SingleInstance::loop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only this user's processes may hand over arguments.
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    auto payload = readFrame(fd);
    Result<std::vector<std::string>> args =
        payload ? internal::DecodeArgs(*payload) : Result<std::vector<std::string>>(Fail(payload.error()));
    writeFrame(fd, args ? std::string("ok") : args.error().Message());
    ::close(fd);
    if (args && onArgs_) onArgs_(std::move(*args));
  }
}

void SingleInstance::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof(one));
    thread_.join();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_), wakeFd_ = -1;
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(socketPath_.c_str());
  }
}

SingleInstance::~SingleInstance() {
  Stop();
  if (lockFd_ >= 0) ::close(lockFd_);
}

}  // namespace pelorvane::shell
