/*
 * Runs several local UDP sockets whose ICE checks share one packet budget, and measures the NAT in
 * front of one of them with STUN. Outgoing datagrams pass through ProbeSocket, which asks
 * SocketPool::Impl::allow about those that look like ICE checks. Incoming ones are read either by
 * a reader thread or by the ICE agent's own thread; both recognise probe answers and pass them
 * through a channel to the waiting Probe. Activate opens a time window for metered checks and Pin
 * exempts one pair from metering. Stop ends the window, and Close ends running probes and joins
 * the readers.
 */
#include "core/punch/socket_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <optional>
#include <map>
#include <mutex>
#include <set>

#include "base/chan.h"
#include "core/webrtc/stun.h"

namespace pelorvane::core::punch {

namespace stun = webrtc::stun;
using webrtc::IpAddress;
using webrtc::PacketSocket;
using webrtc::SocketAddress;
using webrtc::UdpSocket;

const Error ErrInvalidBudget = Error::New("invalid punch budget");
const Error ErrNoInterfaces = Error::New("no local interfaces for punch pool");
const Error ErrConcreteInterface = Error::New("punch pool requires a concrete interface");
// Also returned for a refused ICE check and by Activate on a stopped, closed or expired pool, so
// it does not prove that packets ran out.
const Error ErrBudgetExhausted = Error::New("punch budget exhausted");
const Error ErrPoolClosed = Error::New("punch pool closed");
const Error ErrNoActiveSocket = Error::New("punch pool has no active socket");
const Error ErrProbeSocketInactive = Error::New("probe socket no longer active");
const Error ErrProbeNotSuccessful = Error::New("STUN probe was not successful");
const Error ErrInvalidStunPort = Error::New("invalid STUN port");
const Error ErrNoCompatibleStun = Error::New("no compatible STUN address");

namespace {

constexpr double kBucketDepth = 10;
constexpr size_t kMaxTargets = 64;
constexpr size_t kMaxNativeTargets = 128;
constexpr size_t kMaxObservations = 4;
// A silent server costs 500 ms, so four of them use up the 2 seconds of a probe; eight addresses
// are reached only when enough attempts end sooner.
constexpr size_t kMaxServersTried = 8;
constexpr auto kProbeLimit = std::chrono::seconds(2);
constexpr auto kBindingLimit = std::chrono::milliseconds(500);
constexpr int64_t kCacheSeconds = 60;

struct BindingResult {
  SocketAddress mapped;
  Error err;
};

struct Datagram {
  SocketAddress from;
  std::vector<uint8_t> data;
};

// What a socket holds for the ICE agent until it reads.
constexpr size_t kInboxDatagrams = 256;
// Whichever limit is met first applies: 1200-byte datagrams stop at 218 by bytes, while small ones
// stop at 256 by count.
constexpr size_t kInboxBytes = 256 << 10;
// The agent's absence after which the pool's reader reads the socket again.
constexpr auto kHandBack = std::chrono::milliseconds(500);
const Error ErrHandOver = Error::New("read handed to the agent");

struct Pending {
  std::string server;
  std::shared_ptr<Chan<BindingResult>> result;
};

// The local port comes first and ends with a slash; Stop relies on that prefix to find the pinned
// socket.
std::string pairKey(uint16_t localPort, const SocketAddress& remote) {
  return std::to_string(localPort) + "/" + remote.ToString();
}

}  // namespace

// The magic cookie in bytes 4 to 7 is compared first, so other traffic is turned away without
// decoding. Answers count as well as requests if they carry a username or message integrity, so
// replying to a peer's check can use budget too.
bool IsIceCheck(std::span<const uint8_t> d) {
  if (d.size() < stun::kHeaderSize) return false;
  if (d[4] != 0x21 || d[5] != 0x12 || d[6] != 0xA4 || d[7] != 0x42) return false;
  auto m = stun::Message::Decode(d);
  if (!m || m->method() != stun::kBinding || m->cls() == stun::kIndication) return false;
  return m->Has(stun::kUsername) || m->Has(stun::kMessageIntegrity);
}

// The rate binds before the packet total here: 10 tokens at the start plus 8 s at 100 per second
// allow at most 810 metered packets, below the 1024.
Budget DefaultBudget() { return Budget{16, 1024, 100, std::chrono::seconds(8)}; }

bool ValidBudget(const Budget& b) {
  return b.MaxSockets >= 1 && b.MaxSockets <= 64 && b.MaxPackets >= 1 && b.MaxPackets <= 4096 &&
         b.PacketsPerSecond >= 1 && b.PacketsPerSecond <= 200 && b.Window > Duration::zero() &&
         b.Window <= std::chrono::seconds(30);
}

class ProbeSocket;

struct SocketPool::Impl {
  std::shared_ptr<Clock> clock;
  StunResolver resolver;
  Budget budget;

  // Guards the changing pool state below and the retired flag of the sockets. closedCh and
  // probePermit are waited on without it, as a probe may block there for seconds.
  mutable std::mutex mu;
  std::vector<std::shared_ptr<ProbeSocket>> sockets;
  Context ctx;  // of the first activation
  std::optional<TimePoint> deadline;
  bool stopped = false, closed = false;
  std::pair<Context, CancelFunc> closedCh = WithCancel(Context::Background());
  Chan<int> probePermit{1};
  // Sockets with a rank from 0 up to, but not including, this number may send metered checks; 1
  // admits rank 0 alone.
  int64_t activeSockets = 1;
  std::set<std::string> targets;
  std::set<std::string> nativeTargets;
  std::string pinned;
  int64_t packets = 0, dropped = 0;
  double tokens = 0;
  TimePoint lastToken;
  NATProfile profile;
  std::vector<std::thread> readers;  // one per socket, joined by Close

  bool allow(const ProbeSocket& s, const SocketAddress& to);
  uint16_t basePortLocked(uint16_t port) const;
  // Marks sockets retired; returns those newly retired (to close unlocked).
  std::vector<std::shared_ptr<ProbeSocket>> retireLocked(const std::function<bool(const ProbeSocket&)>& drop);
  bool live(const ProbeSocket& s) const;
  Result<SocketAddress> resolve(const Context& ctx, const std::string& server) const;
  Result<SocketAddress> binding(const Context& ctx, ProbeSocket& s, const SocketAddress& server);
};

// One pool socket: a UDP socket whose outgoing ICE checks pass the pool's
// admission test and whose incoming probe answers go to the waiting probe.
//
// Reading: the pool's reader thread reads the socket until the ICE agent
// reads it (RecvMany, RecvFrom). From then on the agent's thread reads the
// socket itself, in batches, taking probe answers out of what it reads; the
// pool's reader waits, and reads again once the agent stayed away for
// kHandBack or a probe waits while the agent is not reading.
class ProbeSocket final : public PacketSocket {
 public:
  ProbeSocket(std::shared_ptr<UdpSocket> udp, std::weak_ptr<SocketPool::Impl> pool, int index, int64_t rank,
              bool baseline)
      : udp(std::move(udp)), pool(std::move(pool)), index(index), enhancementRank(rank), baseline(baseline) {}

  SocketAddress LocalAddress() const override { return udp->LocalAddress(); }
  uint16_t port() const { return udp->LocalAddress().port; }
  bool open() const { return !udp->Closed(); }

  Status SendTo(const SocketAddress& to, std::span<const uint8_t> datagram) override {
    if (IsIceCheck(datagram)) {
      auto p = pool.lock();
      // The pool is held weakly because it owns its sockets, and a strong pointer back would keep
      // both alive. Once the pool is gone, a check is refused like one over budget.
      if (!p || !p->allow(*this, to)) return Fail(ErrBudgetExhausted);
    }
    return udp->SendTo(to, datagram);
  }

  // Runs of datagrams that are no ICE checks go to the socket together;
  // each check passes the admission test on its own.
  Status SendToMany(const SocketAddress& to, std::span<const std::span<const uint8_t>> datagrams) override {
    Status result = Ok();
    size_t from = 0;
    auto flushRun = [&](size_t end) {
      if (end > from) {
        auto st = udp->SendToMany(to, datagrams.subspan(from, end - from));
        if (!st && result) result = st;
      }
    };
    // Sending order is kept: for data, data, check, data the first two go as one run, then the
    // check alone, then the last. A refused check does not hold back what follows; the first error
    // is what the caller gets.
    for (size_t i = 0; i < datagrams.size(); ++i) {
      if (!IsIceCheck(datagrams[i])) continue;
      flushRun(i);
      from = i + 1;
      auto st = SendTo(to, datagrams[i]);
      if (!st && result) result = st;
      if (!st && errors::Is(st.error(), webrtc::ErrSocketClosed)) return result;
    }
    flushRun(datagrams.size());
    return result;
  }

  // Probe writes bypass the admission test.
  Status SendRaw(const SocketAddress& to, std::span<const uint8_t> datagram) { return udp->SendTo(to, datagram); }

  Result<size_t> RecvFrom(const Context& ctx, std::span<uint8_t> buf, SocketAddress* from) override {
    // Held for the whole call, so the pool's reader cannot take datagrams while this thread waits
    // on the socket.
    AgentRead turn(*this);
    if (auto d = turn.queued()) {
      size_t n = std::min(buf.size(), d->data.size());
      std::copy_n(d->data.begin(), n, buf.begin());
      if (from) *from = d->from;
      return n;
    }
    for (;;) {
      SocketAddress f;
      auto n = udp->RecvFrom(ctx, buf, &f);
      if (!n) return n;
      if (takeProbeAnswer(std::span<const uint8_t>(buf.data(), *n), f)) continue;
      if (from) *from = f;
      return n;
    }
  }

  // What the pool's reader queued first, then the socket's own batches
  // with the probe answers taken out. A probe answer inside a coalesced run
  // stays there too (the agent ignores an answer it did not ask for).
  Result<size_t> RecvMany(const Context& ctx, std::span<webrtc::RecvSlot> slots) override {
    if (slots.empty()) return Fail("recv: no slots");
    AgentRead turn(*this);
    size_t filled = 0;
    while (filled < slots.size()) {
      auto d = turn.queued();
      if (!d) break;
      webrtc::RecvSlot& s = slots[filled++];
      s.len = std::min(s.buf.size(), d->data.size());
      std::copy_n(d->data.begin(), s.len, s.buf.begin());
      s.segment = 0;
      s.from = d->from;
    }
    if (filled > 0) return filled;
    for (;;) {
      auto n = udp->RecvMany(ctx, slots);
      if (!n) return n;
      size_t kept = 0;
      for (size_t i = 0; i < *n && i < slots.size(); ++i) {
        webrtc::RecvSlot& s = slots[i];
        if (s.segment == 0 || s.segment >= s.len) {
          if (takeProbeAnswer(std::span<const uint8_t>(s.buf.data(), s.len), s.from)) continue;
        } else {
          webrtc::ForEachDatagram(s, [&](std::span<const uint8_t> d) { (void)takeProbeAnswer(d, s.from); });
        }
        // Swapping, rather than copying, keeps the slots' buffers distinct for later reads. With
        // A, B, C read and A a probe answer, the order becomes B, C, A and 2 is returned. A batch
        // of nothing but answers is read again instead of returning 0.
        if (kept != i) std::swap(slots[kept], slots[i]);
        ++kept;
      }
      if (kept > 0) return kept;
    }
  }

  // Reads the UDP socket while the agent does not: probe answers go to their
  // probe, everything else to the agent's next read (dropped while the queue
  // is full, as UDP would). Ends when the socket closes.
  void readLoop() {
    std::unique_ptr<uint8_t[]> mem(new uint8_t[UdpSocket::kCoalescedSlot]);
    webrtc::RecvSlot slots[1];
    slots[0].buf = std::span<uint8_t>(mem.get(), UdpSocket::kCoalescedSlot);
    int errorsInRow = 0;
    for (;;) {
      // A fresh context each round means that a cancel arriving after a read has ended cannot stop
      // a later one.
      auto [ctx, cancel] = WithCancel(Context::Background());
      {
        std::unique_lock lk(rmu);
        for (;;) {
          if (udp->Closed()) break;
          // Leaving the agent's read sends no wake-up, so absence is noticed when the wait times
          // out. If the agent leaves 100 ms into a wait, the check at 500 ms sees 400 ms of
          // absence and the one at 1000 ms takes the socket back, unless a probe wakes the reader
          // earlier.
          const bool away = agentInside == 0 &&
                            (!agentSeen || probes.load() > 0 || std::chrono::steady_clock::now() - agentLast >= kHandBack);
          if (away) break;
          rcv.wait_for(lk, kHandBack);
        }
        if (udp->Closed()) break;
        poolReading = true;
        readCancel = cancel;
      }
      auto n = udp->RecvMany(ctx, slots);
      {
        // Queueing and clearing poolReading happen under one lock, so an agent released by the
        // hand-over already finds these datagrams in the inbox and gets them before newer ones.
        std::lock_guard lk(rmu);
        poolReading = false;
        readCancel = CancelFunc();
        if (n) {
          const webrtc::RecvSlot& s = slots[0];
          webrtc::ForEachDatagram(s, [&](std::span<const uint8_t> d) {
            if (takeProbeAnswer(d, s.from)) return;
            if (inbox.size() >= kInboxDatagrams || inboxBytes + d.size() > kInboxBytes) return;
            inboxBytes += d.size();
            inbox.push_back(Datagram{s.from, std::vector<uint8_t>(d.begin(), d.end())});
          });
        }
      }
      rcv.notify_all();
      if (!n) {
        if (ctx.Done()) continue;  // the agent reads now
        // A socket that only fails is as good as closed; single errors are ICMP and the like.
        if (errors::Is(n.error(), webrtc::ErrSocketClosed) || udp->Closed() || ++errorsInRow > 100) break;
        continue;
      }
      errorsInRow = 0;
    }
    // Closing here makes open() false, so the pool stops offering a socket that nobody reads in
    // the background any more.
    udp->Close();
    rcv.notify_all();
  }

  void Close() override {
    udp->Close();
    { std::lock_guard lk(rmu); }
    // The empty lock on rmu before this waits out a reader that has tested its condition but is
    // not yet asleep; without it that reader could miss the wake-up.
    rcv.notify_all();
  }

  std::shared_ptr<Chan<BindingResult>> addPending(const stun::TransactionId& tid, std::string server) {
    auto ch = std::make_shared<Chan<BindingResult>>(1);
    {
      std::lock_guard lk(mu);
      // Registered before the request is sent, so a fast answer finds its entry. The lock must be
      // released before rmu is taken below, because readLoop takes the two in the opposite order.
      pending[tid] = Pending{std::move(server), ch};
      probes.store(pending.size());
    }
    // A parked reader takes the socket while the agent is not reading it.
    { std::lock_guard lk(rmu); }
    rcv.notify_all();
    return ch;
  }
  void removePending(const stun::TransactionId& tid) {
    std::lock_guard lk(mu);
    pending.erase(tid);
    probes.store(pending.size());
  }

  const std::shared_ptr<UdpSocket> udp;
  const std::weak_ptr<SocketPool::Impl> pool;
  const int index;
  const int64_t enhancementRank;
  const bool baseline;
  bool retired = false;  // guarded by the pool mutex

 private:
  // Returns true if the datagram belonged to a probe and must not reach the agent; an error
  // response counts too and ends the probe with an error. The result channel holds one entry and
  // is filled without blocking, so a repeated answer cannot stall the reading thread.
  bool takeProbeAnswer(std::span<const uint8_t> d, const SocketAddress& from) {
    if (!stun::LooksLikeStun(d)) return false;
    std::shared_ptr<Chan<BindingResult>> slot;
    {
      std::lock_guard lk(mu);
      if (pending.empty() || d.size() < stun::kHeaderSize) return false;
      stun::TransactionId tid;
      std::copy(d.begin() + 8, d.begin() + 20, tid.begin());
      auto it = pending.find(tid);
      // The transaction ID alone is not enough: the sender must also be the server asked, in the
      // same text form. Otherwise the datagram is left to the agent and the probe keeps waiting.
      if (it == pending.end() || it->second.server != from.ToString()) return false;
      slot = it->second.result;
    }
    auto m = stun::Message::Decode(d);
    if (!m) return false;
    BindingResult r;
    if (m->method() != stun::kBinding || m->cls() != stun::kSuccess) {
      r.err = ErrProbeNotSuccessful;
    } else if (auto a = m->GetXorAddress(stun::kXorMappedAddress)) {
      r.mapped = *a;
    } else {
      r.err = a.error();
    }
    (void)slot->TrySend(std::move(r));
    return true;
  }

  // One read of the agent: the pool's reader stops first, and what it
  // queued is handed out before the socket is read again.
  class AgentRead {
   public:
    explicit AgentRead(ProbeSocket& s) : s_(s) {
      CancelFunc stop;
      std::unique_lock lk(s_.rmu);
      // Counted before rmu is released, so the pool's reader cannot start another read between the
      // cancel and the wait below.
      ++s_.agentInside;
      s_.agentSeen = true;
      // Copied under the lock because the reader replaces readCancel as soon as its read ends.
      stop = s_.readCancel;
      if (s_.poolReading) {
        lk.unlock();
        stop(ErrHandOver);
        lk.lock();
        s_.rcv.wait(lk, [&] { return !s_.poolReading; });
      }
    }
    ~AgentRead() {
      std::lock_guard lk(s_.rmu);
      --s_.agentInside;
      s_.agentLast = std::chrono::steady_clock::now();
    }
    std::optional<Datagram> queued() {
      std::lock_guard lk(s_.rmu);
      if (s_.inbox.empty()) return std::nullopt;
      Datagram d = std::move(s_.inbox.front());
      s_.inbox.pop_front();
      s_.inboxBytes -= d.data.size();
      return d;
    }

   private:
    ProbeSocket& s_;
  };

  // Guards pending. readLoop takes it while holding rmu, so rmu must not be taken while this is
  // held.
  std::mutex mu;
  std::map<stun::TransactionId, Pending> pending;
  std::atomic<size_t> probes{0};  // pending.size()

  // Who reads the socket, under rmu.
  std::mutex rmu;
  std::condition_variable rcv;
  int agentInside = 0;
  bool agentSeen = false;
  std::chrono::steady_clock::time_point agentLast{};
  bool poolReading = false;
  CancelFunc readCancel;
  std::deque<Datagram> inbox;
  size_t inboxBytes = 0;
};

namespace {

// Gives the agent the currently live sockets on each call. The weak pointer means that an agent
// keeping the provider does not keep the pool open.
class PoolProvider final : public webrtc::SocketProvider {
 public:
  explicit PoolProvider(std::weak_ptr<SocketPool::Impl> pool) : pool_(std::move(pool)) {}
  Result<std::vector<std::shared_ptr<PacketSocket>>> Sockets() override {
    auto p = pool_.lock();
    if (!p) return Fail(ErrPoolClosed);
    std::lock_guard lk(p->mu);
    if (p->closed) return Fail(ErrPoolClosed);
    std::vector<std::shared_ptr<PacketSocket>> out;
    for (auto& s : p->sockets)
      if (p->live(*s)) out.push_back(s);
    return out;
  }

 private:
  std::weak_ptr<SocketPool::Impl> pool_;
};

void closeAll(const std::vector<std::shared_ptr<ProbeSocket>>& socks) {
  for (auto& s : socks) s->Close();
}

}  // namespace

// Needs the pool mutex. Both parts matter: a socket is marked retired before it is closed, and one
// whose reader gave up is closed without being retired.
bool SocketPool::Impl::live(const ProbeSocket& s) const { return !s.retired && s.open(); }

bool SocketPool::Impl::allow(const ProbeSocket& s, const SocketAddress& to) {
  std::lock_guard lk(mu);
  if (closed) return false;
  const std::string remote = to.ToString();
  // The pinned pair passes whatever the budget, the window or Stop say; only closing the pool ends
  // it.
  if (!pinned.empty() && pairKey(s.port(), to) == pinned) return true;
  // A baseline socket is unmetered towards remotes that are not punch targets, and
  // AllowNativeRemote lifts metering even for one that is. Other sockets are metered towards every
  // remote except the pinned one.
  if (s.baseline && (nativeTargets.count(remote) || !targets.count(remote))) return true;
  const TimePoint now = clock->Now();
  const bool window = !stopped && !ctx.Done() && deadline && now < *deadline;
  if (window && s.enhancementRank >= 0 && s.enhancementRank < activeSockets && packets < budget.MaxPackets) {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastToken).count();
    // At 100 packets per second a token returns every 10 ms, so a 30 ms pause adds 3. The cap
    // keeps a long pause from allowing a burst above 10.
    if (elapsed > 0) tokens = std::min(kBucketDepth, tokens + double(elapsed) * double(budget.PacketsPerSecond) / 1e9);
    lastToken = now;
    if (tokens >= 1) {
      tokens -= 1;
      packets++;
      return true;
    }
  }
  dropped++;
  return false;
}

// Callers may pass the port seen from outside instead of the local one. With BasePort 61000 and
// LocalPort 50000 in the profile, 61000 becomes 50000, unless a pool socket itself uses 61000.
// Other ports come back unchanged.
uint16_t SocketPool::Impl::basePortLocked(uint16_t port) const {
  for (auto& s : sockets)
    if (s->port() == port) return port;
  if (port == profile.BasePort && profile.LocalPort > 0 && profile.LocalPort <= 65535) return uint16_t(profile.LocalPort);
  return port;
}

std::vector<std::shared_ptr<ProbeSocket>> SocketPool::Impl::retireLocked(
    const std::function<bool(const ProbeSocket&)>& drop) {
  std::vector<std::shared_ptr<ProbeSocket>> out;
  for (auto& s : sockets) {
    if (s->retired || !drop(*s)) continue;
    s->retired = true;
    out.push_back(s);
    // The measured mapping belonged to this socket and must not be served from the cache or used
    // to translate ports after it is gone.
    if (profile.LocalPort == s->port()) profile = UnknownProfile();
  }
  return out;
}

Result<std::shared_ptr<SocketPool>> SocketPool::New(PoolConfig cfg) {
  auto impl = std::make_shared<Impl>();
  impl->clock = cfg.clock ? cfg.clock : Clock::Real();
  impl->resolver = cfg.resolver ? cfg.resolver : [](const Context&, const std::string& host) {
    return webrtc::SystemLookup(host);
  };
  // Zero MaxSockets selects the whole default budget, and the other budget fields are then
  // ignored.
  impl->budget = cfg.budget.MaxSockets == 0 ? DefaultBudget() : cfg.budget;
  if (!ValidBudget(impl->budget)) return Fail(ErrInvalidBudget);
  if (cfg.IPs.empty()) return Fail(ErrNoInterfaces);
  impl->tokens = std::min<double>(double(impl->budget.MaxPackets), kBucketDepth);
  impl->lastToken = impl->clock->Now();
  const size_t n = cfg.IPs.size();
  for (int64_t i = 0; i < impl->budget.MaxSockets; i++) {
    // The first sockets take one interface each and the extra ones share the first interface. If
    // MaxSockets is below the number of IPs, the later IPs get no socket.
    const IpAddress& ip = size_t(i) < n ? cfg.IPs[size_t(i)] : cfg.IPs[0];
    if (!ip.Valid() || ip.IsUnspecified()) {
      closeAll(impl->sockets);
      return Fail(ErrConcreteInterface);
    }
    uint16_t port = size_t(i) < cfg.LocalPorts.size() ? cfg.LocalPorts[size_t(i)] : 0;
    auto udp = UdpSocket::Bind(SocketAddress{ip, port});
    if (!udp) {
      closeAll(impl->sockets);
      return Fail(udp.error());
    }
    const bool baseline = size_t(i) < n;
    // With 2 IPs and 4 sockets the ranks are 0, -1, 1, 2: the second interface takes no part in
    // punching, and Activate with 3 admits the other three.
    const int64_t rank = baseline ? (i == 0 ? 0 : -1) : i - int64_t(n) + 1;
    impl->sockets.push_back(std::make_shared<ProbeSocket>(std::move(*udp), impl, int(i), rank, baseline));
  }
  // Started only after every bind has succeeded, so the failure paths above have no threads to
  // join. The raw pointer stays valid because sockets remain in the vector until after Close has
  // joined the readers.
  for (auto& s : impl->sockets) impl->readers.emplace_back([raw = s.get()] { raw->readLoop(); });
  return std::shared_ptr<SocketPool>(new SocketPool(std::move(impl)));
}

SocketPool::~SocketPool() { (void)Close(); }

std::shared_ptr<webrtc::SocketProvider> SocketPool::Mux() const { return std::make_shared<PoolProvider>(impl_); }

// Lists the sockets in creation order, retired ones included, so positions do not shift during the
// pool's life.
std::vector<SocketAddress> SocketPool::Addresses() const {
  std::lock_guard lk(impl_->mu);
  std::vector<SocketAddress> out;
  for (auto& s : impl_->sockets) out.push_back(s->LocalAddress());
  return out;
}

int64_t SocketPool::EnhancementCapacity() const {
  std::lock_guard lk(impl_->mu);
  return std::count_if(impl_->sockets.begin(), impl_->sockets.end(),
                       [&](const auto& s) { return impl_->live(*s) && s->enhancementRank >= 0; });
}

// The port is required and must be digits to the end of the text, from 1 to 65535. A literal IP
// skips the resolver and may be IPv6, while a looked-up name yields its first IPv4 address.
Result<SocketAddress> SocketPool::Impl::resolve(const Context& ctx, const std::string& server) const {
  auto colon = server.rfind(':');
  if (colon == std::string::npos) return Fail(ErrInvalidStunPort);
  std::string host = server.substr(0, colon);
  std::string_view portText = std::string_view(server).substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty() || port < 1 || port > 65535)
    return Fail(ErrInvalidStunPort);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto ip = IpAddress::Parse(host)) return SocketAddress{*ip, uint16_t(port)};
  auto ips = resolver(ctx, host);
  if (!ips) return Fail(ips.error());
  for (auto& ip : *ips)
    if (ip.Unmapped().IsV4()) return SocketAddress{ip.Unmapped(), uint16_t(port)};
  return Fail(ErrNoCompatibleStun);
}

Result<SocketAddress> SocketPool::Impl::binding(const Context& ctx, ProbeSocket& s, const SocketAddress& server) {
  if (ctx.Done()) return Fail(ctx.Err());
  auto req = stun::Message::Request(stun::kBinding);
  auto slot = s.addPending(req.transactionId(), server.ToString());
  // Removes the entry on every way out, including timeouts; a leftover one would keep probes above
  // zero and make the reader take the socket whenever the agent is between reads.
  struct Unpend {
    ProbeSocket& s;
    stun::TransactionId tid;
    ~Unpend() { s.removePending(tid); }
  } unpend{s, req.transactionId()};
  // Sent once and not repeated, so a lost packet costs this server its turn when the context
  // expires.
  if (auto st = s.SendRaw(server, req.Encode()); !st) return Fail(st.error());
  auto r = slot->Recv(ctx);
  if (!r) return Fail(closedCh.first.Done() ? ErrPoolClosed : ctx.Err());
  if (r->err) return Fail(r->err);
  return r->mapped;
}

std::pair<NATProfile, Error> SocketPool::Probe(const Context& ctx, const std::vector<std::string>& servers) {
  Impl& p = *impl_;
  if (ctx.Done()) return {UnknownProfile(), ctx.Err()};
  auto [probeCtx, cancelProbe] = WithTimeout(ctx, kProbeLimit);
  ScopedCancel guard(cancelProbe);
  // Closing the pool ends a waiting or running probe.
  const uint64_t hook = p.closedCh.first.OnDone([cancel = cancelProbe] { cancel(ErrPoolClosed); });
  struct Unhook {
    Context c;
    uint64_t id;
    ~Unhook() { c.RemoveOnDone(id); }
  } unhook{p.closedCh.first, hook};

  // The one-entry channel serves as a lock that also gives up on timeout or Close. The time spent
  // waiting here counts against the probe's 2 seconds.
  if (!p.probePermit.Send(probeCtx, 1))
    return {UnknownProfile(), p.closedCh.first.Done() ? ErrPoolClosed : probeCtx.Err()};
  struct Release {
    Chan<int>& permit;
    ~Release() { (void)permit.TryRecv(); }
  } release{p.probePermit};

  std::shared_ptr<ProbeSocket> sock;
  {
    std::lock_guard lk(p.mu);
    if (p.closed || p.sockets.empty()) return {UnknownProfile(), ErrPoolClosed};
    const int64_t now = p.clock->UnixSeconds();
    for (auto& s : p.sockets) {
      if (!p.live(*s)) continue;
      // Checked after the permit is held, so a caller that waited for another probe can use its
      // result without sending anything. The loop runs past the first live socket because the
      // cached profile may belong to a later one.
      if (s->port() == p.profile.LocalPort && p.profile.ProbedAt > 0 && now - p.profile.ProbedAt < kCacheSeconds)
        return {p.profile, Error()};
      if (!sock) sock = s;
    }
    if (!sock) return {UnknownProfile(), ErrNoActiveSocket};
  }

  const SocketAddress local = sock->LocalAddress();
  std::vector<Observation> obs;
  std::set<std::string> tried;
  for (const auto& server : servers) {
    if (obs.size() >= kMaxObservations || tried.size() >= kMaxServersTried || probeCtx.Done()) break;
    auto addr = p.resolve(probeCtx, server);
    // Two names that resolve to the same address are asked once, since a second answer from it
    // would tell nothing about how the mapping depends on the destination.
    if (!addr || !tried.insert(addr->ToString()).second) continue;
    auto [bindCtx, cancelBind] = WithTimeout(probeCtx, kBindingLimit);
    ScopedCancel bindGuard(cancelBind);
    auto mapped = p.binding(bindCtx, *sock, *addr);
    if (!mapped) continue;
    Observation o;
    o.ServerAddr = addr->ToString();
    o.LocalIP = local.ip.ToString();
    o.LocalPort = local.port;
    o.MappedIP = mapped->ip.ToString();
    o.MappedPort = mapped->port;
    o.LocalIsWANT = local.ip == mapped->ip;
    o.Sequence = int64_t(obs.size()) + 1;
    obs.push_back(std::move(o));
  }
  NATProfile profile = ClassifyNAT(obs);
  profile.ProbedAt = p.clock->UnixSeconds();

  std::lock_guard lk(p.mu);
  // The mutex was free during the network work, so Close, Stop or KeepOnly may have run; a profile
  // of a retired socket must not be stored.
  if (p.closed) return {UnknownProfile(), ErrPoolClosed};
  if (!p.live(*sock)) return {UnknownProfile(), ErrProbeSocketInactive};
  p.profile = profile;
  // A probe that ran out of time still stores and returns what it learned, together with the
  // error.
  return {profile, probeCtx.Done() ? probeCtx.Err() : Error()};
}

Status SocketPool::Activate(const Context& ctx, int64_t n, const std::vector<SynthCandidate>& candidates) {
  if (ctx.Done()) return Fail(ctx.Err());
  Impl& p = *impl_;
  std::lock_guard lk(p.mu);
  const TimePoint now = p.clock->Now();
  if (p.closed || p.stopped || p.ctx.Done() || (p.deadline && !(*p.deadline > now))) return Fail(ErrBudgetExhausted);
  // The first activation alone sets the window and the context that can end it. Later calls may
  // add targets, change the number of sockets and shorten the window, but not extend it.
  if (!p.deadline) {
    p.deadline = now + p.budget.Window;
    p.ctx = ctx;
  }
  std::set<std::string> keys = p.targets;
  for (auto& c : candidates) {
    // allow compares these keys with SocketAddress::ToString, so both must write an address alike;
    // a mismatch would let baseline sockets send to the target unmetered.
    keys.insert(CandidateKey(c));
    if (keys.size() > kMaxTargets) return Fail(ErrBudgetExhausted);
  }
  // With an 8 s window and a context due in 5 s, the window ends after 5.
  if (auto d = ctx.Deadline(); d && *d < *p.deadline) p.deadline = *d;
  p.activeSockets = std::clamp<int64_t>(n, 0, int64_t(p.sockets.size()));
  p.targets = std::move(keys);
  return Ok();
}

void SocketPool::AllowNativeRemote(const SocketAddress& remote) {
  std::lock_guard lk(impl_->mu);
  // Remotes beyond the limit are ignored silently; they stay metered only if they are also punch
  // targets.
  if (impl_->nativeTargets.size() < kMaxNativeTargets) impl_->nativeTargets.insert(remote.ToString());
}

// Replaces the previous pin, so one pair is exempt at a time.
void SocketPool::Pin(uint16_t localPort, const SocketAddress& remote) {
  std::lock_guard lk(impl_->mu);
  impl_->pinned = pairKey(impl_->basePortLocked(localPort), remote);
}

// Retires every socket but the one named by its local or mapped port. A port that matches none
// retires them all.
void SocketPool::KeepOnly(uint16_t localPort) {
  std::vector<std::shared_ptr<ProbeSocket>> retired;
  {
    std::lock_guard lk(impl_->mu);
    const uint16_t keep = impl_->basePortLocked(localPort);
    retired = impl_->retireLocked([&](const ProbeSocket& s) { return s.port() != keep; });
  }
  closeAll(retired);
}

void SocketPool::Stop() {
  std::vector<std::shared_ptr<ProbeSocket>> retired;
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopped = true;
    const std::string& pinned = impl_->pinned;
    retired = impl_->retireLocked([&](const ProbeSocket& s) {
      // The slash keeps port 5000 from matching a pin on 50001. Baseline sockets stay open, so
      // ordinary ICE traffic goes on after punching ends.
      return !s.baseline && !pinned.starts_with(std::to_string(s.port()) + "/");
    });
  }
  closeAll(retired);
}

std::optional<TimePoint> SocketPool::Deadline() const {
  std::lock_guard lk(impl_->mu);
  return impl_->deadline;
}

PoolStats SocketPool::Stats() const {
  std::lock_guard lk(impl_->mu);
  PoolStats s;
  s.Sockets = std::count_if(impl_->sockets.begin(), impl_->sockets.end(), [](const auto& x) { return x->open(); });
  s.Packets = impl_->packets;
  s.Dropped = impl_->dropped;
  return s;
}

Status SocketPool::Close() {
  std::vector<std::shared_ptr<ProbeSocket>> socks;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return Ok();
    impl_->stopped = impl_->closed = true;
    socks = impl_->sockets;
  }
  // Done before the sockets close, so a waiting probe reports the closed pool rather than a
  // timeout.
  impl_->closedCh.second(ErrPoolClosed);
  closeAll(socks);
  std::vector<std::thread> readers;
  {
    std::lock_guard lk(impl_->mu);
    readers.swap(impl_->readers);
  }
  // Joining works only because the sockets are closed by now, which is what ends readLoop. A
  // second Close returns at once, even if the first is still joining here.
  for (auto& t : readers) t.join();
  return Ok();
}

std::string SocketPool::String() const {
  return fmt::format("punch socket pool ({} sockets)", Stats().Sockets);
}

}  // namespace pelorvane::core::punch
