// A peer's index and cluster configuration with their bounds. No crash; a
// read index keeps only entries that pass the entry rules and writes back to
// the same entries, whole or in parts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "folder/sync/peer_payloads.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::folder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  IndexPayload idx;
  if (UnmarshalPayload(text, idx)) {
    FUZZ_CHECK(idx.Files.size() + idx.Skipped <= kMaxIndexEntries);
    for (const auto& f : idx.Files) {
      FUZZ_CHECK(checkFileInfo(f).empty());
      FUZZ_CHECK(f.VersionVector.Counters.size() <= kMaxVectorCounters);
    }
    auto out = MarshalPayload(idx);
    FUZZ_CHECK(out.has_value());
    IndexPayload back;
    FUZZ_CHECK(UnmarshalPayload(*out, back).has_value());
    FUZZ_CHECK(back.Files == idx.Files && back.RoomID == idx.RoomID && back.IndexID == idx.IndexID &&
               back.Skipped == 0);
    // Sent in parts of at most 3 entries: the parts read back to the same entries.
    std::vector<FileInfo> joined;
    auto parts = MarshalIndexParts(idx, 3, size_t{1} << 20, [&](std::string t) -> Status {
      IndexPayload part;
      FUZZ_CHECK(UnmarshalPayload(t, part).has_value());
      FUZZ_CHECK(part.Files.size() <= 3 && part.RoomID == idx.RoomID && part.IndexID == idx.IndexID);
      joined.insert(joined.end(), part.Files.begin(), part.Files.end());
      return Ok();
    });
    FUZZ_CHECK(parts.has_value());
    FUZZ_CHECK(joined == idx.Files);
  }
  ClusterConfigPayload cc;
  if (UnmarshalPayload(text, cc)) {
    FUZZ_CHECK(cc.Folders.size() <= kMaxClusterFolders);
    ClusterConfigPayload back;
    FUZZ_CHECK(UnmarshalPayload(*MarshalPayload(cc), back).has_value());
    FUZZ_CHECK(back.Folders == cc.Folders);
  }
  return 0;
}
