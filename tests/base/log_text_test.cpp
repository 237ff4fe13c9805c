/*
 * Checks three text helpers with different bounds. LogText escapes control, bidi and invalid bytes
 * and limits the characters of its output, CutUTF8 shortens to a byte count without splitting a
 * character, and BoundLogLine shortens a whole line to a byte count that includes the cut mark.
 * Most cases are tables of input and exact output, with the case name or input printed on failure.
 * Outputs of LogText are also checked to be valid UTF-8, whatever bytes went in.
 */
#include "base/log_text.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace pelorvane {
namespace {

std::string times(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kMark(kLogCutMark);

TEST(LogText, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", "relay listener unavailable", "relay listener unavailable"},
      {"empty", "", ""},
      {"CR LF cannot start a line", "busy\r\n[2026-01-01 00:00:00] forged", "busy\\r\\n[2026-01-01 00:00:00] forged"},
      {"tab", "a\tb", "a\\tb"},
      {"escape sequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 control (NEL, CSI)", "a\xc2\x85" "b\xc2\x9b", "a\\u0085b\\u009b"},
      {"right-to-left override", "file\xe2\x80\xaegpj.exe", "file\\u202egpj.exe"},
      {"embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
       "\\u202a\\u202b\\u202c\\u202d"},
      {"isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      {"marks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
      {"backslash", "C:\\temp\\n", "C:\\\\temp\\\\n"},
      {"invalid bytes", "a\xff\xfe" "b", "a\\xff\\xfeb"},
      {"truncated sequence", "a\xe4\xb8", "a\\xe4\\xb8"},
      {"lone continuation", "\x80x", "\\x80x"},
      {"encoded surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"Chinese and emoji kept", "对方拒绝 😀", "对方拒绝 😀"},
      {"a real U+FFFD kept", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"256 characters fit", std::string(256, 'a'), std::string(256, 'a')},
      {"257 are cut", std::string(257, 'a'), std::string(256, 'a') + kMark},
      {"900 KB are cut", std::string(900 * 1024, 'x'), std::string(256, 'x') + kMark},
      {"characters, not bytes", times("中", 300), times("中", 256) + kMark},
      {"an escape is never split", std::string(255, 'a') + "\n", std::string(255, 'a') + kMark},
      {"an escape counts its characters", std::string(250, 'a') + "\xe2\x80\xae", std::string(250, 'a') + "\\u202e"},
      {"an invalid byte past the bound", std::string(253, 'a') + "\xff", std::string(253, 'a') + kMark},
      {"cut at a multi-byte character", std::string(256, 'a') + "\xe4\xb8\xad", std::string(256, 'a') + kMark},
      {"the last character kept whole", std::string(255, 'a') + times("中", 2), std::string(255, 'a') + "中" + kMark},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogText(c.in), c.want) << c.name;
    EXPECT_TRUE(utf8::Valid(LogText(c.in))) << c.name;
  }
  EXPECT_EQ(LogText("abcdef", 3), "abc" + kMark);
}

TEST(LogText, OutputHasNoControlOrBidiCharacter) {
  std::string all;
  // In rising order the bytes from 0x80 up form no valid sequence, since a lead byte is followed
  // by another lead byte. They all take the path for invalid bytes.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  all += "\xe2\x80\xae\xe2\x81\xa6\xd8\x9c";
  // The large bound keeps the output from being cut, so every input byte is represented in what
  // the loop checks.
  const std::string out = LogText(all, 100000);
  for (char32_t r : utf8::Decode(out)) {
    EXPECT_FALSE(utf8::IsControl(r)) << static_cast<uint32_t>(r);
    EXPECT_FALSE(r == 0x202E || r == 0x2066 || r == 0x061C) << static_cast<uint32_t>(r);
  }
  EXPECT_TRUE(utf8::Valid(out));
}

TEST(CutUTF8, NeverEndsInsideACharacter) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const std::string zhong = "\xe4\xb8\xad";          // 中
  const std::string grin = "\xf0\x9f\x98\x80";       // 😀
  // The emoji takes four bytes, so "a" plus the emoji is five. A bound of 4 would end inside it
  // and falls back to "a", while 5 keeps it whole. Stray bytes belong to no character and are cut
  // right at the bound.
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"a" + zhong, 2, "a"},
      {"a" + zhong, 3, "a"},
      {"a" + zhong, 4, "a" + zhong},
      {"a" + grin, 2, "a"},
      {"a" + grin, 4, "a"},
      {"a" + grin + "b", 5, "a" + grin},
      {"a\x80\x80\x80\x80", 3, "a\x80\x80"},  // no character to keep whole
      {"\xe4\xb8x", 1, "\xe4"},                // a truncated sequence is bytes
      {zhong, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CutUTF8(c.in, c.max), c.want) << c.in << " " << c.max;
}

TEST(BoundLogLine, CutsWithTheMarkWithinTheBound) {
  EXPECT_EQ(BoundLogLine("short", 100), "short");
  EXPECT_EQ(BoundLogLine(std::string(100, 'a'), 100), std::string(100, 'a'));
  // Here the mark counts toward the bound, unlike in LogText, so the text gives up as many bytes
  // as the mark needs.
  EXPECT_EQ(BoundLogLine(std::string(101, 'a'), 100), std::string(100 - kMark.size(), 'a') + kMark);
  // The third argument says that text was already lost, so the mark is added even though the line
  // fits.
  EXPECT_EQ(BoundLogLine("already cut", 100, true), "already cut" + kMark);
  // 2000 characters of three bytes are 6000 bytes, so the cut has to find a character boundary
  // below 4096.
  const std::string line = BoundLogLine(times("中", 2000), 4096);
  EXPECT_LE(line.size(), 4096u);
  EXPECT_TRUE(line.ends_with(kMark));
  EXPECT_TRUE(utf8::Valid(line));
}

}  // namespace
}  // namespace pelorvane
