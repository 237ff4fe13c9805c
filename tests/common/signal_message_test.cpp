/*
 * Covers the signal message from record to bytes and back. EncodeSignalMessage gives the JSON
 * text, EncodeSignalFrame ends it with a line feed, and ParseSignalMessage reads either form under
 * a size limit. SenderAllowed is a separate check on type and sender. The encoded bytes are
 * compared literally, so key order and escaping are part of what is tested.
 */
#include "common/signal_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pelorvane::common {
namespace {

TEST(SignalMessage, WritesExactlyFourKeysAndNullPayload) {
  SignalMessage leave{"leave", "room<1>&", "client-a", {}};
  auto frame = EncodeSignalFrame(leave);
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_EQ(*frame,
            "{\"type\":\"leave\",\"group_key\":\"room\\u003c1\\u003e\\u0026\",\"sender_id\":\"client-a\","
            "\"payload\":null}\n");
}

TEST(SignalMessage, GenericPayloadKeysSortedAndKeptTextVerbatim) {
  SignalMessage m{"join", "g", "c", JsonValue(nlohmann::json{{"zeta", 1}, {"alpha", "x"}})};
  EXPECT_EQ(*EncodeSignalMessage(m),
            R"({"type":"join","group_key":"g","sender_id":"c","payload":{"alpha":"x","zeta":1}})");
  // FromText keeps the text as received, so zeta stays before alpha, whereas a value built with
  // nlohmann::json has its keys sorted. The parsed content can still be reached through at().
  auto kept = JsonValue::FromText(R"({"zeta":1,"alpha":"x"})");
  ASSERT_TRUE(kept);
  m.payload = *kept;
  EXPECT_EQ(*EncodeSignalMessage(m),
            R"({"type":"join","group_key":"g","sender_id":"c","payload":{"zeta":1,"alpha":"x"}})");
  EXPECT_EQ(m.payload->at("alpha"), "x");
}

TEST(SignalMessage, ParsesFramesAsTheRoomSends) {
  struct Case {
    const char* name;
    std::string frame;
    bool ok;
    SignalMessage want;
  };
  // Missing keys decode as empty strings and a missing payload as none, as in the frame that holds
  // type alone.
  const Case cases[] = {
      {"plain", R"({"type":"config","group_key":"g","sender_id":"server","payload":"x"})", true,
       {"config", "g", "server", JsonValue(nlohmann::json("x"))}},
      {"letter case and unknown keys", R"({"TYPE":"leave","Group_Key":"g","sender_ID":"c","extra":[1,2]})", true,
       {"leave", "g", "c", {}}},
      {"line feed after the object", "{\"type\":\"join\"}\n", true, {"join", "", "", {}}},
      {"list payload", R"({"type":"member_list","payload":["a","b"]})", true,
       {"member_list", "", "", JsonValue(nlohmann::json::array({"a", "b"}))}},
      {"kind of wrong type", R"({"type":5})", false, {}},
      {"not an object", R"(["join"])", false, {}},
      {"broken text", R"({"type":"join")", false, {}},
      {"two values", R"({"type":"a"}{"type":"b"})", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseSignalMessage(c.frame);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    // Both guards test got first, so the side of the result that is absent is never read.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
    if (!got && !c.ok) {
      EXPECT_TRUE(errors::Is(got.error(), ErrInvalidSignalFrame)) << c.name;
    }
  }
}

TEST(SignalMessage, RefusesOversizedFramesBeforeParsing) {
  // The frame is 23 + 200 + 2 = 225 bytes long: a limit of 100 refuses it, and a limit equal to
  // its length accepts it.
  std::string frame = R"({"type":"x","payload":")" + std::string(200, 'a') + "\"}";
  auto got = ParseSignalMessage(frame, 100);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrSignalFrameTooLarge));
  EXPECT_TRUE(ParseSignalMessage(frame, frame.size()));
}

TEST(SignalMessage, ServerOnlyKindsNeedTheServerAsSender) {
  struct Case {
    const char* type;
    const char* sender;
    bool want;
  };
  // For the kinds reserved to the server the sender must match "server" exactly, without case
  // folding or trimming; file_req is open to a peer.
  const Case cases[] = {
      {"config", "server", true},          {"config", "Server", false},
      {"config", "server ", false},        {"transport_plugin_config", "peer", false},
      {"file_route_reply", "peer", false}, {"relay_admission_response", "peer", false},
      {"offline_bind_challenge", "peer", false}, {"file_req", "peer", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SenderAllowed({c.type, "g", c.sender, {}}), c.want) << c.type << "/" << c.sender;
}

}  // namespace
}  // namespace pelorvane::common
