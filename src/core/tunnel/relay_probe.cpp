/*
 * Measures a list of relay candidates in parallel and returns a result for each. Worker tasks draw
 * indexes from one shared counter, and each probe either opens a connection through the caller's
 * dialer or runs ProbeRelayNode, then turns the elapsed time into latency and, where a payload was
 * sent, throughput. Failures end up in the candidate's own result, so one bad relay does not stop
 * the others.
 */
#include "core/tunnel/relay_probe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "base/task.h"
#include "core/tunnel/bounds.h"
#include "core/tunnel/client.h"

namespace pelorvane::core::tunnel {

namespace {

constexpr Duration kDefaultProbeTimeout = std::chrono::milliseconds(1500);
constexpr int kDefaultConcurrency = 4;

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

common::RelayProbeResultItemPayload probeOne(const Context& ctx, const common::RelayProbeCandidatePayload& c,
                                             const RelayProbeOptions& opts, Duration timeout) {
  common::RelayProbeResultItemPayload r;
  r.relay_client_id = c.relay_client_id;
  r.relay_addr = c.relay_addr;
  r.pair_tier = c.pair_tier;
  r.candidate_score = c.candidate_score;
  const std::string_view addr = trimSpace(c.relay_addr);
  if (addr.empty()) {
    r.error_reason = "relay address required";
    return r;
  }

  ProbeOutcome out;
  if (opts.Dialer) {
    const auto start = std::chrono::steady_clock::now();
    auto [dctx, cancel] = WithTimeout(ctx, timeout);
    auto conn = opts.Dialer(dctx, addr);
    cancel();
    out.elapsed = std::chrono::steady_clock::now() - start;
    if (conn && *conn) (*conn)->Close();
    if (!conn) out.error = conn.error();
  } else {
    out = ProbeRelayNode(addr, timeout, opts.ProbeBytes);
  }

  // Anything under a millisecond counts as 1, so 400 microseconds is reported as 1 ms and the
  // throughput division below never has a zero divisor.
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(out.elapsed).count();
  if (ms <= 0 || out.elapsed <= Duration::zero()) ms = 1;
  r.connect_ms = r.rtt_ms = r.probe_ms = ms;
  if (out.error) {
    r.reachable = false;
    r.error_reason = out.error.Message();
    return r;
  }
  r.reachable = true;
  if (!opts.Dialer && opts.ProbeBytes > 0) {
    // Uses the capped size, since that bounds what a probe carries. 125,000 bytes in 100 ms are
    // 1,000,000 bits in 0.1 s, which gives 10 Mbps.
    const int64_t bytes = std::min<int64_t>(opts.ProbeBytes, int64_t(kMaxProbePayload));
    r.probe_bytes = bytes;
    r.throughput_mbps = double(bytes) * 8 / (double(ms) / 1000) / 1'000'000;
  }
  return r;
}

}  // namespace

std::vector<common::RelayProbeResultItemPayload> ProbeRelayCandidates(
    const Context& ctx, const std::vector<common::RelayProbeCandidatePayload>& candidates,
    const RelayProbeOptions& options) {
  std::vector<common::RelayProbeResultItemPayload> results(candidates.size());
  if (candidates.empty()) return results;
  const Duration timeout = options.Timeout > Duration::zero() ? options.Timeout : kDefaultProbeTimeout;
  const int concurrency = options.Concurrency > 0 ? options.Concurrency : kDefaultConcurrency;
  const size_t workers = std::min(candidates.size(), size_t(concurrency));

  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic increment gives each index to one worker, so they write separate elements of
    // results without a lock. With 5 candidates and 4 workers, whichever finishes first takes
    // index 4, and the others draw 5 or more and stop.
    for (size_t i = next++; i < candidates.size(); i = next++) results[i] = probeOne(ctx, candidates[i], options, timeout);
  };
  TaskGroup group;
  size_t started = 0;
  for (size_t w = 0; w < workers; w++) started += group.Spawn("relay-probe", work) ? 1 : 0;
  if (started == 0) work();  // no task could start: probe here
  // The tasks use this function's locals by reference, so they must end before it returns. If only
  // some could start, those still work through the whole list.
  group.Join();
  return results;
}

}  // namespace pelorvane::core::tunnel
