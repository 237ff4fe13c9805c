/*
 * Checks that probing relay candidates gives one result per candidate at the same index, whether
 * the relay answers, refuses or has no address. Live addresses come from a NodeServer and dead
 * ones from a listener that is already gone. Measured times vary between runs, so they are
 * compared with each other or with a minimum of 1 ms.
 */
#include "core/tunnel/relay_probe.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/record_json.h"
#include "tunnel_fixture.h"

namespace pelorvane::core::tunnel {
namespace {

using namespace testing;
using common::RelayProbeCandidatePayload;

RelayProbeCandidatePayload candidate(std::string id, std::string addr) {
  RelayProbeCandidatePayload c;
  c.relay_client_id = std::move(id);
  c.relay_addr = std::move(addr);
  c.pair_tier = "tier-a";
  c.candidate_score = 0.75;
  return c;
}

// Port 0 lets the system pick a free port. The listener goes out of scope on return, leaving an
// address where nothing listens.
std::string closedAddr() {
  auto l = TcpListener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  return (*l)->Addr();
}

TEST(ProbeRelayCandidates, ResultsInInputOrder) {
  EXPECT_TRUE(ProbeRelayCandidates(Context::Background(), {}, {}).empty());

  NodeServer s;
  std::vector<RelayProbeCandidatePayload> in = {candidate("r0", "  "), candidate("r1", " " + s.addr() + "\t")};
  const std::string dead = closedAddr();
  // Odd indices are live and even ones dead, so a result stored at a neighbouring index would show
  // the wrong reachability.
  for (int i = 2; i < 10; i++) in.push_back(candidate("r" + std::to_string(i), i % 2 ? s.addr() : dead));
  RelayProbeOptions opts;
  opts.Timeout = 10s;
  opts.Concurrency = 3;
  auto out = ProbeRelayCandidates(Context::Background(), in, opts);
  ASSERT_EQ(out.size(), in.size());

  EXPECT_EQ(out[0].relay_client_id, "r0");
  EXPECT_EQ(out[0].error_reason, "relay address required");
  EXPECT_FALSE(out[0].reachable);
  EXPECT_EQ(out[0].connect_ms, 0);
  EXPECT_EQ(out[0].probe_ms, 0);
  EXPECT_EQ(out[0].pair_tier, "tier-a");
  EXPECT_EQ(out[0].candidate_score, 0.75);
  // Measurements that are zero are left out of the JSON, while reachable is written even when
  // false.
  auto json = common::EncodeJson(out[0]);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json,
            R"({"relay_client_id":"r0","relay_addr":"  ","reachable":false,"error_reason":"relay address required",)"
            R"("pair_tier":"tier-a","candidate_score":0.75})");

  EXPECT_TRUE(out[1].reachable) << out[1].error_reason;
  EXPECT_EQ(out[1].relay_addr, in[1].relay_addr);  // kept as given
  for (size_t i = 1; i < out.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].relay_client_id, in[i].relay_client_id);
    EXPECT_EQ(out[i].reachable, in[i].relay_addr != dead);
    // Even a loopback dial that takes less than a millisecond, or one that is refused, reports at
    // least 1.
    EXPECT_GE(out[i].connect_ms, 1);
    EXPECT_EQ(out[i].rtt_ms, out[i].connect_ms);
    EXPECT_EQ(out[i].probe_ms, out[i].connect_ms);
    EXPECT_EQ(out[i].probe_bytes, 0);
    if (!out[i].reachable) {
      EXPECT_FALSE(out[i].error_reason.empty());
    }
  }
}

TEST(ProbeRelayCandidates, PayloadIsCappedAndGivesTheThroughput) {
  NodeServer s;
  RelayProbeOptions opts;
  opts.Timeout = 10s;
  opts.ProbeBytes = 8'000'000;
  auto out = ProbeRelayCandidates(Context::Background(), {candidate("r", s.addr())}, opts);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].reachable) << out[0].error_reason;
  EXPECT_EQ(out[0].probe_bytes, 1'048'576);
  // Bits per second in millions: a probe_ms of 100 would give 8,388,608 / 0.1 / 1,000,000, about
  // 83.9.
  EXPECT_DOUBLE_EQ(out[0].throughput_mbps, 1'048'576.0 * 8 / (double(out[0].probe_ms) / 1000) / 1'000'000);
}

TEST(ProbeRelayCandidates, DialerOnlyConnects) {
  NodeServer s;
  // Atomic because candidates may be dialed from several threads.
  std::atomic<int> dials{0};
  RelayProbeOptions opts;
  // A payload is requested, yet with a custom dialer none is sent, so bytes and throughput stay 0
  // below.
  opts.ProbeBytes = 1000;
  opts.Dialer = [&](const Context& ctx, std::string_view addr) -> Result<std::unique_ptr<TcpConn>> {
    dials++;
    // The options leave Timeout at its default, and the dialer must still be given a deadline.
    EXPECT_TRUE(ctx.Deadline().has_value());
    return DialTcp(addr, 10s);
  };
  auto out = ProbeRelayCandidates(Context::Background(), {candidate("a", s.addr()), candidate("b", closedAddr())}, opts);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(dials.load(), 2);
  EXPECT_TRUE(out[0].reachable);
  EXPECT_EQ(out[0].probe_bytes, 0);
  EXPECT_EQ(out[0].throughput_mbps, 0);
  EXPECT_FALSE(out[1].reachable);
  EXPECT_GE(out[1].connect_ms, 1);
}

}  // namespace
}  // namespace pelorvane::core::tunnel
