// The chunk protocol of the direct data channel: one JSON object per
// message. The sender pushes {"idx":i,"data":<padded standard base64>} for
// each 16 KiB chunk and {"idx":-1,"end":true} after the last; the receiver
// asks {"missing_chunks":[...]} (with "repair":"hash_mismatch" after a
// failed verification) and confirms {"all_received":true}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace pelorvane::core::directchunk {

inline constexpr int64_t kChunkSize = 16384;
// Larger messages are dropped before they are parsed.
inline constexpr size_t kMaxMessageBytes = 64 * 1024;
// Padded base64 of one full chunk.
inline constexpr size_t kMaxChunkDataChars = 4 * ((kChunkSize + 2) / 3);
// A request window is at most 128 chunks; a longer list is refused.
inline constexpr size_t kMaxMissingChunks = 1024;
inline constexpr std::string_view kRepairHashMismatch = "hash_mismatch";

extern const Error ErrMessageTooLarge;  // "direct chunk message too large"
extern const Error ErrMessageNotObject; // "direct chunk message is not a JSON object"
extern const Error ErrChunkIndex;       // "direct chunk index out of range"
extern const Error ErrChunkData;        // "direct chunk data invalid"
extern const Error ErrMissingList;      // "direct missing-chunk list invalid"

// ceil(fileSize / kChunkSize); 0 for an empty or negative size.
int64_t ChunkCount(int64_t fileSize);
// The length of chunk index of a file of fileSize bytes (0 outside the file).
int64_t ChunkLength(int64_t fileSize, int64_t index);

// What one message says; each side reads the parts it handles, in its own
// order (the sender "all_received" before "missing_chunks", the receiver
// "end" before a chunk).
struct Message {
  bool allReceived = false;  // "all_received" is true
  bool end = false;          // "end" is true
  // "missing_chunks" was an array: its numeric elements truncated towards
  // zero, the negative ones and those not below the chunk count left out,
  // in message order.
  std::optional<std::vector<int64_t>> missing;
  bool repair = false;  // "repair" is "hash_mismatch"
  // A chunk: a whole "idx" in [0, chunk count) with a "data" text that
  // decodes. Its length is the caller's to check.
  std::optional<int64_t> index;
  Bytes data;
  // Why a present "idx" or "missing_chunks" was not taken (empty when both
  // were fine or absent).
  Error refused;
};

// Text and binary payloads alike. Fails for an oversized payload or one
// that is not a JSON object; a bad chunk or list is reported in `refused`.
Result<Message> DecodeMessage(ByteView payload, int64_t chunkCount);

std::string EncodeChunk(int64_t index, ByteView data);
// The same text into out (replacing what it held, keeping its memory).
void EncodeChunkInto(std::string& out, int64_t index, ByteView data);
std::string EncodeEnd();
std::string EncodeMissing(const std::vector<int64_t>& chunks, bool repair);
std::string EncodeAllReceived();

}  // namespace pelorvane::core::directchunk
