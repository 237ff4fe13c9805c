// The payloads that devices of a folder room send each other inside the
// peer envelope: the index with its entries, the cluster configuration and
// the block request and response. Readers are bounded: an index is read
// entry by entry and never held as a generic tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "folder/store/version_vector.h"

namespace pelorvane::folder {

// One index entry; keys as the peers write them.
struct FileInfo {
  std::string RelPath;       // "rel_path"
  std::string RelPathLower;  // "rel_path_lower"
  int Type = 0;              // "type": 0 file, 1 directory
  std::string SHA256;        // "sha256", left out when empty
  int64_t Size = 0;          // "size"
  int64_t ModTime = 0;       // "mtime", Unix ns
  Vector VersionVector;      // "version_vector"
  bool IsDeleted = false;    // "is_deleted", left out when false
  int64_t DeletedAt = 0;     // "deleted_at", left out when 0
  int64_t BlockSize = 0;     // "block_size", left out when 0
  std::string BlocksHash;    // "blocks_hash", left out when empty
  int64_t Sequence = 0;      // "sequence"
  bool operator==(const FileInfo&) const = default;
};

struct IndexPayload {
  std::string RoomID;           // "room_id"
  uint64_t IndexID = 0;         // "index_id"
  std::vector<FileInfo> Files;  // "files": null when empty
  // Entries of a received index left out by the entry rules (not sent).
  size_t Skipped = 0;
};

struct DeviceState {
  std::string DeviceID;     // "device_id"
  uint64_t IndexID = 0;     // "index_id"
  int64_t MaxSequence = 0;  // "max_sequence"
  bool operator==(const DeviceState&) const = default;
};

struct FolderState {
  std::string RoomID;                // "room_id"
  std::vector<DeviceState> Devices;  // "devices"
  bool operator==(const FolderState&) const = default;
};

struct ClusterConfigPayload {
  std::vector<FolderState> Folders;  // "folders"
};

struct RequestPayload {
  std::string RequestID;   // "request_id"
  std::string TransferID;  // "transfer_id", left out when empty
  std::string RoomID;      // "room_id"
  std::string RelPath;     // "rel_path"
  int64_t BlockIndex = 0;  // "block_index"
  int64_t BlockOffset = 0; // "block_offset"
  int64_t BlockSize = 0;   // "block_size"
  std::string Hash;        // "hash", always written
  std::string FileSHA256;  // "file_sha256", left out when empty
  bool operator==(const RequestPayload&) const = default;
};

struct ResponsePayload {
  std::string RequestID;       // "request_id"
  std::string FileSHA256;      // "file_sha256"
  std::string RoomID;          // "room_id"
  std::string RelPath;         // "rel_path"
  int64_t BlockIndex = 0;      // "block_index"
  std::string ChunksGroupKey;  // "chunks_group_key"
  std::string Error;           // "error", left out when empty
  bool operator==(const ResponsePayload&) const = default;
};

// Bounds of a peer's index and configuration.
inline constexpr size_t kMaxIndexEntries = 200000;
inline constexpr size_t kMaxRelPathBytes = 4096;
inline constexpr size_t kMaxVectorCounters = 1024;
inline constexpr size_t kMaxCounterIDBytes = 256;
inline constexpr size_t kMaxClusterFolders = 64;
inline constexpr size_t kMaxClusterDevices = 1024;  // over all folders
// Largest index text read: 200,000 entries of long paths (the room socket
// bounds its frames first).
inline constexpr size_t kMaxIndexPayloadBytes = size_t{128} << 20;
// A block request or response is small; larger ones are refused unread.
inline constexpr size_t kMaxBlockMessageBytes = 64 * 1024;
// Nesting allowed in a payload (an index entry's counter sits at level 5).
inline constexpr int kMaxPayloadDepth = 16;

// An entry's keys, in order, as members of an object the writer has open.
void appendFileInfoMembers(JsonWriter& w, const FileInfo& f);

// Compact JSON of each payload, in the record's key order.
Result<std::string> MarshalPayload(const FileInfo& f);
Result<std::string> MarshalPayload(const IndexPayload& p);
Result<std::string> MarshalPayload(const ClusterConfigPayload& p);
Result<std::string> MarshalPayload(const RequestPayload& p);
Result<std::string> MarshalPayload(const ResponsePayload& p);

// The index as payload texts of at most maxEntries entries and maxBytes
// bytes each, in entry order, each a complete IndexPayload of p's room and
// index id; handed to part one by one, and the first error of part is
// returned. An index within both bounds gives one text, MarshalPayload(p).
// An entry that alone does not fit fails.
Status MarshalIndexParts(const IndexPayload& p, size_t maxEntries, size_t maxBytes,
                         const std::function<Status(std::string)>& part);

// Readers. Unknown keys are ignored, null reads as the zero value; a
// repeated key, a wrong type or a number that is not an exact integer of the
// field's range refuses the whole payload. An index of more than
// kMaxIndexEntries entries is refused; an entry that breaks an entry rule
// (checkFileInfo) is left out and counted in Skipped.
Status UnmarshalPayload(std::string_view json, IndexPayload& out);
Status UnmarshalPayload(std::string_view json, ClusterConfigPayload& out);
Status UnmarshalPayload(std::string_view json, RequestPayload& out);
Status UnmarshalPayload(std::string_view json, ResponsePayload& out);

// Why a received entry is left out, or empty when it may be stored: the
// path (empty, above 4,096 bytes, not UTF-8, absolute, an empty, "." or ".."
// segment, a backslash or a control character), a present digest that is
// not 64 lower-case hex digits, a live file without a digest, a negative
// size or time, or a vector of more than 1,024 counters, with an id that is
// empty or above 256 bytes, or with a value above kMaxCounterValue.
std::string_view checkFileInfo(const FileInfo& f);
// The path rule alone.
bool validPeerRelPath(std::string_view rel);

}  // namespace pelorvane::folder
