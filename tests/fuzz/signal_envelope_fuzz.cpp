// Envelope decoder: never crashes; whatever it accepts writes back and reads
// back to the same message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/signal_message.h"
#include "fuzz_check.h"

using namespace pelorvane::common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto msg = ParseSignalMessage(frame, 1 << 16);
  if (!msg) return 0;
  auto text = EncodeSignalFrame(*msg);
  FUZZ_CHECK(text.has_value());
  FUZZ_CHECK(!text->empty() && text->back() == '\n');
  auto again = ParseSignalMessage(*text, text->size());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *msg);
  return 0;
}
