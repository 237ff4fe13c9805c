/*
 * Tests how a file is cut into transfer parts and how a part sealed by one peer is opened by the
 * other. The helpers build a matching task and plan for either side from two fixed private keys.
 * The first tests pin the part grid, the identity text that both sides bind into each part, and
 * the checks on a plan. The later ones build an OnlinePartCipher per side and hand sealed bytes
 * from A to B. Several refusals keep the buffer length right, so that the place of the part or the
 * bytes themselves must be what is turned down.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "online/part_crypto.h"
#include "online/part_plan.h"

namespace pelorvane::online {
namespace {

constexpr int64_t MiB = 1048576;
const std::string kAttempt = "0123456789abcdef0123456789ABCDEF";
// The task gets the upper-case form while the expected identity holds kMD5, so the hash has to be
// lowered before it is bound in; kSHA and the plan's SHA256 work the same way.
const std::string kMD5Upper = "D41D8CD98F00B204E9800998ECF8427E";
const std::string kMD5 = "d41d8cd98f00b204e9800998ecf8427e";
// SHA-256 of "file".
const std::string kSHA = "3b9c358f36f0a31b6ad3e14f309c7cf198ac9246e8316f9ce543d5b19ac02b80";

// Consecutive byte values: keyFrom(32) is 32, 33 and so on up to 63.
SecretBytes keyFrom(uint8_t first) {
  SecretBytes k(32);
  for (size_t i = 0; i < 32; i++) k.data()[i] = uint8_t(first + i);
  return k;
}

std::string publicOf(const SecretBytes& priv) { return EncodeOnlinePublicKey(*X25519PublicFromPrivate(priv)); }

OnlinePartTask task(int64_t size) { return {"task<1>&", "offer-1", size, kMD5Upper}; }

// Peer A (private key 0..31) towards peer B (32..63), or the reverse.
OnlineCloudPlan plan(std::string channel, int64_t resume, bool asB = false) {
  OnlineCloudPlan p;
  p.AttemptID = kAttempt;
  p.RoleToken = "role-token";
  p.SHA256 = "3B9C358F36F0A31B6AD3E14F309C7CF198AC9246E8316F9CE543D5B19AC02B80";
  p.Channel = std::move(channel);
  p.ResumeBytes = resume;
  // Swapping the two starting values mirrors the plan: each side holds its own private key and the
  // public key of the other, so X25519 gives both the same shared secret.
  p.PrivateKey = keyFrom(asB ? 32 : 0);
  p.PeerPublicKey = publicOf(keyFrom(asB ? 0 : 32));
  return p;
}

std::vector<OnlinePart> partsOf(std::string_view channel, int64_t size, int64_t resume) {
  std::vector<OnlinePart> out;
  // The walk ends on the offset, not on a count. With resume equal to size the first offset is
  // already size, so no part comes out.
  for (auto p = FirstOnlinePart(channel, size, resume); p.offset < size; p = NextOnlinePart(channel, size, p)) {
    out.push_back(p);
  }
  return out;
}

TEST(OnlineParts, SizesAndNumbering) {
  struct Case {
    std::string channel;
    int64_t size, resume;
    std::vector<OnlinePart> parts;
  };
  // On mysql the step is 2 MiB: 10000000 bytes leave 10000000 - 8388608 = 1611392 for the fifth
  // part. On priority_https that size stays one part, while ark_files with one byte more is cut at
  // 8 MiB and leaves 1611393. Indexes count from the resume offset, so a file resumed at 4 MiB has
  // its part 0 there.
  const std::vector<Case> cases = {
      {"priority_https", 10000000, 0, {{0, 0, 10000000}}},
      {"ark_files", 10000001, 0, {{0, 0, 8 * MiB}, {1, 8 * MiB, 1611393}}},
      {"mysql", 5 * MiB, 0, {{0, 0, 2 * MiB}, {1, 2 * MiB, 2 * MiB}, {2, 4 * MiB, MiB}}},
      {"mysql", 5 * MiB, 4 * MiB, {{0, 4 * MiB, MiB}}},
      {"mysql", 10000000, 0, {{0, 0, 2 * MiB}, {1, 2 * MiB, 2 * MiB}, {2, 4 * MiB, 2 * MiB},
                              {3, 6 * MiB, 2 * MiB}, {4, 8 * MiB, 10000000 - 8 * MiB}}},
      {"bailian_files", 20 * MiB, 4 * MiB, {{0, 4 * MiB, 8 * MiB}, {1, 12 * MiB, 8 * MiB}}},
      {"mysql", 5 * MiB, 5 * MiB, {}},
      {"ark_files", 0, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(partsOf(c.channel, c.size, c.resume), c.parts) << c.channel << " " << c.size << " from " << c.resume;
    for (const auto& p : c.parts) EXPECT_TRUE(IsOnlinePart(c.channel, c.size, c.resume, p));
  }
  struct Off {
    std::string channel;
    int64_t size, resume;
    OnlinePart part;
  };
  // Index, offset and length are checked together: 2 MiB is a real boundary, yet only part 1 may
  // claim it when the transfer starts at 0. INT64_MAX times 2 MiB does not fit in int64_t, so that
  // index must be refused without relying on the product.
  const std::vector<Off> off = {
      {"mysql", 5 * MiB, 0, {1, 3 * MiB, 2 * MiB}},        // not on a part boundary
      {"mysql", 5 * MiB, 0, {0, 2 * MiB, 2 * MiB}},        // boundary under another index
      {"mysql", 5 * MiB, 0, {2, 4 * MiB, 2 * MiB}},        // beyond the end
      {"mysql", 5 * MiB, 0, {3, 6 * MiB, 0}},              // after the last part
      {"mysql", 5 * MiB, 2 * MiB, {1, 2 * MiB, 2 * MiB}},  // numbered from the resume offset
      {"ark_files", 10000000, 0, {1, 10000000, 0}},
      {"ark_files", 10000001, 0, {0, 0, 10000001}},
      {"mysql", 5 * MiB, 0, {-1, -2 * MiB, 2 * MiB}},
      {"mysql", 5 * MiB, 0, {INT64_MAX, 0, 2 * MiB}},
      {"ark_files", 0, 0, {0, 0, 0}},                      // an empty file has no part
  };
  for (const auto& o : off) {
    EXPECT_FALSE(IsOnlinePart(o.channel, o.size, o.resume, o.part))
        << o.channel << " " << o.part.index << ":" << o.part.offset << ":" << o.part.length;
  }
}

TEST(OnlineParts, IdentityAndAdditionalData) {
  // One JSON array in a fixed order without spaces, with the sizes as numbers. Each peer builds it
  // for itself, so both must produce the same bytes or neither can open the other's parts.
  const std::string mysqlIdentity = "[\"pelorvane/mysql/v1\",\"" + kAttempt +
                                    "\",\"task\\u003c1\\u003e\\u0026\",\"offer-1\",5242880,\"" + kMD5 + "\",\"" + kSHA +
                                    "\",4194304]";
  auto id = OnlinePartIdentity(task(5 * MiB), plan("mysql", 4 * MiB));
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, mysqlIdentity);
  // The part's index:offset:length follows on a line of its own, which ties the sealed bytes to
  // one place in the file. Resumed at 4 MiB, the last MiB is part 0 at 4194304.
  EXPECT_EQ(OnlinePartAAD(*id, FirstOnlinePart("mysql", 5 * MiB, 4 * MiB)), mysqlIdentity + "\n0:4194304:1048576");

  // For ark_files the leading label changes to the cloud one, and a resume offset of 0 is still
  // written.
  auto cloud = OnlinePartIdentity(task(10000001), plan("ark_files", 0));
  ASSERT_TRUE(cloud);
  EXPECT_EQ(*cloud, "[\"pelorvane/cloud/v1\",\"" + kAttempt + "\",\"task\\u003c1\\u003e\\u0026\",\"offer-1\",10000001,\"" +
                        kMD5 + "\",\"" + kSHA + "\",0]");
  EXPECT_EQ(OnlinePartAAD("I", FirstOnlinePart("mysql", 5 * MiB, 0)), "I\n0:0:2097152");
  EXPECT_EQ(OnlinePartAAD("I", {1, 8 * MiB, 1611393}), "I\n1:8388608:1611393");
}

TEST(OnlineParts, PlanChecks) {
  // Two kinds of refusal are told apart: IDs, sizes, the token and the resume offset give the
  // first, hashes and keys the second.
  const Error& auth = ErrInvalidTransferAuthorization;
  const Error& material = ErrInvalidVerificationMaterial;
  struct Case {
    std::string name;
    std::function<void(OnlinePartTask&, OnlineCloudPlan&)> edit;
    const Error* want;  // null: accepted
  };
  // The edits start from a valid 5 MiB mysql plan resumed at 4 MiB. The negative and 1 TiB cases
  // also reset the resume offset, so that the size alone decides. An offset of -2 MiB is refused
  // although it is a multiple of the part size, and 6 MiB because it lies past the end. An offset
  // equal to the size passes even off the grid, as 5 MiB + 7 does, since nothing is left to cut.
  const std::vector<Case> cases = {
      {"as given", [](auto&, auto&) {}, nullptr},
      {"no task ID", [](auto& t, auto&) { t.ID.clear(); }, &auth},
      {"no offer ID", [](auto& t, auto&) { t.OfferID.clear(); }, &auth},
      {"negative size", [](auto& t, auto& p) { t.FileSize = -1, p.ResumeBytes = 0; }, &auth},
      {"1 TiB", [](auto& t, auto& p) { t.FileSize = int64_t(1) << 40, p.ResumeBytes = 0; }, nullptr},
      {"1 TiB + 1", [](auto& t, auto& p) { t.FileSize = (int64_t(1) << 40) + 1, p.ResumeBytes = 0; }, &auth},
      {"attempt of 16", [](auto&, auto& p) { p.AttemptID = "abcdefgh_-ABCDEF"; }, nullptr},
      {"attempt of 15", [](auto&, auto& p) { p.AttemptID = "abcdefgh_-ABCDE"; }, &auth},
      {"attempt of 128", [](auto&, auto& p) { p.AttemptID = std::string(128, 'a'); }, nullptr},
      {"attempt of 129", [](auto&, auto& p) { p.AttemptID = std::string(129, 'a'); }, &auth},
      {"attempt with a dot", [](auto&, auto& p) { p.AttemptID = kAttempt + "."; }, &auth},
      {"no token", [](auto&, auto& p) { p.RoleToken.clear(); }, &auth},
      {"token of 4096", [](auto&, auto& p) { p.RoleToken = std::string(4096, 't'); }, nullptr},
      {"token of 4097", [](auto&, auto& p) { p.RoleToken = std::string(4097, 't'); }, &auth},
      {"resume -2 MiB", [](auto&, auto& p) { p.ResumeBytes = -2 * MiB; }, &auth},
      {"resume 3 MiB on mysql", [](auto&, auto& p) { p.ResumeBytes = 3 * MiB; }, &auth},
      {"resume 3 MiB on ark_files", [](auto&, auto& p) { p.Channel = "ark_files", p.ResumeBytes = 3 * MiB; }, &auth},
      {"resume beyond the size", [](auto&, auto& p) { p.ResumeBytes = 6 * MiB; }, &auth},
      {"resume at an odd size", [](auto& t, auto& p) { t.FileSize = 5 * MiB + 7, p.ResumeBytes = 5 * MiB + 7; },
       nullptr},
      {"short SHA-256", [](auto&, auto& p) { p.SHA256.pop_back(); }, &material},
      {"SHA-256 not hex", [](auto&, auto& p) { p.SHA256[0] = 'g'; }, &material},
      {"no MD5", [](auto& t, auto&) { t.FileMD5.clear(); }, &material},
      {"no private key", [](auto&, auto& p) { p.PrivateKey = SecretBytes(); }, &material},
      {"short private key", [](auto&, auto& p) { p.PrivateKey = SecretBytes(31); }, &material},
      {"padded peer key", [](auto&, auto& p) { p.PeerPublicKey += "="; }, &material},
      {"peer key in the standard alphabet",
       [](auto&, auto& p) { p.PeerPublicKey = "j0DFrbaPJWJK5bIU6nZ6bslNgp09e14a0bpvPiE4KF+"; }, &material},
      {"short peer key", [](auto&, auto& p) { p.PeerPublicKey = EncodeOnlinePublicKey({}).substr(0, 42); },
       &material},
      {"peer key equal to ours", [](auto&, auto& p) { p.PeerPublicKey = publicOf(p.PrivateKey); }, &material},
      {"low-order peer key", [](auto&, auto& p) { p.PeerPublicKey = EncodeOnlinePublicKey({}); }, &material},
  };
  for (const auto& c : cases) {
    OnlinePartTask t = task(5 * MiB);
    OnlineCloudPlan p = plan("mysql", 4 * MiB);
    c.edit(t, p);
    auto cipher = OnlinePartCipher::New(t, p);
    if (!c.want) {
      EXPECT_TRUE(cipher) << c.name << ": " << cipher.error().Message();
      continue;
    }
    ASSERT_FALSE(cipher) << c.name;
    EXPECT_TRUE(errors::Is(cipher.error(), *c.want)) << c.name << ": " << cipher.error().Message();
    // The text must be the plain message of its kind, so it does not say which field was at fault.
    EXPECT_EQ(cipher.error().Message(), c.want->Message()) << c.name;
  }
}

// A 32-byte key makes 43 characters without padding. The decoder refuses the same key with a =
// appended, and also 44 characters of the alphabet.
TEST(OnlineParts, PeerKeysAsUnpaddedBase64URL) {
  // The public keys of the private keys 0..31 and 32..63.
  EXPECT_EQ(publicOf(keyFrom(0)), "j0DFrbaPJWJK5bIU6nZ6bslNgp09e14a0bpvPiE4KF8");
  EXPECT_EQ(publicOf(keyFrom(32)), "NYBy1jZYgNGu6jKa35EhODhR7SGijjt16WXQ0s0WYlQ");
  auto back = DecodeOnlinePublicKey("NYBy1jZYgNGu6jKa35EhODhR7SGijjt16WXQ0s0WYlQ");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *X25519PublicFromPrivate(keyFrom(32)));
  EXPECT_FALSE(DecodeOnlinePublicKey(""));
  EXPECT_FALSE(DecodeOnlinePublicKey("NYBy1jZYgNGu6jKa35EhODhR7SGijjt16WXQ0s0WYlQ="));
  EXPECT_FALSE(DecodeOnlinePublicKey(std::string(44, 'A')));
}

// A part sealed elsewhere with the same agreement, key derivation and
// additional data (nonce 100..111): the receiver opens it.
TEST(OnlineParts, OpensAGoldenPart) {
  // Resuming at 4 MiB in a file of 4 MiB + 5 bytes leaves a single part of 5 bytes.
  auto b = OnlinePartCipher::New(task(4 * MiB + 5), plan("mysql", 4 * MiB, true));
  ASSERT_TRUE(b) << b.error().Message();
  // These are 33 bytes: the 12-byte nonce (64 to 6f in hex), 5 bytes of ciphertext and a 16-byte
  // tag. A change to the identity or the key derivation made on both sides at once would still
  // pass the round trips below, but not this case.
  auto sealed = HexDecode("6465666768696a6b6c6d6e6fe80a0151863a94dd1dc150144a7e1fa8892cb56299");
  ASSERT_TRUE(sealed);
  const OnlinePart first = b->First();
  EXPECT_EQ(first, (OnlinePart{0, 4 * MiB, 5}));
  auto plain = b->Open(first, *sealed);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(ByteView(*plain).str(), "hello");
}

TEST(OnlineParts, SealOpenAndRefusals) {
  const int64_t size = 5 * MiB;
  auto a = OnlinePartCipher::New(task(size), plan("mysql", 0));
  auto b = OnlinePartCipher::New(task(size), plan("mysql", 0, true));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->identity(), b->identity());
  const OnlinePart p0 = a->First();
  const OnlinePart p1 = a->Next(p0);
  Bytes plain(size_t(p1.length));
  for (size_t i = 0; i < plain.size(); i++) plain[i] = uint8_t(i * 7);
  auto sealed = a->Seal(p1, plain);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  // The nonce adds 12 bytes in front and the tag 16 behind, so 2097152 bytes become 2097180.
  ASSERT_EQ(sealed->size(), plain.size() + 28);
  auto opened = b->Open(p1, *sealed);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, plain);
  // Sealing the same part again has to take a fresh nonce, or a retry would repeat one under the
  // same key.
  auto again = a->Seal(p1, plain);
  ASSERT_TRUE(again);
  EXPECT_NE(Bytes(again->begin(), again->begin() + 12), Bytes(sealed->begin(), sealed->begin() + 12));

  // A tampered nonce, ciphertext or tag byte.
  for (size_t at : {size_t(0), size_t(11), size_t(12), sealed->size() / 2, sealed->size() - 1}) {
    // Offsets 0 and 11 are the ends of the nonce, 12 is the first ciphertext byte and the last
    // byte is in the tag. Only a copy is damaged, because the intact part is used again below.
    Bytes bad = *sealed;
    bad[at] ^= 0x01;
    auto r = b->Open(p1, bad);
    ASSERT_FALSE(r) << at;
    EXPECT_TRUE(errors::Is(r.error(), ErrPartVerificationFailed)) << at;
    EXPECT_EQ(r.error().Message(), "transfer part verification failed");
  }
  // A part off the plan, or the additional data of another attempt.
  auto other = b->Open({p0.index, p1.offset, p1.length}, *sealed);
  EXPECT_TRUE(!other && errors::Is(other.error(), ErrPartVerificationFailed));
  OnlineCloudPlan otherPlan = plan("mysql", 0, true);
  // Keys, hashes and sizes stay as they were, so the attempt ID alone has to keep the part from
  // opening.
  otherPlan.AttemptID = "fedcba9876543210fedcba9876543210";
  auto c = OnlinePartCipher::New(task(size), otherPlan);
  ASSERT_TRUE(c);
  auto wrongStage = c->Open(p1, *sealed);
  EXPECT_TRUE(!wrongStage && errors::Is(wrongStage.error(), ErrPartVerificationFailed));
  // Lengths other than n + 28, refused before opening.
  for (int64_t delta : {int64_t(-1), int64_t(1), -int64_t(sealed->size())}) {
    // The third delta empties the buffer. A wrong length has its own message, which tells a
    // cut-off download from bytes that fail to verify.
    Bytes wrong(*sealed);
    wrong.resize(size_t(int64_t(wrong.size()) + delta));
    auto r = b->Open(p1, wrong);
    ASSERT_FALSE(r) << delta;
    EXPECT_EQ(r.error().Message(), "transfer download length mismatch") << delta;
  }
  // Sealing only what the plan cuts.
  EXPECT_FALSE(a->Seal(p1, ByteView(plain.data(), plain.size() - 1)));
  // The length is right here, but 3 MiB is not a part boundary.
  EXPECT_FALSE(a->Seal({1, 3 * MiB, 2 * MiB}, plain));
}

// In place: the same sealed form both ways, the same refusals.
TEST(OnlineParts, SealAndOpenInPlace) {
  const int64_t size = 5 * MiB;
  auto a = OnlinePartCipher::New(task(size), plan("mysql", 0));
  auto b = OnlinePartCipher::New(task(size), plan("mysql", 0, true));
  ASSERT_TRUE(a && b);
  const OnlinePart p0 = a->First();
  // Part 2 is the short last one, 1 MiB at offset 4 MiB, so the buffer has to follow the part's
  // own length and not the 2 MiB step.
  const OnlinePart p2 = a->Next(a->Next(p0));
  Bytes plain(size_t(p2.length));
  for (size_t i = 0; i < plain.size(); i++) plain[i] = uint8_t(i * 13);
  Bytes buf(plain.size() + 28);
  // The caller leaves 12 bytes free in front for the nonce and 16 behind for the tag; the
  // plaintext in between is overwritten by its ciphertext.
  std::copy(plain.begin(), plain.end(), buf.begin() + 12);
  ASSERT_TRUE(a->SealInPlace(p2, buf));
  auto opened = b->Open(p2, buf);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, plain);

  auto sealed = a->Seal(p2, plain);
  ASSERT_TRUE(sealed);
  auto inPlace = b->OpenInPlace(p2, *sealed);
  ASSERT_TRUE(inPlace) << inPlace.error().Message();
  // The result is a view into the caller's buffer, not a copy. It is valid only while that buffer
  // lives, and the ciphertext there has been replaced.
  EXPECT_EQ(inPlace->data(), sealed->data() + 12);
  EXPECT_EQ(inPlace->ToBytes(), plain);

  auto again = a->Seal(p2, plain);
  ASSERT_TRUE(again);
  (*again)[again->size() - 1] ^= 0x01;
  auto bad = b->OpenInPlace(p2, *again);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "transfer part verification failed");
  // The buffer holds plaintext by now, which does not matter here: index 0 at 4 MiB is not in the
  // plan, and the shortened span below is refused for its length.
  EXPECT_FALSE(b->OpenInPlace({p0.index, p2.offset, p2.length}, *sealed));
  auto shortPart = b->OpenInPlace(p2, std::span<uint8_t>(sealed->data(), sealed->size() - 1));
  ASSERT_FALSE(shortPart);
  EXPECT_EQ(shortPart.error().Message(), "transfer download length mismatch");
  // Only a buffer of exactly n + 28 bytes, only parts of the plan.
  EXPECT_FALSE(a->SealInPlace(p2, std::span<uint8_t>(buf.data(), buf.size() - 1)));
  EXPECT_FALSE(a->SealInPlace({2, 3 * MiB, p2.length}, buf));
}

}  // namespace
}  // namespace pelorvane::online
