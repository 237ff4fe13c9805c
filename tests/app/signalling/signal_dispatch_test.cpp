/*
 * Tests how received signalling frames are sorted and handed on: who may send a kind, which owner
 * it reaches, and what is dropped. The tests feed a frame to a SignalFixture's App and read the
 * outcome from the recorded owner calls, the frames sent back, the window events, the log and the
 * token queue. Sender checks compare against state held by the App and its fake services, so the
 * active task, the peer connection and the accepted relays must be set before the frame is fed.
 * The last test runs the real read loop on its own thread and ends it by closing the connection.
 */
#include "app/signalling/signal_dispatch.h"

#include <stdexcept>

#include "app/signalling/signal_fixture.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;

// Every kind the read loop acts on, with who may send it and where it runs.
TEST(SignalKindTable, SendersAndTasks) {
  using R = SenderRule;
  // One expected table entry, written out apart from the table so that a changed rule has to be
  // changed in both places.
  struct Row {
    std::string_view kind;
    SenderRule sender;
    bool ownTask;
  };
  const Row rows[] = {
      {"join", R::Any, false},                          {"leave", R::Any, false},
      {"member_list", R::Any, false},                   {"device_profile", R::Any, false},
      {"config", R::ServerOnly, false},                 {"offer", R::SessionPeer, false},
      {"answer", R::SessionPeer, false},                {"candidate", R::SessionPeer, false},
      {"file_offer", R::NotSelf, false},                {"file_revoke", R::Any, false},
      {"file_req", R::Any, false},                      {"file_req_queued", R::RequestedPeer, false},
      {"task_term", R::Any, false},                     {"p2p_advertise", R::NotSelf, false},
      {"p2p_relay", R::Any, false},                     {"p2p_reject", R::Any, false},
      {"relay_plan", R::TaskPeer, false},               {"relay_block", R::Any, false},
      {"relay_reassign", R::ServerOnly, true},          {"relay_exhausted", R::ServerOnly, false},
      {"relay_probe_assign", R::ServerOnly, true},      {"relay_tunnel_assign", R::ServerOnly, false},
      {"relay_tunnel_ready", R::Any, false},            {"relay_tunnel_failed", R::Any, false},
      {"relay_token_refresh", R::ServerOnly, false},    {"token_granted", R::ServerOnly, false},
      {"token_denied", R::ServerOnly, false},           {"token_queued", R::ServerOnly, false},
      {"adaptive_path", R::Any, false},                 {"transport_plugin", R::Any, false},
      {"transport_plugin_config", R::ServerOnly, false}, {"file_route_reply", R::ServerOnly, false},
      {"nat_profile_exchange", R::NotSelf, false},      {"offline_bind_challenge", R::ServerOnly, false},
      {"relay_admission_response", R::ServerOnly, false}, {"error", R::ServerOnly, false},
      {"offline_bind_request", R::Never, false},
      {"offline_unbind", R::Never, false},
  };
  // The kinds listed above are all different and each is looked up below, so equal sizes mean the
  // table holds exactly these kinds. A kind added to the table without a row here fails at this
  // line.
  EXPECT_EQ(SignalKindTable().size(), std::size(rows));
  for (const auto& r : rows) {
    const SignalKindRule* rule = FindSignalKindRule(r.kind);
    // A kind without a rule gives a null pointer, so the test has to stop here before the rule is
    // read.
    ASSERT_NE(rule, nullptr) << r.kind;
    EXPECT_EQ(rule->sender, r.sender) << r.kind;
    EXPECT_EQ(rule->ownTask, r.ownTask) << r.kind;
  }
  // Every server-only kind of the envelope is server-only in the table too.
  for (const auto& rule : SignalKindTable()) {
    // The check runs one way only: a kind may be server-only in the table without the envelope
    // counting it as such.
    if (common::IsServerOnlyKind(rule.kind)) {
      EXPECT_EQ(rule.sender, SenderRule::ServerOnly) << rule.kind;
    }
  }
  // Kinds this client only sends are not handled on receipt.
  for (std::string_view k : {"network_model", "req_token", "relay_request", "client_diagnostics", "contribution"})
    EXPECT_EQ(FindSignalKindRule(k), nullptr) << k;
}

// Stands in for the peer connection and keeps the calls made on it in order, so a test can check
// both that a description arrived and what came before it.
class FakePeer : public PeerConnectionHandle {
 public:
  Status SetRemoteDescription(const SessionDescription& d) override {
    // The call is recorded before the failure is decided, so a refused description still adds one
    // entry to the list.
    calls.push_back("remote " + d.type);
    if (failRemote) return Fail("bad sdp");
    return Ok();
  }
  // Leaves no entry in the calls, which is why an answered offer shows only the remote and the
  // local description. The fixed text lets a test find this very answer in the frame that is sent.
  Result<SessionDescription> CreateAnswer() override { return SessionDescription{"answer", "v=0 answer"}; }
  Status SetLocalDescription(const SessionDescription& d) override {
    calls.push_back("local " + d.type);
    return Ok();
  }
  Status AddICECandidate(const ICECandidateInit& c) override {
    calls.push_back("candidate " + c.candidate);
    return Ok();
  }
  std::vector<std::string> calls;
  bool failRemote = false;
};

// This client's active download of offerID from peer-b.
std::shared_ptr<TransferTask> downloadFromB(std::string id, std::string offerID, std::string status) {
  auto task = std::make_shared<TransferTask>();
  task->ID = std::move(id);
  task->OfferID = std::move(offerID);
  // The download's peer is the member that the queue position and relay plan checks compare a
  // sender with, so tests send from peer-b to pass and from peer-c to be refused.
  task->PeerID = "peer-b";
  task->Direction = "download";
  task->Status = std::move(status);
  return task;
}

// Trust rules: who may send which kind. Each case is fed to a fresh App
// whose active download "task_1" of "offer_x" asked "peer-b", whose peer
// connection exists, and which agreed to relay task "task_r" for "peer-r".
// Owners that run on tasks of their own are waited for before the verdict.
TEST(SignalDispatch, SenderTrust) {
  // One frame and its expected outcome. An empty sender stands for this client's own id, which is
  // filled in when the frame is built.
  struct Case {
    std::string name;
    std::string type;
    std::string sender;
    json payload;
    std::string group;
    std::string expectCall;   // "" = nothing reaches an owner
    std::string expectEvent;  // an event that must be emitted ("" = none of the watched ones)
  };
  // A session description travels as a JSON string whose content is JSON text again, not as a
  // nested object, so this stays a plain string.
  const std::string sdp = R"({"type":"offer","sdp":"v=0"})";
  // The payloads below are built before any fixture exists, so the id is spelled out here and
  // compared with the fixture's own in the loop.
  const std::string me = "client_0a1b2c3d4e5f";
  // Relay plans with no usable blocks are ignored whoever sends them. With one block that names
  // this client as relay, the plan is complete for both roles, so a refused case can only be due
  // to its sender, task or addressing.
  const json block = json::array({{{"block_index", 0}, {"offset", 0}, {"size", 4}, {"relay_client_id", me}}});
  // Most refusals sit next to an accepted frame of the same kind that differs in one point, so the
  // refusal is tied to that point and not to a broken payload. For example, config reaches its
  // owner from "server" but not from "peer-b" or from "Server", so the sender name is matched with
  // its case. Likewise the plugin config is taken for room-1 and dropped for room-2.
  const std::vector<Case> cases = {
      {"config from server", "config", "server", json::object(), "room-1", "config room-1", ""},
      {"config from a member", "config", "peer-b", json::object(), "room-1", "", ""},
      {"config from 'Server'", "config", "Server", json::object(), "room-1", "", ""},
      {"plugin config from a member", "transport_plugin_config", "peer-b", json::object(), "room-1", "", ""},
      {"plugin config for another room", "transport_plugin_config", "server", json::object(), "room-2", "", ""},
      {"plugin config", "transport_plugin_config", "server", json::object(), "room-1", "catalog", ""},
      {"route reply from a member", "file_route_reply", "peer-c", json::object(), "room-1", "", ""},
      {"route reply", "file_route_reply", "server", json::object(), "room-1", "fileRouteReply", ""},
      {"offline challenge from a member", "offline_bind_challenge", "peer-c", json::object(), "room-1", "", ""},
      {"relay tunnel assign from a member", "relay_tunnel_assign", "peer-c",
       json{{"task_id", "t1"}, {"relay_addr", "1.2.3.4:5"}, {"sender_id", "x"}, {"receiver_id", "y"}}, "room-1", "",
       ""},
      {"relay probe assign from a member", "relay_probe_assign", "peer-c",
       json{{"task_id", "t1"}, {"role", "relay"}}, "room-1", "", ""},
      {"relay probe assign", "relay_probe_assign", "server", json{{"task_id", "t1"}, {"role", "relay"}}, "room-1",
       "probeAssign t1", ""},
      {"relay reassign from a member", "relay_reassign", "peer-c", json{{"task_id", "t1"}}, "room-1", "", ""},
      {"relay reassign", "relay_reassign", "server", json{{"task_id", "t1"}}, "room-1", "reassign t1", ""},
      {"offline bind request from the server", "offline_bind_request", "server", json::object(), "room-1", "", ""},
      {"webrtc offer from the session peer", "offer", "peer-b", sdp, "room-1", "natProfile", ""},
      {"webrtc offer from a third member", "offer", "peer-c", sdp, "room-1", "", ""},
      {"webrtc answer from a third member", "answer", "peer-c", R"({"type":"answer","sdp":"v=0"})", "room-1", "", ""},
      {"candidate from the session peer", "candidate", "peer-b", json{{"candidate", "c1"}}, "room-1",
       "allowPunch peer-b c1", ""},
      {"candidate from a third member", "candidate", "peer-c", json{{"candidate", "c1"}}, "room-1", "", ""},
      {"self-sent advertisement", "p2p_advertise", "", json::object(), "room-1", "", ""},
      {"advertisement without client_id", "p2p_advertise", "peer-c", json::object(), "room-1",
       "upsertPeer peer-c peer-c", ""},
      {"self-sent NAT profile", "nat_profile_exchange", "", json::object(), "room-1", "", ""},
      {"NAT profile", "nat_profile_exchange", "peer-c", json::object(), "room-1", "natExchange peer-c", ""},
      {"queue position from the asked member", "file_req_queued", "peer-b",
       json{{"offerId", "offer_x"}, {"position", 2}, {"target_client_id", me}}, "room-1", "", "file_req_queue_pos"},
      {"queue position without a target", "file_req_queued", "peer-b", json{{"offerId", "offer_x"}, {"position", 2}},
       "room-1", "", ""},
      {"queue position from a member not asked", "file_req_queued", "peer-c",
       json{{"offerId", "offer_x"}, {"position", 2}, {"target_client_id", me}}, "room-1", "", ""},
      {"queue position for another offer", "file_req_queued", "peer-b",
       json{{"offerId", "offer_y"}, {"position", 2}, {"target_client_id", me}}, "room-1", "", ""},
      {"relay plan from the task's peer", "relay_plan", "peer-b",
       json{{"task_id", "task_1"}, {"target_client_id", me}, {"assignments", block}}, "room-1", "pgPlan task_1 1",
       "relay_plan"},
      {"relay plan from a third member", "relay_plan", "peer-c",
       json{{"task_id", "task_1"}, {"target_client_id", me}, {"assignments", block}}, "room-1", "", ""},
      {"relay plan for another task", "relay_plan", "peer-b",
       json{{"task_id", "task_9"}, {"target_client_id", me}, {"assignments", block}}, "room-1", "", ""},
      {"relay plan to a relay from its requester", "relay_plan", "peer-r",
       json{{"task_id", "task_r"}, {"target_client_id", "x"}, {"relays", {me}}, {"assignments", block}}, "room-1",
       "relayForward task_r 1", "relay_plan"},
      {"relay plan to a relay from another member", "relay_plan", "peer-c",
       json{{"task_id", "task_r"}, {"target_client_id", "x"}, {"relays", {me}}, {"assignments", block}}, "room-1", "",
       ""},
      {"relay plan naming this client in no role", "relay_plan", "peer-b",
       json{{"task_id", "task_1"}, {"target_client_id", "x"}, {"assignments", block}}, "room-1", "", ""},
      {"token grant from a member", "token_granted", "peer-b", nullptr, "room-1", "", ""},
  };
  // Only these two events are counted. An accepted case may emit others without failing.
  const std::vector<std::string_view> watched = {events::kFileReqQueuePos, events::kRelayPlan};
  for (const auto& c : cases) {
    SignalFixture f;
    ASSERT_EQ(f.me, me);
    auto peer = std::make_shared<FakePeer>();
    f.svc->peer = peer;
    // The agreement is stored as a pair of requester and task, so peer-c naming the same task_r is
    // still refused.
    f.svc->relayAccepted.insert({"peer-r", "task_r"});
    AppTestAccess::setActiveTask(*f.app, downloadFromB("task_1", "offer_x", "transferring"));
    f.feed(Frame(c.type, c.sender.empty() ? f.me : c.sender, c.payload, c.group));
    ASSERT_TRUE(AppTestAccess::waitIdle(*f.app)) << c.name;
    auto calls = f.svc->rec.calls();
    if (c.expectCall.empty()) {
      EXPECT_TRUE(calls.empty()) << c.name << ": " << (calls.empty() ? "" : calls[0]);
      // Offers, answers and candidates act on the peer connection directly, so an empty owner
      // record alone would not show that they were dropped.
      EXPECT_TRUE(peer->calls.empty()) << c.name;
    } else {
      // Only the presence of the call is checked, since one frame may cause several: an accepted
      // WebRTC offer records retryPunch as well as natProfile.
      EXPECT_TRUE(f.svc->rec.has(c.expectCall)) << c.name;
    }
    for (const auto& ev : watched) {
      // Both watched events are checked in every case, so an event that belongs to the other kind
      // fails too.
      EXPECT_EQ(f.eventsNamed(ev).size(), ev == c.expectEvent ? 1u : 0u) << c.name << ": " << ev;
    }
    // Token grants go into a queue and not to a recorded owner, so this is the line that catches a
    // grant taken from a member.
    EXPECT_EQ(f.app->tokenQueue()->Size(), 0u) << c.name;
  }
}

// Follows one offer through its three outcomes: no connection yet, answered, and failing at the
// remote description. The same App is used throughout, so the counts of sent answers and peer
// calls carry over from step to step.
TEST(SignalDispatch, WebRTCOfferIsAnsweredOnce) {
  SignalFixture f;
  // Before the peer connection exists: dropped without a line.
  auto task = std::make_shared<TransferTask>();
  // The sender is already the task's peer, so the missing connection is the only reason for the
  // first drop. The same frame is answered once the connection is set.
  task->PeerID = "peer-b";
  task->Status = "pending";
  AppTestAccess::setActiveTask(*f.app, task);
  f.feed(Frame("offer", "peer-b", R"({"type":"offer","sdp":"v=0"})"));
  EXPECT_TRUE(f.conn->sent("answer").empty());
  EXPECT_EQ(f.logText().find("Received WebRTC Offer"), std::string::npos);

  auto peer = std::make_shared<FakePeer>();
  f.svc->peer = peer;
  f.feed(Frame("offer", "peer-b", R"({"type":"offer","sdp":"v=0"})"));
  // The order matters: an answer can only be made for an offer that has been set as the remote
  // description, and it must be set locally as well.
  EXPECT_EQ(peer->calls, (std::vector<std::string>{"remote offer", "local answer"}));
  auto answers = f.conn->sent("answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].sender_id, f.me);
  EXPECT_EQ(answers[0].group_key, "room-1");
  ASSERT_TRUE(answers[0].payload.IsString());
  // The text is compared as a whole, so the order of the keys counts. A JSON object that sorts its
  // keys would write sdp before type and fail here.
  EXPECT_EQ(answers[0].payload->get<std::string>(), R"({"type":"answer","sdp":"v=0 answer"})");
  EXPECT_EQ(f.svc->rec.calls(), (std::vector<std::string>{"natProfile", "retryPunch"}));
  const std::string log = f.logText();
  EXPECT_NE(log.find("📥 Received WebRTC Offer from peer-b"), std::string::npos);
  EXPECT_NE(log.find("📤 Sent WebRTC Answer"), std::string::npos);

  // A description that fails stops before the answer, with its line.
  peer->failRemote = true;
  // This offer adds a third entry to the peer's calls, the failed remote description, but no local
  // one and no second answer.
  f.feed(Frame("offer", "peer-b", R"({"type":"offer","sdp":"v=0"})"));
  EXPECT_EQ(f.conn->sent("answer").size(), 1u);
  EXPECT_NE(f.logText().find("❌ SetRemoteDescription error: bad sdp"), std::string::npos);
  // A payload that is not a string of JSON ends silently.
  f.feed(Frame("offer", "peer-b", json{{"type", "offer"}}));
  f.feed(Frame("answer", "peer-b", "not json"));
  // Three is the two calls of the answered offer plus the failed one, so neither malformed payload
  // reached the connection.
  EXPECT_EQ(peer->calls.size(), 3u);
}

// Fills the token queue to its bound and checks that further signals are dropped, so that the
// thread feeding frames is never held up by a slow reader.
TEST(SignalDispatch, TokenQueueNeverWaits) {
  SignalFixture f;
  auto q = f.app->tokenQueue();
  f.feed(Frame("token_granted", "peer-b", nullptr));  // a member cannot grant
  EXPECT_EQ(q->Size(), 0u);
  // Nine grants and one denial make ten entries, which is the queue's bound. Both kinds share the
  // one queue.
  for (int i = 0; i < 9; ++i) f.feed(Frame("token_granted", "server", nullptr));
  f.feed(Frame("token_denied", "server", nullptr));
  EXPECT_EQ(q->Size(), 10u);
  EXPECT_TRUE(f.sawStdErr("Token granted signal sent to channel"));
  f.feed(Frame("token_granted", "server", nullptr));
  f.feed(Frame("token_denied", "server", nullptr));
  // With the queue full it is the new signals that are lost and the ten waiting ones that stay, so
  // the first one read below is still a grant.
  EXPECT_EQ(q->Size(), 10u);
  EXPECT_TRUE(f.sawStdErr("Token granted signal dropped (channel full or no receiver)"));
  EXPECT_EQ(*q->TryRecv(), "granted");

  f.feed(Frame("token_queued", "server", json{{"position", 3}}));
  // The position is text here and not a number, so it emits nothing and the single event below
  // comes from the frame before it.
  f.feed(Frame("token_queued", "server", json{{"position", "3"}}));
  auto pos = f.eventsNamed(events::kTokenQueuePos);
  ASSERT_EQ(pos.size(), 1u);
  EXPECT_EQ(pos[0], json::array({3.0}));
}

TEST(SignalDispatch, RelayKinds) {
  struct Case {
    std::string name;
    std::string type;
    std::string sender;
    json payload;
    std::vector<std::string> calls;  // exactly these owner calls, in order
    std::string event;               // an event that must (or, prefixed "!", must not) be emitted
    std::string logLine;
  };
  const std::string me = "client_0a1b2c3d4e5f";
  // The two plans differ only in the relay they name. A relay needs a block under its own id,
  // while the plan's target accepts blocks served by others.
  json assignMine = json::array({{{"block_index", 0}, {"offset", 0}, {"size", 10}, {"relay_client_id", me}}});
  json assignOther = json::array({{{"block_index", 0}, {"offset", 0}, {"size", 10}, {"relay_client_id", "r2"}}});
  // A missing target is read differently by kind: a p2p_relay request without one is ignored,
  // while a p2p_reject or relay_block without one is still handled. A relay tunnel without
  // relay_client_id is open to any relay, but one naming r9 is not for this client. As sender, the
  // client uses sender_tunnel_id, so ids 7 and 8 give "tunnel t 7". A token refresh takes only the
  // entry under this client's id, hence expiry 2 and not 1.
  const std::vector<Case> cases = {
      {"relay request without target", "p2p_relay", "peer-b", json{{"task_id", "t"}}, {}, "!p2p_relay_request", ""},
      {"relay request, cannot relay", "p2p_relay", "peer-b", json{{"task_id", "t"}, {"target_client_id", me}},
       {"reject peer-b t relay capability unavailable"}, "!p2p_relay_request", ""},
      {"relay accepted", "p2p_relay", "peer-b",
       json{{"task_id", "t"}, {"target_client_id", me}, {"ack", "accepted"}}, {"relayAccepted peer-b t"},
       "p2p_relay_accepted", "Peer relay accepted by peer-b"},
      {"reject without target", "p2p_reject", "peer-b", json{{"task_id", "t"}, {"reason", "busy"}},
       {"relayRejected peer-b t busy"}, "", "Peer relay rejected by peer-b: busy"},
      {"reject for another", "p2p_reject", "peer-b", json{{"target_client_id", "x"}}, {}, "", ""},
      {"block without target", "relay_block", "peer-b", json{{"task_id", "t"}}, {}, "relay_block", ""},
      {"plan as target without blocks", "relay_plan", "peer-b",
       json{{"task_id", "t"}, {"target_client_id", me}, {"assignments", json::array()}}, {}, "!relay_plan",
       "relay plan ignored: empty assignments for task t"},
      {"plan as target", "relay_plan", "peer-b",
       json{{"task_id", "t"}, {"target_client_id", me}, {"file_size", 10.0}, {"assignments", assignOther}},
       {"pgPlan t 1"}, "relay_plan", ""},
      {"plan as relay without blocks", "relay_plan", "peer-b",
       json{{"task_id", "t"}, {"target_client_id", "x"}, {"relays", {me}}, {"assignments", assignOther}}, {},
       "!relay_plan", "relay plan ignored: no blocks assigned to relay " + me + " for task t"},
      {"plan as relay", "relay_plan", "peer-b",
       json{{"task_id", "t"}, {"target_client_id", "x"}, {"relays", {me}}, {"assignments", assignMine}},
       {"relayForward t 1"}, "relay_plan", ""},
      {"plan for others", "relay_plan", "peer-b", json{{"task_id", "t"}, {"target_client_id", "x"}}, {}, "!relay_plan",
       ""},
      {"tunnel for any relay", "relay_tunnel_assign", "server",
       json{{"task_id", "t"}, {"target_role", "relay"}, {"sender_id", "s"}, {"receiver_id", me},
            {"sender_pubkey", "ab"}},
       {"derive t ab", "tunnelRelay t"}, "", ""},
      {"tunnel for another relay", "relay_tunnel_assign", "server",
       json{{"task_id", "t"}, {"target_role", "relay"}, {"relay_client_id", "r9"}}, {}, "", ""},
      {"tunnel as sender", "relay_tunnel_assign", "server",
       json{{"task_id", "t"}, {"relay_addr", "1.2.3.4:9"}, {"sender_id", me}, {"sender_tunnel_id", 7},
            {"recv_tunnel_id", 8}},
       {"tunnel t 7"}, "", ""},
      {"tunnel of an attempt that is not live", "relay_tunnel_assign", "server",
       json{{"task_id", "online-peer-0123456789abcdef0123456789abcdef"}, {"relay_addr", "1.2.3.4:9"},
            {"sender_id", me}, {"sender_tunnel_id", 7}},
       {}, "", ""},
      {"tunnel ready of an attempt that is not live", "relay_tunnel_ready", "peer-b",
       json{{"task_id", "online-peer-0123456789abcdef0123456789abcdef"}, {"tunnel_id", 4.0}}, {}, "", ""},
      {"tunnel without address", "relay_tunnel_assign", "server", json{{"task_id", "t"}}, {}, "",
       "relay tunnel assign missing task or addr"},
      {"tunnel record of the wrong shape", "relay_tunnel_assign", "server", json{{"task_id", 5}}, {}, "",
       "relay tunnel assign decode failed"},
      {"probe for the other role", "relay_probe_assign", "server",
       json{{"task_id", "t"}, {"role", "sender"}, {"sender_id", "x"}}, {}, "", ""},
      {"probe as receiver", "relay_probe_assign", "server",
       json{{"task_id", "t"}, {"role", "receiver"}, {"receiver_id", me}}, {"probeAssign t"}, "", ""},
      {"tunnel ready", "relay_tunnel_ready", "peer-b", json{{"task_id", "t"}, {"tunnel_id", 4.0}},
       {"tunnelReady t 4", "tunnelReceive t"}, "", ""},
      {"token refresh", "relay_token_refresh", "server",
       json{{"task_id", "t"},
            {"refreshed_tokens", {{{"relay_client_id", "r2"}, {"relay_token", "a"}, {"expire_ts", 1}},
                                  {{"relay_client_id", me}, {"relay_token", "b"}, {"expire_ts", 2}}}}},
       {"rotate t " + me + " 2"}, "", ""},
      {"tunnel failed", "relay_tunnel_failed", "peer-b", json{{"task_id", "t"}, {"reason", "dial"}}, {}, "",
       "relay tunnel peer failed: task=t sender=peer-b reason=dial"},
  };
  for (const auto& c : cases) {
    SignalFixture f;
    // Plans come from the peer of this client's task "t", which also asked it to relay "t".
    AppTestAccess::setActiveTask(*f.app, downloadFromB("t", "", "transferring"));
    f.svc->relayAccepted.insert({"peer-b", "t"});
    f.feed(Frame(c.type, c.sender, c.payload));
    ASSERT_TRUE(AppTestAccess::waitIdle(*f.app)) << c.name;
    // The whole list is compared, so an empty one means that no owner was called, and for two
    // calls the order counts, as with deriving the key before the tunnel relay starts.
    EXPECT_EQ(f.svc->rec.calls(), c.calls) << c.name;
    if (!c.event.empty()) {
      // For "!relay_plan" the mark is cut off and the event relay_plan must be seen zero times;
      // without the mark it must be seen exactly once.
      const bool negate = c.event[0] == '!';
      auto evs = f.eventsNamed(negate ? c.event.substr(1) : c.event);
      EXPECT_EQ(evs.size(), negate ? 0u : 1u) << c.name;
    }
    if (!c.logLine.empty()) {
      EXPECT_NE(f.logText().find(c.logLine), std::string::npos) << c.name;
    }
  }
}

TEST(SignalDispatch, FileReqRoutesControlMessages) {
  SignalFixture f;
  // The key's presence picks the route and not its value: false still reaches the capability
  // refresh.
  f.feed(Frame("file_req", "peer-b", json{{"offerId", "o"}, {"capability_refresh", false}}));
  f.feed(Frame("file_req", "peer-b", json{{"offerId", "o"}, {"online_policy_control", json::object()}}));
  // A string payload that merely spells a key name has no fields, so it reaches no owner and adds
  // nothing to the list below.
  f.feed(Frame("file_req", "peer-b", "offerId"));
  f.feed(Frame("task_term", "peer-b", json::object()));
  EXPECT_EQ(f.svc->rec.calls(), (std::vector<std::string>{"capabilityRefresh", "policyControl", "terminate peer-b"}));

  // Positions: only from the member asked, addressed to this client, numbers only.
  auto task = downloadFromB("", "o", "pending");
  AppTestAccess::setActiveTask(*f.app, task);
  f.feed(Frame("file_req_queued", "peer-b", json{{"offerId", "o"}, {"position", 2}, {"target_client_id", f.me}}));
  f.feed(Frame("file_req_queued", "peer-b", json{{"offerId", "o"}, {"position", 4}}));
  f.feed(Frame("file_req_queued", "peer-b", json{{"offerId", "o"}, {"position", 5}, {"target_client_id", "x"}}));
  f.feed(Frame("file_req_queued", "peer-b", json{{"offerId", "o"}, {"position", "2"}, {"target_client_id", f.me}}));
  // This is a number, so it counts as a position although it is far outside the range of int,
  // where a plain cast would be undefined behaviour.
  f.feed(Frame("file_req_queued", "peer-b", json{{"offerId", "o"}, {"position", 1e300}, {"target_client_id", f.me}}));
  auto pos = f.eventsNamed(events::kFileReqQueuePos);
  // The two events come from position 2 and from 1e300. The frames without a target, with another
  // target and with a position given as text emit none.
  ASSERT_EQ(pos.size(), 2u);
  EXPECT_EQ(pos[0], json::array({2.0}));
  EXPECT_NE(f.logText().find("[file_req queue] in queue, position=2"), std::string::npos);
  // An upload is no one's request: its peer gives no position.
  task->Direction = "upload";
  f.feed(Frame("file_req_queued", "peer-b", json{{"offerId", "o"}, {"position", 3}, {"target_client_id", f.me}}));
  EXPECT_EQ(f.eventsNamed(events::kFileReqQueuePos).size(), 2u);
}

// Fails in a single handler and records the rest as usual, so one frame of the burst throws while
// the exit actions can still be checked.
class ThrowingServices : public RecordingSignalServices {
 public:
  void HandleAdaptivePathSignal(const common::SignalMessage&) override { throw std::runtime_error("boom"); }
};

// Sends broken frames through the real loop and then one good offer, to show that neither bad
// input nor a throwing owner ends the reading. Only the closed connection does.
TEST(ReadLoop, BadFramesAreDroppedAndTheLoopReadsOn) {
  SignalFixture f;
  auto throwing = std::make_shared<ThrowingServices>();
  // The App keeps its options: rebuild it around the throwing owner.
  f.app.reset();
  AppOptions o = testOptions(f.fakes.all(), f.dir.path() / "Pelorvane-Client");
  o.signal = throwing;
  // The loop writes these lines from its own thread while the test looks through them, so they are
  // added under the mutex.
  o.stdErr = [&f](std::string_view l) {
    std::lock_guard lk(f.stdErrMu);
    f.stdErrLines.emplace_back(l);
  };
  f.app = App::New(prodConfig(), o);
  // The rebuilt App has none of the fixture's wiring, so the hooks, context, room and connection
  // are set again before the loop starts.
  f.app->SetWindowHooks(f.events.hooks());
  AppTestAccess::setContext(*f.app, Context::Background());
  f.app->setCurrentGroup("room-1");
  AppTestAccess::setConn(*f.app, f.conn);

  // The frames go wrong at successive depths: text that is not JSON, JSON that is no envelope,
  // about two million opening braces as a nesting test, known kinds with fields of the wrong type,
  // an owner that throws, and an unknown kind.
  const std::vector<std::string> burst = {
      "",
      "not json",
      "[1,2,3]",
      R"({"type":5})",
      std::string(1 << 21, '{'),
      Frame("config", "server", json::array({1})),
      Frame("file_offer", "peer-b", json{{"id", "x"}, {"fileName", "a"}, {"fileSize", 1.5}}),
      Frame("file_offer", "peer-b", json::array()),
      Frame("relay_plan", "peer-b", json{{"assignments", "none"}, {"relays", 3}, {"file_size", "big"}}),
      Frame("relay_exhausted", "server", json{{"task_id", json::array()}}),
      Frame("file_req", "peer-b", json{{"offerId", 7}}),
      Frame("candidate", "peer-b", 12),
      Frame("adaptive_path", "peer-b", json::object()),  // the owner fails
      Frame("p2p_advertise", "peer-b", json{{"addrs", "x"}, {"relay_score", "high"}}),
      Frame("no_such_kind", "peer-b", nullptr),
  };
  // From here until the join only EXPECT checks are used. An ASSERT that returned early would
  // destroy a thread that is still joinable, and that terminates the whole test program.
  std::thread loop([&] { f.app->readSignalingLoop(f.conn); });
  for (int round = 0; round < 20; ++round)
    for (const auto& b : burst) f.conn->incoming.Send(b);
  // Sent after all 20 rounds, so its offer shows up only if the loop has read past every bad
  // frame, including 20 throws.
  f.conn->incoming.Send(Frame("file_offer", "peer-b", json{{"id", "offer_ok"}, {"fileName", "a.txt"}, {"fileSize", 3}}));
  // A size of exactly one also shows that the malformed offers, such as the one with a size of
  // 1.5, added nothing.
  EXPECT_TRUE(eventuallyTrue([&] { return f.app->offerListCopy().size() == 1; }));
  EXPECT_TRUE(f.sawStdErr("[Signaling] readSignalingLoop recovered from panic: boom"));
  EXPECT_TRUE(f.sawStdErr("[Signaling] Invalid config payload"));
  // An owner's failure must not set off the exit actions; they belong to the end of the socket.
  EXPECT_TRUE(throwing->rec.calls().empty() || !throwing->rec.has("forgetPTCP"));
  // The socket's end ends the loop, and the exit actions run in order.
  f.conn->incoming.Close();
  // The exit actions run on the loop's thread, so the record is complete only after the join.
  loop.join();
  auto calls = throwing->rec.calls();
  // Guards the index below, since size() - 2 would wrap around on a shorter list. Only the last
  // two entries are compared because the burst may have recorded calls of its own.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "forgetPTCP");
  EXPECT_EQ(calls.back(), "warmupConn false");
  // The list of offers outlives the connection: the end of the loop does not clear it.
  EXPECT_EQ(f.app->offerListCopy()[0].ID, "offer_ok");
}

}  // namespace
}  // namespace pelorvane::app
