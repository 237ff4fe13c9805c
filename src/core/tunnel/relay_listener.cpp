#include "core/tunnel/relay_listener.h"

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

}  // namespace

Result<std::unique_ptr<RelayListener>> NewRelayListener(std::string_view address, std::shared_ptr<RelayNode> node,
                                                       TunnelAdmitter admit, RelayListenerOptions options) {
  auto ln = TcpListener::Listen(address);
  if (!ln) return Fail(ln.error());
  if (!node) node = NewRelayNode(0, 1);
  if (!admit) admit = [](const HandshakeReq&) { return std::optional<std::string>(std::string()); };
  options.maxPendingHandshakes = std::max<size_t>(options.maxPendingHandshakes, 1);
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
    : ln_(std::move(ln)), node_(std::move(node)), admit_(std::move(admit)), options_(options) {}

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
}

Status RelayListener::Close() {
  closed_.Fire();
  return ln_->Close();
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
    auto conn = std::make_shared<UnderlayTCP>(std::move(*accepted), NodeFirstFrameBound);
    uint64_t key;
    {
      std::lock_guard lk(mu_);
      if (pending_ >= options_.maxPendingHandshakes) {
        refused_++;
        continue;  // conn closes as it goes
      }
      pending_++;
      key = nextKey_++;
      conns_.emplace(key, conn);
    }
    if (!tasks_.Spawn("relay-conn", [this, key, conn] { handleConn(key, conn); })) {
      // No thread to spare: refused like one beyond the bound.
      std::lock_guard lk(mu_);
      pending_--;
      conns_.erase(key);
      refused_++;
    }
  }
  std::lock_guard lk(mu_);
  serving_--;
  cv_.notify_all();
  return result;
}

void RelayListener::leavePending(bool& pending) {
  if (!pending) return;
  pending = false;
  std::lock_guard lk(mu_);
  pending_--;
}

void RelayListener::handleConn(uint64_t key, const std::shared_ptr<UnderlayTCP>& conn) {
  bool pending = true;
  struct Done {
    RelayListener* self;
    uint64_t key;
    bool& pending;
    ~Done() {
      self->leavePending(pending);
      std::lock_guard lk(self->mu_);
      self->conns_.erase(key);
    }
  } done{this, key, pending};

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
  leavePending(pending);
  node_->ReadLoop(t, req->peer_tunnel);
}

}  // namespace pelorvane::core::tunnel
