#include "core/relay/relay_task_keys.h"

#include <gtest/gtest.h>

#include "core/relay/block_crypto.h"

namespace pelorvane::core::relaypath {
namespace {

X25519PublicKey pubOf(const std::string& hex) {
  auto k = DecodeRelayPublicKey(hex);
  EXPECT_TRUE(k.has_value()) << hex;
  return k.value_or(X25519PublicKey{});
}

TEST(RelayTaskKeys, BothEndsHoldTheSameKey) {
  RelayTaskKeyTable sender, receiver;
  auto a = sender.Ensure("task-1");
  auto b = receiver.Ensure("task-1");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(IsLowerHex(*a, 64)) << *a;
  EXPECT_TRUE(IsLowerHex(*b, 64)) << *b;
  EXPECT_NE(*a, *b);

  auto ka = sender.Derive("task-1", pubOf(*b));
  auto kb = receiver.Derive("task-1", pubOf(*a));
  ASSERT_TRUE(ka && kb);
  ASSERT_TRUE(*ka && *kb);
  EXPECT_EQ((*ka)->size(), 32u);
  EXPECT_EQ(HexEncode(**ka), HexEncode(**kb));
  EXPECT_EQ(HexEncode(*sender.Key("task-1")), HexEncode(**ka));

  // The same peer key again gives the same key; a copy the table does not share.
  auto again = sender.Derive("task-1", pubOf(*b));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(HexEncode(**again), HexEncode(**ka));
  EXPECT_NE((*again)->data(), sender.Key("task-1")->data());
}

TEST(RelayTaskKeys, Rfc7748Vector) {
  const Bytes alicePriv = *HexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bobPriv = *HexDecode("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const X25519PublicKey alicePub = pubOf("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const X25519PublicKey bobPub = pubOf("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(HexEncode(*X25519PublicFromPrivate(alicePriv)), HexEncode(alicePub));
  const Bytes secret = *HexDecode("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  auto ka = DeriveSharedKey(alicePriv, bobPub);
  auto kb = DeriveSharedKey(bobPriv, alicePub);
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(HexEncode(*ka), HexEncode(Sha256(secret)));
  EXPECT_EQ(HexEncode(*kb), HexEncode(Sha256(secret)));
}

TEST(RelayTaskKeys, PeerKeyTexts) {
  const std::string good(64, 'a');
  EXPECT_TRUE(DecodeRelayPublicKey(good));
  EXPECT_TRUE(DecodeRelayPublicKey(" " + std::string(64, 'A') + "\n"));  // either letter case
  struct Case {
    std::string text;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{std::string(63, 'a'), "hex: odd length 63"},
                                         {std::string(62, 'a') + "zz", "hex: illegal character at offset 62"},
                                         {std::string(32, 'a'), "peer public key must be 32 bytes, got 16"},
                                         {std::string(1 << 20, 'a'), "peer public key must be 32 bytes, got 524288"},
                                         {"", "peer public key must be 32 bytes, got 0"}}) {
    auto k = DecodeRelayPublicKey(c.text);
    ASSERT_FALSE(k) << c.text.size();
    EXPECT_EQ(k.error().Message(), c.error);
  }
}

TEST(RelayTaskKeys, EntriesByTaskUntilDropped) {
  RelayTaskKeyTable t;
  EXPECT_EQ(*t.Ensure("  "), "");
  EXPECT_EQ(t.Size(), 0u);
  auto first = t.Ensure("t1");
  ASSERT_TRUE(first);
  EXPECT_EQ(*t.Ensure(" t1 "), *first);  // trimmed
  EXPECT_EQ(t.Size(), 1u);

  RelayTaskKeyTable peer;
  const X25519PublicKey peerPub = pubOf(*peer.Ensure("t1"));
  // The derivation looks the task up as given.
  auto untrimmed = t.Derive(" t1", peerPub);
  ASSERT_TRUE(untrimmed);
  EXPECT_FALSE(*untrimmed);
  EXPECT_FALSE(t.Key("t1"));
  ASSERT_TRUE(*t.Derive("t1", peerPub));
  EXPECT_TRUE(t.Key(" t1 "));

  // A peer key that gives the all-zero secret fails and leaves the key.
  const std::string before = HexEncode(*t.Key("t1"));
  auto zero = t.Derive("t1", X25519PublicKey{});
  ASSERT_FALSE(zero);
  EXPECT_NE(zero.error().Message().find("curve25519 ECDH"), std::string::npos) << zero.error().Message();
  EXPECT_EQ(HexEncode(*t.Key("t1")), before);
  // Another peer key replaces it.
  RelayTaskKeyTable other;
  ASSERT_TRUE(*t.Derive("t1", pubOf(*other.Ensure("t1"))));
  EXPECT_NE(HexEncode(*t.Key("t1")), before);

  // A task that never made a key pair derives nothing.
  auto none = t.Derive("t2", peerPub);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  t.Drop(" t1 ");
  EXPECT_FALSE(t.Key("t1"));
  auto fresh = t.Ensure("t1");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *first);
}

TEST(RelayTaskKeys, OldestTaskGoesPastTheBound) {
  RelayTaskKeyTable t(2);
  const std::string a = *t.Ensure("a");
  (void)*t.Ensure("b");
  (void)*t.Ensure("c");
  EXPECT_EQ(t.Size(), 2u);
  EXPECT_NE(*t.Ensure("a"), a);  // "a" went for "c" and is made anew
  EXPECT_EQ(t.Size(), 2u);
}

}  // namespace
}  // namespace pelorvane::core::relaypath
