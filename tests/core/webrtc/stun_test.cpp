/*
 * Tests the STUN codec against a published sample message, messages it encodes itself, and damaged
 * bytes. Decode checks only the structure; integrity, fingerprint and the meaning of attribute
 * values are judged later by the Verify calls and getters. Several tests therefore expect a
 * message to decode and then to fail one of those later checks. The sample request is both the
 * reference for decoding and the base for the malformed cases.
 */
#include "core/webrtc/stun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelorvane::core::webrtc {
namespace {

// Turns two digits at a time into a byte, so "8022" gives 0x80, 0x22. A last unpaired digit is
// dropped, and std::stoi throws on text that is not hex.
std::vector<uint8_t> hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Sample request of RFC 5769 section 2.1.
const char* kSampleRequest =
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
    "002400046e0001ff80290008932ff9b151263b360006000965767"
    "46a3a6836765920202000080014"
    "9aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf";

TEST(Stun, DecodesTheStandardSampleRequest) {
  auto m = stun::Message::Decode(hex(kSampleRequest));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->method(), stun::kBinding);
  EXPECT_EQ(m->cls(), stun::kRequest);
  // The attribute declares 9 bytes and is padded with three spaces to 12; the getter must return
  // the declared nine only.
  EXPECT_EQ(*m->GetString(stun::kUsername), "evtj:h6vY");
  EXPECT_EQ(*m->GetString(stun::kSoftware), "STUN test client");
  EXPECT_EQ(*m->GetU32(stun::kPriority), 0x6e0001ffu);
  EXPECT_EQ(*m->GetU64(stun::kIceControlled), 0x932ff9b151263b36ull);
  EXPECT_TRUE(m->VerifyIntegrity(stun::ShortTermKey("VOkJxbRl1RmTxUk/WvJxBt")));
  EXPECT_FALSE(m->VerifyIntegrity(stun::ShortTermKey("wrong")));
  EXPECT_TRUE(m->VerifyFingerprint());
  EXPECT_TRUE(m->UnknownRequired().empty());
}

TEST(Stun, EncodeRoundTripWithIntegrityAndFingerprint) {
  stun::Message req = stun::Message::Request(stun::kBinding);
  req.AddString(stun::kUsername, "rem:loc").AddU32(stun::kPriority, 1845501695).AddU64(stun::kIceControlling, 42);
  req.AddFlag(stun::kUseCandidate);
  auto v4 = *SocketAddress::Parse("192.0.2.1:32853");
  auto v6 = *SocketAddress::Parse("[2001:db8:1234:5678:11:2233:4455:6677]:32853");
  // An IPv6 address is XORed with the magic cookie and the transaction ID, an IPv4 address with
  // the cookie alone. The IPv6 value therefore reads back only if the transaction ID survives as
  // well.
  req.AddXorAddress(stun::kXorMappedAddress, v4).AddXorAddress(stun::kXorPeerAddress, v6);
  req.AddAddress(stun::kMappedAddress, v4);
  req.AddErrorCode(438, "Stale Nonce");
  auto bytes = req.Encode(stun::ShortTermKey("pass"), true);
  auto m = stun::Message::Decode(bytes);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->transactionId(), req.transactionId());
  EXPECT_TRUE(m->Has(stun::kUseCandidate));
  EXPECT_EQ(*m->GetXorAddress(stun::kXorMappedAddress), v4);
  EXPECT_EQ(*m->GetXorAddress(stun::kXorPeerAddress), v6);
  EXPECT_EQ(*m->GetAddress(stun::kMappedAddress), v4);
  EXPECT_EQ(m->GetErrorCode()->code, 438);
  EXPECT_EQ(m->GetErrorCode()->reason, "Stale Nonce");
  EXPECT_TRUE(m->VerifyIntegrity(stun::ShortTermKey("pass")));
  EXPECT_TRUE(m->VerifyFingerprint());

  // Any flipped bit breaks both checks.
  bytes[30] ^= 1;
  // Decoding still succeeds, so a caller that skips the Verify calls would accept the altered
  // message.
  auto t = stun::Message::Decode(bytes);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->VerifyIntegrity(stun::ShortTermKey("pass")));
  EXPECT_FALSE(t->VerifyFingerprint());
}

TEST(Stun, LongTermKeyIsMd5OfUserRealmPassword) {
  // MD5("user:realm:pass")
  EXPECT_EQ(stun::LongTermKey("user", "realm", "pass"), hex("8493fbc53ba582fb4c044c456bdc40eb"));
  stun::Message ok(stun::kAllocate, stun::kSuccess, stun::NewTransactionId());
  auto key = stun::LongTermKey("u", "r", "p");
  auto m = stun::Message::Decode(ok.Encode(key, false));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->VerifyIntegrity(key));
  // A missing fingerprint and a wrong one both give false; the result does not tell them apart.
  EXPECT_FALSE(m->VerifyFingerprint());  // absent
}

// MESSAGE-INTEGRITY covers only what comes before it, so an attribute appended later carries no
// proof of its origin. The original signature is untouched here, and VerifyIntegrity must fail
// because of what follows it.
TEST(Stun, IntegrityFollowedByOtherAttributesIsRefused) {
  stun::Message msg(stun::kAllocate, stun::kSuccess, stun::NewTransactionId());
  auto key = stun::ShortTermKey("k");
  auto bytes = msg.Encode(key, false);
  // Append a SOFTWARE attribute after MESSAGE-INTEGRITY and fix the length.
  for (uint8_t b : std::initializer_list<uint8_t>{0x80, 0x22, 0x00, 0x04, 'e', 'v', 'i', 'l'}) bytes.push_back(b);
  // The length field leaves out the 20-byte header. The 24-byte integrity attribute and the 8
  // appended bytes make 32, which fits in the low byte.
  bytes[3] = uint8_t(bytes.size() - 20);
  auto m = stun::Message::Decode(bytes);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->AttributesAfterIntegrity());
  EXPECT_FALSE(m->VerifyIntegrity(key));
}

TEST(Stun, UnknownComprehensionRequiredAttributesAreListed) {
  stun::Message msg = stun::Message::Request(stun::kBinding);
  uint8_t v[4] = {1, 2, 3, 4};
  // Types below 0x8000 must be understood by the receiver; those from 0x8000 up may be ignored, so
  // only 0x7777 is reported.
  msg.Add(0x7777, v).Add(0xC001, v);  // one required, one optional
  auto m = stun::Message::Decode(msg.Encode());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->UnknownRequired(), std::vector<uint16_t>{0x7777});
  msg = stun::Message(stun::kBinding, stun::kError, stun::NewTransactionId());
  uint16_t unknown[] = {0x7777, 0x7778};
  msg.AddErrorCode(420, "Unknown Attribute").AddUnknownAttributes(unknown);
  auto e = stun::Message::Decode(msg.Encode());
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->GetUnknownAttributes(), (std::vector<uint16_t>{0x7777, 0x7778}));
}

TEST(Stun, MalformedInputIsRefused) {
  auto good = hex(kSampleRequest);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Edits a copy, so the cases do not affect each other. The sample is 108 bytes with a declared
  // length of 88: 0x57 is 87, 0x5c claims 92, and setting byte 22 turns the first attribute's
  // length of 16 into 272.
  auto with = [&](auto edit) {
    auto b = good;
    edit(b);
    return b;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 19)},
      {"top bits set", with([](auto& b) { b[0] |= 0x80; })},
      {"bad cookie", with([](auto& b) { b[4] = 0; })},
      {"length not multiple of 4", with([](auto& b) { b[3] = 0x57; })},
      {"length longer than data", with([](auto& b) { b[3] = 0x5c; })},
      {"trailing bytes", with([](auto& b) { b.insert(b.end(), {0, 0, 0, 0}); })},
      {"attribute overruns", with([](auto& b) { b[22] = 0x01; })},
      {"attribute after fingerprint", with([](auto& b) {
         // An empty SOFTWARE attribute. The header length grows from 88 to 92 to match, leaving
         // the position after FINGERPRINT as the only error.
         b.insert(b.end(), {0x80, 0x22, 0, 0});
         b[3] += 4;
       })},
      {"integrity of wrong size", with([](auto& b) {
         // Shorten MESSAGE-INTEGRITY's declared length to 16.
         b[0x4f] = 0x10;
       })},
  };
  for (const auto& c : cases) {
    auto m = stun::Message::Decode(c.bytes);
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(errors::Is(m.error(), stun::ErrMalformed)) << c.name;
  }
  // Attributes that decode but hold nonsense are refused by their getters.
  stun::Message bad = stun::Message::Request(stun::kBinding);
  // Family 9 is neither IPv4 (1) nor IPv6 (2). The first three bytes also serve as a PRIORITY that
  // is one byte short of 32 bits.
  uint8_t fam[8] = {0, 9, 0, 1, 1, 2, 3, 4};
  bad.Add(stun::kXorMappedAddress, fam).Add(stun::kPriority, std::span<const uint8_t>(fam, 3));
  // An error code is its class times 100 plus a number up to 99; class 9 and number 120 are both
  // out of range.
  uint8_t ec[4] = {0, 0, 9, 120};
  bad.Add(stun::kErrorCode, ec);
  auto m = stun::Message::Decode(bad.Encode());
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->GetXorAddress(stun::kXorMappedAddress));
  EXPECT_FALSE(m->GetU32(stun::kPriority));
  EXPECT_FALSE(m->GetErrorCode());
  EXPECT_TRUE(errors::Is(m->GetString(stun::kRealm).error(), stun::ErrNoAttribute));
}

// One socket can carry all three protocols. 22 is a DTLS handshake record and 0x40 opens a channel
// number. Both 0 and 22 have their top two bits clear, so those bits alone cannot separate STUN
// from DTLS.
TEST(Stun, DemultiplexesByFirstByte) {
  auto s = hex(kSampleRequest);
  EXPECT_TRUE(stun::LooksLikeStun(s));
  std::vector<uint8_t> dtls(30, 0);
  dtls[0] = 22;
  EXPECT_FALSE(stun::LooksLikeStun(dtls));
  EXPECT_TRUE(stun::IsDtls(dtls));
  std::vector<uint8_t> chan = {0x40, 0x00, 0x00, 0x00};
  EXPECT_TRUE(stun::IsChannelData(chan));
  EXPECT_FALSE(stun::IsDtls(chan));
}

}  // namespace
}  // namespace pelorvane::core::webrtc
