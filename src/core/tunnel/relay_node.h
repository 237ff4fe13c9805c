// The relay node: the table of registered tunnels, their read loops and
// the forwarding of relay data between the two ends of a transfer, within
// a bandwidth limit and a slot limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/tunnel/relay_tunnel.h"
#include "core/tunnel/speed_limiter.h"

namespace pelorvane::core::tunnel {

// "relay tunnel id in use by another lease"
extern const Error ErrRelayTunnelIdInUse;

struct RelayStats {
  int64_t ForwardedBytes = 0;  // payload bytes, without frame headers
  int64_t ForwardedPkts = 0;
  int64_t DropCount = 0;
  int64_t ForwardedSessions = 0;  // tunnels that had at least one payload forwarded
};

class RelayNode;
using RelayNodeOption = std::function<void(RelayNode&)>;

// The default write time-out of every registered tunnel (0: none).
RelayNodeOption WithRelayWriteTimeout(Duration timeout);
// The clock of the limiter and of the tunnels' activity times.
RelayNodeOption WithRelayClock(std::shared_ptr<Clock> clock);
// Where the node's log lines go (default: standard error with the date and
// time in front).
RelayNodeOption WithRelayLog(std::function<void(std::string_view)> log);

class RelayNode : public std::enable_shared_from_this<RelayNode> {
 public:
  // Registers t under its id with the peer tunnel it declared; fails with
  // "relay slots exhausted: %d/%d" when the table is full. An id already
  // present is replaced (the table does not grow) when it was registered
  // under the same lease key; under another key it is refused with
  // ErrRelayTunnelIdInUse. t's close removes its own entry only.
  Status RegisterTunnel(std::shared_ptr<RelayTunnel> t, uint64_t peerTunnelId, std::string_view leaseKey = {});
  // Writes payload to the target tunnel as one (2,0) frame, within the
  // limiter. A target whose write fails or times out is closed.
  Status Forward(uint64_t targetTunnelId, std::span<const uint8_t> payload);
  // Reads t's frames until its connection ends, forwarding relay data to
  // the peer tunnel that t declared and answering keep-alives; then closes t.
  void ReadLoop(const std::shared_ptr<RelayTunnel>& t);
  // The same for a tunnel whose declared peer the caller knows (it holds
  // even after a later registration replaced t in the table).
  void ReadLoop(const std::shared_ptr<RelayTunnel>& t, uint64_t declaredPeer);

  // Table entries / 2, rounded down.
  int UsedSlots() const;
  RelayStats GetStats() const;
  int MaxSlots() const { return maxSlots_; }
  // Registered tunnels not yet closed, including replaced ones.
  int64_t LiveTunnels() const { return live_.load(); }
  const std::shared_ptr<SpeedLimiter>& Limiter() const { return limiter_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  void Log(std::string_view line) const;

 private:
  friend std::shared_ptr<RelayNode> NewRelayNode(int64_t, int, std::vector<RelayNodeOption>);
  friend RelayNodeOption WithRelayWriteTimeout(Duration);
  friend RelayNodeOption WithRelayClock(std::shared_ptr<Clock>);
  friend RelayNodeOption WithRelayLog(std::function<void(std::string_view)>);
  RelayNode() = default;
  // Without a declared peer every relay data frame is dropped.
  void readLoop(const std::shared_ptr<RelayTunnel>& t, std::optional<uint64_t> declared);
  // Removes id's entry while it still holds t.
  void unregister(uint64_t id, const RelayTunnel* t);

  struct Entry {
    std::shared_ptr<RelayTunnel> tunnel;
    uint64_t peer = 0;
    std::string leaseKey;
  };
  mutable std::shared_mutex mu_;
  std::map<uint64_t, Entry> tunnels_;
  std::shared_ptr<SpeedLimiter> limiter_;
  std::shared_ptr<Clock> clock_;
  std::function<void(std::string_view)> log_;
  int maxSlots_ = 1;
  Duration writeTimeout_{0};
  std::atomic<int64_t> live_{0};
  std::atomic<int64_t> forwardedBytes_{0};
  std::atomic<int64_t> forwardedPkts_{0};
  std::atomic<int64_t> dropCount_{0};
  std::atomic<int64_t> forwardedSessions_{0};
};

// rateMbps above 0: a limiter of rateMbps x 125,000 bytes per second, 2 s
// deep; otherwise none. Slot counts below 1 become 1.
std::shared_ptr<RelayNode> NewRelayNode(int64_t rateMbps, int slots, std::vector<RelayNodeOption> options = {});

}  // namespace pelorvane::core::tunnel
