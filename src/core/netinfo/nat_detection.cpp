/*
 * Runs NAT detection over a list of servers and remembers which of them fail. Detect orders the
 * servers by their health records, tries them one by one until one answers, and updates the
 * records as it goes; a run in which all fail counts towards a breaker that makes later runs
 * return at once. DetectAsync does the same on a task bound to the detector's lifetime, and
 * DetectForProfile waits for up to three such runs with growing time limits. Health and breaker
 * state have separate mutexes, which are never held together or during a binding test.
 */
#include "core/netinfo/nat_detection.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/diag_log.h"
#include "base/time_format.h"
#include "base/utf8.h"
#include "core/netinfo/nat_binding_check.h"

namespace pelorvane::core {

namespace {

const Error ErrCircuitOpen = Error::New("nat detection circuit open");

std::string trimZeros(std::string s) {
  // Without a point the zeros are significant, so "100" stays as it is. With one, the loop stops
  // at the point at the latest: "3.500" becomes "3.5" and "20.000" becomes "20".
  if (s.find('.') == std::string::npos) return s;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::string FormatSpan(Duration d) {
  using namespace std::chrono;
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest int64_t would overflow, so one is added before the negation and again
  // after it in unsigned arithmetic.
  uint64_t u = ns < 0 ? uint64_t(-(ns + 1)) + 1 : uint64_t(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + trimZeros(fmt::format("{:.3f}", double(u) / 1e3)) + "µs";
  if (u < 1000000000) return sign + trimZeros(fmt::format("{}.{:06d}", u / 1000000, u % 1000000)) + "ms";
  uint64_t secs = u / 1000000000, frac = u % 1000000000;
  uint64_t h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  // Minutes are printed whenever hours are, even at zero: 3600 s gives "1h0m0s".
  if (h || m) out += std::to_string(m) + "m";
  out += trimZeros(fmt::format("{}.{:09d}", s, frac)) + "s";
  return out;
}

NatDetector::NatDetector(NatDetectorOptions options) : opts_(std::move(options)) {
  clock_ = opts_.clock ? opts_.clock : Clock::Real();
  if (!opts_.check) {
    opts_.check = [](const Context& ctx, const std::string& server, const std::vector<std::string>& run) {
      std::vector<std::string> others;
      // The server under test is left out, so the alternates are only the run's other servers.
      for (const auto& s : run)
        if (s != server) others.push_back(s);
      return CheckNATTypeRFC5780(ctx, server, others);
    };
  }
  // life_ carries the detector's clock, so clock_ must be set before this line.
  std::tie(life_, end_) = WithCancel(Context::WithClock(clock_));
}

NatDetector::~NatDetector() {
  // The tasks use this object, so they are cancelled through life_ and joined before any member is
  // destroyed.
  end_();
  tasks_.Join();
}

void NatDetector::log(std::string_view line) const {
  if (opts_.log) {
    opts_.log(line);
  } else {
    DiagnosticLog(line);
  }
}

std::vector<std::string> NatDetector::MergeServers(const std::vector<std::string>& configured) const {
  std::vector<std::string> out;
  auto add = [&](std::string_view s) {
    std::string t(utf8::TrimSpace(s));
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  };
  for (const auto& s : configured) add(s);
  for (const auto& s : opts_.publicServers) add(s);
  return out;
}

std::vector<std::string> NatDetector::OrderServers(const std::vector<std::string>& configured) {
  std::vector<std::string> list = MergeServers(configured);
  // One look at the table per server, so that the order stays consistent
  // while other runs update it.
  struct Key {
    bool backingOff;
    int failures;
  };
  std::map<std::string, Key> keys;
  const TimePoint now = clock_->Now();
  {
    std::lock_guard lk(healthMu_);
    for (const auto& s : list) {
      Key k{false, 0};
      if (auto it = health_.find(s); it != health_.end()) {
        k.failures = it->second.failures;
        // A back-off that has run out no longer demotes the server, but its failure count still
        // ranks it behind healthier ones.
        k.backingOff = it->second.openUntil && now < *it->second.openUntil;
      }
      keys[s] = k;
    }
  }
  std::stable_sort(list.begin(), list.end(), [&](const std::string& a, const std::string& b) {
    const Key &ka = keys[a], &kb = keys[b];
    // Servers in back-off move to the end but stay in the list, so a run still tries them when the
    // others fail.
    if (ka.backingOff != kb.backingOff) return !ka.backingOff;
    if (ka.failures != kb.failures) return ka.failures < kb.failures;
    return a < b;
  });
  return list;
}

NatDetector::ServerHealth NatDetector::Health(const std::string& server) const {
  std::lock_guard lk(healthMu_);
  auto it = health_.find(server);
  return it == health_.end() ? ServerHealth{} : it->second;
}

void NatDetector::NoteSuccess(const std::string& server) {
  std::lock_guard lk(healthMu_);
  // One success drops the whole record, so the next failure counts as the first again.
  health_.erase(server);
  lastAnswered_ = server;
}

std::string NatDetector::LastAnsweredServer() const {
  std::lock_guard lk(healthMu_);
  return lastAnswered_;
}

void NatDetector::NoteFailure(const std::string& server) {
  const TimePoint now = clock_->Now();
  std::lock_guard lk(healthMu_);
  ServerHealth& h = health_[server];
  h.failures++;
  h.lastErrorAt = now;
  if (h.failures >= 3) {
    // The third failure in a row gives 15 s, then 30, 60, 120 and 240; the eighth would give 480
    // and is held at 300. Capping the shift at 16 keeps the multiplication from overflowing
    // however long the failures go on.
    const int shift = std::min(h.failures - 3, 16);
    Duration backoff = std::min<Duration>(kSTUNBackoffBase * (int64_t(1) << shift), kSTUNBackoffMax);
    h.openUntil = now + backoff;
  }
}

bool NatDetector::CircuitOpen() const {
  std::lock_guard lk(breakerMu_);
  // The breaker closes by time alone; openUntil_ may still hold a past time.
  return openUntil_ && clock_->Now() < *openUntil_;
}

void NatDetector::resetCircuit() {
  std::lock_guard lk(breakerMu_);
  failedRuns_.clear();
  openUntil_.reset();
}

void NatDetector::noteRunFailure() {
  const TimePoint now = clock_->Now();
  size_t count = 0;
  std::string until;
  {
    std::lock_guard lk(breakerMu_);
    // Runs that are exactly one window old are dropped too. The list is not cleared when the
    // breaker opens, so after the 3 minutes a single failed run can open it again while three
    // earlier ones are still within 10 minutes.
    std::erase_if(failedRuns_, [&](TimePoint t) { return !(t > now - kNATBreakerWindow); });
    failedRuns_.push_back(now);
    if (failedRuns_.size() >= size_t(kNATBreakerThreshold)) {
      openUntil_ = now + kNATBreakerOpen;
      count = failedRuns_.size();
      // The limit itself uses the detector's TimePoint clock; the wall time is only for the log.
      until = FormatRFC3339(clock_->WallNow() + kNATBreakerOpen, false);
    }
  }
  // Logged after the lock is released, so a log callback may call CircuitOpen without a deadlock.
  if (count) log(fmt::format("NAT检测触发熔断: failures={}, open_until={}", count, until));
}

NATDetectionResult NatDetector::Detect(const Context& ctx, const std::vector<std::string>& configured) {
  // A refused run returns before any bookkeeping, so it doesn't count as another failure or extend
  // the open time.
  if (CircuitOpen()) return {std::string(kNATUnknown), "", ErrCircuitOpen};
  const std::vector<std::string> list = OrderServers(configured);
  if (list.empty()) return {std::string(kNATUnknown), "", Error("no STUN servers")};
  Error last;
  for (const auto& server : list) {
    if (ctx.Done()) return {std::string(kNATUnknown), "", ctx.Err()};
    auto label = opts_.check(ctx, server, list);
    if (label) {
      NoteSuccess(server);
      resetCircuit();
      return {*label, server, {}};
    }
    if (ctx.Done()) return {std::string(kNATUnknown), "", ctx.Err()};  // not the server's fault
    NoteFailure(server);
    log(fmt::format("STUN检测失败 ({}): {}，尝试下一个服务器", server, label.error()));
    last = label.error();
  }
  // Reached only when every server was tried and failed; cancelled runs and empty lists return
  // earlier and don't count against the breaker.
  noteRunFailure();
  return {std::string(kNATUnknown), "", last};
}

void NatDetector::DetectAsync(const std::vector<std::string>& configured, NATDetectionCallback cb) {
  tasks_.Spawn("nat-detect", [this, configured, cb = std::move(cb)] {
    // The run follows life_ and not a caller's context, so only the detector's destruction cancels
    // it.
    NATDetectionResult r = Detect(life_, configured);
    if (cb) cb(r);
  });
}

NATProfileDetection NatDetector::DetectForProfile(const Context& ctx, std::string_view cached, Duration base,
                                                  const std::vector<std::string>& configured) {
  if (!cached.empty() && cached != kNATUnknown) return {std::string(cached), "cached", {}, {}};
  if (base <= Duration::zero()) base = kNATProfileBaseTimeout;
  // With the default base the limits are 20, 30 and 40 s.
  const Duration timeouts[3] = {base, base + kNATProfileStep, base + 2 * kNATProfileStep};
  const auto& pauses = opts_.profilePauses;
  NATDetectionResult last;
  bool timedOut = false;
  for (int k = 0; k < 3; k++) {
    // The callback shares ownership of the channel, and its one slot takes a result that arrives
    // after the wait has ended, so a late run neither blocks nor touches freed memory.
    auto results = std::make_shared<Chan<NATDetectionResult>>(1);
    DetectAsync(configured, [results](const NATDetectionResult& r) { results->TrySend(r); });
    // This context limits only the wait; the run itself is not cancelled by it.
    auto [attemptCtx, cancel] = WithTimeout(ctx, timeouts[k]);
    auto r = results->Recv(attemptCtx);
    cancel();
    // The wait also fails when the caller's context ends. That is final, whereas an attempt that
    // merely timed out goes on to the next one.
    if (!r && ctx.Done()) return {std::string(kNATUnknown), "", ctx.Err(), ctx.Err()};
    timedOut = !r;
    if (r) {
      last = *r;
    } else {
      last = {std::string(kNATUnknown), "", Error::Format("nat detection timeout after {}", FormatSpan(timeouts[k]))};
    }
    if (!last.NATType.empty() && last.NATType != kNATUnknown) return {last.NATType, last.Server, last.Err, {}};
    // There is no pause after the third attempt, and a pause cut short by the context ends the
    // whole detection.
    if (k < 2 && !ctx.Sleep(pauses[k])) return {std::string(kNATUnknown), "", ctx.Err(), ctx.Err()};
  }
  Error err = last.Err;
  if (timedOut || !err) {
    // A check may succeed with an empty or "Unknown" label, which leaves no error; one is supplied
    // so that FinalErr is set whenever all attempts fail.
    if (!err) err = Error("nat detection returned unknown");
    return {timedOut ? std::string(kNATUnknown) : last.NATType, timedOut ? "" : last.Server, err, err};
  }
  return {last.NATType, last.Server, err, err};
}

}  // namespace pelorvane::core
