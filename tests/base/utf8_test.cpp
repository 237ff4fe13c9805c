/*
 * Checks the UTF-8 helpers against tables of raw bytes and code points, then the Regex wrapper on
 * patterns that include Unicode classes. The UTF-8 tests share one convention: a byte that starts
 * no valid sequence is decoded as kRuneError with size 1. Counting, decoding and repair are
 * checked on input of that kind too. Regex::Compile returns a result that must be tested before
 * use, since a bad pattern is an error value there.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include "base/regex.h"

namespace pelorvane {
namespace {

using utf8::kRuneError;

TEST(Utf8, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  // The size tells the error cases apart. Empty input has size 0, a bad byte has size 1 so that a
  // caller's loop moves on, and a real U+FFFD in the text has size 3 although its rune equals
  // kRuneError. A broken sequence gives up just its first byte, even when the bytes after it look
  // like continuations.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\xc2\x80", 0x80, 2},
      {"é", 0xE9, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"€", 0x20AC, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real U+FFFD is three bytes
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\x80", kRuneError, 1},              // lone continuation
      {"\xc0\xaf", kRuneError, 1},          // overlong two-byte
      {"\xc1\xbf", kRuneError, 1},
      {"\xe0\x9f\xbf", kRuneError, 1},      // overlong three-byte
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},  // overlong four-byte
      {"\xf4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},          // truncated
      {"\xe2\x82x", kRuneError, 1},
      {"\xff", kRuneError, 1},
  };
  for (const auto& c : cases) {
    auto d = utf8::DecodeRune(c.in);
    // The input is printed escaped, since many rows are not valid text.
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, ValidCountAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    size_t runes;
    std::string repaired;
  };
  // Counting and repair treat bad bytes differently. The three bytes of an encoded surrogate count
  // as three runes, but a run of adjacent bad bytes is repaired with a single replacement.
  const Case cases[] = {
      {"", true, 0, ""},
      {"héllo, 世界 😀", true, 11, "héllo, 世界 😀"},
      {"a\xffz", false, 3, "a\xef\xbf\xbdz"},
      {"a\xe2\x82z", false, 4, "a\xef\xbf\xbdz"},  // two bad bytes, one replacement
      {"\xed\xa0\x80", false, 3, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::Valid(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8::RuneCount(c.in), c.runes) << c.in;
    EXPECT_EQ(utf8::ToValid(c.in), c.repaired) << c.in;
  }
  // The replacement is the caller's choice, and again one stands for the whole run of two bad
  // bytes.
  EXPECT_EQ(utf8::ToValid("a\xff\xfe", "?"), "a?");
  EXPECT_EQ(utf8::Decode("a€\xff"), (std::u32string{U'a', U'€', kRuneError}));
  EXPECT_EQ(utf8::Encode(U"a€😀"), "a€😀");
  std::string out;
  // A surrogate and a value past U+10FFFF have no UTF-8 form, so each is written as U+FFFD.
  utf8::AppendRune(out, 0xD800);
  utf8::AppendRune(out, 0x110000);
  EXPECT_EQ(out, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8, Classes) {
  struct Case {
    char32_t r;
    bool space, control, letter, digit, print;
  };
  // The classes overlap: tab is both space and control. Of the white space here, the plain space
  // alone counts as printable. A combining mark is printable but not a letter, and a digit means a
  // decimal digit of whatever script.
  const Case cases[] = {
      {U' ', true, false, false, false, true},
      {U'\t', true, true, false, false, false},
      {U'\v', true, true, false, false, false},
      {0x1C, false, true, false, false, false},  // file separator: control, not space
      {0x7F, false, true, false, false, false},
      {0x85, true, true, false, false, false},
      {0x9F, false, true, false, false, false},
      {0xA0, true, false, false, false, false},  // no-break space: not printable
      {0x1680, true, false, false, false, false},
      {0x2000, true, false, false, false, false},
      {0x200A, true, false, false, false, false},
      {0x200B, false, false, false, false, false},  // zero width space: format, not white space
      {0x2028, true, false, false, false, false},
      {0x202F, true, false, false, false, false},
      {0x3000, true, false, false, false, false},
      {0xFEFF, false, false, false, false, false},
      {U'a', false, false, true, false, true},
      {U'Z', false, false, true, false, true},
      {U'é', false, false, true, false, true},
      {U'中', false, false, true, false, true},
      {U'ß', false, false, true, false, true},
      {U'7', false, false, false, true, true},
      {0x0663, false, false, false, true, true},  // Arabic-Indic three
      {0xFF11, false, false, false, true, true},  // fullwidth one
      {0x2160, false, false, false, false, true}, // Roman numeral one: Nl, not a decimal digit
      {U'_', false, false, false, false, true},
      {U'€', false, false, false, false, true},
      {0x0301, false, false, false, false, true},  // combining accent: a mark
      {0xE000, false, false, false, false, false}, // private use
      {0x0378, false, false, false, false, false}, // unassigned
      {0x1F600, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    const auto name = testing::PrintToString(static_cast<uint32_t>(c.r));
    EXPECT_EQ(utf8::IsSpace(c.r), c.space) << name;
    EXPECT_EQ(utf8::IsControl(c.r), c.control) << name;
    EXPECT_EQ(utf8::IsLetter(c.r), c.letter) << name;
    EXPECT_EQ(utf8::IsDigit(c.r), c.digit) << name;
    EXPECT_EQ(utf8::IsPrint(c.r), c.print) << name;
  }
  EXPECT_TRUE(utf8::ContainsControl("ab\x7f"));
  // These two bytes are the encoded form of U+0085, so the check has to decode and not just look
  // at single bytes.
  EXPECT_TRUE(utf8::ContainsControl("ab\xc2\x85"));
  // An invalid byte is not taken for a control character.
  EXPECT_FALSE(utf8::ContainsControl("ab\xff é"));
}

TEST(Utf8, TrimSpace) {
  struct Case {
    std::string in, both, left, right;
  };
  // Trimming follows IsSpace, so U+3000, U+00A0 and U+2028 go while the zero width space U+200B
  // stays. An invalid byte is no space either: it stops the trimming and is kept.
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {"\u3000 名字\u00a0\u2028", "名字", "名字\u00a0\u2028", "\u3000 名字"},
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},
      {" \xff ", "\xff", "\xff ", " \xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::TrimSpace(c.in), c.both) << c.in;
    EXPECT_EQ(utf8::TrimLeftSpace(c.in), c.left) << c.in;
    EXPECT_EQ(utf8::TrimRightSpace(c.in), c.right) << c.in;
  }
}

TEST(Regex, CompileAndMatch) {
  auto re = Regex::Compile(R"(^offer_([0-9a-f]{32})$)");
  ASSERT_TRUE(re) << re.error().Message();
  EXPECT_EQ(re->NumGroups(), 1);
  const std::string id = "offer_" + std::string(32, 'a');
  EXPECT_TRUE(re->FullMatch(id));
  // One more hex digit makes 33, which the counted group and the end anchor do not allow.
  EXPECT_FALSE(re->FullMatch(id + "0"));
  auto m = re->FindSubmatch(id);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[1], std::string(32, 'a'));

  auto word = Regex::Compile(R"((\p{L}+)-(\d+)?)");
  ASSERT_TRUE(word);
  EXPECT_TRUE(word->PartialMatch("xx 名字- yy"));
  // The pattern has no anchors of its own, so FullMatch fails here on the leading "xx " that
  // PartialMatch skips.
  EXPECT_FALSE(word->FullMatch("xx 名字-"));
  auto w = word->FullMatchSubmatch("名字-");
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)[0], "名字-");
  EXPECT_EQ((*w)[1], "名字");
  // The optional digits took no part in the match, and such a group reads as an empty string.
  EXPECT_EQ((*w)[2], "");
  EXPECT_FALSE(word->FindSubmatch("123"));

  RegexOptions ci;
  ci.caseInsensitive = true;
  EXPECT_TRUE(Regex::Compile("abc", ci)->FullMatch("ABC"));
  // Hostile input stays linear time.
  EXPECT_FALSE(Regex::Compile("(a+)+$")->FullMatch(std::string(100000, 'a') + "b"));
}

TEST(Regex, InvalidPatternsAreErrors) {
  // All are syntax errors, such as an open group, a repeat whose minimum exceeds its maximum, and
  // a lone backslash.
  for (const char* bad : {"(", "[a-", "a{2,1}", "\\", "(?<name", "a**"}) {
    auto re = Regex::Compile(bad);
    ASSERT_FALSE(re) << bad;
    EXPECT_NE(re.error().Message().find("invalid regular expression"), std::string::npos);
  }
  RegexOptions tiny;
  tiny.maxPatternBytes = 4;
  // The pattern is well formed, but its five bytes exceed the limit of four.
  EXPECT_FALSE(Regex::Compile("abcde", tiny));
}

}  // namespace
}  // namespace pelorvane
