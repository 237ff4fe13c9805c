/*
 * Relays TCP connections between a loopback listener and a target port, optionally holding bytes
 * back or forwarding nothing for a while. A single worker thread owns every connection; the
 * setters only store atomics and write to an eventfd, which ends the worker's poll so that it
 * reads the new values. Each round polls, accepts, reads what arrived, sends or queues it, then
 * flushes the queued pieces that are due. The thread starts only once the listener and the eventfd
 * are set up, and is joined before either is closed.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <string>

#include "support/free_port.h"

namespace pelorvane::testing {

namespace {

// Sends all of buf on a non-blocking socket, waiting while it is full.
bool sendAll(int fd, const char* buf, size_t n) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // would end the test process. The one-second poll only paces the retries: a peer that never
  // reads keeps the caller here.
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

using Steady = std::chrono::steady_clock;
constexpr size_t kMaxDelayed = 64 << 20;

// Bytes held back for the delay, in arrival order.
struct Delayed {
  // Each piece is stored with the time it falls due. When 600 bytes of a 1,000-byte front piece
  // are sent, sentOfFront is 600 while bytes still counts all 1,000 until the piece is popped.
  std::deque<std::pair<Steady::time_point, std::string>> q;
  size_t bytes = 0;
  size_t sentOfFront = 0;
  bool full = false;  // the far socket took no more: wait for room
};

struct Pair {
  int client = -1, server = -1;
  Delayed toServer, toClient;
};

}  // namespace

std::unique_ptr<TcpProxy> TcpProxy::Start(uint16_t targetPort, std::string* why) {
  return StartOn("127.0.0.1", 0, targetPort, why);
}

std::unique_ptr<TcpProxy> TcpProxy::StartOn(const std::string& ipv4, uint16_t listenPort, uint16_t targetPort,
                                            std::string* why) {
  // The constructor is private, so std::make_unique cannot be used. An early return below runs the
  // destructor on a half-built object, which copes with descriptors of -1 and a thread that never
  // started.
  std::unique_ptr<TcpProxy> p(new TcpProxy());
  p->target_ = targetPort;
  sockaddr_in a = LoopbackAddress(listenPort);
  if (::inet_pton(AF_INET, ipv4.c_str(), &a.sin_addr) != 1) {
    if (why) *why = "proxy address " + ipv4 + " is not IPv4";
    return nullptr;
  }
  p->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (p->listener_ >= 0) {
    const int one = 1;
    ::setsockopt(p->listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  socklen_t len = sizeof a;
  if (p->listener_ < 0 || ::bind(p->listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(p->listener_, 64) != 0 || ::getsockname(p->listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (why) *why = "proxy listener failed";
    return nullptr;
  }
  // With listenPort 0 the kernel picks the port, so it is read back from getsockname.
  p->port_ = ntohs(a.sin_port);
  p->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  p->thread_ = std::thread([raw = p.get()] { raw->run(); });
  return p;
}

TcpProxy::~TcpProxy() {
  // The flag must be set before the wake: the other way round, the worker could drain the eventfd,
  // still see quit_ false and sleep in poll again, and join would hang.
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

void TcpProxy::SetDelay(std::chrono::milliseconds d) {
  // Bytes already queued keep the due time they were given; the new delay applies to what is read
  // afterwards.
  delayMs_ = d.count();
  wake();
}

void TcpProxy::SetStalled(bool stalled) {
  stalled_ = stalled;
  wake();
}

void TcpProxy::run() {
  std::vector<Pair> pairs;
  std::vector<char> space(1 << 20);
  char* const buf = space.data();
  auto closePair = [](Pair& p) {
    ::close(p.client);
    ::close(p.server);
    p.client = p.server = -1;
  };
  // Forwards what is due on one direction without waiting for the far
  // socket (so that the other direction keeps moving); false when the far
  // side failed. wait: block until all that is due went out.
  auto flush = [](Delayed& d, int to, Steady::time_point now, bool wait = false) {
    // Cleared on every attempt, so a full socket is tried again each round and marked again only
    // if it still takes nothing.
    d.full = false;
    while (!d.q.empty() && d.q.front().first <= now) {
      const std::string& piece = d.q.front().second;
      if (wait) {
        if (!sendAll(to, piece.data() + d.sentOfFront, piece.size() - d.sentOfFront)) return false;
        d.sentOfFront = piece.size();
      } else {
        ssize_t w = ::send(to, piece.data() + d.sentOfFront, piece.size() - d.sentOfFront, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
          d.full = true;
          return true;
        }
        if (w <= 0) return false;
        d.sentOfFront += size_t(w);
        if (d.sentOfFront < piece.size()) continue;
      }
      // piece refers into the queue, so its size has to be taken off before pop_front destroys it.
      d.bytes -= piece.size();
      d.sentOfFront = 0;
      d.q.pop_front();
    }
    return true;
  };
  while (!quit_) {
    const auto delay = std::chrono::milliseconds(delayMs_.load());
    std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Read once per round, because it decides whether fds holds entries for the pairs; a change
    // halfway through must not affect the indexing below.
    bool forwarding = !stalled_;
    int timeout = -1;
    if (forwarding) {
      const auto now = Steady::now();
      for (auto& p : pairs) {
        // Each socket is the source of one direction and the destination of the other: the client
        // is read while toServer has room, and watched for POLLOUT when toClient could not be
        // sent.
        fds.push_back({p.client, short((p.toServer.bytes < kMaxDelayed ? POLLIN : 0) | (p.toClient.full ? POLLOUT : 0)), 0});
        fds.push_back({p.server, short((p.toClient.bytes < kMaxDelayed ? POLLIN : 0) | (p.toServer.full ? POLLOUT : 0)), 0});
        for (Delayed* d : {&p.toServer, &p.toClient}) {
          // A full direction is woken by POLLOUT. Counting its overdue front piece would give a
          // timeout of 0 and make the loop spin.
          if (d->q.empty() || d->full) continue;
          // Rounded up: with 0.4 ms left, truncation would give 0 and poll would return again and
          // again before the piece is due.
          auto wait = std::chrono::ceil<std::chrono::milliseconds>(d->q.front().first - now).count();
          wait = wait < 0 ? 0 : wait;
          if (timeout < 0 || wait < timeout) timeout = int(wait);
        }
      }
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[1].revents) {
      uint64_t v;
      // The eventfd is non-blocking: the first read resets its counter and the next one fails,
      // which ends the loop.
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
        // Small frames go on at once, as they came.
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        pairs.push_back({c, s, {}, {}});
        accepted_++;
      }
    }
    if (!forwarding) continue;
    // Pairs accepted in this round are not in fds yet.
    for (size_t i = 0; i < (fds.size() - 2) / 2; i++) {
      Pair& p = pairs[i];
      for (int side = 0; side < 2 && p.client >= 0; side++) {
        if (!(fds[2 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int from = side == 0 ? p.client : p.server;
        int to = side == 0 ? p.server : p.client;
        ssize_t n = ::recv(from, buf, space.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        Delayed& d = side == 0 ? p.toServer : p.toClient;
        bool ok = n > 0;
        if (ok && delay.count() > 0) {
          d.q.emplace_back(Steady::now() + delay, std::string(buf, size_t(n)));
          d.bytes += size_t(n);
        } else if (ok) {
          // With the delay cut from 100 ms to 0, older pieces may still be waiting. Sending
          // directly would overtake them, so new bytes join the queue until it is empty.
          ok = d.q.empty() ? sendAll(to, buf, static_cast<size_t>(n))
                           : (d.q.emplace_back(Steady::now(), std::string(buf, size_t(n))), true);
        }
        if (!ok) {
          // What is held back still goes out before the pair closes.
          const auto end = Steady::time_point::max();
          // Only an orderly end (n == 0) drains the queues; time_point::max makes every piece due
          // at once. After a receive or send error the held bytes are dropped.
          if (n == 0 && flush(p.toServer, p.server, end, true)) flush(p.toClient, p.client, end, true);
          closePair(p);
          break;
        }
        if (side == 0) toTarget_ += static_cast<uint64_t>(n);
      }
    }
    // Taken after the reads, so pieces queued above without a delay are already due.
    const auto now = Steady::now();
    for (auto& p : pairs) {
      if (p.client >= 0 && (!flush(p.toServer, p.server, now) || !flush(p.toClient, p.client, now))) closePair(p);
    }
    std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
  }
  for (auto& p : pairs) closePair(p);
}

}  // namespace pelorvane::testing
