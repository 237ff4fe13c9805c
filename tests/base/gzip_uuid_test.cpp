/*
 * Tests gzip compression with a bounded Gunzip, and the creation and parsing of UUIDs. The gzip
 * tests compress data, sometimes damage or join the results, and expect either the exact bytes
 * back or one of two errors: output too large, or corrupt input. The UUID tests separate three
 * levels of strictness: ParseAnyForm takes several spellings, Parse takes the hyphenated form in
 * either case, and IsCanonicalUUIDv4 takes lower-case version 4 only. The two halves share no
 * state.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/crypto.h"
#include "base/gzip.h"
#include "base/uuid.h"

namespace pelorvane {
namespace {

// Takes a by value and extends the copy, so the same good stream can be reused for many damaged
// cases.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Gzip, RoundTripsAndProducesStandardGzip) {
  Bytes random = RandomBytes(200000).value();
  for (const Bytes& data : {Bytes{}, ByteView("hello, world").ToBytes(), Bytes(1 << 20, 'a'), random}) {
    for (int level : {kGzipDefaultLevel, 0, 1, 9}) {
      auto z = GzipCompress(data, level);
      ASSERT_TRUE(z) << z.error().Message();
      // A gzip member has at least a 10-byte header and an 8-byte trailer, so 18 bytes is the
      // floor even for empty data.
      ASSERT_GE(z->size(), 18u);
      EXPECT_EQ((*z)[0], 0x1f);
      EXPECT_EQ((*z)[1], 0x8b);
      // The bound equals the data size, so output that exactly fills it must pass, including a
      // bound of 0 for empty data.
      EXPECT_EQ(Gunzip(*z, data.size()).value(), data);
    }
  }
  EXPECT_LT(GzipCompress(Bytes(1 << 20, 'a')).value().size(), 4096u);
  // Levels end at 9; 10 is refused and not lowered to the nearest valid one.
  EXPECT_FALSE(GzipCompress("x", 10));
}

TEST(Gzip, OutputBoundRefusesBombs) {
  // 64 MiB of zeros compress to about 64 KiB; a 1 MiB bound stops early.
  Bytes bomb = GzipCompress(Bytes(64 << 20, 0), 9).value();
  auto r = Gunzip(bomb, 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrGzipTooLarge)) << r.error().Message();

  Bytes exact = GzipCompress("12345").value();
  EXPECT_EQ(Gunzip(exact, 5).value().size(), 5u);
  EXPECT_TRUE(errors::Is(Gunzip(exact, 4).error(), ErrGzipTooLarge));
  EXPECT_TRUE(Gunzip(GzipCompress("").value(), 0).value().empty());
}

TEST(Gzip, ConcatenatedMembersAndBoundAcrossThem) {
  Bytes both = Concat(GzipCompress("first,").value(), GzipCompress("second").value());
  EXPECT_EQ(ByteView(Gunzip(both, 100).value()).str(), "first,second");
  // Each member unpacks to 6 bytes and would fit alone. The bound counts the total, 6 + 6 = 12,
  // which exceeds 11.
  EXPECT_TRUE(errors::Is(Gunzip(both, 11).error(), ErrGzipTooLarge));
}

TEST(Gzip, CorruptAndTruncatedInputIsRefused) {
  Bytes good = GzipCompress(RandomBytes(5000).value()).value();
  struct Case {
    std::string name;
    Bytes data;
  };
  Bytes bad_crc = good;
  // The last 8 bytes are the CRC and then the length, 4 bytes each. Six from the end lies inside
  // the CRC, and the very last byte is the top byte of the length, so each change trips its own
  // check.
  bad_crc[bad_crc.size() - 6] ^= 1;
  Bytes bad_len = good;
  bad_len[bad_len.size() - 1] ^= 1;
  Bytes bad_body = good;
  bad_body[good.size() / 2] ^= 0xff;
  Bytes bad_method = good;
  // The third header byte names the compression method. Only 8, deflate, is defined.
  bad_method[2] = 7;
  std::vector<Case> cases = {
      {"empty", {}},
      {"not gzip", ByteView("plain text, not compressed").ToBytes()},
      {"raw zlib", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"header only", Bytes(good.begin(), good.begin() + 10)},
      {"truncated body", Bytes(good.begin(), good.begin() + good.size() / 2)},
      {"truncated trailer", Bytes(good.begin(), good.end() - 1)},
      {"bad crc", bad_crc},
      {"bad length", bad_len},
      {"bad body", bad_body},
      {"bad method", bad_method},
      {"trailing garbage", Concat(good, ByteView("junk").ToBytes())},
      {"trailing zeros", Concat(good, Bytes(8, 0))},
      {"trailing magic byte", Concat(good, Bytes{0x1f})},
      {"truncated second member", Concat(good, Bytes(good.begin(), good.begin() + 12))},
  };
  // Anything after a complete member must itself be a complete member. Zero padding and a lone
  // first magic byte are therefore errors, although the data before them is intact.
  for (const auto& c : cases) {
    auto r = Gunzip(c.data, 1 << 20);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), ErrGzipCorrupt)) << c.name << ": " << r.error().Message();
  }
}

TEST(UUID, NewV4HasVersionAndVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    UUID u = UUID::NewV4().value();
    EXPECT_TRUE(u.IsV4());
    std::string s = u.String();
    ASSERT_EQ(s.size(), 36u);
    // The groups have 8-4-4-4-12 digits, so the version digit is at 8 + 1 + 4 + 1 = 14 and the
    // variant digit at 14 + 4 + 1 = 19. The variant's top bits are 10, which leaves the digits 8,
    // 9, a and b.
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string_view("89ab").find(s[19]), std::string_view::npos) << s;
    EXPECT_TRUE(IsCanonicalUUIDv4(s)) << s;
    EXPECT_EQ(UUID::Parse(s).value(), u);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UUID, ParseCanonicalFormOnly) {
  auto u = UUID::Parse("6BA7B810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(u);
  // Upper-case digits are accepted on input, but String writes lower case, so comparing the two
  // texts directly could fail for equal UUIDs.
  EXPECT_EQ(u->String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(u->Version(), 1);
  EXPECT_TRUE(u->IsRFC4122());
  EXPECT_FALSE(u->IsV4());
  EXPECT_TRUE(UUID::Parse("00000000-0000-0000-0000-000000000000").value().IsNil());

  // Several of these have the right length of 36, so length alone can't decide: one has an
  // underscore for a hyphen, one a hyphen a place too late, one a g, and one a hyphen where a
  // digit belongs.
  for (std::string_view bad : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810-9dad-11d1-80b4-00c04fd430c8a",
                               "6ba7b8109dad11d180b400c04fd430c8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
                               "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-80b4_00c04fd430c8",
                               "6ba7b8109-dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
                               "6ba7b810-9dad-11d1-80b4--0c04fd430c8"}) {
    EXPECT_FALSE(UUID::Parse(bad)) << bad;
  }
}

TEST(UUID, ParseAnyFormAndCanonicalCheck) {
  const std::string want = "f47ac10b-58cc-4372-a567-0e02b2c3d479";
  for (std::string_view form : {"f47ac10b-58cc-4372-a567-0e02b2c3d479", "F47AC10B58CC4372A5670E02B2C3D479",
                                "{f47ac10b-58cc-4372-a567-0e02b2c3d479}",
                                "URN:UUID:f47ac10b-58cc-4372-a567-0e02b2c3d479"}) {
    auto u = UUID::ParseAnyForm(form);
    ASSERT_TRUE(u) << form;
    EXPECT_EQ(u->String(), want);
  }
  // Round brackets are as long as braces, and "urn:uid:-" is as long as "urn:uuid:", so the
  // surrounding characters must be checked and not just skipped by count. The last two have 31
  // digits and only one of the four hyphens.
  for (std::string_view bad : {"(f47ac10b-58cc-4372-a567-0e02b2c3d479)", "urn:uid:-f47ac10b-58cc-4372-a567-0e02b2c3d479",
                               "f47ac10b58cc4372a5670e02b2c3d47", "f47ac10b-58cc4372a5670e02b2c3d479"}) {
    EXPECT_FALSE(UUID::ParseAnyForm(bad)) << bad;
  }

  EXPECT_TRUE(IsCanonicalUUIDv4(want));
  EXPECT_FALSE(IsCanonicalUUIDv4("F47AC10B-58CC-4372-A567-0E02B2C3D479"));  // upper case
  EXPECT_FALSE(IsCanonicalUUIDv4("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));  // version 1
  // The digit c is 1100 in binary, so the variant bits are 11 and not the required 10, even though
  // the version digit is 4.
  EXPECT_FALSE(IsCanonicalUUIDv4("f47ac10b-58cc-4372-c567-0e02b2c3d479"));  // variant 110
  EXPECT_FALSE(IsCanonicalUUIDv4("00000000-0000-0000-0000-000000000000"));
}

}  // namespace
}  // namespace pelorvane
