/*
 * Checks two things about peer messages: which file names CheckPeerFileName accepts, and where a
 * target client id may sit in an encoded signal message. The name test walks a table and asks for
 * ErrPeerFileName on a refusal. The target test encodes one offer with and without a target, then
 * reads the id back through FrameTarget, EnvelopeTarget and the plain parser.
 */
#include "common/peer_frames.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pelorvane::common {
namespace {

TEST(PeerFrames, FileNamesWithControlCharactersAreRefused) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The explicit lengths keep the NUL inside the string: 11 bytes of name, the NUL and 7 bytes of
  // path make 19, while a plain literal would end at the NUL.
  const Case cases[] = {
      {"report.pdf", true},
      {"报告 v2.pdf", true},
      {"pwn_\u202etxt.exe", true},  // shown, and dropped from the name on disk
      {"été\u00a0.txt", true},
      {std::string("pwn_nul.txt\0../../x", 19), false},
      {std::string("\0", 1), false},
      {"a\nb", false},
      {"tab\t.txt", false},
      {"\x1b[31m.txt", false},
      {"del\x7f", false},
      {"c1\u0085", false},
      {"c1\u009f", false},
      {"bad\xff\xfe.bin", true},  // not UTF-8, but no control character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(CheckPeerFileName(c.name)), c.ok) << ::testing::PrintToString(c.name);
    if (!c.ok) {
      EXPECT_TRUE(errors::Is(CheckPeerFileName(c.name).error(), ErrPeerFileName));
    }
  }
}

TEST(PeerFrames, TargetsInTheEnvelopeAndInThePayload) {
  SignalMessage offer{"offer", "room-1", "client-a", JsonValue(nlohmann::json("{\"type\":\"offer\",\"sdp\":\"v=0\"}"))};
  auto to = EncodeSignalMessageTo(offer, "client-b<1>");
  ASSERT_TRUE(to) << to.error().Message();
  auto plain = EncodeSignalMessage(offer);
  ASSERT_TRUE(plain);
  // Cutting the closing brace off the plain text and adding the target shows that it is the last
  // key and that the bytes before it stay the same.
  EXPECT_EQ(*to, plain->substr(0, plain->size() - 1) + R"(,"target_client_id":"client-b\u003c1\u003e"})");
  EXPECT_EQ(*EncodeSignalMessageTo(offer, ""), *plain);
  // Readers that know nothing of the target still read the four keys.
  auto parsed = ParseSignalMessage(*to);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, offer);

  EXPECT_EQ(FrameTarget(*to), "client-b<1>");
  EXPECT_EQ(EnvelopeTarget(*to), "client-b<1>");
  const std::string payloadTarget =
      R"({"type":"file_req","group_key":"r","sender_id":"a","payload":{"offerId":"o","target_client_id":"b"}})";
  EXPECT_EQ(FrameTarget(payloadTarget), "b");
  // FrameTarget also looks inside the payload; EnvelopeTarget reads the outer object alone.
  EXPECT_EQ(EnvelopeTarget(payloadTarget), "");
  for (std::string_view none : {std::string_view(*plain), std::string_view("not json"), std::string_view("[1]"),
                                std::string_view(R"({"payload":{"target_client_id":7}})")})
    EXPECT_EQ(FrameTarget(none), "") << none;
}

}  // namespace
}  // namespace pelorvane::common
