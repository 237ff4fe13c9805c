// The checkpoint file of an offline receive: a 53-byte header (the text
// "Pelorvane offline v1", 0x00 and the key K), then one record per chunk at
// 53 + i x (C + 32) (the chunk's SHA-256, then its data), and retirement
// receipts of 60 bytes that may follow the records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace pelorvane::offline {

inline constexpr std::string_view kCheckpointMagic = "Pelorvane offline v1";
inline constexpr std::string_view kReceiptMagic = "Pelorvane offline retire v1";
inline constexpr size_t kCheckpointHeaderBytes = 53;
inline constexpr size_t kReceiptBytes = 60;
inline constexpr size_t kRecordDigestBytes = 32;
inline constexpr size_t kHashReadBytes = 131072;

using CheckpointHeader = std::array<uint8_t, kCheckpointHeaderBytes>;
using RetirementReceipt = std::array<uint8_t, kReceiptBytes>;

// K = SHA-256(id, 0x00, digest text): the checkpoint name (hex K + ".part")
// and its header.
struct CheckpointKey {
  std::string name;
  CheckpointHeader header{};
};
CheckpointKey checkpointKey(std::string_view id, std::string_view digest);

// Where record i starts for chunk size C.
int64_t recordOffset(int64_t index, int64_t chunkBytes);

// What the first bytes of an existing checkpoint say.
enum class HeaderState {
  Write,    // empty, or a prefix of the header: the header is written
  Good,     // begins with the header
  Damaged,  // anything else: refused, left untouched
};
// head holds min(size, 53) bytes from offset 0 of a file of size bytes.
HeaderState classifyHeader(ByteView head, int64_t size, const CheckpointHeader& header);

// The data of a stored record (32-byte digest then L bytes) when its digest
// matches; nullopt when it is short or damaged.
std::optional<ByteView> storedChunk(ByteView record, size_t length);

// The file identity "%x/%x-%x/%x-%x" (volume, file index high and low,
// creation time high and low as a Windows file time); empty without a
// creation time.
std::string privateFileIdentity(uint64_t device, uint64_t inode, std::optional<int64_t> birthUnixNs);
RetirementReceipt retirementReceipt(std::string_view identity, int64_t size, int64_t mtimeNs);

// Reads a checkpoint held in fd as a receive does, record by record, and
// counts the records it would use: the reader the fuzz target drives.
struct CheckpointScan {
  HeaderState header = HeaderState::Damaged;
  int64_t usable = 0;  // records whose digest matches
  bool endsWithReceipt = false;
};
Result<CheckpointScan> scanCheckpoint(int fd, const CheckpointHeader& header, int64_t fileSize, int64_t chunkBytes);

// pread / pwrite of every byte (EINTR retried); a short read is its size.
Result<size_t> readFullAt(int fd, uint8_t* buf, size_t n, int64_t offset);
Status writeFullAt(int fd, const uint8_t* buf, size_t n, int64_t offset);

}  // namespace pelorvane::offline
