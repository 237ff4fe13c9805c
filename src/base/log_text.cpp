#include "base/log_text.h"

#include <cstdint>

#include "base/utf8.h"

namespace pelorvane {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Characters that could break, hide or reorder a log line.
bool mustEscape(char32_t r) {
  return utf8::IsControl(r) || utf8::IsBidiControl(r) || r == 0x2028 || r == 0x2029;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// The escape of one character or invalid byte.
void appendEscape(std::string& out, char32_t r, bool invalidByte) {
  if (!invalidByte) {
    switch (r) {
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      case '\\': out += "\\\\"; return;
      default: break;
    }
  }
  if (invalidByte || r < 0x80) {
    out += "\\x";
    appendHex(out, r, 2);
  } else {
    out += "\\u";
    appendHex(out, r, 4);
  }
}

}  // namespace

std::string LogText(std::string_view text, size_t maxChars) {
  std::string out;
  std::string piece;
  size_t chars = 0;
  while (!text.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(text);
    const bool invalid = d.rune == utf8::kRuneError && d.size == 1;
    piece.clear();
    size_t pieceChars = 1;
    if (invalid) {
      appendEscape(piece, static_cast<uint8_t>(text[0]), true);
      pieceChars = piece.size();  // escapes are ASCII
    } else if (d.rune == '\\' || mustEscape(d.rune)) {
      appendEscape(piece, d.rune, false);
      pieceChars = piece.size();
    } else {
      piece.assign(text.substr(0, d.size));
    }
    if (chars + pieceChars > maxChars) {
      out += kLogCutMark;
      return out;
    }
    out += piece;
    chars += pieceChars;
    text.remove_prefix(d.size);
  }
  return out;
}

std::string_view CutUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  const size_t cut = maxBytes;
  // Back to the first byte of the sequence the cut would split, if any.
  size_t lead = cut;
  while (lead > 0 && cut - lead < 3 && (static_cast<uint8_t>(s[lead]) & 0xC0) == 0x80) --lead;
  const utf8::Decoded d = utf8::DecodeRune(s.substr(lead));
  if (lead < cut && d.size > 1 && lead + d.size > cut) return s.substr(0, lead);
  return s.substr(0, cut);
}

std::string BoundLogLine(std::string_view s, size_t maxBytes, bool cut) {
  if (!cut && s.size() <= maxBytes) return std::string(s);
  if (maxBytes <= kLogCutMark.size()) return std::string(CutUTF8(s, maxBytes));
  std::string out(CutUTF8(s, maxBytes - kLogCutMark.size()));
  out += kLogCutMark;
  return out;
}

}  // namespace pelorvane
