/*
 * Checks how transport negotiation payloads are parsed, validated and encoded, along with the
 * capability lists and path keys that go with them. The helpers below build JSON that is valid
 * apart from what a caller adds or changes, so a case can break one rule at a time. Parser tests
 * wrap that JSON in JsonValue and compare either the exact error text or the parsed result, while
 * the intersection and path key tests work on plain values. Most tests are tables, run by a loop
 * that names the failing row through SCOPED_TRACE. Error texts are compared in full, so changing a
 * message or the order of checks in the parser shows up here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/transport_plugin_payload.h"

namespace pelorvane::common {
namespace {

using nlohmann::json;

// Both ids are 32 characters and the nonce is 64, lengths the parser accepts. The cases below try
// 31 and 33 for the negotiation id and 31 for the session id. Each constant repeats a different
// letter, so a value written under the wrong key would not compare equal.
const std::string kNeg(32, 'a');
const std::string kSession(32, 'b');
const std::string kNonce(64, 'c');

// Holds the fields shared by all phases, and no session or nonce. That is already a complete
// payload for "capabilities" and "startup_ready", whereas "offer", "selected", "complete" and
// "retry" need more before they are accepted.
json base(std::string phase) {
  return {{"version", 1},      {"phase", std::move(phase)}, {"target_client_id", "me"},
          {"task_id", "t1"},   {"offer_id", "o1"},          {"negotiation_id", kNeg}};
}

json withSession(std::string phase) {
  json p = base(std::move(phase));
  p["session_id"] = kSession;
  return p;
}

// Leaves node_ids out entirely when there are no nodes, so the parser sees a missing key and not
// an empty array.
json cap(std::string id, std::vector<std::string> nodes = {}, int version = 1) {
  json c = {{"id", std::move(id)}, {"protocol_version", version}};
  if (!nodes.empty()) c["node_ids"] = nodes;
  return c;
}

// An empty string or a zero port means the key is not written, so cand("direct", "", "", 0) yields
// just an id. The port is 64 bits wide so that a value such as 65536 reaches the parser unchanged.
json cand(std::string id, std::string node, std::string address, int64_t port) {
  json c = {{"id", std::move(id)}};
  if (!node.empty()) c["node_id"] = node;
  if (!address.empty()) c["address"] = address;
  if (port != 0) c["port"] = port;
  return c;
}

// A payload whose compact text is exactly n bytes (padded by an unknown key).
json ofSize(size_t n) {
  json p = base("capabilities");
  // The key and its quotes must already be in the text when it is measured. With them counted, n
  // minus the measured size is exactly the number of x characters to add, as x needs no escaping.
  // The subtraction is unsigned, so n must not be smaller than the unpadded payload.
  p["pad"] = "";
  p["pad"] = std::string(n - p.dump().size(), 'x');
  return p;
}

TEST(TransportPluginPayload, ChecksInTheirOrderWithFixedTexts) {
  std::vector<std::string> nineNodes;
  // Nine different ids, n0 to n8, so the refusal cannot come from the duplicate rule that the
  // "etcat node twice" case covers.
  for (int i = 0; i < 9; i++) nineNodes.push_back("n" + std::to_string(i));
  json seventeen = base("capabilities");
  // The first push_back turns the missing key from null into an array. The expected error is the
  // general "unsupported" one, not the capability one, which shows that the count is checked
  // before the entries are looked at.
  for (int i = 0; i < 17; i++) seventeen["capabilities"].push_back(cap("p" + std::to_string(i)));

  struct Case {
    std::string name;
    json payload;
    std::string error;  // empty: accepted
  };
  // Takes the payload by value and returns the changed copy, so no case can affect another.
  auto edit = [](json p, const std::function<void(json&)>& f) {
    f(p);
    return p;
  };
  // Neighbouring cases mark the limits and show which check comes first. For wait_seconds in
  // startup_wait, 90 passes, while 91 and -1 fail the range check. A value of 0 gets past that
  // check and is then refused as a notification, just like an absent one. A wait in any other
  // phase tried here gives the wait error, even in startup_ready, whose own error would otherwise
  // be the notification one.
  const std::vector<Case> cases = {
      {"32768 bytes", ofSize(32768), ""},
      {"32769 bytes", ofSize(32769), "invalid transport negotiation payload"},
      {"not an object", json::array({1}), "invalid transport negotiation payload"},
      {"version of the wrong type", edit(base("capabilities"), [](json& p) { p["version"] = "1"; }),
       "invalid transport negotiation payload"},
      {"version 2", edit(base("capabilities"), [](json& p) { p["version"] = 2; }), "unsupported transport negotiation"},
      {"negotiation 31", edit(base("capabilities"), [](json& p) { p["negotiation_id"] = std::string(31, 'a'); }),
       "unsupported transport negotiation"},
      {"negotiation 33", edit(base("capabilities"), [](json& p) { p["negotiation_id"] = std::string(33, 'a'); }),
       "unsupported transport negotiation"},
      {"task 129", edit(base("capabilities"), [](json& p) { p["task_id"] = std::string(129, 't'); }),
       "unsupported transport negotiation"},
      {"no target", edit(base("capabilities"), [](json& p) { p.erase("target_client_id"); }),
       "unsupported transport negotiation"},
      {"17 capabilities", seventeen, "unsupported transport negotiation"},
      {"wait 91", edit(base("startup_wait"), [](json& p) { p["wait_seconds"] = 91; }), "invalid startup probe wait"},
      {"wait -1", edit(base("startup_wait"), [](json& p) { p["wait_seconds"] = -1; }), "invalid startup probe wait"},
      {"wait in offer",
       edit(withSession("offer"),
            [](json& p) {
              // The nonce makes the offer complete, leaving the wait as the only thing to refuse.
              p["nonce"] = kNonce;
              p["wait_seconds"] = 5;
            }),
       "invalid startup probe wait"},
      {"wait in startup_ready", edit(base("startup_ready"), [](json& p) { p["wait_seconds"] = 5; }),
       "invalid startup probe wait"},
      {"startup_wait 0", edit(base("startup_wait"), [](json& p) { p["wait_seconds"] = 0; }),
       "invalid startup probe notification"},
      {"startup_wait absent", base("startup_wait"), "invalid startup probe notification"},
      {"startup_wait 90", edit(base("startup_wait"), [](json& p) { p["wait_seconds"] = 90; }), ""},
      {"startup_ready", base("startup_ready"), ""},
      {"startup_ready with a capability", edit(base("startup_ready"), [](json& p) { p["capabilities"] = {cap("etcat")}; }),
       "invalid startup probe notification"},
      {"selected tailcat node",
       edit(withSession("selected"),
            [](json& p) {
              p["selected_id"] = "tailcat";
              p["selected_node_id"] = "node-1";
            }),
       ""},
      {"selected direct node",
       edit(withSession("selected"),
            [](json& p) {
              p["selected_id"] = "direct";
              p["selected_node_id"] = "node-1";
            }),
       "invalid selected transport node"},
      {"node in offer",
       edit(withSession("offer"),
            [](json& p) {
              // The same tailcat and node pair is accepted in the "selected" phase above, so here
              // it is the phase that makes the node invalid.
              p["nonce"] = kNonce;
              p["selected_id"] = "tailcat";
              p["selected_node_id"] = "node-1";
            }),
       "invalid selected transport node"},
      {"selected without id", withSession("selected"), "invalid selected transport"},
      {"complete with nonce",
       edit(withSession("complete"),
            [](json& p) {
              p["selected_id"] = "etcat";
              p["nonce"] = kNonce;
            }),
       "invalid selected transport"},
      {"retry direct", edit(withSession("retry"), [](json& p) { p["selected_id"] = "direct"; }), ""},
      {"retry with a capability",
       edit(withSession("retry"),
            [](json& p) {
              p["selected_id"] = "direct";
              p["capabilities"] = {cap("etcat")};
            }),
       "invalid transport retry"},
      {"retry short session",
       edit(base("retry"),
            [](json& p) {
              // Built from base() because the session id is one character short of the 32 that
              // withSession() would supply.
              p["selected_id"] = "etcat";
              p["session_id"] = std::string(31, 'b');
            }),
       "invalid transport retry"},
      {"offer", edit(withSession("offer"), [](json& p) { p["nonce"] = kNonce; }), ""},
      {"offer without nonce", withSession("offer"), "invalid transport session parameters"},
      {"capabilities with session", withSession("capabilities"), "unexpected transport session parameters"},
      {"fallback with a candidate",
       edit(base("fallback"), [](json& p) { p["candidates"] = {cand("direct", "", "", 0)}; }),
       "unexpected transport session parameters"},
      {"unknown phase", base("hello"), "unknown transport negotiation phase"},
      {"capability direct", edit(base("capabilities"), [](json& p) { p["capabilities"] = {cap("direct")}; }), ""},
      {"capability pg", edit(base("capabilities"), [](json& p) { p["capabilities"] = {cap("pg")}; }),
       "invalid transport capability"},
      {"capability version 2", edit(base("capabilities"), [](json& p) { p["capabilities"] = {cap("etcat", {}, 2)}; }),
       "invalid transport capability"},
      {"capability twice",
       edit(base("capabilities"), [](json& p) { p["capabilities"] = {cap("etcat"), cap("etcat")}; }),
       "invalid transport capability"},
      {"etcat 9 nodes", edit(base("capabilities"), [&](json& p) { p["capabilities"] = {cap("etcat", nineNodes)}; }),
       "invalid transport capability"},
      {"etcat node twice", edit(base("capabilities"), [](json& p) { p["capabilities"] = {cap("etcat", {"a", "a"})}; }),
       "invalid transport capability"},
      {"other plugin with node",
       edit(base("capabilities"), [](json& p) { p["capabilities"] = {cap("quic-x", {"a"})}; }),
       "invalid transport capability"},
      {"offer candidates",
       edit(withSession("offer"),
            [](json& p) {
              // Two etcat entries are allowed because their nodes differ. Their ports, 1 and
              // 65535, are the ends of the accepted range, and direct passes with neither address
              // nor port.
              p["nonce"] = kNonce;
              p["candidates"] = {cand("etcat", "a", "etc2x", 1), cand("etcat", "b", "etc2y", 65535),
                                 cand("direct", "", "", 0)};
            }),
       ""},
      {"etcat with and without node",
       edit(withSession("offer"),
            [](json& p) {
              // The two id and node pairs are different, so this is not the duplicate rule: one
              // plugin may not appear both with a node and without one.
              p["nonce"] = kNonce;
              p["candidates"] = {cand("etcat", "a", "etc2x", 1), cand("etcat", "", "etc2y", 2)};
            }),
       "invalid transport candidate"},
      {"same pair twice",
       edit(withSession("offer"),
            [](json& p) {
              // Address and port differ, yet the entry still counts as a repeat, since only the
              // plugin id and node identify a candidate.
              p["nonce"] = kNonce;
              p["candidates"] = {cand("etcat", "a", "etc2x", 1), cand("etcat", "a", "etc2y", 2)};
            }),
       "invalid transport candidate"},
      {"direct with address",
       edit(withSession("offer"),
            [](json& p) {
              p["nonce"] = kNonce;
              p["candidates"] = {cand("direct", "", "1.2.3.4", 0)};
            }),
       "invalid transport candidate"},
      {"direct with port",
       edit(withSession("offer"),
            [](json& p) {
              p["nonce"] = kNonce;
              p["candidates"] = {cand("direct", "", "", 5)};
            }),
       "invalid transport candidate"},
      {"tailcat port 0",
       edit(withSession("offer"),
            [](json& p) {
              // cand() drops a zero port, so what the parser really gets is a tailcat candidate
              // with no port key.
              p["nonce"] = kNonce;
              p["candidates"] = {cand("tailcat", "", "100.64.0.1", 0)};
            }),
       "invalid transport candidate"},
      {"tailcat port 65536",
       edit(withSession("offer"),
            [](json& p) {
              p["nonce"] = kNonce;
              p["candidates"] = {cand("tailcat", "", "100.64.0.1", 65536)};
            }),
       "invalid transport candidate"},
      {"address too long",
       edit(withSession("offer"),
            [](json& p) {
              // The address alone is refused here: the whole payload stays far below the 32768
              // bytes that the size check lets through.
              p["nonce"] = kNonce;
              p["candidates"] = {cand("tailcat", "", std::string(8193, 'a'), 1)};
            }),
       "invalid transport candidate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseTransportPluginPayload(JsonValue(c.payload));
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      // ASSERT leaves the test at once, which keeps error() from being read on a value but also
      // means later cases are not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(TransportPluginPayload, WritesKeysInOrderAndLeavesEmptyOnesOut) {
  TransportPluginPayload p;
  // The fields are filled so that the payload also passes the parser's checks, because it is read
  // back at the end of the test.
  p.version = 1;
  p.phase = "selected";
  p.target_client_id = "peer";
  p.task_id = "t1";
  p.offer_id = "o1";
  p.negotiation_id = kNeg;
  p.session_id = kSession;
  p.selected_id = "etcat";
  p.selected_node_id = "a";
  // Compared as text, since json objects sort their keys and would hide a change of order. The
  // unset nonce, wait, capabilities and candidates must not appear.
  EXPECT_EQ(*EncodeJson(p), R"({"version":1,"phase":"selected","target_client_id":"peer","task_id":"t1",)"
                            R"("offer_id":"o1","negotiation_id":")" +
                                kNeg + R"(","session_id":")" + kSession +
                                R"(","selected_id":"etcat","selected_node_id":"a"})");
  TransportPluginPayload bare;
  bare.negotiation_id = "";
  // The first six keys are written even when zero or empty; only the later ones are left out.
  EXPECT_EQ(*EncodeJson(bare),
            R"({"version":0,"phase":"","target_client_id":"","task_id":"","offer_id":"","negotiation_id":""})");
  auto back = ParseTransportPluginPayload(*JsonValue::FromText(*EncodeJson(p)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);
}

TEST(TransportPluginCapabilities, OneBadEntryOrTooMuchTextGivesNone) {
  json good = json::array({cap("etcat", {"a", "b"}), cap("direct")});
  auto caps = ParseTransportPluginCapabilities(JsonValue(good));
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[0], (TransportPluginCapability{"etcat", 1, {"a", "b"}}));
  EXPECT_EQ(caps[1].id, "direct");

  json mixed = good;
  // Two valid entries come before the bad one, so an empty result proves that the whole list is
  // dropped and not just the faulty entry.
  mixed.push_back(cap("pg"));
  EXPECT_TRUE(ParseTransportPluginCapabilities(JsonValue(mixed)).empty());

  json seventeen = json::array();
  for (int i = 0; i < 17; i++) seventeen.push_back(cap("p" + std::to_string(i)));
  EXPECT_TRUE(ParseTransportPluginCapabilities(JsonValue(seventeen)).empty());

  // A valid list padded with an unknown key to 8,192 and 8,193 bytes.
  auto padded = [](size_t n) {
    json c = cap("etcat");
    c["pad"] = "";
    json list = json::array({c});
    // The measured text includes the array brackets, so the limit applies to the list as a whole.
    list[0]["pad"] = std::string(n - list.dump().size(), 'x');
    return list;
  };
  EXPECT_EQ(ParseTransportPluginCapabilities(JsonValue(padded(8192))).size(), 1u);
  EXPECT_TRUE(ParseTransportPluginCapabilities(JsonValue(padded(8193))).empty());
  // A lone capability object is not taken as a list of one, and a null entry spoils its list like
  // any other bad entry.
  EXPECT_TRUE(ParseTransportPluginCapabilities(JsonValue(json{{"id", "etcat"}})).empty());
  EXPECT_TRUE(ParseTransportPluginCapabilities(JsonValue(json::array({nullptr}))).empty());
}

TEST(TransportPluginCapabilities, AdvertisementFallsBackToThePlainList) {
  json bad = json::array({cap("pg")});
  json plain = json::array({cap("tailcat")});
  json extended = json::array({cap("etcat", {"a"})});
  struct Case {
    std::string name;
    json payload;
    // Each usable list has one entry with its own id, so the first id is enough to tell which key
    // was read. An invalid extended list gives way to the plain one, while a valid one wins over
    // it.
    std::string want;  // first id, or empty
  };
  const std::vector<Case> cases = {
      {"invalid extended", {{"transport_plugins_extended", bad}, {"transport_plugins", plain}}, "tailcat"},
      {"valid extended", {{"transport_plugins_extended", extended}, {"transport_plugins", plain}}, "etcat"},
      {"only plain", {{"transport_plugins", plain}}, "tailcat"},
      {"neither", {{"offerId", "x"}}, ""},
      {"not an object", json::array({plain}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseTransportPluginAdvertisement(JsonValue(c.payload));
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0].id, c.want);
    }
  }
}

TEST(TransportPluginCapabilities, IntersectionKeepsLocalOrderAndCommonNodes) {
  using Caps = std::vector<TransportPluginCapability>;
  struct Case {
    std::string name;
    // Nodes are intersected as well: local a, b against peer b, c leaves b. A plugin disappears
    // when nothing is shared, when just one side names nodes, or when the protocol versions
    // differ. It stays without nodes if neither side lists any.
    Caps local, peer, want;
  };
  const std::vector<Case> cases = {
      {"common node", {{"etcat", 1, {"a", "b"}}}, {{"etcat", 1, {"b", "c"}}}, {{"etcat", 1, {"b"}}}},
      {"nodes on one side only", {{"tailcat", 1, {}}}, {{"tailcat", 1, {"a"}}}, {}},
      {"peer protocol 2", {{"etcat", 1, {}}}, {{"etcat", 2, {}}}, {}},
      {"no common node", {{"etcat", 1, {"a"}}}, {{"etcat", 1, {"b"}}}, {}},
      {"local order",
       {{"tailcat", 1, {}}, {"direct", 1, {}}, {"etcat", 1, {"b", "a"}}},
       {{"etcat", 1, {"a", "b"}}, {"direct", 1, {}}, {"tailcat", 1, {}}},
       {{"tailcat", 1, {}}, {"direct", 1, {}}, {"etcat", 1, {"b", "a"}}}},
      {"missing on the peer", {{"etcat", 1, {}}}, {{"tailcat", 1, {}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole vectors are compared, so order counts. In "local order" the peer lists a, b, but the
    // result keeps the local b, a.
    EXPECT_EQ(intersectTransportPluginCapabilities(c.local, c.peer), c.want);
  }
}

TEST(TransportPluginPathKey, PluginAndNodeJoinedByOneNul) {
  EXPECT_EQ(TransportPluginPathKey("etcat", ""), "etcat");
  // The length is given because a string built from the bare literal would stop at the NUL: five
  // characters of etcat, the NUL and the a make 7. Without a node no separator is added, and
  // splitting such a key returns an empty node.
  EXPECT_EQ(TransportPluginPathKey("etcat", "a"), std::string("etcat\0a", 7));
  EXPECT_EQ(SplitTransportPluginPathKey(std::string("etcat\0a", 7)), (std::pair<std::string, std::string>{"etcat", "a"}));
  EXPECT_EQ(SplitTransportPluginPathKey("tailcat"), (std::pair<std::string, std::string>{"tailcat", ""}));
}

}  // namespace
}  // namespace pelorvane::common
