/*
 * Fakes a STUN server on real sockets. One thread polls the UDP socket, the TCP listener and an
 * eventfd used for stopping; an accepted TCP connection gets its own thread, which cuts the byte
 * stream into messages. Both paths build a StunRequest, get its answers from answersFor and hand
 * the send to later, which runs it at once or from a clock timer. One mutex guards the responder,
 * delay, counters, connections and timers, and test threads wait on its condition variable.
 */
#include "support/stun_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace pelorvane::testing {

namespace {
constexpr uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};

void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
}  // namespace

std::array<uint8_t, 12> StunRequest::tid() const {
  std::array<uint8_t, 12> t{};
  // A datagram shorter than the 20-byte header has no full transaction ID and yields all zeros.
  if (bytes.size() >= 20) std::memcpy(t.data(), bytes.data() + 8, 12);
  return t;
}

namespace stunwire {

Bytes Message(uint16_t type, const std::array<uint8_t, 12>& tid, const std::vector<Attr>& attrs) {
  Bytes b;
  put16(b, type);
  // Placeholder for the length, patched once the attributes are in.
  put16(b, 0);
  b.insert(b.end(), kCookie, kCookie + 4);
  b.insert(b.end(), tid.begin(), tid.end());
  for (const auto& a : attrs) {
    put16(b, a.type);
    // A declared length changes this field only. Padding and the message length still follow the
    // bytes really written, so the attribute overruns inside a well-framed message.
    put16(b, a.declaredLength.value_or(uint16_t(a.value.size())));
    b.insert(b.end(), a.value.begin(), a.value.end());
    while (b.size() % 4) b.push_back(0);
  }
  // The length leaves out the 20-byte header: one IPv4 address attribute is 4 + 8 bytes, so the
  // field holds 12 and the message is 32 bytes long.
  size_t len = b.size() - 20;
  b[2] = uint8_t(len >> 8);
  b[3] = uint8_t(len);
  return b;
}

Attr XorMapped(std::array<uint8_t, 4> ip, uint16_t port, const std::array<uint8_t, 12>& tid, uint8_t family) {
  Attr a{0x0020, {}, std::nullopt};
  a.value = {0, family};
  // The port is masked with the cookie's first two bytes: 3478 (0x0D96) becomes 0x2C84.
  put16(a.value, uint16_t(port ^ 0x2112));
  for (int i = 0; i < 4; i++) a.value.push_back(ip[i] ^ kCookie[i]);
  if (family == 2)
    for (int i = 0; i < 12; i++) a.value.push_back(tid[i]);  // ::<ip> xor'ed
  return a;
}

Attr Mapped(std::array<uint8_t, 4> ip, uint16_t port, uint8_t family, uint16_t type) {
  Attr a{type, {}, std::nullopt};
  a.value = {0, family};
  put16(a.value, port);
  a.value.insert(a.value.end(), ip.begin(), ip.end());
  // Zeros after the four given bytes make up the 16 address bytes of family 2.
  if (family == 2) a.value.resize(a.value.size() + 12, 0);
  return a;
}

Bytes BindingSuccess(const StunRequest& req) {
  return Message(0x0101, req.tid(), {XorMapped(req.fromIp, req.fromPort, req.tid())});
}

}  // namespace stunwire

struct StunFake::Impl : std::enable_shared_from_this<Impl> {
  Options opts;
  std::shared_ptr<Clock> clock;
  int udp = -1, listener = -1, wake = -1;
  uint16_t port = 0;
  std::thread loop;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Responder responder;
  Duration delay{0};
  size_t requests = 0;
  // Counts ended connection threads, so connections that stop() shuts down are included.
  size_t closed = 0;
  bool stopping = false;
  struct Conn {
    int fd;
    std::thread thread;
  };
  // Entries stay, with their descriptors open, until stop(). A delayed answer therefore can't
  // reach a newer connection that reused the number.
  std::list<Conn> conns;
  std::vector<std::shared_ptr<Timer>> timers;

  std::vector<Bytes> answersFor(const StunRequest& req) {
    Responder r;
    {
      // The responder is copied and then called without the lock, so it may itself call
      // SetResponder or Requests. Calls can overlap, since each TCP connection runs on its own
      // thread.
      std::lock_guard lk(mu);
      r = responder;
    }
    if (r) return r(req);
    return {stunwire::BindingSuccess(req)};
  }
  // Counted once its answers are scheduled, so that a test that saw the
  // request may move the clock.
  void counted() {
    {
      std::lock_guard lk(mu);
      requests++;
    }
    cv.notify_all();
  }

  // Runs send now or after the delay on the clock, never once stopping. The
  // request counts once its answer is sent or scheduled.
  void later(std::function<void()> send) {
    // The delay is read once per request; a later SetDelay doesn't move answers already scheduled.
    Duration d;
    {
      std::lock_guard lk(mu);
      d = delay;
    }
    // Weak, so that a timer outliving the fake finds nothing to lock and does nothing.
    std::weak_ptr<Impl> self = weak_from_this();
    auto guarded = [self, send = std::move(send)] {
      auto s = self.lock();
      if (!s) return;
      // Held during the send: once stop() has set stopping under this lock, no send is running or
      // can start, and the descriptors may be closed.
      std::lock_guard lk(s->mu);
      if (!s->stopping) send();
    };
    if (d <= Duration::zero()) {
      counted();
      guarded();
      return;
    }
    auto t = clock->AfterFunc(d, std::move(guarded));
    {
      std::lock_guard lk(mu);
      timers.push_back(std::move(t));
    }
    counted();
  }

  void onDatagram() {
    uint8_t buf[65536];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    // Empty datagrams and errors are neither answered nor counted; any other datagram counts as a
    // request, STUN or not.
    if (n <= 0) return;
    StunRequest req;
    req.bytes.assign(buf, buf + n);
    std::memcpy(req.fromIp.data(), &from.sin_addr, 4);
    req.fromPort = ntohs(from.sin_port);
    auto answers = answersFor(req);
    int fd = udp;
    later([fd, from, answers] {
      for (const auto& a : answers) ::sendto(fd, a.data(), a.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    });
  }

  void serveConn(int fd, sockaddr_in peer) {
    Bytes in;
    uint8_t buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.insert(in.end(), buf, buf + n);
      // One read may bring part of a message or several. With 48 bytes buffered and a length field
      // of 8, the first 28 are cut off and the other 20 are looked at as the next message.
      while (in.size() >= 20) {
        size_t len = size_t(in[2]) << 8 | in[3];
        if (in.size() < 20 + len) break;
        StunRequest req;
        req.bytes.assign(in.begin(), in.begin() + 20 + len);
        in.erase(in.begin(), in.begin() + 20 + len);
        std::memcpy(req.fromIp.data(), &peer.sin_addr, 4);
        req.fromPort = ntohs(peer.sin_port);
        req.tcp = true;
        auto answers = answersFor(req);
        later([fd, answers] {
          // MSG_NOSIGNAL keeps a client that has already hung up from ending the test process with
          // SIGPIPE.
          for (const auto& a : answers) (void)!::send(fd, a.data(), a.size(), MSG_NOSIGNAL);
        });
      }
    }
    std::lock_guard lk(mu);
    closed++;
    cv.notify_all();
  }

  void run() {
    for (;;) {
      pollfd p[3] = {{udp, POLLIN, 0}, {listener, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) continue;
      // Checked first, so stopping wins over waiting traffic.
      if (p[2].revents) return;
      if (p[0].revents) onDatagram();
      if (p[1].revents) {
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lk(mu);
        conns.push_back(Conn{fd, {}});
        auto& c = conns.back();
        c.thread = std::thread([this, fd, peer] { serveConn(fd, peer); });
      }
    }
  }

  // The order matters: bar further sends, end the poll loop so that no connection is added, then
  // end the connection threads, and close descriptors last. Also runs after a failed Start, where
  // there may be no thread or socket yet.
  void stop() {
    {
      std::lock_guard lk(mu);
      stopping = true;
      for (auto& t : timers) t->Stop();
    }
    uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
    if (loop.joinable()) loop.join();
    std::list<Conn> cs;
    {
      // The list is moved out so that the joins run without the lock, which serveConn needs to
      // finish.
      std::lock_guard lk(mu);
      cs.swap(conns);
    }
    // Wakes threads blocked in recv, which would otherwise never be joined.
    for (auto& c : cs) ::shutdown(c.fd, SHUT_RDWR);
    for (auto& c : cs) {
      if (c.thread.joinable()) c.thread.join();
      ::close(c.fd);
    }
    for (int fd : {udp, listener, wake})
      if (fd >= 0) ::close(fd);
  }
};

std::unique_ptr<StunFake> StunFake::Start(Options options, std::string* why) {
  auto fail = [&](std::string w) -> std::unique_ptr<StunFake> {
    if (why) *why = std::move(w);
    return nullptr;
  };
  std::unique_ptr<StunFake> f(new StunFake());
  f->impl_ = std::make_shared<Impl>();
  Impl& im = *f->impl_;
  im.opts = std::move(options);
  im.clock = im.opts.clock ? im.opts.clock : Clock::Real();
  in_addr addr{};
  if (::inet_pton(AF_INET, im.opts.host.c_str(), &addr) != 1) return fail("bad host " + im.opts.host);
  // The kernel picks a free TCP port, then UDP tries the same number. If UDP can't have it, both
  // sockets are dropped and another port is tried, up to 50 times.
  for (int attempt = 0; attempt < 50 && im.port == 0; attempt++) {
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = addr;
    socklen_t len = sizeof a;
    if (::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(t, 16) != 0) {
      ::close(t);
      continue;
    }
    ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(u);
      ::close(t);
      continue;
    }
    im.listener = t;
    im.udp = u;
    im.port = ntohs(a.sin_port);
  }
  if (im.port == 0) return fail("no free port");
  im.wake = ::eventfd(0, EFD_CLOEXEC);
  im.loop = std::thread([&im] { im.run(); });
  return f;
}

StunFake::~StunFake() {
  if (impl_) impl_->stop();
}

uint16_t StunFake::port() const { return impl_->port; }
std::string StunFake::hostPort() const { return impl_->opts.host + ":" + std::to_string(impl_->port); }

void StunFake::SetResponder(Responder r) {
  std::lock_guard lk(impl_->mu);
  impl_->responder = std::move(r);
}

void StunFake::SetDelay(Duration d) {
  std::lock_guard lk(impl_->mu);
  impl_->delay = d;
}

size_t StunFake::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

size_t StunFake::ClosedConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closed;
}

bool StunFake::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  // Counts from the start of the fake, not from this call; false when the limit passes first.
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->requests >= n; });
}

bool StunFake::WaitForClosedConnections(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->closed >= n; });
}

}  // namespace pelorvane::testing
