// What the database server sends back: binary integer values and the fields
// of an error. No input crashes; an integer is read only from its exact
// length; an error text is one line of at most 512 bytes and carries the
// SQLSTATE only when the code is well formed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/pgrelay/pg_answers.h"
#include "core/pgrelay/pg_pool.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::core;

namespace {

// Splits the rest of the input at NUL bytes into up to four fields; a field
// that is "\x01" alone stands for a missing one.
struct Fields {
  std::string text[4];
  bool present[4] = {false, false, false, false};
  const char* get(int i) const { return present[i] ? text[i].c_str() : nullptr; }
};

Fields split(std::string_view s) {
  Fields f;
  for (int i = 0; i < 4; i++) {
    size_t end = s.find('\0');
    std::string_view part = s.substr(0, end);
    if (part != "\x01") {
      f.text[i] = std::string(part);
      f.present[i] = true;
    }
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return f;
}

void checkText(const std::string& t) {
  FUZZ_CHECK(!t.empty());
  FUZZ_CHECK(t.size() <= 512);
  for (char c : t) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  // First byte: the type of an integer column and its form; then the value.
  static constexpr uint32_t kTypes[] = {20, 21, 23, 25, 17, 0};
  uint32_t type = kTypes[(data[0] & 0x7f) % 6];
  int format = data[0] & 0x80 ? 0 : 1;
  size_t valueLen = std::min<size_t>(data[1] % 10, size - 2);
  ByteView value(data + 2, valueLen);
  auto n = decodePGInt(type, format, value);
  if (n) {
    FUZZ_CHECK(format == 1);
    FUZZ_CHECK((type == 20 && valueLen == 8) || (type == 21 && valueLen == 2) || (type == 23 && valueLen == 4));
    if (valueLen == 2) FUZZ_CHECK(*n >= INT16_MIN && *n <= INT16_MAX);
    if (valueLen == 4) FUZZ_CHECK(*n >= INT32_MIN && *n <= INT32_MAX);
  }

  std::string_view rest(reinterpret_cast<const char*>(data + 2 + valueLen), size - 2 - valueLen);
  Fields f = split(rest);
  Error err = pgServerError(f.get(0), f.get(1), f.get(2), f.get(3));
  FUZZ_CHECK(static_cast<bool>(err));
  checkText(std::string(err.Own()));
  if (f.present[2] && validPGStateCode(f.text[2])) {
    FUZZ_CHECK(PGErrorCode(err) == f.text[2]);
  }
  std::string line = pgServerText(rest);
  FUZZ_CHECK(line.size() <= 512);
  for (char c : line) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  return 0;
}
