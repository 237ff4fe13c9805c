/*
 * Runs JSON payloads through the parsers for signal payloads and checks the value or the
 * particular error that comes back. J turns a literal into a JsonValue, so the cases start from
 * parsed JSON and test shape and limits more than syntax. Device names, TURN settings, the signal
 * configuration, task terminations and NAT profiles each have their own rules on trimming, wrong
 * types or size.
 */
#include "common/signal_payloads.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pelorvane::common {
namespace {

using nlohmann::json;

// json::parse throws on broken text, so the literal must be valid JSON even where the payload is
// meant to be refused.
JsonValue J(const char* text) { return JsonValue(json::parse(text)); }

// Repeats the whole sequence, so with a single character in s, n counts characters and not bytes:
// 128 times the three-byte 名 is 384 bytes.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NormalizeDeviceName, Table) {
  struct Case {
    std::string name;
    size_t max;
    const Error* err;
    std::string want;
  };
  // The limit counts characters after trimming: 128 of them, 384 bytes, pass with a space at
  // either end, and 129 do not. Surrounding spaces, U+3000 included, are cut off, but a trailing
  // tab is refused as a control character and not trimmed away.
  const Case cases[] = {
      {"  Office PC \u3000", 128, nullptr, "Office PC"},
      {"", 128, nullptr, ""},
      {repeat("名", 128), 128, nullptr, repeat("名", 128)},
      {" " + repeat("名", 128) + " ", 128, nullptr, repeat("名", 128)},
      {repeat("名", 129), 128, &ErrNameTooLong, ""},
      {"name\t", 128, &ErrNameControlChar, ""},
      {"a\u0085b", 128, &ErrNameControlChar, ""},
      {"bad\xff", 128, &ErrNameInvalidUTF8, ""},
      {repeat("h", 255), 255, nullptr, repeat("h", 255)},
  };
  for (const auto& c : cases) {
    auto got = NormalizeDeviceName(c.name, c.max);
    if (c.err) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(errors::Is(got.error(), *c.err)) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ParseDeviceProfile, Table) {
  struct Case {
    const char* payload;
    const Error* err;  // nullptr: valid; &unset: any decoding error
    DeviceProfilePayload want;
  };
  static const Error unset;
  // Unlike the shared record decoder, this parser wants the exact key spelling and both keys
  // present: HOSTNAME and a missing display_name are refused, while an empty display_name and an
  // unknown key are accepted.
  const Case cases[] = {
      {R"({"hostname":"box","display_name":""})", nullptr, {"box", ""}},
      {R"({"hostname":" box ","display_name":" Ann ","extra":1})", nullptr, {"box", "Ann"}},
      {R"({"hostname":"box"})", &ErrInvalidDisplayName, {}},
      {R"({"hostname":5,"display_name":""})", &ErrInvalidHostname, {}},
      {R"({"HOSTNAME":"box","display_name":""})", &ErrInvalidHostname, {}},
      {R"({"hostname":"box","display_name":"a\u0001"})", &ErrNameControlChar, {}},
      {"null", &ErrMissingDeviceProfile, {}},
      {R"("box")", &unset, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseDeviceProfile(J(c.payload));
    if (!c.err) {
      ASSERT_TRUE(got) << c.payload << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.payload;
    } else {
      ASSERT_FALSE(got) << c.payload;
      // The marker is recognised by its address and carries no error to compare with, so it must
      // not reach errors::Is.
      if (c.err != &unset) {
        EXPECT_TRUE(errors::Is(got.error(), *c.err)) << c.payload << ": " << got.error().Message();
      }
    }
  }
}

TEST(TURNServerConfig, NormaliseCompareAndConfigured) {
  // Normalising trims each text and drops URLs that are blank afterwards. The comparison below
  // accepts raw against norm, so callers need not normalise first.
  TURNServerConfig raw{{"  ", " turn:a:3478 ", "turns:b"}, " u ", " p\t"};
  TURNServerConfig norm = NormalizeTURNServerConfig(raw);
  EXPECT_EQ(norm, (TURNServerConfig{{"turn:a:3478", "turns:b"}, "u", "p"}));
  EXPECT_TRUE(raw.IsConfigured());
  EXPECT_TRUE(EqualTURNServerConfig(raw, norm));
  EXPECT_FALSE(EqualTURNServerConfig(norm, TURNServerConfig{{"turns:b", "turn:a:3478"}, "u", "p"})) << "order counts";
  EXPECT_FALSE((TURNServerConfig{{"turn:a"}, "u", ""}).IsConfigured());
  EXPECT_FALSE((TURNServerConfig{{" "}, "u", "p"}).IsConfigured());
}

TEST(ParseSignalConfigPayload, Shapes) {
  auto text = ParseSignalConfigPayload(J(R"("hello")"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, SignalConfigPayload{});
  EXPECT_TRUE(ParseSignalConfigPayload(JsonValue()));

  // The messages use Go's type names, so the number 12 is reported as float64 although it is
  // whole.
  auto num = ParseSignalConfigPayload(J("12"));
  ASSERT_FALSE(num);
  EXPECT_EQ(num.error().Message(), "unsupported signal config payload type float64");
  EXPECT_EQ(ParseSignalConfigPayload(J("[1]")).error().Message(),
            "unsupported signal config payload type []interface {}");

  EXPECT_FALSE(ParseSignalConfigPayload(J(R"({"turn":"x"})"))) << "a wrong type outside ptcp_config fails";
}

TEST(ParseSignalConfigPayload, MalformedEnvelopeKeepsTheRest) {
  // Text, a wrong field type, bad base64, a list and null: each must leave ptcp_config unset
  // without failing the parse or losing the neighbouring fields.
  const char* envelopes[] = {R"("text")", R"({"v":"one"})", R"({"v":1,"key":"not base64!"})", "[1]", "null"};
  for (const char* env : envelopes) {
    std::string payload = std::string(R"({"adaptive_path_version":1,"file_route_version":2,"ptcp_config":)") + env +
                          R"(,"turn":{"urls":[" turn:x "],"username":"u","credential":"c"},)"
                          R"("transfer_policy":{"schema_version":1,"revision":3},"transport_plugins":{"a":1}})";
    auto got = ParseSignalConfigPayload(J(payload.c_str()));
    ASSERT_TRUE(got) << env << ": " << got.error().Message();
    EXPECT_FALSE(got->ptcp_config) << env;
    EXPECT_EQ(got->adaptive_path_version, 1);
    EXPECT_EQ(got->file_route_version, 2);
    EXPECT_EQ(got->turn.urls, std::vector<std::string>{"turn:x"});
    ASSERT_TRUE(got->transfer_policy);
    EXPECT_EQ(got->transfer_policy->revision, 3u);
    EXPECT_EQ(got->transport_plugins->at("a"), 1);
  }
  // An unknown key inside the envelope does not spoil it. The base64 text AAE= decodes to the
  // bytes 0 and 1, and BA== to the byte 4.
  auto ok = ParseSignalConfigPayload(
      J(R"({"ptcp_config":{"v":1,"key":"AAE=","salt":"AgM=","ciphertext":"BA==","extra":0},"pgdsn":"x"})"));
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->ptcp_config);
  EXPECT_EQ(ok->ptcp_config->key, (Bytes{0, 1}));
  EXPECT_EQ(ok->ptcp_config->ciphertext, (Bytes{4}));
  EXPECT_TRUE(ok->pg_dsn.empty()) << "the DSN never comes from the wire";
}

TEST(ParseTaskTerminationPayload, Table) {
  const std::string hex32 = "00112233445566778899AABBCCDDEEFF";
  struct Case {
    std::string payload;
    const Error* err;
  };
  // Without the reason text the object takes 27 bytes, so 4096 - 27 letters fill the limit exactly
  // and one more exceeds it. With 1000 angle brackets the input is 1027 bytes, but the re-encoded
  // text is 6000 + 27 = 6027. The two bad receipts are 31 hex digits, and 32 characters that end
  // in zz.
  const Case cases[] = {
      {R"({"task_id":"t"})", nullptr},
      {R"({"task_id":"t","ack":true,"notification_id":")" + hex32 + "\"}", nullptr},
      {R"({"task_id":"t","ack":true})", &ErrTaskTerminationNeedsIdentity},
      {R"({"task_id":"t","notification_id":")" + hex32.substr(1) + "\"}", &ErrInvalidTaskTerminationReceipt},
      {R"({"task_id":"t","notification_id":")" + hex32.substr(2) + "zz\"}", &ErrInvalidTaskTerminationReceipt},
      {R"({"task_id":""})", &ErrInvalidTaskTermination},
      {R"({"task_id":")" + std::string(256, 'a') + "\"}", nullptr},
      {R"({"task_id":")" + std::string(257, 'a') + "\"}", &ErrInvalidTaskTermination},
      {R"({"task_id":"t","offer_id":")" + std::string(257, 'a') + "\"}", &ErrInvalidTaskTermination},
      {R"({"task_id":"t","target_client_id":")" + std::string(129, 'a') + "\"}", &ErrInvalidTaskTermination},
      {R"({"task_id":7})", &ErrInvalidTaskTermination},
      {"null", &ErrInvalidTaskTermination},
      {R"({"task_id":"t","reason":")" + std::string(4096 - 27, 'r') + "\"}", nullptr},
      {R"({"task_id":"t","reason":")" + std::string(4096 - 26, 'r') + "\"}", &ErrInvalidTaskTermination},
      // "<" re-encodes to six bytes: the limit applies to the re-encoded text.
      {R"({"task_id":"t","reason":")" + std::string(1000, '<') + "\"}", &ErrInvalidTaskTermination},
  };
  for (const auto& c : cases) {
    auto got = ParseTaskTerminationPayload(JsonValue(json::parse(c.payload)));
    if (!c.err) {
      EXPECT_TRUE(got) << c.payload.substr(0, 80) << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.payload.substr(0, 80);
      EXPECT_TRUE(errors::Is(got.error(), *c.err)) << c.payload.substr(0, 80) << ": " << got.error().Message();
    }
  }
}

TEST(ParseNATProfilePayload, AcceptedForms) {
  NATProfilePayload rec;
  rec.sender_id = "a";
  rec.step = -2;
  // The record itself, a JSON object and a string holding JSON text must give the same result.
  EXPECT_EQ(*ParseNATProfilePayload(rec), rec);
  EXPECT_EQ(*ParseNATProfilePayload(J(R"({"sender_id":"a","step":-2})")), rec);
  EXPECT_EQ(*ParseNATProfilePayload(J(R"("{\"sender_id\":\"a\",\"step\":-2}")")), rec);

  EXPECT_TRUE(errors::Is(ParseNATProfilePayload(JsonValue()).error(), ErrNilNATProfile));
  EXPECT_EQ(ParseNATProfilePayload(J("3")).error().Message(), "unsupported nat profile payload type float64");
  EXPECT_EQ(ParseNATProfilePayload(J("true")).error().Message(), "unsupported nat profile payload type bool");
  EXPECT_FALSE(ParseNATProfilePayload(J(R"("not json")")));
  EXPECT_FALSE(ParseNATProfilePayload(J(R"({"base_port":"x"})")));
  // JSON allows leading spaces, so the text is well formed; what sets it apart is its length,
  // three bytes over the limit.
  std::string big = "\"" + std::string(kMaxNATProfileTextBytes + 1, ' ') + "{}\"";
  EXPECT_FALSE(ParseNATProfilePayload(JsonValue(json::parse(big)))) << "JSON text is bounded";
}

}  // namespace
}  // namespace pelorvane::common
