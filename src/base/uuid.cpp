/*
 * Makes, reads and prints UUIDs as 16 raw bytes. The parsers first settle the outer form by
 * length, strip any prefix or braces, and hand the rest to parseDigits, which drops the hyphens
 * and decodes the hex. The canonical check parses and prints again, then compares.
 */
#include "base/uuid.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"

namespace pelorvane {
namespace {

bool isHyphenPos(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// 32 hex digits, with the four hyphens when hyphens is set.
Result<UUID> parseDigits(std::string_view text, bool hyphens) {
  std::string digits;
  digits.reserve(32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (hyphens && isHyphenPos(i)) {
      // Offsets count from the start of the text given here, so after a stripped brace or urn
      // prefix they are relative to what is left.
      if (text[i] != '-') return Failf("uuid: expected '-' at offset {}", i);
      continue;
    }
    if (text[i] == '-') return Failf("uuid: unexpected '-' at offset {}", i);
    digits.push_back(text[i]);
  }
  auto raw = HexDecode(digits);
  // The size test also refuses a digit string of the wrong length, since 32 digits make exactly 16
  // bytes.
  if (!raw || raw->size() != 16) return Fail("uuid: invalid hexadecimal digits");
  UUID::Raw out;
  std::copy(raw->begin(), raw->end(), out.begin());
  return UUID(out);
}

}  // namespace

Result<UUID> UUID::NewV4() {
  Raw raw;
  if (auto st = RandomFill(raw); !st) return Fail(Error::Wrap(st.error(), "uuid"));
  // The high half of byte 6 becomes 4, the version: 0xab turns into 0x4b. Byte 8 gets the top bits
  // 10 below, so 0xff turns into 0xbf.
  raw[6] = static_cast<uint8_t>((raw[6] & 0x0f) | 0x40);
  raw[8] = static_cast<uint8_t>((raw[8] & 0x3f) | 0x80);
  return UUID(raw);
}

Result<UUID> UUID::Parse(std::string_view text) {
  if (text.size() != 36) return Failf("uuid: length {} is not 36", text.size());
  return parseDigits(text, true);
}

Result<UUID> UUID::ParseAnyForm(std::string_view text) {
  constexpr std::string_view kURN = "urn:uuid:";
  if (text.size() == 36 + kURN.size()) {
    for (size_t i = 0; i < kURN.size(); ++i) {
      char c = text[i];
      // The prefix is compared without regard to ASCII case, so "URN:UUID:" passes too.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kURN[i]) return Fail("uuid: invalid urn prefix");
    }
    return Parse(text.substr(kURN.size()));
  }
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return Fail("uuid: invalid braces");
    return Parse(text.substr(1, 36));
  }
  if (text.size() == 32) return parseDigits(text, false);
  return Parse(text);
}

std::string UUID::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    // Indexes count bytes, two digits each: a hyphen before byte 4 lands at character 8.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 15]);
  }
  return out;
}

bool IsCanonicalUUIDv4(std::string_view text) {
  auto u = UUID::Parse(text);
  // Parse takes capital digits but String writes small ones, so the comparison refuses capitals.
  return u && u->IsV4() && u->String() == text;
}

}  // namespace pelorvane
