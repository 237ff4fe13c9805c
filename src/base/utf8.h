// UTF-8 decoding and the Unicode character classes the system tests text
// against. Decoding follows the peers' rules: an invalid or truncated
// sequence, an overlong form or an encoded surrogate yields kRuneError and
// consumes exactly one byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelorvane::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;  // kRuneError for an invalid byte
  size_t size;    // bytes consumed: 1..4, 0 only for empty input
};

// Decodes the first character of s.
Decoded DecodeRune(std::string_view s);
// True when s is entirely valid UTF-8.
bool Valid(std::string_view s);
// Number of characters; each invalid byte counts as one.
size_t RuneCount(std::string_view s);
// Every character as a code point (invalid bytes become kRuneError).
std::u32string Decode(std::string_view s);
// Appends the UTF-8 form of r (kRuneError for surrogates and values past kMaxRune).
void AppendRune(std::string& out, char32_t r);
std::string Encode(std::u32string_view runes);
// s with each run of invalid bytes replaced by replacement.
std::string ToValid(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");

// White space: \t \n \v \f \r, space, U+0085, U+00A0 and the other
// White_Space characters (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool IsSpace(char32_t r);
// Control characters (general category Cc): U+0000..U+001F, U+007F..U+009F.
bool IsControl(char32_t r);
// Bidirectional formatting characters: the marks U+061C, U+200E, U+200F,
// the embeddings and overrides U+202A..U+202E, the isolates U+2066..U+2069.
bool IsBidiControl(char32_t r);
// Letters (general category L).
bool IsLetter(char32_t r);
// Decimal digits (general category Nd).
bool IsDigit(char32_t r);
// Printable: letters, marks, numbers, punctuation, symbols and U+0020 (no
// other space, no control, format, private-use or unassigned character).
bool IsPrint(char32_t r);

// True when s contains a control character (invalid bytes do not count).
bool ContainsControl(std::string_view s);

// s without leading / trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
// Equal when ASCII letter case is ignored (other bytes compared as they are).
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace pelorvane::utf8
