// Chunks in a multi-relay receiver's channel come from other people's
// clients: the layout from their plan, the index and bytes from the relays.
// The intake may not crash; what it accepts is exactly the block its index
// names, inside the file and the plan. The first byte chooses whether the
// rest gets a valid trailer (and a seal) here, so that the checks behind the
// trailer are reached too.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/relay/multi_relay_transfer.h"
#include "core/relay/block_crypto.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint8_t flags = data[0];
  const int64_t fileSize = int64_t(data[1]) << 8 | data[2];
  const int64_t blockSize = int64_t(data[3]) + 1;
  const int64_t totalHint = flags & 0x40 ? 0 : (fileSize + blockSize - 1) / blockSize;
  const int64_t index = int8_t(data[4]);
  const int64_t planSkew = data[5] % 3;  // 0: the plan as it should be; 1, 2: shifted or resized
  ByteView rest(data + 6, size - 6);
  static const Bytes key(relaypath::kBlockKeySize, 0x33);
  const bool keyed = flags & 1;

  std::vector<relaypath::RelayBlockAssignment> assignments;
  if ((flags & 2) && blockSize > 0 && fileSize > 0) {
    for (int64_t i = 0, off = 0; off < fileSize && i < 4096; i++, off += blockSize) {
      int64_t sz = std::min(blockSize, fileSize - off);
      if (i == index && planSkew == 1) off += 1;
      if (i == index && planSkew == 2) sz += 1;
      assignments.push_back({i, off, sz, i % 2 ? "A" : "B"});
    }
  }
  auto plan = buildRelayReceivePlan(fileSize, totalHint, blockSize, assignments);
  if (!plan) return 0;
  FUZZ_CHECK(plan->total >= 1 && plan->total <= kMaxRelayBlocks);
  FUZZ_CHECK((plan->total - 1) * blockSize < fileSize && plan->total * blockSize >= fileSize);

  Bytes chunk;
  if (flags & 4) {
    Bytes body = rest.ToBytes();
    if (keyed && (flags & 8)) body = *relaypath::EncryptBlock(key, rest);
    chunk = relaypath::WrapBlockWithHash(body);
  } else {
    chunk = rest.ToBytes();
  }
  auto r = openRelayChunk(*plan, index, chunk, keyed ? ByteView(key) : ByteView());
  if (!r) {
    FUZZ_CHECK(errors::Is(r.error(), ErrRelayBlockOutside) || errors::Is(r.error(), ErrRelayPlanNotCovering) ||
               errors::Is(r.error(), ErrRelayBlockSize));
    return 0;
  }
  if (!*r) return 0;
  FUZZ_CHECK(index >= 0 && index < plan->total);
  const int64_t offset = index * blockSize;
  FUZZ_CHECK(int64_t((*r)->size()) == std::min(blockSize, fileSize - offset));
  if (!plan->plan.empty()) {
    const auto& a = plan->plan.at(index);
    FUZZ_CHECK(a.Offset == offset && a.Size == int64_t((*r)->size()));
  }
  return 0;
}
