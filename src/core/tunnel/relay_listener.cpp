/*
 * Accepts connections for a relay node and takes them through the handshake. Serve gives an
 * accepted connection a pending slot and hands it to a single waiter task, which watches the
 * sockets with epoll. Once a whole first frame is in, the connection gets a task of its own, which
 * answers a probe or registers a tunnel and runs its read loop. A slot is held from the accept
 * until the handshake is settled, so the pending counts cover watched connections and running
 * handshakes alike. These tables are shared under mu_.
 */
#include "core/tunnel/relay_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/tunnel/handshake.h"

namespace pelorvane::core::tunnel {

namespace {

using namespace std::chrono_literals;

constexpr Duration kProbePayloadTimeout = 2s;
constexpr Duration kFirstAcceptBackoff = 5ms;
constexpr Duration kMaxAcceptBackoff = 1s;
// The waiter's own descriptor among the connections it watches.
constexpr uint64_t kWakeKey = UINT64_MAX;

std::span<const uint8_t> asBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Writes of the handshake phase are bounded like its reads.
Status writeWithin(Underlay& conn, Duration limit, uint16_t mainType, uint16_t subType,
                   std::span<const uint8_t> body) {
  // The deadline stays set after the write; handleConn clears it before the tunnel's read loop, or
  // later writes would fail once it passed.
  conn.SetWriteDeadline(std::chrono::steady_clock::now() + limit);
  return conn.WriteMessage(mainType, subType, body);
}

HandshakeRsp refusal(std::string reason) { return HandshakeRsp{false, 0, std::move(reason)}; }

}  // namespace

// Gives the name a connection is counted under. IPv6 hosts that differ only in their last 8 bytes
// share one key; text that does not parse as IPv6, such as an IPv4 host or an address with a zone
// suffix, is its own key.
std::string PendingSourceKey(std::string_view remote) {
  std::string host, port;
  if (!SplitHostPort(remote, host, port)) host = std::string(remote);
  in6_addr a6{};
  if (host.find(':') == std::string::npos || ::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return host;
  // Mapped addresses have to be sorted out before the /64 cut: their first 8 bytes are zero, so
  // all IPv4 clients of a dual-stack socket would otherwise count as one source.
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    char v4[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, a6.s6_addr + 12, v4, sizeof v4);
    return v4;
  }
  // One host commonly holds a whole /64: it counts as one source.
  std::fill(a6.s6_addr + 8, a6.s6_addr + 16, uint8_t(0));
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &a6, text, sizeof text);
  return std::string(text) + "/64";
}

Result<std::unique_ptr<RelayListener>> NewRelayListener(std::string_view address, std::shared_ptr<RelayNode> node,
                                                       TunnelAdmitter admit, RelayListenerOptions options) {
  auto ln = TcpListener::Listen(address);
  if (!ln) return Fail(ln.error());
  if (!node) node = NewRelayNode(0, 1);
  if (!admit) admit = [](const HandshakeReq&) { return std::optional<std::string>(std::string()); };
  // The total is raised to at least 1 first, because std::clamp needs its lower limit not to
  // exceed its upper one. A total of 0 with 10 per source becomes 1 and 1.
  options.maxPendingHandshakes = std::max<size_t>(options.maxPendingHandshakes, 1);
  options.maxPendingPerSource = std::clamp<size_t>(options.maxPendingPerSource, 1, options.maxPendingHandshakes);
  return std::unique_ptr<RelayListener>(
      new RelayListener(std::move(*ln), std::move(node), std::move(admit), options));
}

// Wraps the validator as an admitter: nullopt refuses, an empty lease key admits. Without a
// validator the admitter stays empty and the other overload puts in its default.
Result<std::unique_ptr<RelayListener>> NewRelayListener(std::string_view address, std::shared_ptr<RelayNode> node,
                                                       TokenValidator validate, RelayListenerOptions options) {
  TunnelAdmitter admit;
  if (validate) {
    admit = [validate = std::move(validate)](const HandshakeReq& req) -> std::optional<std::string> {
      if (!validate(req.token)) return std::nullopt;
      return std::string();
    };
  }
  return NewRelayListener(address, std::move(node), std::move(admit), options);
}

RelayListener::RelayListener(std::unique_ptr<TcpListener> ln, std::shared_ptr<RelayNode> node,
                             TunnelAdmitter admit, RelayListenerOptions options)
    : ln_(std::move(ln)),
      node_(std::move(node)),
      admit_(std::move(admit)),
      options_(options),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      epollFd_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (wakeFd_ >= 0 && epollFd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  }
}

RelayListener::~RelayListener() {
  Close();
  std::vector<std::shared_ptr<UnderlayTCP>> open;
  {
    std::unique_lock lk(mu_);
    // Serve uses the members up to its last lines, so they must not go before each running call
    // has counted itself out.
    cv_.wait(lk, [&] { return serving_ == 0; });
    for (auto& [key, conn] : conns_) open.push_back(conn);
  }
  // Join waits for the connection tasks, so their connections are closed first. Both happen
  // without mu_, which each connection task takes as it ends.
  for (auto& conn : open) conn->Close();
  tasks_.Join();
  // The waiter has ended: what it still watched goes now.
  std::lock_guard lk(mu_);
  waiting_.clear();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epollFd_ >= 0) ::close(epollFd_);
}

Status RelayListener::Close() {
  // Fired before the listening socket closes, so that Serve, seeing its accept fail, takes it for
  // a shutdown and returns success.
  closed_.Fire();
  wakeWaiter();
  return ln_->Close();
}

void RelayListener::wakeWaiter() {
  uint64_t one = 1;
  // Wakes add up in the event counter until the waiter reads it, so several may merge into one.
  // The result can be ignored: a write that would block means a wake is already waiting.
  if (wakeFd_ >= 0) [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

// Makes room for one more connection of source, with mu_ held. Below both limits it returns true
// at once; otherwise it has to push out a waiting connection, whose slot is released on the way.
// The new connection is not counted here: Serve does that under the same lock hold.
bool RelayListener::takeSlotLocked(const std::string& source, std::unique_ptr<TcpConn>& pushedOut,
                                   std::vector<Ready>& ready) {
  auto count = pendingBySource_.find(source);
  const bool sourceFull = count != pendingBySource_.end() && count->second >= options_.maxPendingPerSource;
  if (!sourceFull && pending_ < options_.maxPendingHandshakes) return true;
  // Each further round has moved one connection from waiting_ to ready, so the loop ends. Such a
  // connection keeps its slot, which is why another victim is needed.
  for (;;) {
    // The oldest connection without a whole first frame of this source, or,
    // when only the total is full, of any source.
    auto victim = waiting_.end();
    // Keys grow with every accept, so the first is the oldest. A source with a connection still
    // waiting gives up its own, even when only the total is full; another source loses one only if
    // this one has none waiting and is below its limit.
    if (auto s = waitingBySource_.find(source); s != waitingBySource_.end() && !s->second.empty())
      victim = waiting_.find(*s->second.begin());
    else if (!sourceFull && !waiting_.empty())
      victim = waiting_.begin();
    // The slots in the way belong to connections past the waiting stage, and those are left to
    // finish.
    if (victim == waiting_.end()) return false;
    // One whose frame came before the waiter saw it is not pushed out.
    if (readFirstLocked(victim, ready) == FirstFrame::Whole) continue;
    pushedOut = removeWaitingLocked(victim);
    return true;
  }
}

// Goes on reading a watched connection's first frame with the bytes at hand. The reader lives in
// the waiting entry, so a frame arriving in pieces is put together over several calls.
RelayListener::FirstFrame RelayListener::readFirstLocked(WaitingMap::iterator it, std::vector<Ready>& ready) {
  TcpConn* c = it->second.conn.get();
  auto frame = it->second.reader.Next([c](std::span<uint8_t> b) { return c->ReadReady(b); }, NodeFirstFrameBound);
  if (!frame) return IsTimeout(frame.error()) ? FirstFrame::Partial : FirstFrame::Failed;
  // Copied before unwatchLocked erases the entry that holds them. The slot is not released: it
  // travels with the Ready record to startConns.
  std::string source = it->second.source;
  const uint64_t key = it->first;
  ready.push_back(Ready{key, unwatchLocked(it), std::move(source), std::move(*frame)});
  return FirstFrame::Whole;
}

// Takes a connection out of epoll, the per-source set and the map, and hands it to the caller. Its
// slot stays counted; removeWaitingLocked is the variant that also gives the slot back.
std::unique_ptr<TcpConn> RelayListener::unwatchLocked(WaitingMap::iterator it) {
  std::unique_ptr<TcpConn> conn = std::move(it->second.conn);
  if (conn && epollFd_ >= 0) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, conn->Descriptor(), nullptr);
  if (auto s = waitingBySource_.find(it->second.source); s != waitingBySource_.end()) {
    s->second.erase(it->first);
    if (s->second.empty()) waitingBySource_.erase(s);
  }
  waiting_.erase(it);
  return conn;
}

std::unique_ptr<TcpConn> RelayListener::removeWaitingLocked(WaitingMap::iterator it) {
  // A copy, since the entry is gone by the time the slot is released.
  const std::string source = it->second.source;
  std::unique_ptr<TcpConn> conn = unwatchLocked(it);
  releaseSlotLocked(source);
  return conn;
}

// Has to run exactly once for a slot taken in Serve. Sources that reach zero are erased, so the
// map holds only those with something pending.
void RelayListener::releaseSlotLocked(const std::string& source) {
  pending_--;
  if (auto it = pendingBySource_.find(source); it != pendingBySource_.end() && --it->second == 0)
    pendingBySource_.erase(it);
}

void RelayListener::notePressure(bool refused) {
  std::string line;
  {
    std::lock_guard lk(mu_);
    (refused ? pressureRefused_ : pressureDropped_)++;
    const TimePoint now = node_->clock()->Now();
    // The first event is reported at once. If 3 more refusals follow within the interval, they are
    // only counted, and the next one after it reports 4.
    if (pressureLoggedAt_ && now - *pressureLoggedAt_ < options_.pressureLogInterval) return;
    line = fmt::format(
        "[relay] handshake slots full: {} connections refused and {} without a whole first frame closed to make room "
        "since the last report ({} pending, at most {} per address and {} in all)",
        pressureRefused_, pressureDropped_, pending_, options_.maxPendingPerSource, options_.maxPendingHandshakes);
    pressureRefused_ = pressureDropped_ = 0;
    pressureLoggedAt_ = now;
  }
  node_->Log(line);
}

std::string RelayListener::Addr() const { return ln_ ? ln_->Addr() : std::string(); }

size_t RelayListener::PendingHandshakes() const {
  std::lock_guard lk(mu_);
  return pending_;
}

// Accepts until the listener closes, which gives success, or until a lasting accept error, which
// is returned. Temporary errors are retried after a pause.
Status RelayListener::Serve() {
  {
    std::lock_guard lk(mu_);
    serving_++;
  }
  Status result;
  Duration backoff = Duration::zero();
  for (;;) {
    bool temporary = false;
    auto accepted = ln_->Accept(&temporary);
    if (!accepted) {
      if (closed_.Fired() || errors::Is(accepted.error(), ErrConnClosed)) break;
      if (!temporary) {
        result = Fail(accepted.error());
        break;
      }
      // The pauses run 5, 10, 20 ms and so on up to 640 ms, then stay at 1000 ms; a successful
      // accept starts them over.
      backoff = backoff == Duration::zero() ? kFirstAcceptBackoff : std::min(backoff * 2, kMaxAcceptBackoff);
      node_->Log(fmt::format("[relay] accept error: {}; retrying in {} ms", accepted.error(),
                             std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count()));
      // Waiting on closed_ instead of sleeping lets Close cut the pause short.
      if (closed_.WaitFor(backoff)) break;
      continue;
    }
    backoff = Duration::zero();
    std::unique_ptr<TcpConn> conn = std::move(*accepted);
    const std::string source = PendingSourceKey(conn->RemoteAddr());
    std::unique_ptr<TcpConn> pushedOut;
    std::vector<Ready> ready;
    bool startWaiter = false, taken = false;
    {
      std::lock_guard lk(mu_);
      taken = takeSlotLocked(source, pushedOut, ready);
      if (taken) {
        pending_++;
        pendingBySource_[source]++;
        const uint64_t key = nextKey_++;
        waiting_.emplace(key,
                         Waiting{std::move(conn), source, std::chrono::steady_clock::now() + options_.firstFrameTimeout, {}});
        waitingBySource_[source].insert(key);
        // Registered with epoll after the map entry exists and still under mu_, so the waiter
        // cannot look up a key that is not there yet.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = key;
        if (epollFd_ < 0 || ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, waiting_.at(key).conn->Descriptor(), &ev) != 0) {
          // Unwatched it would only wait out its deadline: it goes now.
          removeWaitingLocked(waiting_.find(key));
          taken = false;
        } else {
          // Only the first watched connection starts the waiter; later ones find the flag set.
          startWaiter = !std::exchange(waiterStarted_, true);
        }
      }
    }
    // Needed on refusal too: takeSlotLocked may have moved completed connections to ready before
    // it ran out of victims. It runs outside the lock because startConns takes mu_ itself.
    startConns(ready);
    if (!taken) {
      refused_++;
      notePressure(true);
      continue;  // conn closes as it goes
    }
    if (pushedOut) {
      droppedIdle_++;
      pushedOut.reset();
      notePressure(false);
    }
    if (startWaiter && !tasks_.Spawn("relay-pending", [this] { waitFirstFrames(); })) {
      // No waiter: nothing is watched, so everything waiting goes.
      std::lock_guard lk(mu_);
      // Lets the next accepted connection try to start a waiter again.
      waiterStarted_ = false;
      while (!waiting_.empty()) removeWaitingLocked(waiting_.begin());
      continue;
    }
    // The waiter may be asleep without a time limit because nothing was waiting; waking it makes
    // it take the new deadline into account.
    wakeWaiter();
  }
  std::lock_guard lk(mu_);
  serving_--;
  // Notified with mu_ held, so the destructor cannot get past its wait and destroy cv_ during the
  // call.
  cv_.notify_all();
  return result;
}

// Runs as the one waiter task: sleep until a socket is ready, a wake arrives or the oldest
// deadline passes, then sort the connections under mu_ and close or start them after letting it
// go.
void RelayListener::waitFirstFrames() {
  constexpr int kEventsPerRound = 64;
  epoll_event events[kEventsPerRound];
  for (;;) {
    int timeoutMs = -1;
    {
      std::lock_guard lk(mu_);
      if (closed_.Fired()) {
        while (!waiting_.empty()) removeWaitingLocked(waiting_.begin());
        waiterStarted_ = false;
        return;
      }
      // Deadlines follow the accepts: the oldest is the first to pass.
      if (!waiting_.empty()) {
        // Rounded up, so 0.4 ms left sleeps 1 ms; rounding down would give 0 and spin until the
        // deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(waiting_.begin()->second.deadline -
                                                                 std::chrono::steady_clock::now());
        timeoutMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
      }
    }
    const int n = ::epoll_wait(epollFd_, events, kEventsPerRound, timeoutMs);
    // An interrupted wait goes on with n = -1: the event loop has no rounds, but the deadlines are
    // still checked. Other failures pause first, so that a repeating one does not spin.
    if (n < 0 && errno != EINTR) {
      closed_.WaitFor(std::chrono::milliseconds(10));
      continue;
    }
    // Read what came; a whole first frame gets its connection a task, an
    // end, a failure or a passed deadline closes it.
    std::vector<Ready> ready;
    std::vector<std::unique_ptr<TcpConn>> closing;
    {
      std::lock_guard lk(mu_);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeKey) {
          // Reading sets the counter back to zero; left as it is, epoll would report it again at
          // once.
          uint64_t v;
          [[maybe_unused]] auto r = ::read(wakeFd_, &v, sizeof v);
          continue;
        }
        auto it = waiting_.find(events[i].data.u64);
        if (it == waiting_.end()) continue;  // pushed out meanwhile
        if (readFirstLocked(it, ready) == FirstFrame::Failed) closing.push_back(removeWaitingLocked(it));
      }
      // Checked after the reads, so a connection whose frame has just become whole is no longer in
      // waiting_ and is not closed as late.
      const TimePoint now = std::chrono::steady_clock::now();
      while (!waiting_.empty() && waiting_.begin()->second.deadline <= now)
        closing.push_back(removeWaitingLocked(waiting_.begin()));
    }
    closing.clear();
    startConns(ready);
  }
}

// Each record brings a slot that is still counted. It passes to handleConn with the task, or is
// released here when no task starts.
void RelayListener::startConns(std::vector<Ready>& ready) {
  for (auto& r : ready) {
    if (closed_.Fired()) {
      std::lock_guard lk(mu_);
      releaseSlotLocked(r.source);
      continue;  // the connection closes as it goes
    }
    // The new connection begins with a fresh reader. No bytes are lost, because the first reader
    // asked only for its own frame's header and body.
    auto conn = std::make_shared<UnderlayTCP>(std::move(r.conn), NodeFirstFrameBound);
    const uint64_t key = r.key;
    const std::string source = r.source;
    {
      std::lock_guard lk(mu_);
      // Entered before the task starts, so handleConn finds an entry to erase however quickly it
      // ends.
      conns_.emplace(key, conn);
    }
    // A Frame can only be moved; holding it through a shared pointer keeps the closure copyable.
    auto first = std::make_shared<Frame>(std::move(r.first));
    if (!tasks_.Spawn("relay-conn",
                      [this, key, conn, source, first] { handleConn(key, conn, source, std::move(*first)); })) {
      // No thread to spare: refused like one beyond the bound.
      std::lock_guard lk(mu_);
      releaseSlotLocked(source);
      conns_.erase(key);
      refused_++;
    }
  }
  ready.clear();
}

void RelayListener::leavePending(bool& pending, const std::string& source) {
  // The flag lets both the finished handshake and Done call this while the slot is released once.
  if (!pending) return;
  pending = false;
  std::lock_guard lk(mu_);
  releaseSlotLocked(source);
}

void RelayListener::handleConn(uint64_t key, const std::shared_ptr<UnderlayTCP>& conn, const std::string& source,
                               Frame first) {
  bool pending = true;
  // Runs on every return of handleConn. leavePending locks mu_ itself, so it comes before the lock
  // taken here.
  struct Done {
    RelayListener* self;
    uint64_t key;
    bool& pending;
    const std::string& source;
    ~Done() {
      self->leavePending(pending, source);
      std::lock_guard lk(self->mu_);
      self->conns_.erase(key);
    }
  } done{this, key, pending, source};

  auto reply = [&](const HandshakeRsp& rsp) {
    return writeWithin(*conn, options_.handshakeTimeout, kMainHandshake, kSubHandshakeRsp,
                       asBytes(EncodeHandshakeRsp(rsp)));
  };
  if (first.header.MainType != kMainHandshake) {
    conn->Close();
    return;
  }
  const auto& raw = first.body;
  auto req = DecodeHandshakeReq(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  if (!req) {
    (void)reply(refusal("bad request"));
    conn->Close();
    return;
  }
  std::optional<std::string> leaseKey;
  // Set only for admitted tunnels; the probe branch returns before anything reads it.
  if (!req->probe && !(leaseKey = admit_(*req))) {
    (void)reply(refusal("invalid token"));
    conn->Close();
    return;
  }

  if (req->probe) {
    (void)reply(HandshakeRsp{true, req->peer_tunnel, {}});
    if (req->probe_bytes > 0) {
      // The first-frame bound of 64 KiB would refuse a payload of up to 1 MiB, so it is raised
      // before the read.
      conn->SetBodyBound(NodeProbeFrameBound);
      conn->SetReadDeadline(std::chrono::steady_clock::now() + kProbePayloadTimeout);
      auto payload = conn->ReadMessage();
      conn->SetReadDeadline(std::nullopt);
      if (payload && payload->header.MainType == kMainData)
        (void)writeWithin(*conn, options_.handshakeTimeout, kMainKeepAlive, kSubKeepAliveReply, {});
    }
    conn->Close();
    return;
  }

  auto t = std::make_shared<RelayTunnel>(req->tunnel_id, req->client_id, conn, nullptr, node_->clock());
  // Switched before the read loop: under the first-frame bound, a relay block above 64 KiB would
  // break the reader for good.
  conn->SetBodyBound(NodeTunnelFrameBound);
  // Registration precedes the reply, so a client that reads ok is already known to the node. A
  // failure's message goes back as the reason for the refusal.
  if (auto st = node_->RegisterTunnel(t, req->peer_tunnel, *leaseKey); !st) {
    (void)reply(refusal(st.error().Message()));
    conn->Close();
    return;
  }
  if (!reply(HandshakeRsp{true, req->peer_tunnel, {}})) {
    // The tunnel is registered by now, so it is closed as a tunnel and not just as a connection.
    t->Close();
    return;
  }
  conn->SetWriteDeadline(std::nullopt);
  // The read loop goes on after the handshake, so the slot is given back first; otherwise running
  // tunnels would use up the room for new handshakes.
  leavePending(pending, source);
  node_->ReadLoop(t, req->peer_tunnel);
}

}  // namespace pelorvane::core::tunnel
