// One end of a tunnel relay connection, as a client and the node hold it.
//
// core/tunnel: tunnel relay frames and handshake, the client, the relay node with
// its listener and speed limiter, relay probes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "core/tunnel/frame.h"

namespace pelorvane::core::tunnel {

class SpeedLimiter;

extern const Error ErrRelayTunnelReadTimeout;  // "relay tunnel read timeout"
extern const Error ErrRelayTunnelClosed;       // "relay tunnel closed"

class RelayTunnel {
 public:
  // Running, last activity now. clock: for the activity times (real when
  // none).
  RelayTunnel(uint64_t id, std::string peerId, std::shared_ptr<Underlay> conn,
              std::shared_ptr<SpeedLimiter> limiter = nullptr, std::shared_ptr<Clock> clock = nullptr);
  ~RelayTunnel();
  RelayTunnel(const RelayTunnel&) = delete;
  RelayTunnel& operator=(const RelayTunnel&) = delete;

  const uint64_t ID;
  // "relay-node" on a client; the peer's client id on the node.
  const std::string PeerID;

  // One (2,1) frame: the target id (8 bytes, little-endian), then the
  // payload. Waits for the limiter first when the tunnel has one.
  Status WriteRelayData(uint64_t targetTunnelId, std::span<const uint8_t> payload);
  // One (2,0) frame.
  Status WriteDirectData(std::span<const uint8_t> payload);
  // The next (2,0) payload. A time-out above 0 bounds the whole call (keep-
  // alives do not extend it) and ends it with ErrRelayTunnelReadTimeout; a
  // frame cut by it goes on at the next call. Keep-alive requests are
  // answered, other frames skipped.
  Result<FrameBody> ReadDirectData(Duration timeout);
  // True when less than maxIdle passed since the last frame activity.
  bool IsActive(Duration maxIdle) const;
  // The first call stops the tunnel, runs the close callback and closes the
  // connection (returning that result); later calls return at once.
  Status Close();
  bool Running() const { return running_.load(); }
  // Sets the callback the first Close runs; false (and not set) when the
  // tunnel is closed already.
  bool SetOnClose(std::function<void()> fn);
  // Records frame activity now.
  void Touch();
  // Unix milliseconds of the last frame activity.
  int64_t LastActive() const { return lastActive_.load(); }
  Underlay& Conn() { return *conn_; }

 private:
  std::shared_ptr<Underlay> conn_;
  std::shared_ptr<SpeedLimiter> limiter_;
  std::shared_ptr<Clock> clock_;
  std::atomic<int64_t> lastActive_;
  std::atomic<bool> running_{true};
  std::mutex closeMu_;
  std::function<void()> onClose_;
};

}  // namespace pelorvane::core::tunnel
