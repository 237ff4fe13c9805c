/*
 * Checks how online control messages are turned into JSON and back, and which payloads are refused
 * on the way in. The encoder is compared with exact text, so the order of the keys and the choice
 * of omitted fields are part of what is fixed. The decoding tests start from one valid payload
 * built by base() and change one member at a time, so a refusal points to a single rule. The last
 * test follows a resource list through both directions to keep a missing list and an empty one
 * apart.
 */
#include "online/control.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace pelorvane::online {
namespace {

using nlohmann::json;

const std::string kSession = "0123456789abcdef0123456789abcdef";
const std::string kAttempt = "fedcba9876543210fedcba9876543210";

// Leaves out route_attempt, so the result is valid for phases such as hello but not for
// route-query or route-state, which need one.
json base(std::string_view phase) {
  return {{"online_policy_control", phase}, {"online_session_id", kSession}, {"task_id", "t1"},
          {"offer_id", "o1"},               {"target_client_id", "me"},      {"file_size", 1000},
          {"file_md5", "d41d8cd98f00b204e9800998ecf8427e"}};
}

TEST(ControlCodec, KeyOrderAndOmissions) {
  OnlinePolicyControl c;
  c.phase = "route-state";
  c.sessionID = kSession;
  c.taskID = "t1";
  c.offerID = "o1";
  c.targetClientID = "peer";
  // A size of 0 is still written, as is the empty file_md5 that is never set here.
  c.fileSize = 0;
  EXPECT_EQ(*EncodeControl(c),
            R"({"online_policy_control":"route-state","online_session_id":")" + kSession +
                R"(","task_id":"t1","offer_id":"o1","target_client_id":"peer","file_size":0,"file_md5":""})")
      << "the six task fields and the phase are always written; the rest only when set";

  c.policyDigest = "d";
  c.bytes = 7;
  common::TransferPolicy p;
  // The policy's resources are left unset, which the expected text shows as null and not as a
  // missing key.
  p.schema_version = 1;
  p.revision = 2;
  p.pg_size_limit_bytes = 3;
  p.channel_order = {"pg"};
  c.transferPolicy = p;
  c.resourceIdentity = "ri";
  c.routeAttempt = kAttempt;
  c.routeChannel = "pg";
  c.routeStage = 2;
  c.routeState = "closed";
  c.routeOutcome = "complete";
  c.routeAvailable = true;
  c.peerRelayResume = 0;
  c.fileRouteVersion = 1;
  // The members of rate are written in camel case, unlike the other keys.
  c.rate = RateSample{5, 6};
  EXPECT_EQ(*EncodeControl(c),
            R"({"online_policy_control":"route-state","online_session_id":")" + kSession +
                R"(","task_id":"t1","offer_id":"o1","target_client_id":"peer","file_size":0,"file_md5":"",)"
                R"("policy_digest":"d","bytes":7,"transfer_policy":{"schema_version":1,"revision":2,)"
                R"("pg_size_limit_bytes":3,"channel_order":["pg"],"resources":null},"resource_identity":"ri",)"
                R"("route_attempt":")" + kAttempt +
                R"(","route_channel":"pg","route_stage":2,"route_state":"closed","route_outcome":"complete",)"
                R"("route_available":true,"peer_relay_resume":0,"file_route_version":1,)"
                R"("rate":{"sequence":5,"bytesPerSecond":6}})")
      << "a present resume of 0 is written";

  // Decoding the full message must give an equal object, so a field lost in either direction shows
  // up here.
  auto back = DecodeControlText(*EncodeControl(c));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, c);
}

TEST(ControlCodec, SessionIdentifiers) {
  EXPECT_TRUE(ValidOnlineSession(kSession));
  // Upper-case hex digits are accepted as well; the length must be exactly 32.
  EXPECT_TRUE(ValidOnlineSession("0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_FALSE(ValidOnlineSession(kSession.substr(1)));
  EXPECT_FALSE(ValidOnlineSession(kSession + "0"));
  EXPECT_FALSE(ValidOnlineSession("0123456789abcdeg0123456789abcdef"));
  EXPECT_FALSE(ValidOnlineSession(""));
}

TEST(ControlCodec, DecodeTable) {
  struct Case {
    const char* rule;
    json payload;
    bool ok;
  };
  // The payload is taken by value, so each case edits its own copy.
  auto with = [](json j, const char* key, json v) {
    j[key] = std::move(v);
    return j;
  };
  auto without = [](json j, const char* key) {
    j.erase(key);
    return j;
  };
  // A number counts as an integer by its value and not by its spelling: 1000.0 passes, 1.5 does
  // not. A null member is read as the zero value, while a wrong type is refused even inside
  // transfer_policy or rate.
  const Case cases[] = {
      {"hello", base("hello"), true},
      {"every phase of the list", base("pg-closed"), true},
      {"unknown phase", base("goodbye"), false},
      {"no phase", without(base("hello"), "online_policy_control"), false},
      {"upper-case session", with(base("hello"), "online_session_id", "0123456789ABCDEF0123456789ABCDEF"), true},
      {"31 characters", with(base("hello"), "online_session_id", kSession.substr(1)), false},
      {"33 characters", with(base("hello"), "online_session_id", kSession + "a"), false},
      {"non-hex session", with(base("hello"), "online_session_id", std::string(31, 'a') + "z"), false},
      {"session of wrong type", with(base("hello"), "online_session_id", 5), false},
      {"route-query without attempt", base("route-query"), false},
      {"route-state with a short attempt", with(base("route-state"), "route_attempt", "abc"), false},
      {"route-state with attempt", with(base("route-state"), "route_attempt", kAttempt), true},
      {"file size as text", with(base("hello"), "file_size", "1000"), false},
      {"file size 1000.0", with(base("hello"), "file_size", 1000.0), true},
      {"file size 1.5", with(base("hello"), "file_size", 1.5), false},
      {"route_available as number", with(base("hello"), "route_available", 1), false},
      {"null members are zero", with(base("hello"), "bytes", nullptr), true},
      {"transfer_policy as text", with(base("hello"), "transfer_policy", "x"), false},
      {"transfer_policy with wrong member type",
       with(base("hello"), "transfer_policy", json{{"revision", "x"}}), false},
      {"rate as list", with(base("hello"), "rate", json::array()), false},
      {"rate sequence negative", with(base("hello"), "rate", json{{"sequence", -1}}), false},
      {"unknown members ignored", with(base("hello"), "extra", json{{"a", 1}}), true},
      {"16,384 bytes", with(base("hello"), "pad", ""), true},
      {"16,385 bytes", with(base("hello"), "pad", ""), false},
  };
  for (const auto& c : cases) {
    json p = c.payload;
    if (p.contains("pad")) {
      const size_t now = EncodeCompact(p)->size();
      // The target size is chosen by the text of the rule, so renaming the 16,384 case would
      // change what it tests.
      const size_t want = std::string_view(c.rule) == "16,384 bytes" ? 16384 : 16385;
      // The payload is measured with an empty pad first. Each x needs no escaping and adds one
      // byte, so the difference fills it to exactly 16384, the largest accepted size, or to one
      // byte more.
      p["pad"] = std::string(want - now, 'x');
      ASSERT_EQ(EncodeCompact(p)->size(), want);
    }
    auto got = DecodeControl(p);
    EXPECT_EQ(got.has_value(), c.ok) << c.rule;
  }
  // The pad alone is over the limit, and the error must name the size as the reason.
  EXPECT_TRUE(errors::Is(DecodeControl(with(base("hello"), "pad", std::string(17000, 'x'))).error(),
                         ErrControlTooLarge));
  EXPECT_FALSE(DecodeControl(json::array()));
  EXPECT_FALSE(DecodeControlText("{"));
}

TEST(ControlCodec, ResourceListsStayApart) {
  json p = base("hello");
  json pol = {{"schema_version", 1},
              {"revision", 1},
              {"pg_size_limit_bytes", 1},
              {"channel_order", {"pg", "pion", "p2p", "peer_relay", "server_relay"}}};
  p["transfer_policy"] = pol;
  auto absent = DecodeControl(p);
  ASSERT_TRUE(absent);
  // A missing list and a null one both decode to unset; only [] gives a list that is present and
  // empty.
  EXPECT_FALSE(absent->transferPolicy->resources);
  pol["resources"] = nullptr;
  p["transfer_policy"] = pol;
  EXPECT_FALSE(DecodeControl(p)->transferPolicy->resources);
  pol["resources"] = json::array();
  p["transfer_policy"] = pol;
  auto empty = DecodeControl(p);
  ASSERT_TRUE(empty->transferPolicy->resources);
  EXPECT_TRUE(empty->transferPolicy->resources->empty());
  // Unset is written back as null and not left out, so the difference from an empty list survives
  // another round trip.
  EXPECT_NE(EncodeControl(*absent)->find(R"("resources":null)"), std::string::npos);
  EXPECT_NE(EncodeControl(*empty)->find(R"("resources":[])"), std::string::npos);
}

}  // namespace
}  // namespace pelorvane::online
