/*
 * Feeds one App the relay frames that a server and room peers would send, and checks what it
 * writes back, logs and keeps. An assignment makes the App dial the named relay, here a NodeServer
 * on this machine, and answer the room with a ready or a failed notice. A ready notice from the
 * other end then turns the dialled tunnel into an endpoint usable for the transfer. Dialling runs
 * in the background, so the tests wait for a notice or a count before they read results. Other
 * tests cover the App as the relay itself, leaving the room, and relay probes.
 */
#include "app/transfer/transfer_fixture.h"
#include "core/tunnel/tunnel_fixture.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;

// An App in a room with the relay contribution's own transfer services.
struct TunnelFixture : TransferFixture {
  // Created by its initialiser, and the base class has already built app, so the constructor body
  // can bind the two.
  std::shared_ptr<AppTransferServices> steps = std::make_shared<AppTransferServices>();
  TunnelFixture() { steps->Bind(app.get()); }
  // Counts occurrences of the text anywhere in the log, so part of a line is enough.
  size_t logCount(std::string_view line) {
    const std::string text = logText();
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
    return n;
  }
  // The payloads this client wrote of a kind.
  std::vector<json> sentPayloads(std::string_view type) {
    // Kept in the order written, which lets tests address the first or second notice by index.
    std::vector<json> out;
    for (const auto& m : peer->sent(type)) out.push_back(*m.payload);
    return out;
  }
  // The server's assignment of task to this client as sender (or receiver).
  json assign(const std::string& relay, const std::string& addr, uint64_t senderTunnel, uint64_t recvTunnel,
              bool asSender = true, std::string task = "t1") {
    // The tunnel ids belong to the roles, not to this client. With 11 and 21, the local tunnel is
    // 11 as sender and 21 as receiver, and the other id is the peer's.
    return {{"task_id", task},
            {"sender_id", asSender ? me : "peer-b"},
            {"receiver_id", asSender ? "peer-b" : me},
            {"expire_ts", 0},
            {"relay_client_id", relay},
            {"relay_addr", addr},
            {"relay_token", "tok"},
            {"sender_tunnel_id", senderTunnel},
            {"recv_tunnel_id", recvTunnel},
            {"block_size", 65536}};
  }
  void advertise(const std::string& id, int64_t score) {
    feed(Frame("p2p_advertise", id, {{"client_id", id}, {"can_relay", true}, {"relay_score", score}}));
  }
};

// Follows two tunnels of one task from assignment through ready notices to closing.
TEST(RelayTunnels, DialsAnnounceAndReadyPeersMakeEndpoints) {
  TunnelFixture f;
  core::tunnel::testing::NodeServer r1(4), r2(4);
  // Only r1 is advertised, so r2 shows what an endpoint gets when its relay has no known score.
  f.advertise("r1", 35);
  f.feed(Frame("relay_tunnel_assign", "server", f.assign("r1", r1.addr(), 11, 21)));
  f.feed(Frame("relay_tunnel_assign", "server", f.assign("r2", r2.addr(), 12, 22)));
  ASSERT_TRUE(eventuallyTrue([&] { return f.sentPayloads("relay_tunnel_ready").size() == 2; }));
  for (const json& p : f.sentPayloads("relay_tunnel_ready")) {
    EXPECT_EQ(p.at("task_id"), "t1");
    EXPECT_EQ(p.at("client_id"), f.me);
    // The notice carries the local id, which is the sender's here. The two dials may finish in
    // either order, so both ids are accepted.
    EXPECT_TRUE(p.at("tunnel_id") == 11 || p.at("tunnel_id") == 12) << p;
  }
  // With false the call returns the tunnels this end has dialled; with true, only those the other
  // end has also reported ready.
  EXPECT_EQ(f.steps->TunnelRelayEndpoints("t1", false).size(), 2u);
  EXPECT_TRUE(f.steps->TunnelRelayEndpoints("t1", true).empty());  // the other end is not ready yet
  EXPECT_EQ(f.steps->TunnelRelayBlockSize("t1"), 65536);

  f.feed(Frame("relay_tunnel_ready", "peer-b", {{"task_id", "t1"}, {"client_id", "peer-b"}, {"tunnel_id", 21}}));
  // The notice named tunnel 21, which is the peer's id in the r1 assignment, so r1 becomes ready
  // and r2 does not.
  auto ready = f.steps->TunnelRelayEndpoints("t1", true);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].RelayClientID, "r1");
  EXPECT_EQ(ready[0].PeerTunnelID, 21u);
  EXPECT_DOUBLE_EQ(ready[0].ThroughputMBps, 3.5);  // score 35
  f.feed(Frame("relay_tunnel_ready", "peer-b", {{"task_id", "t1"}, {"client_id", "peer-b"}, {"tunnel_id", 22}}));
  auto both = f.steps->TunnelRelayEndpoints("t1", true);
  ASSERT_EQ(both.size(), 2u);
  for (const auto& e : both)
    if (e.RelayClientID == "r2") {
      EXPECT_DOUBLE_EQ(e.ThroughputMBps, 1);  // not advertised
    }

  // The transfer's end closes them: each relay's slot is free again.
  EXPECT_EQ(r1.node->LiveTunnels(), 1);
  // The endpoints are gone as soon as this returns, but the relays learn of the closed connections
  // a little later, hence the wait on their counts.
  f.steps->ClearRelayTunnels("t1");
  EXPECT_TRUE(f.steps->TunnelRelayEndpoints("t1", false).empty());
  EXPECT_TRUE(eventuallyTrue([&] { return r1.node->LiveTunnels() == 0 && r2.node->LiveTunnels() == 0; }));
}

// Both assignments share task "t1" and relay "r1", and differ only in their tunnel ids.
TEST(RelayTunnels, ASecondAssignmentForAKeyReplacesAndClosesTheFirst) {
  TunnelFixture f;
  core::tunnel::testing::NodeServer r1(4);
  f.feed(Frame("relay_tunnel_assign", "server", f.assign("r1", r1.addr(), 11, 21)));
  ASSERT_TRUE(eventuallyTrue([&] { return f.steps->TunnelRelayEndpoints("t1", false).size() == 1; }));
  // Taken before the replacement, because afterwards the endpoint list no longer leads to this
  // tunnel.
  auto first = f.steps->TunnelRelayEndpoints("t1", false)[0].Tunnel;
  f.feed(Frame("relay_tunnel_assign", "server", f.assign("r1", r1.addr(), 13, 23)));
  // The size is 1 before and after the change, so the wait also looks for the new peer id, 23.
  ASSERT_TRUE(eventuallyTrue([&] {
    auto e = f.steps->TunnelRelayEndpoints("t1", false);
    return e.size() == 1 && e[0].PeerTunnelID == 23;
  }));
  // Read without waiting: the old tunnel must already be closed when the new one is listed.
  EXPECT_FALSE(first->Running());
}

// Covers a failed dial, a zero tunnel id, a relay role without a listener and an assignment meant
// for another relay. The first and third send a notice, the second only logs, and the last is
// ignored.
TEST(RelayTunnels, FailuresAreToldToTheRoom) {
  TunnelFixture f;
  // Nothing listens there.
  auto closed = std::make_unique<core::tunnel::testing::NodeServer>(1);
  // The address of a server that did run and is then destroyed, so the port is known and nobody
  // listens on it.
  const std::string gone = closed->addr();
  closed.reset();
  f.feed(Frame("relay_tunnel_assign", "server", f.assign("r9", gone, 11, 21)));
  ASSERT_TRUE(eventuallyTrue([&] { return f.sentPayloads("relay_tunnel_failed").size() == 1; }));
  json p = f.sentPayloads("relay_tunnel_failed")[0];
  EXPECT_EQ(p.at("task_id"), "t1");
  EXPECT_EQ(p.at("relay_client_id"), "r9");
  EXPECT_FALSE(p.at("error").get<std::string>().empty());
  // A failed dial reports "error"; a refused relay role, further down, reports "reason".
  EXPECT_FALSE(p.contains("reason"));
  EXPECT_TRUE(f.steps->TunnelRelayEndpoints("t1", false).empty());

  // A local tunnel id of 0 is dropped with a log line.
  f.feed(Frame("relay_tunnel_assign", "server", f.assign("r9", gone, 0, 21)));
  ASSERT_TRUE(eventuallyTrue(
      [&] { return f.logCount("relay tunnel assign ignored: local tunnel id is zero, task=t1") == 1; }));

  // This client as relay, with no listener running: refused, no lease.
  json relay = f.assign(f.me, "", 11, 21);
  // This field makes the App treat the assignment as the relay's rather than an end's.
  relay["target_role"] = "relay";
  relay["group_key"] = "room-1";
  relay["blocks"] = json::array({{{"block_index", 0}, {"offset", 0}, {"size", 10}}});
  f.feed(Frame("relay_tunnel_assign", "server", relay));
  ASSERT_TRUE(eventuallyTrue([&] { return f.sentPayloads("relay_tunnel_failed").size() == 2; }));
  p = f.sentPayloads("relay_tunnel_failed")[1];
  // Compares the whole payload, so an additional field would fail the test too.
  EXPECT_EQ(p, (json{{"task_id", "t1"}, {"relay_client_id", f.me}, {"reason", "relay listener unavailable"}}));
  EXPECT_EQ(f.steps->RelayLeaseAllowedBlocks("t1"), std::nullopt);
  // Addressed to another relay: ignored.
  relay["relay_client_id"] = "another";
  f.feed(Frame("relay_tunnel_assign", "server", relay));
  // An ignored frame leaves nothing to wait for, so the test gives a wrong notice a short time to
  // appear and then expects the count to stay at 2.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.sentPayloads("relay_tunnel_failed").size(), 2u);
}

// The counterpart of the refusal above: the same role with a running listener is accepted.
TEST(RelayTunnels, TheRelayRoleRecordsTheLeaseWhileItsListenerRuns) {
  TunnelFixture f;
  config::RelayContributionSettings s;
  s.CanRelay = s.ShareBandwidth = true;
  // The opt-in is saved before the runtime is applied, so the settings already allow relaying when
  // the listener is to start.
  ASSERT_TRUE(f.app->relayContribution().SaveRelayContributionSettings(s).has_value());
  // Port 0 lets the system choose a free one. It has to be set before applyRelayRuntime(), which
  // starts the listener.
  TransferTestAccess::setRelayListenAddress(*f.app, "127.0.0.1:0");
  core::NetworkProfile p;
  p.Relay.CanRelay = true;
  p.Relay.ShareBandwidthMbps = 10;
  p.Relay.MaxSlots = 2;
  // Also fills in the bound address in p, which the log check below compares.
  f.app->relayContribution().applyRelayRuntime(p);
  ASSERT_FALSE(p.Relay.RelayListenAddr.empty());
  json relay = f.assign("", "", 11, 21);  // an empty relay id is this client's
  relay["target_role"] = "relay";
  relay["blocks"] = json::array({{{"block_index", 3}, {"offset", 0}, {"size", 10}}});
  f.feed(Frame("relay_tunnel_assign", "server", relay));
  ASSERT_TRUE(eventuallyTrue([&] { return f.count("relay_tunnel_assign") == 1; }));
  // The second argument narrows the count to events that contain this text.
  EXPECT_EQ(f.count("relay_tunnel_assign", "tok"), 0u);  // the token stays off the page
  EXPECT_EQ(f.logCount("relay tunnel relay assign received: task=t1 blocks=1 listen=" + p.Relay.RelayListenAddr), 1u);
  EXPECT_TRUE(f.sentPayloads("relay_tunnel_failed").empty());
  f.app->relayContribution().stopRelayListener();
}

// Repeated ready notices for one download must start a single receive.
TEST(RelayTunnels, TheReceiverDownloadStartsOncePerTask) {
  TunnelFixture f;
  core::tunnel::testing::NodeServer r1(4);
  auto task = makeTask("t1", "transferring", "download");
  task->Transport = "PeerRelayClientSTUN";
  // Set before the frames arrive, so that the notices find a matching download in progress.
  AppTestAccess::setActiveTask(*f.app, task);
  f.feed(Frame("relay_tunnel_assign", "server", f.assign("r1", r1.addr(), 11, 21, false)));
  // As receiver the local tunnel is the receive id.
  ASSERT_TRUE(eventuallyTrue([&] { return f.sentPayloads("relay_tunnel_ready").size() == 1; }));
  EXPECT_EQ(f.sentPayloads("relay_tunnel_ready")[0].at("tunnel_id"), 21);
  // Five identical notices for the sender's tunnel 11, the peer's id from the receiver's side.
  for (int i = 0; i < 5; i++)
    f.feed(Frame("relay_tunnel_ready", "peer-b", {{"task_id", "t1"}, {"client_id", "peer-b"}, {"tunnel_id", 11}}));
  // One receive waits for a second tunnel that never comes, then gives up
  // once (it asks the fixture's transfer services, which know no tunnels).
  ASSERT_TRUE(advanceUntil(
      *f.clock, [&] { return f.logCount("tunnel relay receive skipped: need 2 tunnels, got 0 for task t1") >= 1; },
      100ms, 3000ms))
      << f.logText();
  // Leaves time for a second receive to log its own line; the count must stay at one.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.logCount("tunnel relay receive skipped"), 1u);
  f.steps->ClearRelayTunnels("t1");
}

TEST(RelayTunnels, LeavingTheRoomClosesEveryTunnelAndForgetsThePeers) {
  TunnelFixture f;
  core::tunnel::testing::NodeServer r1(4);
  f.advertise("r1", 50);
  f.feed(Frame("relay_tunnel_assign", "server", f.assign("r1", r1.addr(), 11, 21)));
  // A second task through the same relay, so leaving has to close tunnels of more than one task.
  f.feed(Frame("relay_tunnel_assign", "server", f.assign("r1", r1.addr(), 31, 41, true, "t2")));
  // Waits on the relay's own count, which shows that both connections really exist before the App
  // leaves.
  ASSERT_TRUE(eventuallyTrue([&] { return r1.node->LiveTunnels() == 2; }));
  // Two tunnels but one peer: the count is of advertised relays.
  EXPECT_EQ(f.steps->RelayPeerCount(), 1u);
  f.app->LeaveGroup();
  EXPECT_TRUE(eventuallyTrue([&] { return r1.node->LiveTunnels() == 0; }));
  EXPECT_TRUE(f.steps->TunnelRelayEndpoints("t1", false).empty());
  EXPECT_EQ(f.steps->RelayPeerCount(), 0u);
}

// The task ids are invented and no assignment precedes them, so nothing else would clear these
// entries until the room is left.
TEST(RelayTunnels, AFloodOfMadeUpReadyNoticesIsBounded) {
  TunnelFixture f;
  for (int i = 0; i < 5000; i++)
    f.feed(Frame("relay_tunnel_ready", "peer-b",
                 {{"task_id", "fake-" + std::to_string(i)}, {"client_id", "peer-b"}, {"tunnel_id", i + 1}}));
  // An exact match: the 5000 notices fill the table up to the limit and no further.
  EXPECT_EQ(TransferTestAccess::relayReadyEntries(*f.app), core::relaypath::kRelayTunnelReadyLimit);
  f.app->LeaveGroup();
  EXPECT_EQ(TransferTestAccess::relayReadyEntries(*f.app), 0u);
  // None of the notices may have started a receive.
  EXPECT_EQ(f.logCount("tunnel relay receive"), 0u);
}

// Probes one dead and one live relay in both roles and checks the two reports.
TEST(RelayProbes, ResultsGoToTheServerInCandidateOrder) {
  TunnelFixture f;
  core::tunnel::testing::NodeServer r1(4);
  auto closed = std::make_unique<core::tunnel::testing::NodeServer>(1);
  const std::string gone = closed->addr();
  closed.reset();
  // The unreachable candidate comes first and must stay first in the report, with a failed dial
  // giving an entry rather than a gap.
  json cands = json::array({{{"relay_client_id", "dead"}, {"relay_addr", gone}},
                            {{"relay_client_id", "r1"}, {"relay_addr", r1.addr()}}});
  // This client is named as both sender and receiver, so one App can be asked to play either role.
  for (const char* role : {"sender", "receiver"}) {
    json a = {{"task_id", "t1"},      {"probe_id", std::string("p-") + role},
              {"group_key", "room-1"}, {"sender_id", f.me},
              {"receiver_id", f.me},   {"role", role},
              {"expire_ts", 0},       {"probe_timeout_ms", 3000},
              {"candidates", cands}};
    f.feed(Frame("relay_probe_assign", "server", a));
  }
  ASSERT_TRUE(eventuallyTrue([&] { return f.sentPayloads("relay_probe_result").size() == 2; }));
  for (const json& p : f.sentPayloads("relay_probe_result")) {
    // The reports may arrive in either order, so what to expect is taken from the role in the
    // message.
    const bool receiver = p.at("role") == "receiver";
    EXPECT_EQ(p.at("probe_id"), receiver ? "p-receiver" : "p-sender");
    EXPECT_EQ(p.at("client_id"), f.me);
    EXPECT_EQ(p.at("group_key"), "room-1");
    EXPECT_GT(p.at("at").get<int64_t>(), 0);
    ASSERT_EQ(p.at("results").size(), 2u);
    EXPECT_EQ(p.at("results")[0].at("relay_client_id"), "dead");
    EXPECT_FALSE(p.at("results")[0].at("reachable").get<bool>());
    EXPECT_EQ(p.at("results")[1].at("relay_client_id"), "r1");
    EXPECT_TRUE(p.at("results")[1].at("reachable").get<bool>());
    // The key is present for the receiver and absent for the sender.
    EXPECT_EQ(p.contains("pubkey"), receiver);
    if (receiver) {
      EXPECT_EQ(p.at("pubkey").get<std::string>().size(), 64u);
    }
  }
  EXPECT_TRUE(eventuallyTrue([&] { return f.count("relay_probe_result") == 2; }));
  // Without a probe id: dropped with a log line.
  f.feed(Frame("relay_probe_assign", "server",
               {{"task_id", "t1"}, {"sender_id", f.me}, {"receiver_id", "x"}, {"role", "sender"}, {"expire_ts", 0}}));
  ASSERT_TRUE(
      eventuallyTrue([&] { return f.logCount("relay probe assign ignored: missing task or probe id") == 1; }));
}

}  // namespace
}  // namespace pelorvane::app
