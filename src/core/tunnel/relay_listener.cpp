#include "core/tunnel/relay_listener.h"

#include <poll.h>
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

std::span<const uint8_t> asBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Writes of the handshake phase are bounded like its reads.
Status writeWithin(Underlay& conn, Duration limit, uint16_t mainType, uint16_t subType,
                   std::span<const uint8_t> body) {
  conn.SetWriteDeadline(std::chrono::steady_clock::now() + limit);
  return conn.WriteMessage(mainType, subType, body);
}

HandshakeRsp refusal(std::string reason) { return HandshakeRsp{false, 0, std::move(reason)}; }

// The address part of "host:port" (the whole text when it has no port).
std::string sourceOf(const std::string& remote) {
  std::string host, port;
  return SplitHostPort(remote, host, port) ? host : remote;
}

}  // namespace

Result<std::unique_ptr<RelayListener>> NewRelayListener(std::string_view address, std::shared_ptr<RelayNode> node,
                                                       TunnelAdmitter admit, RelayListenerOptions options) {
  auto ln = TcpListener::Listen(address);
  if (!ln) return Fail(ln.error());
  if (!node) node = NewRelayNode(0, 1);
  if (!admit) admit = [](const HandshakeReq&) { return std::optional<std::string>(std::string()); };
  options.maxPendingHandshakes = std::max<size_t>(options.maxPendingHandshakes, 1);
  options.maxPendingPerSource = std::clamp<size_t>(options.maxPendingPerSource, 1, options.maxPendingHandshakes);
  return std::unique_ptr<RelayListener>(
      new RelayListener(std::move(*ln), std::move(node), std::move(admit), options));
}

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
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

RelayListener::~RelayListener() {
  Close();
  std::vector<std::shared_ptr<UnderlayTCP>> open;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return serving_ == 0; });
    for (auto& [key, conn] : conns_) open.push_back(conn);
  }
  for (auto& conn : open) conn->Close();
  tasks_.Join();
  // The waiter has ended: what it still watched goes now.
  std::lock_guard lk(mu_);
  idle_.clear();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Status RelayListener::Close() {
  closed_.Fire();
  wakeWaiter();
  return ln_->Close();
}

void RelayListener::wakeWaiter() {
  uint64_t one = 1;
  if (wakeFd_ >= 0) [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

bool RelayListener::takeSlotLocked(const std::string& source, std::unique_ptr<TcpConn>& pushedOut) {
  auto count = pendingBySource_.find(source);
  const bool sourceFull = count != pendingBySource_.end() && count->second >= options_.maxPendingPerSource;
  if (!sourceFull && pending_ < options_.maxPendingHandshakes) return true;
  // The oldest silent connection of this address, or, when only the total
  // is full, of any address.
  auto victim = idle_.end();
  if (auto s = idleBySource_.find(source); s != idleBySource_.end() && !s->second.empty())
    victim = idle_.find(*s->second.begin());
  else if (!sourceFull && !idle_.empty())
    victim = idle_.begin();
  if (victim == idle_.end()) return false;
  pushedOut = removeIdleLocked(victim);
  return true;
}

std::unique_ptr<TcpConn> RelayListener::removeIdleLocked(std::map<uint64_t, Idle>::iterator it) {
  std::unique_ptr<TcpConn> conn = std::move(it->second.conn);
  const std::string source = std::move(it->second.source);
  if (auto s = idleBySource_.find(source); s != idleBySource_.end()) {
    s->second.erase(it->first);
    if (s->second.empty()) idleBySource_.erase(s);
  }
  idle_.erase(it);
  releaseSlotLocked(source);
  return conn;
}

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
    if (pressureLoggedAt_ && now - *pressureLoggedAt_ < options_.pressureLogInterval) return;
    line = fmt::format(
        "[relay] handshake slots full: {} connections refused and {} silent ones closed to make room since the last "
        "report ({} pending, at most {} per address and {} in all)",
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
      backoff = backoff == Duration::zero() ? kFirstAcceptBackoff : std::min(backoff * 2, kMaxAcceptBackoff);
      node_->Log(fmt::format("[relay] accept error: {}; retrying in {} ms", accepted.error(),
                             std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count()));
      if (closed_.WaitFor(backoff)) break;
      continue;
    }
    backoff = Duration::zero();
    std::unique_ptr<TcpConn> conn = std::move(*accepted);
    const std::string source = sourceOf(conn->RemoteAddr());
    std::unique_ptr<TcpConn> pushedOut;
    bool startWaiter = false, taken = false;
    {
      std::lock_guard lk(mu_);
      taken = takeSlotLocked(source, pushedOut);
      if (taken) {
        pending_++;
        pendingBySource_[source]++;
        const uint64_t key = nextKey_++;
        idle_.emplace(key, Idle{std::move(conn), source, std::chrono::steady_clock::now() + options_.firstByteTimeout});
        idleBySource_[source].insert(key);
        startWaiter = !std::exchange(waiterStarted_, true);
      }
    }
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
    if (startWaiter && !tasks_.Spawn("relay-pending", [this] { waitFirstBytes(); })) {
      // No waiter: nothing is watched, so everything waiting goes.
      std::lock_guard lk(mu_);
      waiterStarted_ = false;
      while (!idle_.empty()) removeIdleLocked(idle_.begin());
      continue;
    }
    wakeWaiter();
  }
  std::lock_guard lk(mu_);
  serving_--;
  cv_.notify_all();
  return result;
}

void RelayListener::waitFirstBytes() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> keys;
  for (;;) {
    fds.clear();
    keys.clear();
    fds.push_back(pollfd{wakeFd_, POLLIN, 0});
    std::optional<TimePoint> next;
    {
      std::lock_guard lk(mu_);
      if (closed_.Fired()) {
        while (!idle_.empty()) removeIdleLocked(idle_.begin());
        waiterStarted_ = false;
        return;
      }
      for (const auto& [key, w] : idle_) {
        fds.push_back(pollfd{w.conn->Descriptor(), POLLIN, 0});
        keys.push_back(key);
        if (!next || w.deadline < *next) next = w.deadline;
      }
    }
    int timeoutMs = -1;
    if (next) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now());
      timeoutMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
      closed_.WaitFor(std::chrono::milliseconds(10));
      continue;
    }
    if (fds[0].revents) {
      uint64_t v;
      [[maybe_unused]] auto n = ::read(wakeFd_, &v, sizeof v);
    }
    // Those that spoke get a task; those past their deadline are closed.
    std::vector<std::pair<uint64_t, std::pair<std::unique_ptr<TcpConn>, std::string>>> ready;
    std::vector<std::unique_ptr<TcpConn>> expired;
    const TimePoint now = std::chrono::steady_clock::now();
    {
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < keys.size(); ++i) {
        auto it = idle_.find(keys[i]);
        if (it == idle_.end()) continue;  // pushed out meanwhile
        if (fds[i + 1].revents) {
          std::string source = it->second.source;
          std::unique_ptr<TcpConn> c = std::move(it->second.conn);
          if (auto s = idleBySource_.find(source); s != idleBySource_.end()) {
            s->second.erase(it->first);
            if (s->second.empty()) idleBySource_.erase(s);
          }
          idle_.erase(it);
          ready.emplace_back(keys[i], std::make_pair(std::move(c), std::move(source)));
        } else if (it->second.deadline <= now) {
          expired.push_back(removeIdleLocked(it));
        }
      }
    }
    expired.clear();
    for (auto& [key, r] : ready) {
      if (closed_.Fired()) {
        std::lock_guard lk(mu_);
        releaseSlotLocked(r.second);
        continue;  // the connection closes as it goes
      }
      auto conn = std::make_shared<UnderlayTCP>(std::move(r.first), NodeFirstFrameBound);
      const std::string source = r.second;
      {
        std::lock_guard lk(mu_);
        conns_.emplace(key, conn);
      }
      if (!tasks_.Spawn("relay-conn", [this, key, conn, source] { handleConn(key, conn, source); })) {
        // No thread to spare: refused like one beyond the bound.
        std::lock_guard lk(mu_);
        releaseSlotLocked(source);
        conns_.erase(key);
        refused_++;
      }
    }
  }
}

void RelayListener::leavePending(bool& pending, const std::string& source) {
  if (!pending) return;
  pending = false;
  std::lock_guard lk(mu_);
  releaseSlotLocked(source);
}

void RelayListener::handleConn(uint64_t key, const std::shared_ptr<UnderlayTCP>& conn, const std::string& source) {
  bool pending = true;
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
  conn->SetReadDeadline(std::chrono::steady_clock::now() + options_.handshakeTimeout);
  auto first = conn->ReadMessage();
  if (!first || first->header.MainType != kMainHandshake) {
    conn->Close();
    return;
  }
  conn->SetReadDeadline(std::nullopt);
  const auto& raw = first->body;
  auto req = DecodeHandshakeReq(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  if (!req) {
    (void)reply(refusal("bad request"));
    conn->Close();
    return;
  }
  std::optional<std::string> leaseKey;
  if (!req->probe && !(leaseKey = admit_(*req))) {
    (void)reply(refusal("invalid token"));
    conn->Close();
    return;
  }

  if (req->probe) {
    (void)reply(HandshakeRsp{true, req->peer_tunnel, {}});
    if (req->probe_bytes > 0) {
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
  conn->SetBodyBound(NodeTunnelFrameBound);
  if (auto st = node_->RegisterTunnel(t, req->peer_tunnel, *leaseKey); !st) {
    (void)reply(refusal(st.error().Message()));
    conn->Close();
    return;
  }
  if (!reply(HandshakeRsp{true, req->peer_tunnel, {}})) {
    t->Close();
    return;
  }
  conn->SetWriteDeadline(std::nullopt);
  leavePending(pending, source);
  node_->ReadLoop(t, req->peer_tunnel);
}

}  // namespace pelorvane::core::tunnel
