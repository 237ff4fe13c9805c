// Golden bytes of re-encoded records and the decoding rules every parser shares.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/adaptive_path.h"
#include "common/record_json.h"
#include "common/relay_payloads.h"
#include "common/signal_payloads.h"
#include "common/transfer_policy.h"

namespace pelorvane::common {
namespace {

using nlohmann::json;

// An encoding failure is reported without stopping the test, and the empty string returned then
// fails the caller's comparison too. gtest evaluates the streamed error text only when the check
// fails, so error() is not called on a success.
template <class R>
std::string enc(const R& r) {
  auto t = EncodeJson(r);
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : std::string();
}

TEST(RecordJson, GoldenBytes) {
  TaskTerminationPayload term;
  term.task_id = "t<1>&2";
  EXPECT_EQ(enc(term), R"({"task_id":"t\u003c1\u003e\u00262"})") << "opt fields left out";
  term.reason = "line\u2028sep\u2029";
  term.ack = true;
  term.notification_id = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(enc(term),
            R"({"task_id":"t\u003c1\u003e\u00262","reason":"line\u2028sep\u2029",)"
            R"("notification_id":"00112233445566778899aabbccddeeff","ack":true})");

  // The bytes fb ff are telling in base64: their six-bit groups 62, 63 and 60 give +, / and 8, so
  // the standard alphabet and the padding both show. An empty ciphertext is written as an empty
  // string.
  PTCPConfigEnvelope env{1, {0xfb, 0xff}, {1}, {}};
  EXPECT_EQ(enc(env), R"({"v":1,"key":"+/8=","salt":"AQ==","ciphertext":""})") << "bytes are padded base64";

  P2PAdvertisePayload adv;
  adv.peer_id = "p";
  adv.relay_score = -3;
  EXPECT_EQ(enc(adv),
            R"({"peer_id":"p","addrs":[],"can_relay":false,"relay_score":-3,"nat_type":"","reachable":"",)"
            R"("client_id":"","group_key":"","version":0,"advertise_at":0,"port_mapping":{"enabled":false}})")
      << "nested record always written";

  // Lists keep the order given (r2, r1), while the distribution map and the free-form assignment
  // object come out sorted by key.
  RelayPlanPayload plan;
  plan.task_id = "t";
  plan.offer_id = "o";
  plan.block_size = 4194304;
  plan.total_blocks = 3;
  plan.relays = {"r2", "r1"};
  plan.distribution = {{"r2", 1}, {"r1", 2}};
  plan.assignments = {JsonValue(json{{"z", 1.5}, {"a", nullptr}})};
  EXPECT_EQ(enc(plan),
            R"({"task_id":"t","offer_id":"o","block_size":4194304,"total_blocks":3,"relays":["r2","r1"],)"
            R"("distribution":{"r1":2,"r2":1},"assignments":[{"a":null,"z":1.5}]})");

  // 2^64 - 1 fits neither a signed 64-bit integer nor, exactly, a double, so a detour through
  // either would change the digits.
  RelayAssignmentPayload asg;
  asg.sender_tunnel_id = 18446744073709551615ULL;
  EXPECT_EQ(enc(asg),
            R"({"relay_client_id":"","relay_addr":"","relay_token":"","sender_tunnel_id":18446744073709551615,)"
            R"("recv_tunnel_id":0,"score":{}})")
      << "unsigned exact to 64 bits; all-opt nested record written empty";

  SignalConfigPayload cfg;
  cfg.pg_dsn = "postgres://secret";
  EXPECT_EQ(enc(cfg), "{}") << "DSN never written; empty TURN left out";
  cfg.turn.username = "u";
  cfg.transfer_policy_only = true;
  EXPECT_EQ(enc(cfg), R"({"turn":{"username":"u"},"transfer_policy_only":true})");

  // An unset resources field is written as null, while the empty channel_order list is written as
  // [].
  TransferPolicy pol;
  EXPECT_EQ(enc(pol), R"({"schema_version":0,"revision":0,"pg_size_limit_bytes":0,"channel_order":[],"resources":null})")
      << "every policy key always written";

  AdaptivePathPayload ap;
  ap.version = 1;
  ap.phase = "hello";
  ap.quality_ms = 7;
  EXPECT_EQ(enc(ap), R"({"version":1,"phase":"hello","target_client":"","task_id":"","offer_id":"","session_id":"",)"
                     R"("quality_ms":7})");
}

TEST(RecordJson, DecodingRules) {
  struct Case {
    const char* name;
    const char* payload;
    bool ok;
    TaskTerminationPayload want;
  };
  const Case cases[] = {
      {"keys in any letter case", R"({"TASK_ID":"a","Offer_Id":"o"})", true, {"a", "o"}},
      {"unknown keys ignored", R"({"task_id":"a","zzz":{"deep":[1]}})", true, {"a"}},
      {"null leaves the field", R"({"task_id":null,"ack":null})", true, {}},
      {"wrong type is an error", R"({"task_id":5})", false, {}},
      {"other fields still decoded", R"({"ack":"yes","task_id":"a"})", false, {"a"}},
      {"not an object", R"("text")", false, {}},
  };
  for (const auto& c : cases) {
    TaskTerminationPayload got;
    // The record is compared after a failure as well: a wrong type in ack makes the call fail, yet
    // task_id must still be filled in.
    auto st = DecodeJson(json::parse(c.payload), got);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(RecordJson, NumbersAsThePeersReadThem) {
  struct Case {
    const char* value;
    bool ok;
    int64_t want;
  };
  // What counts is the value and not the spelling: 1.0 and 1e3 are whole and accepted, 1.5 is not.
  // 9223372036854775807 is the largest int64_t, so one more is refused and the field keeps its 0.
  const Case cases[] = {
      {"42", true, 42},           {"-7", true, -7},
      {"1.0", true, 1},           {"1e3", true, 1000},
      {"1.5", false, 0},          {"9223372036854775807", true, 9223372036854775807LL},
      {"9223372036854775808", false, 0}, {"1e300", false, 0},
      {"\"3\"", false, 0},
  };
  for (const auto& c : cases) {
    RelayBlockRangePayload got;
    auto st = DecodeJson(json::parse(std::string(R"({"size":)") + c.value + "}"), got);
    EXPECT_EQ(st.has_value(), c.ok) << c.value;
    EXPECT_EQ(got.size, c.want) << c.value;
  }
  RelayAssignmentPayload asg;
  EXPECT_FALSE(DecodeJson(json::parse(R"({"sender_tunnel_id":-1})"), asg)) << "negative into unsigned";
  EXPECT_TRUE(DecodeJson(json::parse(R"({"sender_tunnel_id":18446744073709551615})"), asg));
  EXPECT_EQ(asg.sender_tunnel_id, 18446744073709551615ULL);
}

TEST(RecordJson, RelayMissingBlocksPayload) {
  RelayMissingBlocksPayload m;
  m.task_id = "t1";
  m.missing_blocks = {3, 5};
  // The unset strings and the zero time are left out, so two keys remain.
  EXPECT_EQ(EncodeJson(m).value(), R"({"task_id":"t1","missing_blocks":[3,5]})");
  m.group_key = "room1";
  m.file_name = "a.bin";
  m.reporter_id = "c1";
  m.reason = "missing relay blocks: [3 5]";
  m.at = 1700000000;
  auto text = EncodeJson(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"task_id":"t1","group_key":"room1","file_name":"a.bin","reporter_id":"c1","missing_blocks":[3,5],)"
            R"("reason":"missing relay blocks: [3 5]","at":1700000000})");
  RelayMissingBlocksPayload back;
  ASSERT_TRUE(DecodeJson(json::parse(*text), back));
  EXPECT_EQ(back, m);
  // One text element in the list of block numbers makes the whole decode fail.
  EXPECT_FALSE(DecodeJson(json::parse(R"({"task_id":"t","missing_blocks":["x"]})"), back));
}

TEST(RecordJson, RoundTripsNestedRecords) {
  RelayReassignPayload r;
  r.task_id = "t";
  r.sender_id = "s";
  r.receiver_id = "r";
  r.missing_blocks = {3, 9};
  RelayAssignmentPayload a;
  a.relay_client_id = "relay";
  a.relay_token = "tok";
  a.blocks = {{1, 0, 10, "h"}, {2, 10, 5, ""}};
  // 0.25 has an exact binary form, so the comparison after the round trip needs no tolerance.
  a.score.final_score = 0.25;
  r.assignments = {a};
  auto text = EncodeJson(r);
  ASSERT_TRUE(text);
  RelayReassignPayload back;
  ASSERT_TRUE(DecodeJson(json::parse(*text), back));
  EXPECT_EQ(back, r);
}

}  // namespace
}  // namespace pelorvane::common
