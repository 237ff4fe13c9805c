#include "base/encoding.h"

#include <gtest/gtest.h>

namespace pelorvane {
namespace {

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
  for (std::string_view bad : {"0", "abc", "0g", "zz", " 00", "00 ", "0x00", "-1"}) {
    EXPECT_FALSE(HexDecode(bad)) << bad;
  }
}

TEST(Encoding, IsLowerHex) {
  EXPECT_TRUE(IsLowerHex("0123456789abcdef"));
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

  const Case raw_bad[] = {{"Zg==", "padded"},    {"Zm8=", "padded"}, {"Zh", "trailing bits"},
                          {"Zm9", "trailing bits"}, {"Z", "one char"}, {"Zm9vY", "one char group"},
                          {"+/", "std alphabet"}};
  for (const auto& c : raw_bad) EXPECT_FALSE(Base64RawURLDecode(c.text)) << c.text << " " << c.why;
}

TEST(Encoding, AllByteValuesRoundTrip) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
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
  EXPECT_FALSE(Base58Decode(std::string(1025, '2')));
}

}  // namespace
}  // namespace pelorvane
