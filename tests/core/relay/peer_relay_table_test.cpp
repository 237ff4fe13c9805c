/*
 * Checks how relay peers are stored, ranked, blocked after failed probes and remembered by their
 * answers, plus the pure rules for advertised addresses and forwarding limits. The table tests
 * fill a fresh PeerRelayTable, then hand its peers and probe states to RankRelayPeers or query it
 * directly. Time goes in as an argument, so expiry is tested by passing later instants instead of
 * waiting. Call order matters within a test, because probe results add up and later answers
 * replace earlier ones.
 */
#include "core/relay/peer_relay_table.h"

#include <gtest/gtest.h>

#include "core/relay/relay_runtime.h"

namespace pelorvane::core::relaypath {
namespace {

using namespace std::chrono_literals;

// A fixed instant keeps the boundary checks exact, down to one millisecond.
const WallTime kNow = WallTime(std::chrono::seconds(1'700'000'000));

common::P2PAdvertisePayload adv(std::string id, int64_t score, int64_t at = 0, bool canRelay = true) {
  common::P2PAdvertisePayload p;
  p.client_id = std::move(id);
  p.can_relay = canRelay;
  p.relay_score = score;
  p.advertise_at = at;
  return p;
}

// Keeps the input order, so comparing the result also checks the ranking.
std::vector<std::string> ids(const std::vector<common::P2PAdvertisePayload>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.client_id);
  return out;
}

TEST(PeerRelayRanking, ScoreThenFailuresThenVerification) {
  PeerRelayTable t;
  for (auto p : {adv("A", 80), adv("B", 60), adv("C", 90), adv("D", 90), adv("E", 99, 0, false), adv("me", 100)})
    t.Upsert(p.client_id, "me", p);
  // The payload names F, but the sender argument is empty, and that alone keeps the entry out.
  t.Upsert("", "me", adv("F", 100));
  EXPECT_EQ(t.Peers().size(), 5u);  // neither own nor empty sender stored
  // E is stored but not counted, since it advertises that it cannot relay.
  EXPECT_EQ(t.RelayPeerCount(), 4u);
  // Two failures stay below the limit of three, so A remains in the list but drops behind B
  // despite scoring 80 against 60.
  t.RecordProbe("A", false, kNow - 20s, 3, 60s);
  t.RecordProbe("A", false, kNow - 15s, 3, 60s);
  // C and D tie on score, failures and advertisement time, so this success is what puts C first.
  t.RecordProbe("C", true, kNow - 10s, 3, 60s);
  EXPECT_EQ(ids(RankRelayPeers(t.Peers(), t.ProbeStates(), "me", kNow)),
            (std::vector<std::string>{"C", "D", "B", "A"}));

  // Equal scores: the newer advertisement first; an own entry (by its
  // client id) is left out even when a table holds it.
  std::vector<common::P2PAdvertisePayload> same = {adv("old", 50, 10), adv("new", 50, 20), adv("me", 90)};
  EXPECT_EQ(ids(RankRelayPeers(same, {}, "me", kNow)), (std::vector<std::string>{"new", "old"}));
}

TEST(PeerRelayRanking, ThirdFailureBlocksForTheBlockTime) {
  PeerRelayTable t;
  t.Upsert("A", "me", adv("A", 80));
  t.Upsert("B", "me", adv("B", 10));
  // Reads the table anew on each call, so the result reflects the probes recorded up to then.
  auto order = [&](WallTime now) { return ids(RankRelayPeers(t.Peers(), t.ProbeStates(), "me", now)); };
  t.RecordProbe("A", false, kNow, 3, 60s);
  t.RecordProbe("A", false, kNow, 3, 60s);
  // Even a lead of 80 to 10 does not make up for two failures.
  EXPECT_EQ(order(kNow), (std::vector<std::string>{"B", "A"}));
  t.RecordProbe("A", false, kNow, 3, 60s);
  EXPECT_EQ(order(kNow + 59s), (std::vector<std::string>{"B"}));
  // The end of the block is exclusive: blocked at 59s, listed again at exactly 60s. The failure
  // count outlives the block, which keeps A behind B.
  EXPECT_EQ(order(kNow + 60s), (std::vector<std::string>{"B", "A"}));  // the block has passed
  // Every further failure blocks again at once.
  t.RecordProbe("A", false, kNow + 61s, 3, 60s);
  EXPECT_EQ(order(kNow + 62s), (std::vector<std::string>{"B"}));
  // A success clears count and block.
  t.RecordProbe("A", true, kNow + 63s, 3, 60s);
  // Success time, failure count and block end, in that order; a default WallTime means no block.
  EXPECT_EQ(t.ProbeStates().at("A"), (RelayProbeState{kNow + 63s, 0, WallTime{}}));
  EXPECT_EQ(order(kNow + 63s), (std::vector<std::string>{"A", "B"}));
}

TEST(PeerRelayProbes, FreshnessAges) {
  PeerRelayTable t;
  EXPECT_FALSE(t.HasFreshProbe("A", 30s, kNow));
  t.RecordProbe("A", false, kNow, 3, 60s);
  EXPECT_FALSE(t.HasFreshProbe("A", 30s, kNow));  // never verified
  t.RecordProbe("A", true, kNow, 3, 60s);
  struct Case {
    Duration age, maxAge;
    bool fresh;
  };
  // A zero or negative maximum falls back to 30s, and the limit itself still counts as fresh: age
  // 30s passes, 31s does not. An explicit 40s accepts 31s.
  for (const Case& c : {Case{30s, 0s, true}, Case{31s, 0s, false}, Case{31s, -5s, false}, Case{31s, 40s, true},
                        Case{0s, 1s, true}}) {
    EXPECT_EQ(t.HasFreshProbe("A", c.maxAge, kNow + c.age), c.fresh)
        << "age " << c.age.count() << " max " << c.maxAge.count();
  }
  EXPECT_FALSE(t.HasFreshProbe("", 30s, kNow));
  // Blocked: not fresh even though verified recently.
  for (int i = 0; i < 3; i++) t.RecordProbe("A", false, kNow + 1s, 3, 60s);
  // The success is only 2s old, well within 30s, but the third failure set a block that lasts
  // until kNow + 61s.
  EXPECT_FALSE(t.HasFreshProbe("A", 30s, kNow + 2s));
}

TEST(PeerRelayDecisions, SinceIsInclusiveAndKeysCarryTheTask) {
  PeerRelayTable t;
  t.NoteRejection("R", "t1", "busy", kNow);
  t.NoteAcceptance("R", "", kNow);
  // An answer counts when its time is at or after the given instant, so asking from 1ms later
  // finds nothing.
  EXPECT_EQ(t.RejectedSince("R", "t1", kNow), std::optional<std::string>("busy"));
  EXPECT_EQ(t.RejectedSince("R", "t1", kNow + 1ms), std::nullopt);
  EXPECT_EQ(t.RejectedSince("R", "t1", kNow - 1ms), std::optional<std::string>("busy"));
  // A rejection for t1 says nothing about a request without a task, and the acceptance below does
  // not cover t1 either.
  EXPECT_EQ(t.RejectedSince("R", "", kNow), std::nullopt);
  EXPECT_TRUE(t.AcceptedSince("R", "", kNow));
  EXPECT_FALSE(t.AcceptedSince("R", "", kNow + 1ms));
  EXPECT_FALSE(t.AcceptedSince("R", "t1", kNow));
  EXPECT_FALSE(t.AcceptedSince("", "", kNow));
  EXPECT_EQ(RelayDecisionKey("R", "t1"), "R|t1");
  EXPECT_EQ(RelayDecisionKey("R", ""), "R");
  // A later answer replaces the earlier one.
  t.NoteRejection("R", "t1", "gone", kNow + 5s);
  EXPECT_EQ(t.RejectedSince("R", "t1", kNow + 5s), std::optional<std::string>("gone"));
}

TEST(PeerRelayDecisions, MadeUpTaskIdsKeepTheTablesBounded) {
  PeerRelayTable t;
  t.NoteAcceptance("R", "first", kNow);
  // The loop must run past kPeerRelayTableLimit, or nothing would be evicted and the size checks
  // would fail.
  for (size_t i = 0; i < 5000; i++) {
    t.NoteAcceptance("R", "task-" + std::to_string(i), kNow);
    t.NoteRejection("R", "task-" + std::to_string(i), "x", kNow);
    t.Upsert("peer-" + std::to_string(i), "me", adv("peer-" + std::to_string(i), 1));
  }
  // Acceptances and rejections are capped separately, hence twice the limit.
  EXPECT_EQ(t.DecisionEntries(), 2 * kPeerRelayTableLimit);
  EXPECT_EQ(t.Peers().size(), kPeerRelayTableLimit);
  EXPECT_FALSE(t.AcceptedSince("R", "first", kNow));  // the oldest went first
  EXPECT_TRUE(t.AcceptedSince("R", "task-4999", kNow));
  t.Clear();
  EXPECT_EQ(t.DecisionEntries(), 0u);
  EXPECT_EQ(t.RelayPeerCount(), 0u);
}

TEST(RelayRuntimeRules, AdvertisedAddress) {
  struct Case {
    std::string listen, preferred, local, want;
  };
  // The port comes from the listen address. A wildcard host is replaced by the preferred address,
  // or by the local one if that is empty, while a concrete host is kept. An "unknown" address in
  // either letter case gives an empty result, and a preferred "UNKNOWN" does not fall back to the
  // local address. IPv6 hosts get brackets.
  for (const Case& c : std::vector<Case>{
           {"0.0.0.0:51234", "", "192.168.1.20", "192.168.1.20:51234"},
           {"[::]:51234", "", "192.168.1.20", "192.168.1.20:51234"},
           {" 10.0.0.5:7000 ", "", "192.168.1.20", "10.0.0.5:7000"},
           {"[fe80::1]:7000", "", "192.168.1.20", "[fe80::1]:7000"},
           {"0.0.0.0:7000", "2001:db8::5", "x", "[2001:db8::5]:7000"},
           {"0.0.0.0:7000", "", "Unknown", ""},
           {"0.0.0.0:7000", "UNKNOWN", "1.2.3.4", ""},
           {"0.0.0.0:", "", "1.2.3.4", ""},
           {"nonsense", "", "1.2.3.4", ""},
       }) {
    EXPECT_EQ(RelayAddrFromListenAddr(c.listen, c.preferred, c.local), c.want) << c.listen << " " << c.preferred;
  }
}

TEST(RelayRuntimeRules, ForwardLimits) {
  // Twice the slots, but at least 4: 1 slot gives 4, 3 give 6.
  for (auto [slots, budget] : std::vector<std::pair<int64_t, int32_t>>{{0, 4}, {1, 4}, {2, 4}, {3, 6}, {16, 32}})
    EXPECT_EQ(RelayForwardConcurrentBudget(slots), budget) << slots;
  // Text that is not a positive whole number gives the default of 90s; larger values are capped at
  // 600s, and surrounding spaces are ignored.
  for (auto [text, secs] : std::vector<std::pair<const char*, int64_t>>{
           {"0", 90}, {"-5", 90}, {"x", 90}, {"", 90}, {" 45 ", 45}, {"600", 600}, {"1000", 600}, {"1.5", 90}})
    EXPECT_EQ(RelayForwardIdleTimeout(std::string_view(text)), std::chrono::seconds(secs)) << text;
  EXPECT_EQ(RelayForwardIdleTimeout(std::nullopt), 90s);
  config::RelayContributionSettings s;
  s.IdleBandwidthMbps = 20;
  s.ActiveBandwidthMbps = 8;
  // Megabits become bytes by a factor of 125,000: 20 gives 2,500,000. The flag selects the active
  // rate instead of the idle one.
  EXPECT_EQ(RelayForwardLimitBytesPerSecond(s, false), 2'500'000);
  EXPECT_EQ(RelayForwardLimitBytesPerSecond(s, true), 1'000'000);
  s.ActiveBandwidthMbps = 0;
  // A zero active rate stays zero and does not fall back to the idle rate of 20.
  EXPECT_EQ(RelayForwardLimitBytesPerSecond(s, true), 0);
}

}  // namespace
}  // namespace pelorvane::core::relaypath
