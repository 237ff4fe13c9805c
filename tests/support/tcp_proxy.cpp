#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/free_port.h"

namespace pelorvane::testing {

namespace {

// Sends all of buf on a non-blocking socket, waiting while it is full.
bool sendAll(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (w > 0) {
      buf += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    return false;
  }
  return true;
}

struct Pair {
  int client = -1, server = -1;
};

}  // namespace

std::unique_ptr<TcpProxy> TcpProxy::Start(uint16_t targetPort, std::string* why) {
  std::unique_ptr<TcpProxy> p(new TcpProxy());
  p->target_ = targetPort;
  p->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a = LoopbackAddress(0);
  socklen_t len = sizeof a;
  if (p->listener_ < 0 || ::bind(p->listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(p->listener_, 64) != 0 || ::getsockname(p->listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (why) *why = "proxy listener failed";
    return nullptr;
  }
  p->port_ = ntohs(a.sin_port);
  p->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  p->thread_ = std::thread([raw = p.get()] { raw->run(); });
  return p;
}

TcpProxy::~TcpProxy() {
  quit_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void TcpProxy::wake() {
  uint64_t one = 1;
  ssize_t n = ::write(wakeFd_, &one, sizeof one);
  (void)n;
}

void TcpProxy::SetStalled(bool stalled) {
  stalled_ = stalled;
  wake();
}

void TcpProxy::run() {
  std::vector<Pair> pairs;
  char buf[65536];
  auto closePair = [](Pair& p) {
    ::close(p.client);
    ::close(p.server);
    p.client = p.server = -1;
  };
  while (!quit_) {
    std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    bool forwarding = !stalled_;
    if (forwarding) {
      for (auto& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[1].revents) {
      uint64_t v;
      while (::read(wakeFd_, &v, sizeof v) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      for (;;) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) break;
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in t = LoopbackAddress(target_);
        if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
          ::close(c);
          if (s >= 0) ::close(s);
          continue;
        }
        ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
        pairs.push_back({c, s});
        accepted_++;
      }
    }
    if (!forwarding) continue;
    // Pairs accepted in this round are not in fds yet.
    for (size_t i = 0; i < (fds.size() - 2) / 2; i++) {
      Pair& p = pairs[i];
      for (int side = 0; side < 2 && p.client >= 0; side++) {
        if (!fds[2 + 2 * i + side].revents) continue;
        int from = side == 0 ? p.client : p.server;
        int to = side == 0 ? p.server : p.client;
        ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0 || !sendAll(to, buf, static_cast<size_t>(n))) {
          closePair(p);
          break;
        }
        if (side == 0) toTarget_ += static_cast<uint64_t>(n);
      }
    }
    std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
  }
  for (auto& p : pairs) closePair(p);
}

}  // namespace pelorvane::testing
