/*
 * Meters traffic with token buckets that refill from the time elapsed on a given clock. A transfer
 * passes the bucket of its room, then the device's, then the global one, and may sleep at each; a
 * rate of 0 or less lets it through. Each bucket has its own mutex, which is released during
 * sleep, so rates can change while transfers wait. A separate mutex guards the map of room
 * buckets.
 */
#include "folder/sync/limiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/chan.h"

namespace pelorvane::folder {

namespace {

// The burst is the rate times mult, held at INT64_MAX when the product would overflow: 1000 with 2
// gives 2000. A mult of 1 or less gives the rate itself.
int64_t burstFor(int64_t rate, int64_t mult) {
  if (rate <= 0) return 0;
  if (mult > 1 && rate <= INT64_MAX / mult) return rate * mult;
  return mult > 1 ? INT64_MAX : rate;
}

// Sleeps d on clock; false when ctx ended first.
bool sleepOn(Clock& clock, const Context& ctx, Duration d) {
  // The callback shares ownership of the channel, so one that fires as this function returns still
  // has a live channel. The capacity of 1 lets it send without a reader.
  auto ch = std::make_shared<Chan<int>>(1);
  auto timer = clock.AfterFunc(d, [ch] { (void)ch->TrySend(1); });
  int i = Select(ctx, {ch.get()});
  timer->Stop();
  return i == 0 && !ctx.Done();
}

}  // namespace

// A new bucket starts full, so the first burst of bytes passes without a wait.
tokenBucket::tokenBucket(int64_t rate, int64_t burst, std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : Clock::Real()), rate_(rate), burst_(std::max(burst, rate)) {
  tokens_ = burst_;
  lastFill_ = clock_->Now();
}

void tokenBucket::SetRate(int64_t rate, int64_t burst) {
  std::lock_guard l(mu_);
  // A waiter that is already asleep notices the new rate only when its sleep ends and it goes
  // round the loop again.
  rate_ = rate;
  burst_ = std::max(burst, rate);
  if (tokens_ > burst_) tokens_ = burst_;
}

tokenBucket::Level tokenBucket::level() {
  std::lock_guard l(mu_);
  return Level{rate_, burst_, tokens_};
}

void tokenBucket::refillLocked() {
  const TimePoint now = clock_->Now();
  const double secs = std::chrono::duration<double>(now - lastFill_).count();
  const double add = std::floor(secs * double(rate_));
  // lastFill_ stays put while less than one whole token has accrued, so short intervals add up. At
  // 100 bytes per second, 5 ms is worth half a token; moving the time forward here would lose it
  // on each call.
  if (add < 1) return;
  // The room includes any debt: with a burst of 200 and -50 tokens it is 250. Comparing as doubles
  // before the conversion keeps a long idle time from overflowing int64_t.
  const double room = double(burst_) - double(tokens_);
  tokens_ = add >= room ? burst_ : tokens_ + int64_t(add);
  lastFill_ = now;
}

Status tokenBucket::Wait(const Context& ctx, int64_t n) {
  for (;;) {
    int64_t waitMs = 0;
    {
      std::lock_guard l(mu_);
      if (rate_ <= 0) return Ok();
      refillLocked();
      // A count above the burst can never be met whole: it passes on a full
      // bucket and goes into debt.
      const int64_t need = std::min(n, burst_);
      if (tokens_ >= need) {
        // The full n is taken even when need was smaller. With a burst of 200, a full bucket and n
        // = 500, the balance falls to -300; at 100 bytes per second, a following request for 100
        // then sleeps 4000 ms.
        tokens_ -= n;
        return Ok();
      }
      const double ms = std::floor(double(need - tokens_) * 1000.0 / double(rate_));
      // At least 1 ms avoids a busy loop, and the upper bound keeps the conversion in range. The
      // sleep is only an estimate: another waiter may take the tokens first, so the loop checks
      // again.
      waitMs = std::max<int64_t>(1, ms > 3.6e9 ? int64_t(3.6e9) : int64_t(ms));
    }
    if (!sleepOn(*clock_, ctx, std::chrono::milliseconds(waitMs))) return Fail(ctx.Err());
  }
}

// The buckets are built from clock_, which must therefore stay declared before them. They also run
// before the multiplier in cfg_ is corrected in the body, so each applies the fallback of 2
// itself.
Limiter::Limiter(LimiterConfig cfg, std::shared_ptr<Clock> clock)
    : cfg_(cfg),
      clock_(clock ? std::move(clock) : Clock::Real()),
      global_(cfg.GlobalBps, burstFor(cfg.GlobalBps, cfg.BurstMultiplier < 1 ? 2 : cfg.BurstMultiplier), clock_),
      device_(cfg.DeviceBps, burstFor(cfg.DeviceBps, cfg.BurstMultiplier < 1 ? 2 : cfg.BurstMultiplier), clock_) {
  if (cfg_.BurstMultiplier < 1) cfg_.BurstMultiplier = 2;
}

std::shared_ptr<Limiter> NewLimiter(LimiterConfig cfg, std::shared_ptr<Clock> clock) {
  return std::make_shared<Limiter>(cfg, std::move(clock));
}

tokenBucket& Limiter::room(const std::string& roomID) {
  // The lock covers only the lookup, not the wait that follows. The returned reference stays valid
  // because the map holds buckets by pointer and nothing here erases them.
  std::lock_guard l(roomsMu_);
  auto& b = rooms_[roomID];
  if (!b) b = std::make_unique<tokenBucket>(cfg_.PerRoomBps, burstFor(cfg_.PerRoomBps, cfg_.BurstMultiplier), clock_);
  return *b;
}

Status Limiter::Wait(const Context& ctx, const std::string& roomID, std::string_view peerAddr, int64_t n) {
  if (n <= 0) return Ok();
  // An empty peer address counts as not local and is metered.
  if (cfg_.BypassLAN && !peerAddr.empty() && IsLANAddr(peerAddr)) return Ok();
  // The room comes first, so a transfer held back by its own room does not take tokens from the
  // shared buckets while it waits.
  if (auto st = room(roomID).Wait(ctx, n); !st) return st;
  if (auto st = device_.Wait(ctx, n); !st) return st;
  return global_.Wait(ctx, n);
}

void Limiter::SetGlobalRate(int64_t rate) { global_.SetRate(rate, burstFor(rate, cfg_.BurstMultiplier)); }
void Limiter::SetDeviceRate(int64_t rate) { device_.SetRate(rate, burstFor(rate, cfg_.BurstMultiplier)); }
void Limiter::SetRoomRate(const std::string& roomID, int64_t rate) {
  room(roomID).SetRate(rate, burstFor(rate, cfg_.BurstMultiplier));
}

bool IsLANAddr(std::string_view addr) {
  std::string_view host = addr;
  // The bracketed form is cut down to the text between the brackets, and only a port may follow.
  // Without brackets, a port is cut off only when there is exactly one colon, since a bare IPv6
  // address has at least two.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    host = host.substr(1, close - 1);
  } else if (auto c = host.find(':'); c != std::string_view::npos && host.find(':', c + 1) == std::string_view::npos) {
    host = host.substr(0, c);  // host:port of an IPv4 address or a name
  }
  if (auto z = host.find('%'); z != std::string_view::npos) host = host.substr(0, z);
  if (host.empty() || host.size() > 64) return false;
  const std::string h(host);
  auto v4Local = [](const uint8_t* a) {
    // The mask on the second byte accepts 16 to 31 after 172: 31 & 0xf0 is 16, while 32 & 0xf0 is
    // 32.
    return a[0] == 127 || (a[0] == 169 && a[1] == 254) || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) ||
           (a[0] == 192 && a[1] == 168);
  };
  uint8_t b[16];
  if (inet_pton(AF_INET, h.c_str(), b) == 1) return v4Local(b);
  // Names are not resolved, so a host name ends here as not local.
  if (inet_pton(AF_INET6, h.c_str(), b) != 1) return false;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4-mapped address is judged by its last four bytes under the IPv4 rules.
  if (std::memcmp(b, mapped, 12) == 0) return v4Local(b + 12);
  static const uint8_t loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, loop, 16) == 0) return true;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;
  // Clearing the lowest bit lets both 0xfc and 0xfd match.
  return (b[0] & 0xfe) == 0xfc;
}

}  // namespace pelorvane::folder
