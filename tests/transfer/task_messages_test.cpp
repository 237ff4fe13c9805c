/*
 * Fixes the form of the messages that peers exchange about a task: capability refreshes, download
 * requests, terminations and relay requests. Most checks compare the whole encoded text, so the
 * order of members and the absence of unset ones are part of what is tested. The termination test
 * also follows a message round, from notice to acknowledgement to encoded text and back through
 * the parser.
 */
#include "transfer/task_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pelorvane::transfer {
namespace {

using nlohmann::json;
using common::TransportPluginCapability;

// 32 hex digits, the valid form; the cases below shorten it, change its case or replace it.
const std::string kID = "00112233445566778899aabbccddeeff";

TEST(CapabilityRefresh, ParseTable) {
  struct Case {
    const char* rule;
    json payload;
    bool refresh, valid;
  };
  const Case cases[] = {
      {"download request", json{{"offerId", "o"}}, false, false},
      {"not an object", json::array({1}), false, false},
      {"request", json{{"capability_refresh", "request"}, {"capability_refresh_id", kID}}, true, true},
      {"response", json{{"capability_refresh", "response"}, {"capability_refresh_id", kID}}, true, true},
      {"hello", json{{"capability_refresh", "hello"}, {"capability_refresh_id", kID}}, true, false},
      {"not a text", json{{"capability_refresh", true}, {"capability_refresh_id", kID}}, true, false},
      {"null member", json{{"capability_refresh", nullptr}}, true, false},
      {"short id", json{{"capability_refresh", "request"}, {"capability_refresh_id", kID.substr(2)}}, true, false},
      {"upper case hex decodes",
       json{{"capability_refresh", "request"}, {"capability_refresh_id", "00112233445566778899AABBCCDDEEFF"}}, true,
       true},
      {"not hex", json{{"capability_refresh", "request"}, {"capability_refresh_id", std::string(32, 'z')}}, true,
       false},
      {"id a number", json{{"capability_refresh", "request"}, {"capability_refresh_id", 5}}, true, false},
  };
  for (const auto& c : cases) {
    // The result has two levels. No value means the payload is not a refresh at all, which the
    // mere presence of capability_refresh decides, even when it is null. A value with valid unset
    // is a refresh that has a wrong kind or id.
    auto m = ParseCapabilityRefresh(c.payload);
    EXPECT_EQ(m.has_value(), c.refresh) << c.rule;
    if (m) {
      EXPECT_EQ(m->valid, c.valid) << c.rule;
    }
  }
  // Wrongly typed side members do not spoil the message: the numeric task_id is read as an empty
  // text.
  auto m = ParseCapabilityRefresh(json{{"capability_refresh", "request"},
                                       {"capability_refresh_id", kID},
                                       {"target_client_id", "me"},
                                       {"task_id", 7},
                                       {"offer_id", "o1"}});
  EXPECT_EQ(m->targetClientID, "me");
  EXPECT_EQ(m->taskID, "");
  EXPECT_EQ(m->offerID, "o1");
}

TEST(CapabilityRefresh, PluginListsAndPayload) {
  const TransportPluginCapability etcat{"etcat", 1, {}}, tailcat{"tailcat", 2, {}}, direct{"direct", 1, {}};
  const TransportPluginCapability meshNodes{"etcat", 1, {"node-a"}}, other{"quic-x", 1, {}};
  json basicOnly;
  // Known plugins without node ids fit the plain list, and the extended list is then left out
  // altogether.
  AppendTransportPluginLists(basicOnly, {etcat, tailcat, direct});
  EXPECT_EQ(basicOnly.dump(),
            R"({"transport_plugins":[{"id":"etcat","protocol_version":1},{"id":"tailcat","protocol_version":2},)"
            R"({"id":"direct","protocol_version":1}]})");
  json withNodes;
  // Node ids move a plugin to the extended list, but the plain list is still written, empty.
  AppendTransportPluginLists(withNodes, {meshNodes});
  EXPECT_EQ(withNodes.dump(),
            R"({"transport_plugins":[],"transport_plugins_extended":[{"id":"etcat","node_ids":["node-a"],)"
            R"("protocol_version":1}]})");
  json mixed;
  // One plugin outside the plain form brings in the extended list, which then carries all of them:
  // etcat stands in both lists and quic-x only in the second, hence 1 and 2.
  AppendTransportPluginLists(mixed, {etcat, other});
  EXPECT_EQ(mixed["transport_plugins"].size(), 1u);
  EXPECT_EQ(mixed["transport_plugins_extended"].size(), 2u);

  auto p = CapabilityRefreshPayload("request", kID, "peer-b", "task_1", "offer_1", {etcat});
  // Members come out in alphabetical order, and relay_candidates is written even when empty.
  EXPECT_EQ(*p.Encode(),
            R"({"capability_refresh":"request","capability_refresh_id":"00112233445566778899aabbccddeeff",)"
            R"("offer_id":"offer_1","relay_candidates":[],"target_client_id":"peer-b","task_id":"task_1",)"
            R"("transport_plugins":[{"id":"etcat","protocol_version":1}]})");
  // This request spells its offer member offerId, while the refresh above uses offer_id; the parse
  // table relies on such a request having no capability_refresh member.
  auto d = DownloadRequestPayload("offer_1", "task_1", "peer-b", true, 1, {});
  EXPECT_EQ(*d.Encode(),
            R"({"adaptive_version":1,"offerId":"offer_1","qos":"default","startup_probe_gate":true,)"
            R"("target_client_id":"peer-b","task_id":"task_1","transport_plugins":[]})");
}

TEST(Termination, NoticeAckAndRemovalRecords) {
  auto notice = TerminationNotice("task_1", "offer_1", "peer-b", kID);
  EXPECT_EQ(*TerminationPayloadJson(notice).Encode(),
            R"({"task_id":"task_1","offer_id":"offer_1","target_client_id":"peer-b","reason":"user_cancelled",)"
            R"("notification_id":"00112233445566778899aabbccddeeff"})");
  // The acknowledgement is addressed to the client passed in, keeps the notification id so that it
  // can be matched to its notice, and drops the reason. The notice in turn has no ack member.
  EXPECT_EQ(*TerminationPayloadJson(TerminationAck(notice, "client_a")).Encode(),
            R"({"task_id":"task_1","offer_id":"offer_1","target_client_id":"client_a",)"
            R"("notification_id":"00112233445566778899aabbccddeeff","ack":true})");
  // Reads the encoded form back, so the writer and the parser must agree on the member names.
  auto parsed = common::ParseTaskTerminationPayload(TerminationPayloadJson(TerminationAck(notice, "client_a")));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->ack);

  uint64_t a = NextTaskRemovedSequence(), b = NextTaskRemovedSequence();
  EXPECT_LT(a, b);
  // Uses a fixed 3 and not a drawn number, so the text does not depend on earlier calls.
  EXPECT_EQ(TaskRemovedEventJson(TaskRemovedEvent{"task_1", "offer_1", "download", "local_termination", 3}),
            R"({"taskId":"task_1","offerId":"offer_1","direction":"download","reason":"local_termination",)"
            R"("sequence":3})");
  EXPECT_EQ(TerminationStatusText(true, "upload"), "任务已终止");
  // With false the other side ended the task, and the direction tells who that is: the sender for
  // a download, the receiver for an upload. An empty direction gets a neutral text.
  EXPECT_EQ(TerminationStatusText(false, "download"), "发送端主动终止");
  EXPECT_EQ(TerminationStatusText(false, "upload"), "接收端主动终止");
  EXPECT_EQ(TerminationStatusText(false, ""), "对方主动终止");
}

TEST(PeerRelay, RequestPayloadNamesTheRelayAndTheTask) {
  common::P2PAdvertisePayload relay;
  relay.client_id = "client_r";
  relay.peer_id = "12D3KooW";
  relay.relay_score = 80;
  relay.nat_type = "Full Cone NAT";
  PeerRelayRequest req{"task_1", "offer_1", "client_a", "download", "", "bulk", "Symmetric NAT"};
  // The target members, the score and relay_nat come from the relay's advertisement, the rest from
  // the request. An empty relay_grant is still written.
  EXPECT_EQ(*P2PRelayRequestPayload(relay, req).Encode(),
            R"({"target_client_id":"client_r","target_peer_id":"12D3KooW","relay_score":80,"task_id":"task_1",)"
            R"("offer_id":"offer_1","request_client_id":"client_a","request_direction":"download","relay_grant":"",)"
            R"("qos_class":"bulk","request_nat":"Symmetric NAT","relay_nat":"Full Cone NAT"})");
}

}  // namespace
}  // namespace pelorvane::transfer
