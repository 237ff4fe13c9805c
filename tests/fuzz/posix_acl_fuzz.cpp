// The access-list reader on attribute bytes from disk: no crash, nothing read
// past the input, and what it accepts has the entry count the size implies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "platform/file_trust.h"

using namespace pelorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto entries = platform::ParsePosixAcl(bytes);
  if (entries) {
    FUZZ_CHECK(size == 0 || (size - 4) / 8 == entries->size());
    FUZZ_CHECK(entries->size() <= 1024);
    for (const auto& e : *entries) FUZZ_CHECK(e.tag <= platform::TrustAclEntry::Tag::Unknown);
  }
  return 0;
}
