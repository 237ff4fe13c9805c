// The download grant reply over arbitrary bytes: no crash; what decodes
// writes back to a grant that decodes the same, and the checks give the same
// verdict on both; the digest column converts only from 32 or 64 bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "offline/grant.h"

using namespace pelorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto digest = offline::chunkDigestHex(text);
  if (digest) {
    FUZZ_CHECK(size == 32 || size == 64);
    FUZZ_CHECK(offline::IsSha256Hex(*digest));
  }
  auto g = offline::DecodeGrant(text);
  if (!g) return 0;
  FUZZ_CHECK(size <= offline::kMaxGrantBytes);
  const WallTime now = WallTime(std::chrono::seconds(1800000000));
  constexpr std::string_view suffix = ".mysql.example.test";
  const auto verdict = g->Validate(g->file, now, suffix).has_value();
  const auto room = g->ValidateRoom(g->file, now, suffix).has_value();
  FUZZ_CHECK(!(verdict && room));
  if (verdict || room) FUZZ_CHECK(g->file.valid());
  auto back = offline::DecodeGrant(offline::EncodeGrant(*g));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->file == g->file && back->Port == g->Port && back->Username == g->Username &&
             back->ChunkBytes == g->ChunkBytes && back->BytesDone == g->BytesDone);
  FUZZ_CHECK(back->Validate(back->file, now, suffix).has_value() == verdict);
  offline::Grant moved = *g;
  (void)moved.SetLocalDeadline(now);
  return 0;
}
