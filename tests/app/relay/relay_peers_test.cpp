/*
 * Room frames are fed into an App on a fake clock, and the tests check what its relay-peer table
 * and signalling make of them. Advertisements and probe results decide the ranking, and answers
 * from peers are looked up by task and time. Requests from peers are answered according to this
 * client's own capability, and finished relay work is reported to the room. Incoming traffic
 * enters through feed, outgoing messages are read back from the recorded peer, and the lists of
 * sent messages grow over a test, so later checks count from earlier ones.
 */
#include "app/transfer/transfer_fixture.h"
#include "core/netinfo/network_profile.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;

struct PeersFixture : TransferFixture {
  std::shared_ptr<AppTransferServices> steps = std::make_shared<AppTransferServices>();
  // The base class has already built the App when this runs. On teardown steps goes before the App
  // it is bound to.
  PeersFixture() { steps->Bind(app.get()); }
  // The payloads are copied, and a second call returns the earlier ones again together with the
  // new.
  std::vector<json> sentPayloads(std::string_view type) {
    std::vector<json> out;
    for (const auto& m : peer->sent(type)) out.push_back(*m.payload);
    return out;
  }
  void advertise(const std::string& id, int64_t score, int64_t at = 0) {
    feed(Frame("p2p_advertise", id, {{"can_relay", true}, {"relay_score", score}, {"advertise_at", at}}));
  }
  std::vector<std::string> ranking() {
    std::vector<std::string> out;
    for (const auto& p : steps->RelayPeersByScore()) out.push_back(p.client_id);
    return out;
  }
};

TEST(PeerRelayTable, RankingThroughTheRoomsAdvertisements) {
  PeersFixture f;
  f.advertise("A", 80);
  f.advertise("B", 60);
  f.advertise("C", 90);
  f.advertise("D", 90);
  f.feed(Frame("p2p_advertise", "E", {{"can_relay", false}, {"relay_score", 100}}));
  // E is not counted, since it says it cannot relay, and its score of 100 does not help it.
  EXPECT_EQ(f.steps->RelayPeerCount(), 4u);
  f.steps->RecordRelayProbeResult("A", false);
  f.steps->RecordRelayProbeResult("A", false);
  f.steps->RecordRelayProbeResult("C", true);
  f.clock->Advance(10s);
  // Two failures put A, advertised at 80, behind B at 60 but do not remove it. C and D are level
  // at 90, and C, whose probe succeeded, comes first.
  EXPECT_EQ(f.ranking(), (std::vector<std::string>{"C", "D", "B", "A"}));
  // A window of 0 s selects a built-in one: the probe is 10 s old here and still fresh, while at
  // 100 s it no longer is.
  EXPECT_TRUE(f.steps->HasFreshRelayProbe("C", 0s));

  // The third failure blocks A for 60 s on the App's clock.
  f.steps->RecordRelayProbeResult("A", false);
  EXPECT_EQ(f.ranking(), (std::vector<std::string>{"C", "D", "B"}));
  f.clock->Advance(59s);
  EXPECT_EQ(f.ranking().size(), 3u);
  // 59 s keeps A out and the 60th second lets it back in, so the block ends exactly at its limit.
  f.clock->Advance(1s);
  EXPECT_EQ(f.ranking().size(), 4u);
  f.clock->Advance(30s);  // C was verified 100 s ago now
  EXPECT_FALSE(f.steps->HasFreshRelayProbe("C", 0s));
  EXPECT_TRUE(f.steps->HasFreshRelayProbe("C", 120s));
}

TEST(PeerRelayTable, AnswersSinceAMomentInclusive) {
  PeersFixture f;
  // The clock does not move during this test, so both answers are stamped t0 and a query from 1 ms
  // later must miss them.
  const WallTime t0 = f.clock->WallNow();
  f.feed(Frame("p2p_reject", "R", {{"target_client_id", f.me}, {"task_id", "t1"}, {"reason", "busy"}}));
  f.feed(Frame("p2p_relay", "R", {{"target_client_id", f.me}, {"task_id", "t1"}, {"ack", "accepted"}}));
  // The later acceptance does not erase the rejection; the two answers are kept side by side.
  EXPECT_EQ(f.steps->RelayRejectedSince("R", "t1", t0), std::optional<std::string>("busy"));
  EXPECT_EQ(f.steps->RelayRejectedSince("R", "t1", t0 + 1ms), std::nullopt);
  EXPECT_TRUE(f.steps->RelayAcceptedSince("R", "t1", t0));
  EXPECT_TRUE(f.steps->RelayAcceptedSince("R", "t1", t0 - 1ms));
  EXPECT_FALSE(f.steps->RelayAcceptedSince("R", "t1", t0 + 1ms));
  // An empty task id does not match the answer recorded for t1.
  EXPECT_FALSE(f.steps->RelayAcceptedSince("R", "", t0));
}

TEST(PeerRelayTable, RelayRequestsAreAnsweredByCapability) {
  PeersFixture f;
  // Not relay-capable (no profile): rejected, the task id only when given.
  f.feed(Frame("p2p_relay", "S", {{"target_client_id", f.me}, {"task_id", "t1"}}));
  f.feed(Frame("p2p_relay", "S", {{"target_client_id", f.me}}));
  auto rejects = f.sentPayloads("p2p_reject");
  ASSERT_EQ(rejects.size(), 2u);
  // Without a task id in the request the key is left out of the answer, not sent as an empty
  // string.
  EXPECT_EQ(rejects[0], (json{{"target_client_id", "S"}, {"reason", "relay capability unavailable"}, {"task_id", "t1"}}));
  EXPECT_EQ(rejects[1], (json{{"target_client_id", "S"}, {"reason", "relay capability unavailable"}}));

  // Capable: accepted, with the request's task and offer ids copied.
  config::RelayContributionSettings s;
  // Becoming capable takes the saved switches and a ready profile marked as eligible; the
  // assertion on CanActAsRelay confirms both before any request is fed.
  s.CanRelay = s.ShareBandwidth = true;
  ASSERT_TRUE(f.app->relayContribution().SaveRelayContributionSettings(s).has_value());
  core::NetworkProfile ready = core::BuildNetworkProfile(f.me, "Cone NAT", "stun:3478", "network profile ready",
                                                         f.clock->WallNow() - 1h);
  ready.Relay.AutoEligible = true;
  f.fakes.direct->setProfile(ready);
  ASSERT_TRUE(f.signalling->CanActAsRelay());
  f.feed(Frame("p2p_relay", "S", {{"target_client_id", f.me}, {"task_id", "t2"}, {"offer_id", "o2"}}));
  f.feed(Frame("p2p_relay", "S", {{"target_client_id", f.me}}));
  // An acceptance has the same message type as a request and is told apart by its ack field.
  auto accepts = f.sentPayloads("p2p_relay");
  ASSERT_EQ(accepts.size(), 2u);
  EXPECT_EQ(accepts[0], (json{{"target_client_id", "S"}, {"ack", "accepted"}, {"task_id", "t2"}, {"offer_id", "o2"}}));
  EXPECT_EQ(accepts[1], (json{{"target_client_id", "S"}, {"ack", "accepted"}}));
  // Only a plan of an accepted request may name this client as a relay.
  EXPECT_TRUE(f.signalling->RelayRequestAccepted("S", "t2"));
  // S also sent a request without a task id, and that was accepted. Its t1 was rejected earlier,
  // and the other client never asked.
  EXPECT_TRUE(f.signalling->RelayRequestAccepted("S", ""));
  EXPECT_FALSE(f.signalling->RelayRequestAccepted("S", "t1"));
  EXPECT_FALSE(f.signalling->RelayRequestAccepted("other", "t2"));
}

TEST(RelayReports, ContributionAndRelayResultKeys) {
  PeersFixture f;
  f.steps->ReportContribution(0, "relay");
  f.steps->ReportContribution(100, "");
  // Zero bytes or an empty role make a report pointless, and nothing is sent for either.
  EXPECT_TRUE(f.sentPayloads("contribution").empty());
  f.steps->ReportContribution(4096, "relay");
  auto c = f.sentPayloads("contribution");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], (json{{"bytes", 4096}, {"role", "relay"}, {"at", f.clock->UnixSeconds()}}));

  f.steps->ReportRelayExecution("t1", "pg_relay", false, 1500, "", 2.5);
  f.steps->ReportRelayExecution("t2", "tunnel_tcp", true, 0, "", 0);
  c = f.sentPayloads("contribution");
  // Each execution report adds one contribution, so the count goes from 1 to 3, and it also sends
  // one relay_result.
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[1], (json{{"bytes", 0},
                        {"role", "relay_exec"},
                        {"at", f.clock->UnixSeconds()},
                        {"task_id", "t1"},
                        {"transport", "pg_relay"},
                        {"duration_ms", 1500},
                        {"success", false},
                        {"avg_speed", 2.5}}));
  EXPECT_EQ(c[2].at("success"), true);
  // A duration of zero is left out of the contribution, whereas relay_result below still carries
  // its zero values.
  EXPECT_FALSE(c[2].contains("duration_ms"));
  auto r = f.sentPayloads("relay_result");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (json{{"task_id", "t1"},
                        {"relay_client_id", f.me},
                        {"role", "relay"},
                        {"result", "failed"},
                        {"latency_ms", 0},
                        {"transfer_ms", 1500},
                        {"bytes_relayed", 0},
                        {"avg_speed_mbps", 2.5},
                        {"transport", "pg_relay"},
                        {"fallback_to_pg", true}}));
  EXPECT_EQ(r[1].at("fallback_to_pg"), false);
  EXPECT_EQ(r[1].at("result"), "success");

  // Outside a room nothing is sent.
  f.app->setCurrentGroup("");
  f.steps->ReportContribution(4096, "relay");
  EXPECT_EQ(f.sentPayloads("contribution").size(), 3u);
}

}  // namespace
}  // namespace pelorvane::app
