/*
 * Fixes the JSON of the handshake request and reply. Encoding is compared as exact text, so key
 * order, escapes and left-out fields are all part of the contract. Decoding is looser about keys
 * but strict about types and ranges.
 */
#include "core/tunnel/handshake.h"

#include <gtest/gtest.h>

#include <string>

#include "tunnel_fixture.h"

namespace pelorvane::core::tunnel {
namespace {

TEST(Handshake, RequestJsonInKeyOrder) {
  HandshakeReq r;
  r.client_id = "c<1>";
  // The largest 64-bit value, which has to survive as a plain JSON number.
  r.tunnel_id = 18446744073709551615ull;
  r.peer_tunnel = 9007199254740993ull;  // not exact as a double
  r.token = "t&k";
  r.task_id = "online-peer-0123";
  EXPECT_EQ(EncodeHandshakeReq(r),
            R"({"client_id":"c\u003c1\u003e","tunnel_id":18446744073709551615,"peer_tunnel":9007199254740993,)"
            R"("token":"t\u0026k","task_id":"online-peer-0123"})");

  HandshakeReq p;
  p.client_id = p.token = p.task_id = "probe";
  p.probe = true;
  p.probe_bytes = 5000000;
  EXPECT_EQ(EncodeHandshakeReq(p),
            R"({"client_id":"probe","tunnel_id":0,"peer_tunnel":0,"token":"probe","task_id":"probe",)"
            R"("probe":true,"probe_bytes":5000000})");
  // Decoding undoes the escapes and keeps both ids exact to the last digit.
  auto back = DecodeHandshakeReq(EncodeHandshakeReq(r));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, r);
}

TEST(Handshake, ReplyJsonLeavesOutAnEmptyError) {
  EXPECT_EQ(EncodeHandshakeRsp(HandshakeRsp{true, 18446744073709551615ull, ""}),
            R"({"ok":true,"peer_tunnel_id":18446744073709551615})");
  EXPECT_EQ(EncodeHandshakeRsp(HandshakeRsp{false, 0, "relay slots exhausted: 1/1"}),
            R"({"ok":false,"peer_tunnel_id":0,"error":"relay slots exhausted: 1/1"})");
}

TEST(Handshake, ReadingIsLenient) {
  // Keys match in any case, unknown ones are skipped with all they contain, and null leaves the
  // field at its default.
  auto r = DecodeHandshakeReq(
      R"({"Client_ID":"x","tunnel_id":7,"peer_tunnel":8,"token":null,"extra":{"deep":[1,2]},"probe":false,)"
      R"("PROBE_BYTES":-3})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->client_id, "x");
  EXPECT_EQ(r->tunnel_id, 7u);
  EXPECT_EQ(r->peer_tunnel, 8u);
  EXPECT_EQ(r->token, "");
  EXPECT_EQ(r->probe_bytes, -3);

  // An exact key wins over one that differs in case.
  auto exact = DecodeHandshakeRsp(R"({"OK":false,"ok":true,"peer_tunnel_id":3})");
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_TRUE(exact->ok);
  EXPECT_EQ(exact->peer_tunnel_id, 3u);

  // A bare null counts as a request with every field at its default, not as an error.
  auto null = DecodeHandshakeReq("null");
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(*null, HandshakeReq{});
}

TEST(Handshake, RefusesWhatIsNotTheRecord) {
  // Covers broken JSON, values that are not an object, wrong types and numbers out of range. The
  // two long numbers are 2^64 and 2^63, each one above what its field can hold, and must be
  // refused, not wrapped or rounded.
  const char* bad[] = {
      "",
      "{",
      "[1]",
      "\"text\"",
      R"({"tunnel_id":-1})",
      R"({"tunnel_id":18446744073709551616})",
      R"({"tunnel_id":1.5})",
      R"({"tunnel_id":"7"})",
      R"({"probe":"yes"})",
      R"({"client_id":7})",
      R"({"probe_bytes":9223372036854775808})",
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeHandshakeReq(text).has_value()) << text;
  EXPECT_FALSE(DecodeHandshakeRsp(R"({"ok":1})").has_value());
  EXPECT_FALSE(DecodeHandshakeReq(std::string(64 * 1024 + 1, ' ')).has_value());
}

}  // namespace
}  // namespace pelorvane::core::tunnel
