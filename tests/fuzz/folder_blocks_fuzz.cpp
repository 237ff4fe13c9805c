// A peer's block list through BlocksHash and the block size check: the
// first 8 bytes are a block size a peer names, the rest a JSON block list.
// No crash; a refused size allocates nothing; a list is hashed only when
// every digest is 32 bytes of hexadecimal.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/encoding.h"
#include "folder/store/blocks.h"
#include "fuzz_check.h"

using namespace pelorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > 64 * 1024) return 0;
  int64_t blockSize = 0;
  std::memcpy(&blockSize, data, 8);
  auto st = folder::CheckBlockSize(blockSize);
  FUZZ_CHECK(st.has_value() == (blockSize >= 1 && blockSize <= folder::kMaxBlockSize));
  if (st && blockSize <= 4096) {
    size_t pos = 8;
    folder::ByteReader read = [&](uint8_t* buf, size_t n) -> Result<size_t> {
      size_t k = std::min(n, size - pos);
      std::memcpy(buf, data + pos, k);
      pos += k;
      return k;
    };
    auto r = folder::ComputeBlocks(read, blockSize);
    FUZZ_CHECK(r.has_value());
    int64_t total = 0;
    for (const auto& b : r->blocks) {
      FUZZ_CHECK(b.Size >= 1 && b.Size <= blockSize && b.Offset == total);
      total += b.Size;
    }
    FUZZ_CHECK(total == static_cast<int64_t>(size - 8));
  }
  auto j = nlohmann::json::parse(data + 8, data + size, nullptr, false);
  if (!j.is_array()) return 0;
  std::vector<folder::Block> blocks;
  for (const auto& e : j) {
    if (!e.is_object()) return 0;
    folder::Block b;
    auto idx = e.find("index");
    auto sha = e.find("sha256");
    if (idx == e.end() || !idx->is_number_integer() || sha == e.end() || !sha->is_string()) return 0;
    b.Index = static_cast<int>(idx->get<int64_t>());
    b.SHA256 = sha->get<std::string>();
    blocks.push_back(std::move(b));
  }
  auto h = folder::BlocksHash(blocks);
  bool valid = true;
  for (const auto& b : blocks) {
    auto raw = HexDecode(b.SHA256);
    if (!raw || raw->size() != 32) valid = false;
  }
  FUZZ_CHECK(h.has_value() == valid);
  if (h) FUZZ_CHECK(IsLowerHex(*h, 64));
  return 0;
}
