// Resume state file reader: never crashes or allocates without bound;
// whatever it accepts writes back and reads back to the same state (the
// completed chunks as a set, since the file may hold them as ranges).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/resume/resume_state.h"
#include "fuzz_check.h"

using namespace pelorvane::core;

namespace {

// Smaller than the file bound so that every run stays quick.
constexpr size_t kFuzzMaxChunks = 1 << 16;

std::vector<int64_t> asSet(std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = DecodeResumeState(text, kFuzzMaxChunks);
  if (!state) return 0;
  FUZZ_CHECK(state->completed_chunks.size() <= kFuzzMaxChunks);

  auto written = EncodeResumeState(*state);
  FUZZ_CHECK(written.has_value());
  auto back = DecodeResumeState(*written, kFuzzMaxChunks);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(asSet(back->completed_chunks) == asSet(state->completed_chunks));
  ResumeState a = *state, b = *back;
  a.completed_chunks.clear();
  b.completed_chunks.clear();
  FUZZ_CHECK(a == b);
  // From the second writing on the text is stable (the first may fold
  // duplicate indices).
  auto second = EncodeResumeState(*back);
  FUZZ_CHECK(second.has_value());
  auto reread = DecodeResumeState(*second, kFuzzMaxChunks);
  FUZZ_CHECK(reread.has_value());
  auto third = EncodeResumeState(*reread);
  FUZZ_CHECK(third.has_value() && *third == *second);

  // Re-basing never grows the kept part beyond what the state vouched for.
  auto rebased = NormalizeResumeStateChunkSize(*state, 16384);
  FUZZ_CHECK(rebased.has_value());
  if (state->chunk_size > 0 && state->chunk_size != 16384) {
    FUZZ_CHECK(rebased->bytes_done >= 0 && rebased->bytes_done <= std::max<int64_t>(state->bytes_done, 0));
    FUZZ_CHECK(int64_t(rebased->completed_chunks.size()) == rebased->chunk_idx_done);
  }
  return 0;
}
