/*
 * Exercises the validation, encoding and decoding of the relay bootstrap payload. The tests that
 * need a payload start from the accepted one built by valid() and change a few fields, so a
 * refusal points at the change. Validate is run over a table of rules and over the clock times of
 * a day; the encoder is compared with fixed text, and its longer result goes back through the
 * decoder. The last test covers the size limit of the encoded form and input the decoder has to
 * refuse.
 */
#include "core/relayservice/bootstrap_payload.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace pelorvane::core::relayservice {
namespace {

// Must pass Validate unchanged, or the rows that expect a refusal prove nothing. Environment,
// ServerHost and ReportURL stay unset, which the first golden text relies on.
BootstrapPayload valid() {
  BootstrapPayload p;
  p.GroupKey = "room1";
  p.RelayEnabled = true;
  p.RelayMaxSlots = 4;
  p.RelayWindowStart = "08:00";
  p.RelayWindowEnd = "22:30";
  p.RelayIdleBandwidthMbps = 20;
  p.RelayActiveBandwidthMbps = 10;
  p.OwnerSID = "1000";
  return p;
}

TEST(BootstrapPayloadTest, ValidationTable) {
  struct Case {
    const char* rule;
    void (*edit)(BootstrapPayload&);
    // Points at the error object itself, so a row is matched by identity through errors::Is and
    // not by message text; null means the payload is accepted.
    const Error* want;
  };
  // Limits come in pairs, the last accepted length and the first refused one, such as 128 and 129
  // for the key. The first refusal row breaks several rules at once and so fixes the order: the
  // enabled check has to be reported before the slot count and the key.
  const Case cases[] = {
      {"valid", [](BootstrapPayload&) {}, nullptr},
      {"not enabled wins over every other fault",
       [](BootstrapPayload& p) { p = BootstrapPayload{}; p.RelayMaxSlots = 99; p.GroupKey = "a-b"; },
       &ErrBootstrapRelayNotEnabled},
      {"key with blanks around", [](BootstrapPayload& p) { p.GroupKey = "  room1\t"; }, nullptr},
      {"key with hyphen", [](BootstrapPayload& p) { p.GroupKey = "a-b"; }, &ErrBootstrapGroupKey},
      {"key with underscore", [](BootstrapPayload& p) { p.GroupKey = "a_b"; }, &ErrBootstrapGroupKey},
      {"key with non-ASCII letter", [](BootstrapPayload& p) { p.GroupKey = "r\xC3\xA9sum"; }, &ErrBootstrapGroupKey},
      {"blank key", [](BootstrapPayload& p) { p.GroupKey = "   "; }, &ErrBootstrapGroupKey},
      {"key of 128", [](BootstrapPayload& p) { p.GroupKey = std::string(128, 'k'); }, nullptr},
      {"key of 129", [](BootstrapPayload& p) { p.GroupKey = std::string(129, 'k'); }, &ErrBootstrapGroupKey},
      {"owner of 256 bytes", [](BootstrapPayload& p) { p.OwnerSID = std::string(256, '1'); }, nullptr},
      {"owner of 257 bytes", [](BootstrapPayload& p) { p.OwnerSID = std::string(257, '1'); }, &ErrBootstrapOwnerSID},
      {"blank owner", [](BootstrapPayload& p) { p.OwnerSID = " \t"; }, &ErrBootstrapOwnerSID},
      {"environment of 129", [](BootstrapPayload& p) { p.Environment = std::string(129, 'e'); }, &ErrBootstrapTooLong},
      {"server host of 1025", [](BootstrapPayload& p) { p.ServerHost = std::string(1025, 'h'); }, &ErrBootstrapTooLong},
      {"report URL of 4096", [](BootstrapPayload& p) { p.ReportURL = std::string(4096, 'u'); }, nullptr},
      {"report URL of 4097", [](BootstrapPayload& p) { p.ReportURL = std::string(4097, 'u'); }, &ErrBootstrapTooLong},
      {"17 slots", [](BootstrapPayload& p) { p.RelayMaxSlots = 17; }, &config::ErrRelayMaxSlots},
      {"window 24:00", [](BootstrapPayload& p) { p.RelayWindowStart = "24:00"; }, &config::ErrRelayWindow},
      {"window 7:30", [](BootstrapPayload& p) { p.RelayWindowStart = "7:30"; }, &config::ErrRelayWindow},
      {"window 07:60", [](BootstrapPayload& p) { p.RelayWindowEnd = "07:60"; }, &config::ErrRelayWindow},
      {"window trimmed", [](BootstrapPayload& p) { p.RelayWindowEnd = " 07:30 "; }, nullptr},
      {"bandwidth 0", [](BootstrapPayload& p) { p.RelayActiveBandwidthMbps = 0; }, &config::ErrRelayBandwidthPositive},
      {"idle 10 active 20", [](BootstrapPayload& p) { p.RelayIdleBandwidthMbps = 10, p.RelayActiveBandwidthMbps = 20; },
       &config::ErrRelayIdleBelowActive},
      {"idle 10 active 10", [](BootstrapPayload& p) { p.RelayIdleBandwidthMbps = 10, p.RelayActiveBandwidthMbps = 10; },
       nullptr},
  };
  for (const Case& c : cases) {
    // A fresh payload for each row keeps one edit from leaking into the next.
    BootstrapPayload p = valid();
    c.edit(p);
    Status st = p.Validate();
    if (!c.want) {
      EXPECT_TRUE(st) << c.rule << ": " << st.error().Message();
    } else {
      // Stops the test here on an unexpected success, since the next line reads the error.
      ASSERT_FALSE(st) << c.rule;
      EXPECT_TRUE(errors::Is(st.error(), *c.want)) << c.rule << ": " << st.error().Message();
      // The encoder must refuse what Validate refuses, so an invalid payload never becomes text.
      EXPECT_FALSE(EncodeBootstrapPayload(p)) << c.rule;
    }
  }
  EXPECT_EQ(ErrBootstrapRelayNotEnabled.Message(),
            "relay must be explicitly enabled before installing the background service");
}

// Covers all 24 * 60 = 1440 start times against the fixed end of 22:30. That includes a start
// equal to the end and starts after it, such as 23:00, so neither may be treated as a fault.
TEST(BootstrapPayloadTest, EveryWindowTimePasses) {
  for (int h = 0; h < 24; h++) {
    for (int m = 0; m < 60; m++) {
      BootstrapPayload p = valid();
      // Both parts are padded to two digits, because a time such as 7:30 is refused.
      p.RelayWindowStart = fmt::format("{:02}:{:02}", h, m);
      ASSERT_TRUE(p.Validate()) << p.RelayWindowStart;
    }
  }
}

// Compares the whole text, so a renamed, reordered or differently formatted field fails here even
// if encoder and decoder still agree with each other.
TEST(BootstrapPayloadTest, GoldenBase64) {
  BootstrapPayload p = valid();
  p.GroupKey = "  room1 ";
  auto text = EncodeBootstrapPayload(p);
  ASSERT_TRUE(text) << text.error().Message();
  // Without environment, server host and report URL; the key trimmed.
  EXPECT_EQ(*text,
            "eyJncm91cF9rZXkiOiJyb29tMSIsInJlbGF5X2VuYWJsZWQiOnRydWUsInJlbGF5X21heF9zbG90cyI6NCwicmVsYXlfYWx3YXlzX3JlbGF5"
            "IjpmYWxzZSwicmVsYXlfd2luZG93X3N0YXJ0IjoiMDg6MDAiLCJyZWxheV93aW5kb3dfZW5kIjoiMjI6MzAiLCJyZWxheV9pZGxlX2Jhbm"
            "R3aWR0aF9tYnBzIjoyMCwicmVsYXlfYWN0aXZlX2JhbmR3aWR0aF9tYnBzIjoxMCwib3duZXJfc2lkIjoiMTAwMCJ9");
  // From here the optional fields are set too, and the trailing blank in the environment must not
  // reach the text.
  p.RelayAlwaysRelay = true;
  p.Environment = "dev ";
  p.ServerHost = "127.0.0.1:8080";
  p.ReportURL = "http://127.0.0.1:8080/r";
  auto full = EncodeBootstrapPayload(p);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full,
            "eyJncm91cF9rZXkiOiJyb29tMSIsInJlbGF5X2VuYWJsZWQiOnRydWUsInJlbGF5X21heF9zbG90cyI6NCwicmVsYXlfYWx3YXlzX3JlbGF5"
            "Ijp0cnVlLCJyZWxheV93aW5kb3dfc3RhcnQiOiIwODowMCIsInJlbGF5X3dpbmRvd19lbmQiOiIyMjozMCIsInJlbGF5X2lkbGVfYmFuZH"
            "dpZHRoX21icHMiOjIwLCJyZWxheV9hY3RpdmVfYmFuZHdpZHRoX21icHMiOjEwLCJvd25lcl9zaWQiOiIxMDAwIiwiZW52aXJvbm1lbnQi"
            "OiJkZXYiLCJzZXJ2ZXJfaG9zdCI6IjEyNy4wLjAuMTo4MDgwIiwicmVwb3J0X3VybCI6Imh0dHA6Ly8xMjcuMC4wLjE6ODA4MC9yIn0=");
  auto back = DecodeBootstrapPayload(*full);
  ASSERT_TRUE(back) << back.error().Message();
  // p itself still holds the blanks around the key and after the environment, while the decoded
  // payload has them removed, so the comparison needs the normalized form.
  EXPECT_EQ(*back, p.normalized());
}

TEST(BootstrapPayloadTest, SizeBoundsAndDecoderErrors) {
  // Within the field limits, the whole JSON can still not pass 32 KiB: the
  // bound is checked after the field limits, so reach it through escapes.
  BootstrapPayload p = valid();
  // The four long fields add up to 4096 + 1024 + 128 + 256 = 5504 characters. At six bytes each
  // that is 33024, just above the 32768 allowed, though no single field is over its own limit.
  p.ReportURL = std::string(4096, '<');  // six bytes each as \u003c
  p.ServerHost = std::string(1024, '<');
  p.Environment = std::string(128, '<');
  p.OwnerSID = std::string(256, '<');
  auto big = EncodeBootstrapPayload(p);
  ASSERT_FALSE(big);
  EXPECT_TRUE(errors::Is(big.error(), ErrBootstrapTooLarge));

  EXPECT_FALSE(DecodeBootstrapPayload("not base64!"));
  // Well-formed base64 and well-formed JSON, but an array where an object is needed.
  EXPECT_FALSE(DecodeBootstrapPayload(Base64Encode(ByteView(reinterpret_cast<const uint8_t*>("[1]"), 3))));
  EXPECT_FALSE(DecodeBootstrapPayload(std::string(kMaxBootstrapPayloadTextBytes + 4, 'A')));
  // The key is known but its value is a string, which must not be converted to a boolean.
  const std::string wrongType = R"({"group_key":"a","relay_enabled":"yes"})";
  EXPECT_FALSE(DecodeBootstrapPayload(
      Base64Encode(ByteView(reinterpret_cast<const uint8_t*>(wrongType.data()), wrongType.size()))));
}

}  // namespace
}  // namespace pelorvane::core::relayservice
