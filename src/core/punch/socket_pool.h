// The UDP sockets of one peer connection while hole punching is possible:
// the ICE agent's transport (Mux), the STUN prober whose profile describes
// exactly those sockets (Probe), and the guard that lets ICE checks towards
// synthetic candidates leave only from activated sockets, within a packet
// budget, at a bounded rate and before a deadline.
//
// core/punch: NAT classification, punch strategy and synthetic candidates, the
// punch socket pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/punch/nat_class.h"
#include "core/webrtc/packet_socket.h"
#include "core/webrtc/socket_address.h"

namespace pelorvane::core::punch {

extern const Error ErrInvalidBudget;        // "invalid punch budget"
extern const Error ErrNoInterfaces;         // "no local interfaces for punch pool"
extern const Error ErrConcreteInterface;    // "punch pool requires a concrete interface"
extern const Error ErrBudgetExhausted;      // "punch budget exhausted"
extern const Error ErrPoolClosed;           // "punch pool closed"
extern const Error ErrNoActiveSocket;       // "punch pool has no active socket"
extern const Error ErrProbeSocketInactive;  // "probe socket no longer active"
extern const Error ErrProbeNotSuccessful;   // "STUN probe was not successful"
extern const Error ErrInvalidStunPort;      // "invalid STUN port"
extern const Error ErrNoCompatibleStun;     // "no compatible STUN address"

struct Budget {
  int64_t MaxSockets = 0;  // 0: the whole budget is DefaultBudget()
  int64_t MaxPackets = 0;
  int64_t PacketsPerSecond = 0;
  Duration Window{};
};
Budget DefaultBudget();  // 16 sockets, 1024 packets, 100 per second, 8 s
bool ValidBudget(const Budget& b);

using StunResolver = std::function<Result<std::vector<webrtc::IpAddress>>(const Context&, const std::string& host)>;

struct PoolConfig {
  std::vector<webrtc::IpAddress> IPs;  // most preferred first
  Budget budget;
  std::vector<uint16_t> LocalPorts;  // by socket index; missing or 0: ephemeral
  std::shared_ptr<Clock> clock;      // absent: Clock::Real()
  // Absent: the system resolver, which a slow lookup can hold past the probe's
  // limit; callers with a context-bounded resolver pass it here.
  StunResolver resolver;
};

struct PoolStats {
  int64_t Sockets = 0;  // still open
  int64_t Packets = 0;  // budgeted packets let through
  int64_t Dropped = 0;  // budgeted packets refused
};

// A STUN Binding request or response with USERNAME or MESSAGE-INTEGRITY:
// what ICE sends as a connectivity check or its answer.
bool IsIceCheck(std::span<const uint8_t> datagram);

class SocketPool {
 public:
  static Result<std::shared_ptr<SocketPool>> New(PoolConfig config);
  ~SocketPool();
  SocketPool(const SocketPool&) = delete;
  SocketPool& operator=(const SocketPool&) = delete;

  // The sockets as the ICE agent's socket provider. A refused check is a
  // failed write, which the agent takes as a dropped datagram.
  std::shared_ptr<webrtc::SocketProvider> Mux() const;
  std::vector<webrtc::SocketAddress> Addresses() const;  // creation order, retired ones included
  int64_t EnhancementCapacity() const;

  // The profile and, when the probe ran out of time or was cancelled, the
  // context's error (the profile of what was observed is still kept).
  std::pair<NATProfile, Error> Probe(const Context& ctx, const std::vector<std::string>& servers);
  Status Activate(const Context& ctx, int64_t sockets, const std::vector<SynthCandidate>& candidates);
  void AllowNativeRemote(const webrtc::SocketAddress& remote);
  void Pin(uint16_t localPort, const webrtc::SocketAddress& remote);
  void KeepOnly(uint16_t localPort);
  void Stop();
  std::optional<TimePoint> Deadline() const;  // nullopt before activation
  PoolStats Stats() const;
  Status Close();
  std::string String() const;

  struct Impl;

 private:
  explicit SocketPool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

inline Result<std::shared_ptr<SocketPool>> NewSocketPool(PoolConfig config) { return SocketPool::New(std::move(config)); }

}  // namespace pelorvane::core::punch
