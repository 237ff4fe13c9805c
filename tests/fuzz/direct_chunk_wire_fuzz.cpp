// Messages of the direct data channel from the peer: the decoder may not
// crash or read past its input, keeps every index inside the file, bounds
// the chunk data and the request list, and what it accepts encodes back to
// a message that decodes the same.
#include <cstddef>
#include <cstdint>

#include "core/directchunk/chunk_wire.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::core::directchunk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the file's chunk count.
  static constexpr int64_t kCounts[] = {0, 1, 5, 1000, int64_t(1) << 40};
  const int64_t count = kCounts[data[0] % 5];
  const ByteView in(data + 1, size - 1);

  auto m = DecodeMessage(in, count);
  if (!m) {
    FUZZ_CHECK(in.size() > kMaxMessageBytes || !errors::Is(m.error(), ErrMessageTooLarge));
    return 0;
  }
  FUZZ_CHECK(in.size() <= kMaxMessageBytes);
  if (m->index) {
    FUZZ_CHECK(*m->index >= 0 && *m->index < count);
    FUZZ_CHECK(int64_t(m->data.size()) <= kChunkSize);
    auto again = DecodeMessage(EncodeChunk(*m->index, m->data), count);
    FUZZ_CHECK(again && again->index == m->index && again->data == m->data && !again->end);
  }
  if (m->missing) {
    FUZZ_CHECK(m->missing->size() <= kMaxMissingChunks);
    for (int64_t i : *m->missing) FUZZ_CHECK(i >= 0 && i < count);
    auto again = DecodeMessage(EncodeMissing(*m->missing, m->repair), count);
    FUZZ_CHECK(again && again->missing == m->missing && again->repair == m->repair);
  }
  return 0;
}
