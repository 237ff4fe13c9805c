/*
 * Holds the crypto functions to published test vectors and then to the rules that vectors cannot
 * show. Known inputs must give the exact digests, keys, signatures and ciphertexts, while
 * generated keys and random values are checked by agreement, size and range. One-shot, streaming,
 * file and in-place forms of an operation are compared with each other, so they cannot drift
 * apart. Wrong sizes, altered input and cancellation must come back as errors.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

namespace pelorvane {
namespace {

Bytes H(std::string_view hex) { return HexDecode(hex).value(); }
// The end is exclusive: Range(0xf0, 0xfa) gives the ten bytes f0 to f9. The int parameters allow
// 0x100 as an end, which a byte could not hold.
Bytes Range(int from, int to) {
  Bytes b;
  for (int i = from; i < to; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

TEST(Digest, KnownAnswers) {
  // Named and declared before the table because the cases hold only string views, which must not
  // outlive their text.
  const std::string million(1000000, 'a');
  struct Case {
    std::string_view input, md5, sha256;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {million, "7707d6ae4e027c70eea2a935c2296f21",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 8));
    EXPECT_EQ(Md5Hex(c.input), c.md5);
    EXPECT_EQ(Sha256Hex(c.input), c.sha256);
    EXPECT_EQ(HexEncode(Sha256(c.input)), c.sha256);

    // Streaming in uneven pieces gives the same digest, and Final resets.
    Md5Hasher m;
    Sha256Hasher s;
    // The second round reuses the same hashers without any reset between, so leftover state from
    // the first would show.
    for (int round = 0; round < 2; ++round) {
      // The pieces are 1, 4, 13, 40, 121 bytes and so on, which do not line up with the 64-byte
      // blocks of the digests. substr cuts the last piece to what is left. Empty input makes no
      // Update call at all.
      for (size_t pos = 0, step = 1; pos < c.input.size(); pos += step, step = step * 3 + 1) {
        m.Update(c.input.substr(pos, step));
        s.Update(c.input.substr(pos, step));
      }
      EXPECT_EQ(m.FinalHex(), c.md5);
      EXPECT_EQ(s.FinalHex(), c.sha256);
    }
  }
}

class FileHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
    char tmpl[] = "/tmp/pv-hashfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path Write(const std::string& name, const std::string& data) {
    auto p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the data is in the file before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(FileHashTest, MatchesOneShotDigestsAcrossBlockBoundaries) {
  // Sizes around the 1 MiB read block and the small-file cut-over.
  for (size_t size : {size_t{0}, size_t{3}, size_t{1} << 20, (size_t{1} << 20) + 1, (size_t{5} << 20) + 17}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    // The second term shifts the 256-byte cycle from one 4 KiB page to the next: byte 0 is 0 and
    // byte 4096 is 1.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    auto path = Write("f", data);
    std::vector<uint64_t> seen;
    // Progress reports the running total and not the size of each step, hence the checks for
    // rising values that end at the file size.
    auto r = HashFile(path, {.md5 = true, .sha256 = true, .progress = [&](uint64_t n) { seen.push_back(n); }});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->size, size);
    EXPECT_EQ(r->md5_hex, Md5Hex(data));
    EXPECT_EQ(r->sha256_hex, Sha256Hex(data));
    EXPECT_EQ(HexEncode(r->md5), r->md5_hex);
    EXPECT_EQ(HexEncode(r->sha256), r->sha256_hex);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // An empty file need not report any progress, and back() on an empty vector is undefined.
    if (size) {
      EXPECT_EQ(seen.back(), size);
    }

    EXPECT_EQ(Sha256File(path).value(), Sha256Hex(data));
    EXPECT_EQ(Md5File(path).value(), Md5Hex(data));
    auto only = HashFile(path, {.sha256 = true});
    ASSERT_TRUE(only);
    // A digest that was not asked for stays empty.
    EXPECT_TRUE(only->md5.empty());
    EXPECT_EQ(only->sha256_hex, Sha256Hex(data));
  }
}

TEST_F(FileHashTest, FdHashesFromItsOffset) {
  std::string data(3 << 20, 'x');
  // The four bytes in front must not enter the digest: the descriptor is moved past them and
  // hashing starts where it stands.
  auto path = Write("f", "head" + data);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 4, SEEK_SET), 4);
  auto r = HashFd(fd, {.md5 = true});
  ::close(fd);
  // HashFd leaves the descriptor open to its caller. It is closed before this assert, so a failure
  // does not leak it.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->md5_hex, Md5Hex(data));
}

TEST_F(FileHashTest, ErrorsAndCancellation) {
  EXPECT_FALSE(Sha256File(dir_ / "missing"));
  // A directory exists but cannot be read as a file, which is a different failure from the missing
  // path.
  EXPECT_FALSE(Sha256File(dir_));

  // Large enough for more than one progress report. The callback cancels at the second, in the
  // middle of the file, and the hash must then fail instead of returning a digest.
  auto path = Write("big", std::string(8 << 20, 'y'));
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  auto r = HashFile(path, {.md5 = true, .sha256 = true, .ctx = ctx, .progress = [&, c = cancel](uint64_t) {
                             if (++calls == 2) c();
                           }});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled)) << r.error().Message();
}

// The 131-byte keys are longer than the 64-byte block of SHA-256 and so are hashed first; the
// shorter ones are padded. The last case also has data longer than a block.
TEST(Hmac, Rfc4231) {
  struct Case {
    Bytes key, data;
    std::string_view mac;
  } cases[] = {
      {Bytes(20, 0x0b), ByteView("Hi There").ToBytes(),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {ByteView("Jefe").ToBytes(), ByteView("what do ya want for nothing?").ToBytes(),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Bytes(131, 0xaa), ByteView("Test Using Larger Than Block-Size Key - Hash Key First").ToBytes(),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa),
       ByteView("This is a test using a larger than block-size key and a larger than block-size data. The key "
                "needs to be hashed before being used by the HMAC algorithm.")
           .ToBytes(),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.mac);
}

// Output is made in blocks of 32 bytes and cut to length: 42 bytes take two blocks, 82 take three.
TEST(Hkdf, Rfc5869) {
  struct Case {
    Bytes ikm, salt, info;
    size_t length;
    std::string_view prk, okm;
  } cases[] = {
      {Bytes(22, 0x0b), Range(0, 13), Range(0xf0, 0xfa), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Range(0, 0x50), Range(0x60, 0xb0), Range(0xb0, 0x100), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b"
       "8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The argument order differs: extract takes the salt first, while HkdfSha256 below takes the
    // key material first. Both are byte strings, so a swap would compile and only show as a wrong
    // result.
    SecretBytes prk = HkdfExtract(c.salt, c.ikm);
    EXPECT_EQ(HexEncode(prk), c.prk);
    EXPECT_EQ(HexEncode(HkdfExpand(prk, c.info, c.length).value()), c.okm);
    EXPECT_EQ(HexEncode(HkdfSha256(c.ikm, c.salt, c.info, c.length).value()), c.okm);
  }
  // A shorter output is a prefix of a longer one; the limit is 255 blocks.
  auto long_okm = HkdfSha256("k", "s", "i", 255 * 32);
  ASSERT_TRUE(long_okm);
  // 33 bytes go one byte into the second block, so the prefix is compared across a block boundary.
  EXPECT_EQ(HexEncode(HkdfSha256("k", "s", "i", 33).value()), HexEncode(ByteView(long_okm->data(), 33)));
  // The block counter is a single byte, which limits the output to 255 * 32 = 8160 bytes. One more
  // is an error, not a shorter result.
  EXPECT_FALSE(HkdfSha256("k", "s", "i", 255 * 32 + 1));
}

TEST(X25519, Rfc7748) {
  // The private key comes first and the other side's public key second.
  auto out = X25519SharedSecret(H("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec"),
                                H("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(HexEncode(*out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  Bytes alice = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bob = H("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = X25519PublicFromPrivate(alice).value();
  auto bob_pub = X25519PublicFromPrivate(bob).value();
  EXPECT_EQ(HexEncode(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(HexEncode(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach this
  // same value.
  EXPECT_EQ(HexEncode(X25519SharedSecret(alice, bob_pub).value()), shared);
  EXPECT_EQ(HexEncode(X25519SharedSecret(bob, alice_pub).value()), shared);
}

// Fresh keys have no expected values to compare with, so the test relies on agreement: the public
// half can be derived again, and both directions give one secret.
TEST(X25519, GeneratedPairsAgreeAndBadKeysAreRefused) {
  auto a = X25519Generate().value();
  auto b = X25519Generate().value();
  EXPECT_EQ(a.private_key.size(), 32u);
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_EQ(X25519PublicFromPrivate(a.private_key).value(), a.public_key);
  EXPECT_TRUE(ConstantTimeEqual(X25519SharedSecret(a.private_key, b.public_key).value(),
                                X25519SharedSecret(b.private_key, a.public_key).value()));

  // Low-order points give the all-zero secret.
  for (std::string_view low : {"0000000000000000000000000000000000000000000000000000000000000000",
                               "0100000000000000000000000000000000000000000000000000000000000000",
                               "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    EXPECT_FALSE(X25519SharedSecret(a.private_key, H(low))) << low;
  }
  // X25519 keys are 32 bytes. One byte too few or too many is refused for either key, neither
  // padded nor cut.
  EXPECT_FALSE(X25519SharedSecret(a.private_key, Bytes(31, 9)));
  EXPECT_FALSE(X25519SharedSecret(Bytes(31, 1), b.public_key));
  EXPECT_FALSE(X25519PublicFromPrivate(Bytes(33, 1)));
}

// Ed25519 signatures are deterministic, so signing can be compared byte for byte and not only
// verified.
TEST(Ed25519, Rfc8032) {
  struct Case {
    std::string_view seed, pub, msg, sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pub);
    Bytes seed = H(c.seed), msg = H(c.msg), sig = H(c.sig);
    EXPECT_EQ(HexEncode(Ed25519PublicFromSeed(seed).value()), c.pub);
    EXPECT_EQ(HexEncode(Ed25519Sign(seed, msg).value()), c.sig);
    EXPECT_TRUE(Ed25519Verify(H(c.pub), msg, sig));

    Bytes flipped = sig;
    // One changed bit is enough. Byte 10 lies in the first half of the signature; the text and the
    // key stay as they were.
    flipped[10] ^= 1;
    EXPECT_FALSE(Ed25519Verify(H(c.pub), msg, flipped));
    Bytes longer = msg;
    longer.push_back(0);
    EXPECT_FALSE(Ed25519Verify(H(c.pub), longer, sig));
    // The temporary from H lives until the end of the full expression, so the 31-byte view stays
    // valid during the call.
    EXPECT_FALSE(Ed25519Verify(ByteView(H(c.pub)).span().first(31), msg, sig));
    EXPECT_FALSE(Ed25519Verify(H(c.pub), msg, ByteView(sig).span().first(63)));
  }
  auto kp = Ed25519Generate().value();
  auto sig = Ed25519Sign(kp.seed, "hello").value();
  EXPECT_TRUE(Ed25519Verify(kp.public_key, "hello", sig));
  // Signing takes the 32-byte seed; 64 bytes are refused and not cut to the first half.
  EXPECT_FALSE(Ed25519Sign(Bytes(64, 1), "hello"));
}

TEST(AesGcm, McGrewViegaVectors) {
  struct Case {
    std::string_view key, nonce, plain, aad, sealed;
  } cases[] = {
      // Test cases 13, 14 and 16 of the original GCM paper (AES-256).
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
       "57ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
       "0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
  };
  // A sealed text is the ciphertext followed by the 16-byte tag. For the first case, with nothing
  // to encrypt, it is the tag alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sealed);
    Bytes key = H(c.key), nonce = H(c.nonce), plain = H(c.plain), aad = H(c.aad), sealed = H(c.sealed);
    EXPECT_EQ(HexEncode(AesGcmSeal(key, nonce, plain, aad).value()), c.sealed);
    EXPECT_EQ(AesGcmOpen(key, nonce, sealed, aad).value(), plain);
    // The same bytes in place.
    auto g = AesGcm::New(key).value();
    Bytes buf = plain;
    // The buffer grows before the spans are taken, since a later resize could move the bytes and
    // leave the spans dangling. With data and tag side by side, the whole buffer can be compared
    // with the sealed text.
    buf.resize(plain.size() + kAesGcmTagSize);
    const std::span<uint8_t> data(buf.data(), plain.size()), tag(buf.data() + plain.size(), kAesGcmTagSize);
    ASSERT_TRUE(g.SealInPlace(nonce, data, tag, aad));
    EXPECT_EQ(buf, sealed);
    ASSERT_TRUE(g.OpenInPlace(nonce, data, tag, aad));
    EXPECT_EQ(Bytes(data.begin(), data.end()), plain);

    // Any change to the ciphertext, tag, data or nonce fails authentication.
    for (size_t i : {size_t{0}, sealed.size() - 1}) {
      // The last index is in the tag. The first is in the ciphertext, except where the plaintext
      // is empty and it falls in the tag too.
      Bytes bad = sealed;
      bad[i] ^= 0x80;
      EXPECT_TRUE(errors::Is(AesGcmOpen(key, nonce, bad, aad).error(), ErrAuthFailed));
    }
    Bytes other_aad = aad;
    other_aad.push_back(1);
    EXPECT_TRUE(errors::Is(AesGcmOpen(key, nonce, sealed, other_aad).error(), ErrAuthFailed));
    Bytes other_nonce = nonce;
    other_nonce[0] ^= 1;
    EXPECT_TRUE(errors::Is(AesGcmOpen(key, other_nonce, sealed, aad).error(), ErrAuthFailed));
    // Fifteen bytes cannot even hold a tag. This reads as failed authentication as well, so a
    // caller has one error to handle for damaged input.
    EXPECT_TRUE(errors::Is(AesGcmOpen(key, nonce, ByteView(sealed).span().first(15), aad).error(), ErrAuthFailed));
  }
}

TEST(AesGcm, KeyedCipherIsReusableAfterAFailureAndChecksSizes) {
  Bytes key(32, 7);
  auto g = AesGcm::New(key).value();
  Bytes n1(12, 1), n2(12, 2);
  Bytes a = g.Seal(n1, "first", "ad").value();
  Bytes b = g.Seal(n2, "second").value();
  // The failure comes between good uses on purpose: the next two lines show that the same object
  // still opens both texts.
  EXPECT_FALSE(g.Open(n2, a, "ad"));
  EXPECT_EQ(ByteView(g.Open(n1, a, "ad").value()).str(), "first");
  EXPECT_EQ(ByteView(g.Open(n2, b).value()).str(), "second");

  // The cipher here takes a 32-byte key and a 12-byte nonce. A 16-byte key, valid for AES in
  // general, is refused.
  EXPECT_FALSE(AesGcm::New(Bytes(16, 1)));
  EXPECT_FALSE(g.Seal(Bytes(16, 0), "x"));
  EXPECT_FALSE(g.Open(Bytes(8, 0), b));

  // In place: a failed check wipes what was decrypted; bad sizes are refused.
  std::span<uint8_t> data(a.data(), a.size() - kAesGcmTagSize), tag(a.data() + data.size(), kAesGcmTagSize);
  // Decrypts over the bytes of a, so a cannot be opened again afterwards. The text is "first", so
  // data has 5 bytes and they must all be zero after the failed check.
  auto wrong = g.OpenInPlace(n1, data, tag, "other");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(errors::Is(wrong.error(), ErrAuthFailed));
  EXPECT_EQ(Bytes(data.begin(), data.end()), Bytes(data.size(), 0));
  // The contents no longer matter here, because a wrong tag or nonce size is refused in itself.
  EXPECT_FALSE(g.OpenInPlace(n1, data, tag.first(15)));
  EXPECT_FALSE(g.SealInPlace(n1, data, tag.first(15)));
  EXPECT_FALSE(g.SealInPlace(Bytes(8, 0), data, tag));
}

TEST(Random, SourcesAndRanges) {
  auto a = RandomBytes(32).value(), b = RandomBytes(32).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(RandomBytes(0).value().empty());

  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    int64_t v = RandomInt(-3, 3).value();
    ASSERT_GE(v, -3);
    ASSERT_LE(v, 3);
    seen.insert(v);
  }
  // Both ends are included, so -3 to 3 gives seven values. With 2000 draws the chance of missing
  // one is negligible.
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(RandomInt(5, 5).value(), 5);
  // The full range has 2^64 values, a count that does not fit in 64 bits, so a plain high - low +
  // 1 would overflow to 0.
  EXPECT_TRUE(RandomInt(INT64_MIN, INT64_MAX));
  EXPECT_FALSE(RandomInt(2, 1));
  EXPECT_LT(RandomBelow(1000).value(), 1000u);
  // The bound of RandomBelow is excluded, unlike the upper end of RandomInt. So 1 leaves only 0,
  // and 0 leaves nothing to draw and is an error.
  EXPECT_EQ(RandomBelow(1).value(), 0u);
  EXPECT_FALSE(RandomBelow(0));
}

TEST(Secrets, ConstantTimeEqualAndWiping) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // Different lengths compare as unequal, even when one text is the start of the other.
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));

  SecretBytes s("key material");
  SecretBytes copy = s;
  EXPECT_TRUE(ConstantTimeEqual(copy, "key material"));
  SecretBytes moved = std::move(s);
  // The source must be empty after a move, so the secret does not remain in two places. The
  // earlier copy, by contrast, is a second holder of it.
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(moved.view().str(), "key material");

  std::string text = "secret";
  SecureWipe(text);
  EXPECT_TRUE(text.empty());
  uint8_t raw[4] = {1, 2, 3, 4};
  // Wiping a string also empties it, while the raw form can only overwrite: the array keeps its
  // four bytes, all zero.
  SecureWipe(raw, sizeof raw);
  EXPECT_EQ(ByteView(raw, 4).ToBytes(), Bytes(4, 0));
}

}  // namespace
}  // namespace pelorvane
