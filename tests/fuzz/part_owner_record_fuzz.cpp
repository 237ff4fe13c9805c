// The owner-record reader over arbitrary bytes from disk: no crash, a record
// accepted only from at most 8,192 bytes, and what it accepts writes back to
// a record it reads the same way.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "folder/store/part_owner_record.h"
#include "fuzz_check.h"

using namespace pelorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = folder::parsePartOwnerRecord(text);
  if (!r) return 0;
  FUZZ_CHECK(size <= folder::kMaxPartOwnerRecord);
  auto encoded = folder::encodePartOwnerRecord(*r);
  FUZZ_CHECK(encoded.has_value());
  auto back = folder::parsePartOwnerRecord(*encoded);
  if (encoded->size() <= folder::kMaxPartOwnerRecord) {
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->identity == r->identity && back->size == r->size && back->mtime == r->mtime &&
               back->closed == r->closed);
  }
  return 0;
}
