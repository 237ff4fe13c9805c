// Block hashing of synced files, the blocks hash peers compare, the
// lower-case form of indexed paths and the case-conflict lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelorvane::folder {

namespace sqlite {
class Pool;
class Connection;
}

struct Block {
  int Index = 0;
  int64_t Offset = 0;
  int Size = 0;
  std::string SHA256;  // 64 lowercase hex digits
};

// JSON object with the keys "index", "offset", "size", "sha256".
std::string BlockToJSON(const Block& b);

constexpr int64_t kMinBlockSize = 131072;
constexpr int64_t kMaxBlockSize = 16777216;

// The block size of a file of the given size: about 2,000 blocks, a power of
// two from 128 KiB to 16 MiB.
int64_t blockSizeForFile(int64_t fileSize);

// Refuses a block size outside [1, 16 MiB] (a peer may name any size).
Status CheckBlockSize(int64_t blockSize);

// Reads up to n bytes into buf; 0 at the end of the stream.
using ByteReader = std::function<Result<size_t>(uint8_t* buf, size_t n)>;

struct ComputedBlocks {
  std::vector<Block> blocks;
  std::string sha256;  // of the whole stream, lowercase hex
};

// Reads the stream once with one buffer of blockSize bytes.
Result<ComputedBlocks> ComputeBlocks(const ByteReader& read, int64_t blockSize);

// The same on two lanes, for large files: the blocks of each slab are hashed
// here while a helper thread feeds the slab to the whole-stream digest.
Result<ComputedBlocks> computeBlocksTwoLanes(const ByteReader& read, int64_t blockSize);

// SHA-256 over the 32 raw bytes of each block digest, in list order.
Result<std::string> BlocksHash(const std::vector<Block>& blocks);

// The Unicode simple lower-case mapping of each code point (bytes that are
// not valid UTF-8 stay as they are).
std::string LowerPath(std::string_view path);

struct CaseConflict {
  std::string RoomID;
  std::string ExistingPath;
  std::string IncomingPath;
  std::string ExistingDevice;
};

// A live row of the room whose path differs from incomingPath only in case.
Result<std::optional<CaseConflict>> FindCaseConflict(const Context& ctx, sqlite::Pool* db, const std::string& roomID,
                                                     const std::string& incomingPath);
// The same query on a connection the caller holds (outside a transaction
// it sees what the pool's connections see).
Result<std::optional<CaseConflict>> FindCaseConflict(const Context& ctx, sqlite::Connection& c,
                                                     const std::string& roomID, const std::string& incomingPath);

}  // namespace pelorvane::folder
