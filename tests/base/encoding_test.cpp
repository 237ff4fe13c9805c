/*
 * Checks the hex, Base64 and Base58 codecs in three ways: fixed texts with known answers, texts
 * that must be refused, and comparison with a slower reference codec. The fixed tables run first
 * through encode and then decode, so a mistake in one direction cannot hide behind the same
 * mistake in the other. The comparison tests feed one input to the public function and to its
 * counterpart in encoding_internal, and demand equal bytes or an equal error message. Random data
 * comes from generators with fixed seeds, so a failing input turns up again on the next run. The
 * tests share nothing but the vector table and run in any order.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <random>

#include "base/encoding_internal.h"

namespace pelorvane {
namespace {

// url_raw holds the unpadded URL text. The padded URL form is not stored, because the test derives
// it from url_raw.
struct Vector {
  std::string_view plain, hex, std, url_raw;
};
// RFC 4648 section 10 ("foobar" prefixes), plus bytes that differ between alphabets.
const Vector kVectors[] = {
    {"", "", "", ""},
    {"f", "66", "Zg==", "Zg"},
    {"fo", "666f", "Zm8=", "Zm8"},
    {"foo", "666f6f", "Zm9v", "Zm9v"},
    {"foob", "666f6f62", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "666f6f6261", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "666f6f626172", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "fbffbf", "+/+/", "-_-_"},
    {"\xfb\xff", "fbff", "+/8=", "-_8"},
};

TEST(Encoding, PublishedVectorsRoundTrip) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.hex);
    EXPECT_EQ(HexEncode(v.plain), v.hex);
    EXPECT_EQ(Base64Encode(v.plain), v.std);
    EXPECT_EQ(Base64RawURLEncode(v.plain), v.url_raw);
    std::string url_padded(v.url_raw);
    // The outer % 4 matters for whole groups. "Zg" has size 2 and gets (4 - 2) % 4 = 2 signs,
    // while "Zm9v" has size 4 and gets 4 % 4 = 0 instead of four.
    url_padded.append((4 - url_padded.size() % 4) % 4, '=');
    EXPECT_EQ(Base64URLEncode(v.plain), url_padded);

    ByteView plain(v.plain);
    EXPECT_EQ(HexDecode(v.hex).value(), plain.ToBytes());
    EXPECT_EQ(Base64Decode(v.std).value(), plain.ToBytes());
    EXPECT_EQ(Base64URLDecode(url_padded).value(), plain.ToBytes());
    EXPECT_EQ(Base64RawURLDecode(v.url_raw).value(), plain.ToBytes());
  }
}

TEST(Encoding, HexDecodeAcceptsEitherCaseAndRefusesTheRest) {
  EXPECT_EQ(HexDecode("DEADbeef").value(), (Bytes{0xde, 0xad, 0xbe, 0xef}));
  // "0" and "abc" have odd lengths, so half a byte would be left over. The others have even
  // lengths and fail on a character: a space, a sign, or the x of a 0x prefix, which is not
  // skipped.
  for (std::string_view bad : {"0", "abc", "0g", "zz", " 00", "00 ", "0x00", "-1"}) {
    EXPECT_FALSE(HexDecode(bad)) << bad;
  }
}

TEST(Encoding, IsLowerHex) {
  EXPECT_TRUE(IsLowerHex("0123456789abcdef"));
  // The second argument is the exact number of characters wanted: "ab" passes for 2 and fails for
  // 4. Without it any length but zero will do.
  EXPECT_TRUE(IsLowerHex("ab", 2));
  EXPECT_FALSE(IsLowerHex("ab", 4));
  EXPECT_FALSE(IsLowerHex(""));
  EXPECT_FALSE(IsLowerHex("AB"));
  EXPECT_FALSE(IsLowerHex("a-b"));
}

TEST(Encoding, StrictBase64RefusesMalformedText) {
  struct Case {
    std::string_view text, why;
  };
  // A partial group carries spare bits that must be zero, so that each byte string has one text
  // only. "Zg==" ends in g = 32 = 100000, whose low four bits are spare and zero; h = 33 = 100001
  // sets one of them. Likewise 8 = 111100 may end "Zm8=", but 9 = 111101 may not.
  const Case std_bad[] = {
      {"Zg=", "padding missing"},       {"Zg", "unpadded"},
      {"Zh==", "non-zero trailing bits"}, {"Zm9=", "non-zero trailing bits"},
      {"Zg===", "too much padding"},    {"Z===", "one character group"},
      {"====", "padding only"},         {"Zg==Zg==", "padding inside"},
      {"Zm9v\n", "line break"},         {"Zm 9v", "space"},
      {"-_-_", "url alphabet"},         {"Zm9v=", "length"},
      {"Z", "length"},
  };
  for (const auto& c : std_bad) EXPECT_FALSE(Base64Decode(c.text)) << c.text << " " << c.why;

  const Case url_bad[] = {{"+/+/", "std alphabet"}, {"Zg", "unpadded"}, {"Zh==", "trailing bits"}};
  for (const auto& c : url_bad) EXPECT_FALSE(Base64URLDecode(c.text)) << c.text << " " << c.why;

  // Without padding the length alone tells how the text ends. A remainder of 2 or 3 characters
  // gives one or two bytes, but a remainder of 1, as in "Zm9vY" with 5 characters, holds just six
  // bits and can't make a byte.
  const Case raw_bad[] = {{"Zg==", "padded"},    {"Zm8=", "padded"}, {"Zh", "trailing bits"},
                          {"Zm9", "trailing bits"}, {"Z", "one char"}, {"Zm9vY", "one char group"},
                          {"+/", "std alphabet"}};
  for (const auto& c : raw_bad) EXPECT_FALSE(Base64RawURLDecode(c.text)) << c.text << " " << c.why;
}

TEST(Encoding, AllByteValuesRoundTrip) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 end in a group of 0, 1 and 2
  // bytes in turn, which exercises each kind of padding.
  for (size_t n = 0; n <= all.size(); n += 37) {
    Bytes part(all.begin(), all.begin() + n);
    EXPECT_EQ(HexDecode(HexEncode(part)).value(), part);
    EXPECT_EQ(Base64Decode(Base64Encode(part)).value(), part);
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(part)).value(), part);
    EXPECT_EQ(Base64RawURLDecode(Base64RawURLEncode(part)).value(), part);
  }
  // 32 bytes, the size of keys and tokens: 43 characters unpadded.
  EXPECT_EQ(Base64RawURLEncode(Bytes(32, 0xff)).size(), 43u);
}

}  // namespace
}  // namespace pelorvane

namespace pelorvane {
namespace {

// Each leading zero byte becomes one '1', the digit for zero, since a plain number would lose it:
// {0, 0, 1} gives "11" and then '2' for the value 1. The rest is one big-endian number: 0xffff =
// 65535 = 19 * 58 * 58 + 27 * 58 + 53, and the digits 19, 27 and 53 are L, U and v.
TEST(Encoding, Base58KnownTextsAndRefusals) {
  struct Case {
    Bytes plain;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{0}, "1"},
      {{0, 0, 1}, "112"},
      {{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "StV1DL6CwTryKyV"},
      {{0xff, 0xff}, "LUv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base58Encode(c.plain), c.text);
    EXPECT_EQ(Base58Decode(c.text).value(), c.plain) << c.text;
  }
  for (const char* bad : {"0", "O", "I", "l", "abc+"}) EXPECT_FALSE(Base58Decode(bad)) << bad;
  // '2' is a valid digit, so length is the only ground for refusing this text.
  EXPECT_FALSE(Base58Decode(std::string(1025, '2')));
}

// The table-driven codec against the byte-at-a-time one it replaced: the same
// text for every input, the same bytes or the same error for every text.
TEST(Encoding, Base64MatchesBytewiseCodec) {
  using namespace encoding_internal;
  // Pairs a public encoder and decoder with the arguments that make the reference codec behave the
  // same. The name goes into the reference decoder, whose messages are compared as text, so both
  // unpadded and padded URL variants use "base64url".
  struct Variant {
    std::string (*encode)(ByteView);
    Result<Bytes> (*decode)(std::string_view);
    const char* alphabet;
    bool pad;
    const char* name;
  };
  const Variant variants[] = {
      {Base64Encode, Base64Decode, Base64StdAlphabet(), true, "base64"},
      {Base64URLEncode, Base64URLDecode, Base64URLAlphabet(), true, "base64url"},
      {Base64RawURLEncode, Base64RawURLDecode, Base64URLAlphabet(), false, "base64url"},
  };
  std::mt19937 rng(7);
  auto randomBytes = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
  };
  std::vector<Bytes> inputs;
  for (size_t n = 0; n <= 64; ++n) inputs.push_back(randomBytes(n));
  // 16383, 16384 and 16385 leave remainders 0, 1 and 2 when divided by 3, so long inputs also end
  // in each kind of group.
  for (size_t n : {16383u, 16384u, 16385u, 65536u}) inputs.push_back(randomBytes(n));
  // Characters that break a text: outside both alphabets, the other alphabet's, padding, NUL, high bytes.
  const char breakers[] = {'=', '+', '/', '-', '_', '\0', '\x80', '\xff', ' ', '"', '\n'};
  for (const auto& v : variants) {
    for (const auto& in : inputs) {
      const std::string text = v.encode(ByteView(in));
      ASSERT_EQ(text, Base64EncodeBytewise(ByteView(in), v.alphabet, v.pad)) << v.name << " " << in.size();
      ASSERT_EQ(v.decode(text).value(), in) << v.name << " " << in.size();
      // Damaged copies: one character replaced, the last one dropped, one added.
      std::vector<std::string> damaged;
      for (int k = 0; k < 4 && !text.empty(); ++k) {
        std::string t = text;
        // The replacement may leave a valid text, for example '+' put into standard Base64. That
        // is why the outcome is compared with the reference decoder and not simply expected to
        // fail. The loop skips empty text, where % t.size() would divide by zero.
        t[rng() % t.size()] = breakers[rng() % sizeof breakers];
        damaged.push_back(t);
      }
      if (!text.empty()) damaged.push_back(text.substr(0, text.size() - 1));
      damaged.push_back(text + "A");
      // Trailing bits set: the last character before the padding moved by one.
      if (size_t body = text.find('='); body != std::string::npos && body > 0) {
        std::string t = text;
        t[body - 1] = t[body - 1] == 'A' ? 'B' : 'A';
        damaged.push_back(t);
      }
      for (const auto& t : damaged) {
        auto got = v.decode(t);
        auto want = Base64DecodeExact(t, v.alphabet, v.pad, v.name);
        // Must be an ASSERT: the branches below look only at want, then read the value or the
        // error of got, which is valid only if both agree.
        ASSERT_EQ(got.has_value(), want.has_value()) << v.name << " " << t.size();
        if (want) {
          EXPECT_EQ(*got, *want);
        } else {
          EXPECT_EQ(got.error().Message(), want.error().Message());
        }
      }
    }
  }
}

// Every byte value at every place of texts long enough for the block
// decoder (and at its edges): the same bytes or the same error as the exact
// decoder.
TEST(Encoding, Base64EveryCharacterAtEveryPlace) {
  using namespace encoding_internal;
  std::mt19937 rng(11);
  // Multiples of 3 give unpadded texts of 64, 96 and 128 characters, so a '=' appears only where
  // the loop puts it. One of the 256 values is the original character, so the undamaged text is
  // covered too.
  for (size_t n : {48u, 72u, 96u}) {
    Bytes plain(n);
    for (auto& x : plain) x = uint8_t(rng());
    const std::string text = Base64Encode(ByteView(plain));
    for (size_t at = 0; at < text.size(); ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string t = text;
        t[at] = char(c);
        auto got = Base64Decode(t);
        auto want = Base64DecodeExact(t, Base64StdAlphabet(), true, "base64");
        ASSERT_EQ(got.has_value(), want.has_value()) << n << " " << at << " " << c;
        if (want) {
          ASSERT_EQ(*got, *want) << n << " " << at << " " << c;
        } else {
          ASSERT_EQ(got.error().Message(), want.error().Message());
        }
      }
    }
  }
}

TEST(Encoding, AppendBase64KeepsWhatWasThere) {
  std::string out = "\"";
  // The text must go after the opening quote already in out, and nothing may follow it, or the
  // closing quote would land in the wrong place.
  AppendBase64(out, ByteView(std::string_view("foob")));
  out += '"';
  EXPECT_EQ(out, "\"Zm9vYg==\"");
}

}  // namespace
}  // namespace pelorvane
