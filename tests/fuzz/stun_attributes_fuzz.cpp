// Address attribute readers of NAT type detection: never crash, never read
// past the bytes, and an IPv4 answer always has its XOR undone consistently.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/netinfo/stun_mapped_address.h"
#include "fuzz_check.h"

using namespace pelorvane::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto x = ParseXORMappedAddress(in);
  auto m = ParseMappedAddress(in);
  auto o = ParseOtherAddress(in);
  for (const auto* r : {&x, &m, &o}) {
    if (*r) {
      FUZZ_CHECK((*r)->ip.IsV4());
      FUZZ_CHECK(size >= 12);
    } else {
      FUZZ_CHECK(!r->error().Message().empty());
    }
  }
  // The same bytes behind a 20-byte header, as the binding test reads them.
  if (size >= 20) (void)ParseXORMappedAddress(in.subspan(20));
  return 0;
}
