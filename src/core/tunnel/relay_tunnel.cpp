/*
 * Wraps one connection as a tunnel endpoint: it frames outgoing data, picks data frames out of the
 * incoming stream while answering keep-alives, and tracks the last activity. The running_ flag
 * goes from true to false once, in Close, and ends the read loop.
 */
#include "core/tunnel/relay_tunnel.h"

#include <chrono>

#include "core/tunnel/speed_limiter.h"

namespace pelorvane::core::tunnel {

const Error ErrRelayTunnelReadTimeout = Error::New("relay tunnel read timeout");
const Error ErrRelayTunnelClosed = Error::New("relay tunnel closed");

RelayTunnel::RelayTunnel(uint64_t id, std::string peerId, std::shared_ptr<Underlay> conn,
                         std::shared_ptr<SpeedLimiter> limiter, std::shared_ptr<Clock> clock)
    : ID(id),
      PeerID(std::move(peerId)),
      conn_(std::move(conn)),
      limiter_(std::move(limiter)),
      clock_(clock ? std::move(clock) : Clock::Real()),
      lastActive_(clock_->UnixMilli()) {}

RelayTunnel::~RelayTunnel() = default;

Status RelayTunnel::WriteRelayData(uint64_t targetTunnelId, std::span<const uint8_t> payload) {
  // Waits for bandwidth before writing; WriteDirectData does not, so its caller has to do any
  // limiting.
  if (limiter_) limiter_->Consume(int64_t(payload.size()), true);
  uint8_t target[8];
  StoreU64LE(targetTunnelId, target);
  return conn_->WriteMessageParts(kMainData, kSubRelayData, target, payload);
}

Status RelayTunnel::WriteDirectData(std::span<const uint8_t> payload) {
  return conn_->WriteMessage(kMainData, kSubData, payload);
}

Result<FrameBody> RelayTunnel::ReadDirectData(Duration timeout) {
  struct ClearDeadline {
    Underlay* conn;
    ~ClearDeadline() {
      if (conn) conn->SetReadDeadline(std::nullopt);
    }
  } clear{nullptr};
  if (timeout > Duration::zero()) {
    // One deadline covers the whole call: keep-alives arriving meanwhile do not extend it. The
    // guard clears it on every return, so it cannot affect a later read.
    conn_->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
    clear.conn = conn_.get();
  }
  while (running_) {
    auto f = conn_->ReadMessage();
    if (!f) {
      // A read that fails because the tunnel was closed is reported as closed, not as the
      // connection's error.
      if (!running_) break;
      if (IsTimeout(f.error())) return Fail(ErrRelayTunnelReadTimeout);
      return Fail(f.error());
    }
    Touch();
    const Header& h = f->header;
    if (h.MainType == kMainData && h.SubType == kSubData) return std::move(f->body);
    if (h.MainType == kMainKeepAlive && h.SubType != kSubKeepAliveReply)
      (void)conn_->WriteMessage(kMainKeepAlive, kSubKeepAliveReply, {});
  }
  return Fail(ErrRelayTunnelClosed);
}

bool RelayTunnel::IsActive(Duration maxIdle) const {
  int64_t idleMs = clock_->UnixMilli() - lastActive_.load();
  // The bound is exclusive: with 30 s allowed, 29,999 ms idle is active and 30,000 ms is not.
  return std::chrono::milliseconds(idleMs) < maxIdle;
}

void RelayTunnel::Touch() { lastActive_ = clock_->UnixMilli(); }

bool RelayTunnel::SetOnClose(std::function<void()> fn) {
  std::lock_guard lk(closeMu_);
  // Close clears running_ before it takes closeMu_, so a callback stored here is still picked up
  // by Close; otherwise false tells the caller to run it itself.
  if (!running_) return false;
  onClose_ = std::move(fn);
  return true;
}

Status RelayTunnel::Close() {
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  std::function<void()> fn;
  {
    std::lock_guard lk(closeMu_);
    fn = std::move(onClose_);
  }
  if (fn) fn();
  return conn_->Close();
}

}  // namespace pelorvane::core::tunnel
