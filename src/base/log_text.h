// Text from outside (a peer's reason or error, an identifier) made safe to
// quote in a log line, and the byte bound of one log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelorvane {

// Characters of outside text that a log line quotes.
inline constexpr size_t kMaxLogTextChars = 256;
// Appended where a text or a line was cut.
inline constexpr std::string_view kLogCutMark = "\u2026[cut]";

// text as one log-safe piece: control characters (C0, DEL, C1), line and
// paragraph separators and bidirectional marks, embeddings, overrides and
// isolates are written as visible escapes (\n, \r, \t, \x1b, \u0085,
// \u202e), a backslash as \\, each invalid UTF-8 byte as \xNN. At most
// maxChars characters are kept (an escape counts its written characters and
// is never split); a cut text ends with kLogCutMark.
std::string LogText(std::string_view text, size_t maxChars = kMaxLogTextChars);

// The longest prefix of s of at most maxBytes bytes that does not end inside
// a valid UTF-8 sequence.
std::string_view CutUTF8(std::string_view s, size_t maxBytes);

// s itself when it has at most maxBytes bytes, else its UTF-8-safe prefix
// and kLogCutMark, together at most maxBytes bytes. cut: s is already the
// front of a longer text, and gets the mark even when it fits.
std::string BoundLogLine(std::string_view s, size_t maxBytes, bool cut = false);

}  // namespace pelorvane
