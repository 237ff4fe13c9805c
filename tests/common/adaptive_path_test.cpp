/*
 * Feeds JSON signalling payloads to ParseAdaptivePathPayload and checks what it accepts, how it
 * refuses and what it decodes. The table test starts each row from a payload built for the row's
 * phase, applies one edit and compares the outcome, so a row shows the effect of its edit only
 * while the starting payload stays acceptable. The second test fills in more members and reads the
 * decoded values back. The tests share only a constant and a builder that returns a fresh object,
 * so rows and tests do not depend on order.
 */
#include "common/adaptive_path.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace pelorvane::common {
namespace {

using nlohmann::json;

// 32 hex digits, that is 16 bytes, in both letter cases, so each accepted row also shows that
// upper and lower case digits pass. Written twice it makes the 32-byte nonce; cut by two digits it
// makes the short path id.
const std::string kHex16 = "0123456789abcdef0123456789ABCDEF";

// Complete as it stands for phase "path". Other phases need more: "offer" is refused until a
// description is added, "candidate" until a candidate is.
json base(const char* phase) {
  return json{{"version", 1},       {"phase", phase},      {"target_client", "client-b"}, {"task_id", "task_1"},
              {"offer_id", "offer_1"}, {"session_id", kHex16}, {"path_id", kHex16}};
}

// The two refusals differ only in the error message, which the loop below compares word for word.
enum Outcome { kOk, kInvalid, kTooLarge };

TEST(ParseAdaptivePathPayload, Table) {
  struct Case {
    const char* rule;
    const char* phase;
    // Gets the payload by reference, so a row can add, erase or overwrite members, or replace the
    // whole object with a string as "not an object" does.
    std::function<void(json&)> change;
    Outcome want;
  };
  // Makes a payload of phase "profile" acceptable. The step is already the lowest accepted value,
  // so the row that sets -65536 goes just one past it.
  auto profile = [](json& p) {
    p["kind"] = "direct";
    p["profile"] = {{"sender_id", "a"}, {"nat_type", "full_cone"}, {"base_port", 40000}, {"step", -65535}};
  };
  auto caps = [](std::initializer_list<json> list) { return json(list); };
  const Case cases[] = {
      {"path phase with path id", "path", [](json&) {}, kOk},
      {"hello without path id", "hello", [](json& p) { p.erase("path_id"); }, kOk},
      {"path without path id", "path", [](json& p) { p.erase("path_id"); }, kInvalid},
      {"hello with a 30-digit path id", "hello", [](json& p) { p["path_id"] = kHex16.substr(2); }, kInvalid},
      {"unknown phase", "warmup", [](json&) {}, kInvalid},
      {"version 2", "path", [](json& p) { p["version"] = 2; }, kInvalid},
      {"extra member", "path", [](json& p) { p["extra"] = 1; }, kInvalid},
      {"extra member inside the profile", "profile",
       [&](json& p) {
         // The valid profile comes first, so the unknown member inside it is the sole reason for
         // refusal.
         profile(p);
         p["profile"]["zzz"] = 1;
       },
       kInvalid},
      {"key in another letter case", "path",
       [](json& p) {
         // The value is copied before the old key is erased; afterwards only the upper case key
         // carries the task id, and the payload must still pass.
         p["TASK_ID"] = p["task_id"];
         p.erase("task_id");
       },
       kOk},
      {"wrong type", "path", [](json& p) { p["epoch"] = "1"; }, kInvalid},
      {"target with trailing space", "path", [](json& p) { p["target_client"] = "client-b "; }, kInvalid},
      {"target of 129 bytes", "path", [](json& p) { p["target_client"] = std::string(129, 'c'); }, kInvalid},
      {"empty offer id", "path", [](json& p) { p["offer_id"] = ""; }, kInvalid},
      {"session id not hex", "path", [](json& p) { p["session_id"] = std::string(32, 'g'); }, kInvalid},
      {"nonce of 32 bytes", "path", [](json& p) { p["nonce"] = kHex16 + kHex16; }, kOk},
      {"nonce of 16 bytes", "path", [](json& p) { p["nonce"] = kHex16; }, kInvalid},
      {"negative offset", "path", [](json& p) { p["offset"] = -1; }, kInvalid},
      {"quality 60000", "path", [](json& p) { p["quality_ms"] = 60000; }, kOk},
      {"quality 60001", "path", [](json& p) { p["quality_ms"] = 60001; }, kInvalid},
      {"epoch 2^53-1", "select", [](json& p) { p["epoch"] = 9007199254740991ULL; }, kOk},
      {"epoch 2^53", "select", [](json& p) { p["epoch"] = 9007199254740992ULL; }, kInvalid},
      {"select with epoch 0", "select", [](json& p) { p["epoch"] = 0; }, kInvalid},
      {"offer without description", "offer", [](json&) {}, kInvalid},
      {"answer with description", "answer", [](json& p) { p["description"] = "v=0"; }, kOk},
      {"description of 20481 bytes", "answer", [](json& p) { p["description"] = std::string(20481, 'd'); },
       kInvalid},
      {"candidate without candidate", "candidate", [](json&) {}, kInvalid},
      {"candidate of 4097 bytes", "candidate", [](json& p) { p["candidate"] = std::string(4097, 'c'); }, kInvalid},
      {"kind turn", "path", [](json& p) { p["kind"] = "turn"; }, kOk},
      {"kind quic", "path", [](json& p) { p["kind"] = "quic"; }, kInvalid},
      {"nodes with pg", "path", [](json& p) { p["nodes"] = {"relay-a", "pg"}; }, kInvalid},
      {"nodes with p2p", "path", [](json& p) { p["nodes"] = {"p2p"}; }, kInvalid},
      {"node id of 48 characters", "path", [](json& p) { p["nodes"] = {"n" + std::string(47, '1')}; }, kOk},
      {"node id of 49 characters", "path", [](json& p) { p["nodes"] = {"n" + std::string(48, '1')}; }, kInvalid},
      {"node id starting with a digit", "path", [](json& p) { p["nodes"] = {"1relay"}; }, kInvalid},
      {"node listed twice", "path", [](json& p) { p["nodes"] = {"relay-a", "relay-a"}; }, kInvalid},
      {"nine nodes", "path",
       [](json& p) { p["nodes"] = {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"}; }, kInvalid},
      {"node_id not a plugin id", "path", [](json& p) { p["node_id"] = "Relay"; }, kInvalid},
      {"direct capability", "path",
       [&](json& p) { p["capabilities"] = caps({{{"id", "direct"}, {"protocol_version", 1}}}); }, kOk},
      {"direct capability with a node", "path",
       [&](json& p) {
         p["capabilities"] = caps({{{"id", "direct"}, {"protocol_version", 1}, {"node_ids", {"relay-a"}}}});
       },
       kInvalid},
      {"etcat with 8 nodes", "path",
       [&](json& p) {
         p["capabilities"] = caps({{{"id", "etcat"},
                                    {"protocol_version", 1},
                                    {"node_ids", {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8"}}}});
       },
       kOk},
      {"two capabilities with one id", "path",
       [&](json& p) {
         // Each entry would pass alone; the repeated id is what is refused.
         p["capabilities"] =
             caps({{{"id", "etcat"}, {"protocol_version", 1}}, {{"id", "etcat"}, {"protocol_version", 1}}});
       },
       kInvalid},
      {"capability version 2", "path",
       [&](json& p) { p["capabilities"] = caps({{{"id", "tailcat"}, {"protocol_version", 2}}}); }, kInvalid},
      {"endpoint with kind turn", "path",
       [](json& p) {
         // Kind "turn" without an endpoint is accepted in an earlier row, so here the endpoint
         // causes the refusal, although its id matches the kind.
         p["kind"] = "turn";
         p["endpoint"] = {{"id", "turn"}, {"address", "10.0.0.1"}, {"port", 1}};
       },
       kInvalid},
      {"tailcat endpoint port 65535", "path",
       [](json& p) {
         p["kind"] = "tailcat";
         p["node_id"] = "relay-a";
         p["endpoint"] = {{"id", "tailcat"}, {"node_id", "relay-a"}, {"address", "100.64.0.1"}, {"port", 65535}};
       },
       kOk},
      {"endpoint port 0", "path",
       [](json& p) {
         p["kind"] = "tailcat";
         p["endpoint"] = {{"id", "tailcat"}, {"address", "100.64.0.1"}, {"port", 0}};
       },
       kInvalid},
      {"endpoint node differs", "path",
       [](json& p) {
         // The endpoint id agrees with the kind, which leaves relay-b against relay-a as the
         // mismatch.
         p["kind"] = "etcat";
         p["node_id"] = "relay-a";
         p["endpoint"] = {{"id", "etcat"}, {"node_id", "relay-b"}, {"address", "h"}, {"port", 9}};
       },
       kInvalid},
      {"profile phase, step -65535", "profile", profile, kOk},
      {"profile step -65536", "profile",
       [&](json& p) {
         profile(p);
         p["profile"]["step"] = -65536;
       },
       kInvalid},
      {"profile sample count 1025", "profile",
       [&](json& p) {
         profile(p);
         p["profile"]["sample_count"] = 1025;
       },
       kInvalid},
      {"profile with kind turn", "profile",
       [&](json& p) {
         profile(p);
         p["kind"] = "turn";
       },
       kInvalid},
      {"profile phase without profile", "profile", [](json& p) { p["kind"] = "direct"; }, kInvalid},
      {"profile in phase offer", "offer",
       [&](json& p) {
         // An offer without a description is refused anyway, so one is supplied to leave the
         // profile as the cause.
         profile(p);
         p["description"] = "v=0";
       },
       kInvalid},
      {"32769 bytes", "path",
       [](json& p) {
         // Encoding with an empty description measures everything else, quotes and key included.
         // Each 'd' then adds one byte: a probe of 250 bytes would get 32519 of them, 32769 in
         // total. That description is also far over the 20481 bytes refused as invalid above, so
         // this row needs the total size to be judged before the field.
         p["description"] = "";
         std::string probe = *pelorvane::EncodeCompact(p);
         p["description"] = std::string(32769 - probe.size(), 'd');
       },
       kTooLarge},
      {"not an object", "path", [](json& p) { p = "text"; }, kInvalid},
  };
  for (const auto& c : cases) {
    json p = base(c.phase);
    c.change(p);
    auto got = ParseAdaptivePathPayload(JsonValue(p));
    switch (c.want) {
      case kOk:
        // The message is evaluated only when the check fails, so error() is not called on a
        // successful result.
        EXPECT_TRUE(got) << c.rule << ": " << got.error().Message();
        break;
      case kInvalid:
        // Must be an ASSERT because the next line reads the error. A payload wrongly accepted here
        // ends the whole table, while a wrongly refused one lets the later rows run.
        ASSERT_FALSE(got) << c.rule;
        EXPECT_EQ(got.error().Message(), "invalid adaptive signaling") << c.rule;
        break;
      case kTooLarge:
        ASSERT_FALSE(got) << c.rule;
        EXPECT_EQ(got.error().Message(), "adaptive signaling exceeds limits") << c.rule;
        break;
    }
  }
}

TEST(ParseAdaptivePathPayload, DecodesEveryField) {
  json p = base("selected");
  p["epoch"] = 3;
  p["kind"] = "etcat";
  p["node_id"] = "relay-a";
  p["capabilities"] = json::array({{{"id", "etcat"}, {"protocol_version", 1}, {"node_ids", {"relay-a"}}}});
  // The id repeats the kind and node_id the payload's own node; an endpoint naming another node
  // would be refused.
  p["endpoint"] = {{"id", "etcat"}, {"node_id", "relay-a"}, {"address", "h"}, {"port", 7}};
  p["offset"] = 1024;
  auto got = ParseAdaptivePathPayload(JsonValue(p));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->epoch, 3u);
  EXPECT_EQ(got->capabilities.at(0).node_ids, std::vector<std::string>{"relay-a"});
  // Stops the test before the next line dereferences an empty endpoint.
  ASSERT_TRUE(got->endpoint);
  EXPECT_EQ(got->endpoint->port, 7);
  EXPECT_EQ(got->offset, 1024);
  // A member left out of the payload stays empty in the result instead of becoming a default
  // profile.
  EXPECT_FALSE(got->profile);
}

}  // namespace
}  // namespace pelorvane::common
