#include "core/pgrelay/pg_answers.h"

#include "core/pgrelay/pg_pool.h"

namespace pelorvane::core {

namespace {

constexpr uint32_t kInt2Oid = 21, kInt4Oid = 23, kInt8Oid = 20;
constexpr size_t kMaxErrorText = 512;

// Drops a UTF-8 sequence left incomplete at the end of s by a cut.
void dropCutSequence(std::string& s) {
  size_t start = s.size();
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80) start--;
  if (start == 0) return;
  auto lead = static_cast<unsigned char>(s[start - 1]);
  size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (want > 1 && s.size() - (start - 1) < want) s.resize(start - 1);
}

}  // namespace

Result<int64_t> decodePGInt(uint32_t typeOid, int format, ByteView value) {
  size_t want = 0;
  switch (typeOid) {
    case kInt2Oid: want = 2; break;
    case kInt4Oid: want = 4; break;
    case kInt8Oid: want = 8; break;
    default: return Failf("database column is not an integer (type {})", typeOid);
  }
  if (format != 1 || value.size() != want) return Fail("database integer column has an unexpected form");
  uint64_t u = (value[0] & 0x80) ? ~uint64_t{0} : 0;  // sign extension
  for (size_t i = 0; i < want; i++) u = (u << 8) | value[i];
  return static_cast<int64_t>(u);
}

std::string pgServerText(std::string_view s) {
  std::string out;
  out.reserve(std::min(s.size(), kMaxErrorText));
  bool cut = false;
  for (char c : s) {
    if (out.size() >= kMaxErrorText) {
      cut = true;
      break;
    }
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    out += c;
  }
  if (cut) dropCutSequence(out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool validPGStateCode(std::string_view code) {
  if (code.size() != 5) return false;
  for (char c : code) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

Error pgServerError(const char* severity, const char* primary, const char* code, const char* whole) {
  std::string text = pgServerText(primary ? primary : whole ? whole : "");
  if (text.empty()) text = "database statement failed";
  if (severity && primary) text = pgServerText(pgServerText(severity) + ": " + text);
  if (code && validPGStateCode(code)) return Error(std::move(text), PGStateError(code));
  return Error(std::move(text));
}

}  // namespace pelorvane::core
