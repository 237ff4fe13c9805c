// Envelope decoder: never crashes; whatever it accepts writes back and reads
// back to the same message, also with a target added to its envelope; the
// target readers and the name check take any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/peer_frames.h"
#include "common/signal_message.h"
#include "fuzz_check.h"

using namespace pelorvane::common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  const std::string target = FrameTarget(frame);
  (void)EnvelopeTarget(frame);
  (void)CheckPeerFileName(frame);
  auto msg = ParseSignalMessage(frame, 1 << 16);
  if (!msg) return 0;
  if (!target.empty()) {
    auto addressed = EncodeSignalMessageTo(*msg, target);
    FUZZ_CHECK(addressed.has_value());
    FUZZ_CHECK(EnvelopeTarget(*addressed) == target);
    auto back = ParseSignalMessage(*addressed, addressed->size());
    FUZZ_CHECK(back.has_value() && *back == *msg);
  }
  auto text = EncodeSignalFrame(*msg);
  FUZZ_CHECK(text.has_value());
  FUZZ_CHECK(!text->empty() && text->back() == '\n');
  auto again = ParseSignalMessage(*text, text->size());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *msg);
  return 0;
}
