/*
 * Exercises the layers that protect a relayed block: a key agreed over X25519, AES-256-GCM sealing
 * with a fresh nonce, and a SHA-256 trailer around the result. A sender seals first and wraps
 * second, and the receiver undoes this in reverse. The trailer needs no key and catches damage,
 * while the GCM tag catches a change whose trailer was computed anew, so the tests check which
 * layer reports what.
 */
#include "core/relay/block_crypto.h"

#include <gtest/gtest.h>

#include <functional>

using namespace pelorvane;
using namespace pelorvane::core::relaypath;

namespace {

// Makes a new key on each call. It returns a value, so it has to use EXPECT, as gtest's ASSERT
// fits only functions returning void.
SecretBytes testKey() {
  auto a = GenerateX25519Keypair();
  auto b = GenerateX25519Keypair();
  EXPECT_TRUE(a && b);
  auto k = DeriveSharedKey(a->private_key, b->public_key);
  EXPECT_TRUE(k) << k.error().Message();
  return *k;
}

// What the receiver makes of a stored block: trailer first, then the key.
Result<Bytes> receive(ByteView key, ByteView stored) {
  auto body = UnwrapAndVerifyBlock(stored);
  if (!body) return Fail(body.error());
  // The body is a view into stored, so stored must stay alive until decryption has produced its
  // own bytes.
  return DecryptBlock(key, *body);
}

}  // namespace

TEST(BlockCrypto, BothEndsDeriveTheSameKey) {
  auto a = GenerateX25519Keypair();
  auto b = GenerateX25519Keypair();
  ASSERT_TRUE(a && b);
  auto ab = DeriveSharedKey(a->private_key, b->public_key);
  auto ba = DeriveSharedKey(b->private_key, a->public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_EQ(ab->view().ToBytes(), ba->view().ToBytes());
  // Rules out that the secrets agree merely because both ends hold the same pair.
  EXPECT_NE(a->public_key, b->public_key);
}

TEST(BlockCrypto, DeriveRefusesBadKeys) {
  auto a = GenerateX25519Keypair();
  ASSERT_TRUE(a);
  const Bytes zero(32, 0), short31(31, 7);
  struct Case {
    const char* name;
    ByteView priv, peer;
    std::string text;  // whole text, or the prefix when it ends with ": "
  } cases[] = {
      {"low-order peer", a->private_key, zero, "curve25519 ECDH: "},
      {"short private", short31, a->public_key, "private key must be 32 bytes, got 31"},
      {"short peer", a->private_key, short31, "peer public key must be 32 bytes, got 31"},
  };
  for (const auto& c : cases) {
    auto k = DeriveSharedKey(c.priv, c.peer);
    ASSERT_FALSE(k) << c.name;
    std::string msg = k.error().Message();
    // What follows the colon is the underlying library's text, so only the prefix is fixed, but
    // something must follow it.
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(msg.starts_with(c.text)) << c.name << ": " << msg;
      EXPECT_GT(msg.size(), c.text.size()) << c.name;
    } else {
      EXPECT_EQ(msg, c.text) << c.name;
    }
  }
}

TEST(BlockCrypto, RoundTripsAndFreshNonces) {
  SecretBytes key = testKey();
  for (size_t n : {size_t(0), size_t(1), size_t(100000)}) {
    Bytes plain(n);
    // The value wraps at 256. As 31 is odd, all 256 byte values appear before the pattern repeats.
    for (size_t i = 0; i < n; i++) plain[i] = uint8_t(i * 31);
    auto one = EncryptBlock(key, plain);
    auto two = EncryptBlock(key, plain);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->size(), n + kSealOverhead);
    // Same key and same text must still give different bytes, because each call draws its own
    // nonce; GCM loses its protection when a nonce repeats under one key.
    EXPECT_NE(*one, *two) << n;
    Bytes stored = WrapBlockWithHash(*one);
    // 60 is a 12-byte nonce, a 16-byte tag and a 32-byte digest.
    EXPECT_EQ(stored.size(), n + 60);
    auto back = receive(key, stored);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, plain);
    auto back2 = DecryptBlock(key, *two);
    ASSERT_TRUE(back2);
    EXPECT_EQ(*back2, plain);
  }
}

// The error each damaged or malformed input gets, by identity where the
// error is a fixed value.
TEST(BlockCrypto, EdgeCases) {
  SecretBytes key = testKey();
  const Bytes plain = {'r', 'e', 'l', 'a', 'y', 'e', 'd'};
  const Bytes sealed = *EncryptBlock(key, plain);
  const Bytes stored = WrapBlockWithHash(sealed);
  const Bytes key16(16, 1);
  // Takes the block by value, so the shared originals stay intact for the other cases. Offset 0
  // lies in the nonce, 13 is the second ciphertext byte after the 12-byte nonce, and the last byte
  // of sealed belongs to the tag.
  auto flipped = [](Bytes b, size_t at) {
    b[at] ^= 0x10;
    return b;
  };
  const Sha256Digest emptyHash = Sha256(ByteView());

  // The two short inputs differ in what is cut: 11 bytes do not even hold the 12-byte nonce, while
  // 20 bytes leave 8 of the tag's 16, which counts as failed authentication. Where the trailer is
  // not recomputed, its mismatch is reported before any decryption starts.
  struct Case {
    const char* name;
    std::function<Result<Bytes>()> run;
    const Error* kind;     // the fixed error, or none
    std::string text;      // the whole text
  } cases[] = {
      {"encrypt with 16-byte key", [&] { return EncryptBlock(key16, plain); }, &ErrBlockKeySize,
       "encryption key must be 32 bytes (AES-256): got 16 bytes"},
      {"decrypt with 16-byte key", [&] { return DecryptBlock(key16, sealed); }, &ErrBlockKeySize,
       "encryption key must be 32 bytes (AES-256): got 16 bytes"},
      {"decrypt 11 bytes", [&] { return DecryptBlock(key, Bytes(11)); }, &ErrCiphertextTooShort,
       "ciphertext too short for GCM nonce"},
      {"decrypt 20 bytes", [&] { return DecryptBlock(key, Bytes(20)); }, &ErrAuthFailed, ErrAuthFailed.Message()},
      {"bit flipped in the nonce", [&] { return receive(key, flipped(stored, 0)); }, &ErrBlockHashMismatch,
       "block hash mismatch"},
      {"bit flipped in the ciphertext", [&] { return receive(key, flipped(stored, 13)); }, &ErrBlockHashMismatch,
       "block hash mismatch"},
      {"bit flipped in the trailer", [&] { return receive(key, flipped(stored, stored.size() - 1)); },
       &ErrBlockHashMismatch, "block hash mismatch"},
      {"flipped ciphertext, trailer recomputed", [&] { return receive(key, WrapBlockWithHash(flipped(sealed, 13))); },
       &ErrAuthFailed, ErrAuthFailed.Message()},
      {"flipped tag, trailer recomputed",
       [&] { return receive(key, WrapBlockWithHash(flipped(sealed, sealed.size() - 1))); }, &ErrAuthFailed,
       ErrAuthFailed.Message()},
      {"trailer of 31 bytes", [&]() -> Result<Bytes> {
         // One byte less than a digest.
         auto r = UnwrapAndVerifyBlock(Bytes(31));
         if (!r) return Fail(r.error());
         return r->ToBytes();
       },
       &ErrBlockTooShortForHash, "block too short for hash trailer: 31 bytes"},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name;
    // The fixed error must still be recognisable where its message gains details, as in "got 16
    // bytes".
    EXPECT_TRUE(errors::Is(r.error(), *c.kind)) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message(), c.text) << c.name;
  }

  // 0 bytes seal to 28 and open to 0; 32 bytes of the empty input's digest
  // unwrap to nothing.
  auto empty = EncryptBlock(key, ByteView());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  auto opened = DecryptBlock(key, *empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  auto unwrapped = UnwrapAndVerifyBlock(ByteView(emptyHash));
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(unwrapped->size(), 0u);
  // The unwrapped data is a view into the given block.
  auto view = UnwrapAndVerifyBlock(stored);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->data(), stored.data());
  EXPECT_EQ(view->size(), sealed.size());
}
