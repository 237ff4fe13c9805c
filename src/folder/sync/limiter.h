// The bandwidth limiter of folder sync: token buckets (global, device, one
// per room) that every block of content waits on, in both directions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pelorvane::folder {

struct LimiterConfig {
  int64_t GlobalBps = 0;   // bytes per second; 0 = unlimited
  int64_t DeviceBps = 0;
  int64_t PerRoomBps = 0;  // each new room bucket
  bool BypassLAN = true;   // local-network peers are not metered
  int64_t BurstMultiplier = 2;  // below 1: 2
};

class tokenBucket {
 public:
  tokenBucket(int64_t rate, int64_t burst, std::shared_ptr<Clock> clock);
  // The burst is at least the rate; tokens above it are cut, none added.
  void SetRate(int64_t rate, int64_t burst);
  // Waits until n bytes may pass. A count above the burst passes once the
  // bucket is full and leaves the excess as debt (negative tokens), which
  // later waits pay back first: the long-run rate holds for any block size.
  // Cancelled: ctx's error, no tokens taken.
  Status Wait(const Context& ctx, int64_t n);

  struct Level {
    int64_t rate, burst, tokens;
  };
  Level level();

 private:
  void refillLocked();

  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  int64_t rate_ = 0;
  int64_t burst_ = 0;
  int64_t tokens_ = 0;
  TimePoint lastFill_;
};

class Limiter {
 public:
  Limiter(LimiterConfig cfg, std::shared_ptr<Clock> clock);

  // The room's bucket, then the device's, then the global one, each for
  // the full count; traffic with a local-network peer passes when BypassLAN.
  Status Wait(const Context& ctx, const std::string& roomID, std::string_view peerAddr, int64_t n);
  void SetGlobalRate(int64_t rate);
  void SetDeviceRate(int64_t rate);
  void SetRoomRate(const std::string& roomID, int64_t rate);

  const LimiterConfig& config() const { return cfg_; }
  tokenBucket& deviceBucket() { return device_; }

 private:
  tokenBucket& room(const std::string& roomID);

  LimiterConfig cfg_;
  std::shared_ptr<Clock> clock_;
  tokenBucket global_;
  tokenBucket device_;
  std::mutex roomsMu_;
  std::map<std::string, std::unique_ptr<tokenBucket>> rooms_;
};

std::shared_ptr<Limiter> NewLimiter(LimiterConfig cfg, std::shared_ptr<Clock> clock = nullptr);

// Loopback, link-local, private IPv4 (also IPv4-mapped) and fc00::/7; the
// text may be host:port, [v6]:port and carry a "%zone".
bool IsLANAddr(std::string_view addr);

}  // namespace pelorvane::folder
