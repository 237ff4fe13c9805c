// What the receiving side of the database relay takes from others: the
// chunk rows the store hands back, in any order and of any length, and the
// expected digest text. No input crashes; accepted rows never pass the end
// of the file, follow each other by index and, with exact chunks, stay on
// the chunk grid; a digest is accepted only as 32 hexadecimal digits.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/pgrelay/pg_download.h"
#include "core/receive/receive_checks.h"
#include "fuzz_check.h"

using namespace pelorvane::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 4096) return 0;
  // Header: file size (1..65535), chunk size (1..256), exact chunks.
  const int64_t fileSize = 1 + (data[0] | (data[1] << 8)) % 65535;
  const int64_t chunk = 1 + data[2];
  const bool exact = data[3] & 1;
  int64_t last = (data[3] & 2) ? -1 : INT64_MAX - 1;
  const int64_t first = last;
  int64_t offset = 0;
  size_t i = 4;
  // Rows of three bytes: an index step (signed) and a length.
  for (; i + 3 <= size && data[i] != '#'; i += 3) {
    const int64_t step = static_cast<int8_t>(data[i]);
    int64_t index = 0;
    if (__builtin_add_overflow(last, step, &index)) index = step > 0 ? INT64_MAX : INT64_MIN;
    int64_t len = data[i + 1] | (data[i + 2] << 8);
    if (!pgChunkFits(last, fileSize - offset, chunk, exact, index, len)) continue;
    FUZZ_CHECK(index == last + 1);
    if (exact) FUZZ_CHECK(offset % chunk == 0);
    offset += len;
    last = index;
    FUZZ_CHECK(offset <= fileSize);
    if (offset == fileSize) break;
  }
  FUZZ_CHECK(last - first == 0 || offset > 0);

  // The rest after a '#': an expected digest.
  for (; i < size && data[i] != '#'; i++) {
  }
  std::string_view text = i < size ? std::string_view(reinterpret_cast<const char*>(data + i + 1), size - i - 1) : "";
  auto digest = decodeReceiveMD5(text);
  if (digest && *digest) {
    FUZZ_CHECK(text.size() == 32);
    for (char c : text) FUZZ_CHECK(std::isxdigit(static_cast<unsigned char>(c)));
  }
  if (digest && !*digest) FUZZ_CHECK(text.empty());
  return 0;
}
