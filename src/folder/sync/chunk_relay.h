// The block store of folder sync: a serving device writes one block under a
// key that belongs to one request, the requester polls it and deletes it.
// pgChunkRelay keeps the blocks in the room's table of the PostgreSQL chunk
// store; its failures reach callers as the three content errors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "folder/sync/block_errors.h"
#include "folder/sync/peer_payloads.h"

namespace pelorvane::core {
class PGManager;
}

namespace pelorvane::folder {

extern const Error ErrContentPending;  // "等待对端发送内容"
// A polled row longer than the caller's bound; its data was never fetched.
extern const Error errBlockTooLarge;

// The largest block of the block size rule (and of any request served).
inline constexpr int64_t kMaxBlockBytes = int64_t{16} << 20;

struct PolledBlock {
  int64_t index = -1;
  Bytes data;
};

class ChunkRelay {
 public:
  virtual ~ChunkRelay() = default;
  // Deleting a row that is not there is no error.
  virtual Status DeleteBlock(const std::string& group, const std::string& name, int64_t index);
  // The row with the lowest index of the stream. A row above maxBytes fails
  // with errBlockTooLarge and still names its index in out.index; other
  // failures leave index -1.
  virtual Status PollBlock(const std::string& group, const std::string& name, int64_t maxBytes, PolledBlock& out);
  // An existing row of the same name and index is overwritten.
  virtual Status UploadBlock(const std::string& group, const std::string& name, int64_t index, ByteView data);
  // A copy whose operations run under ctx, or none when the relay cannot
  // bind one (callers then use the relay itself).
  virtual std::shared_ptr<ChunkRelay> WithContext(const Context& ctx) { return nullptr; }
};

// The relay bound to ctx when it offers that, else the relay itself.
std::shared_ptr<ChunkRelay> bindRelay(const std::shared_ptr<ChunkRelay>& relay, const Context& ctx);

// Lowercase hex SHA-256.
std::string sha256Hex(std::string_view data);
// "fs" + the first 40 hex digits of sha256Hex(roomID).
std::string ContentGroupKey(std::string_view roomID);
// 32 lowercase hex digits from the system's random source; fails with
// "could not prepare content request".
Result<std::string> newBlockRequestID();
// The group of one block request, computed by both ends, never read from
// the wire: sha256Hex of the compact array ["folder-request-v2", room,
// serving, requesting, rel_path, block_index, block_offset, block_size,
// hash, file_sha256, request_id].
std::string RequestedBlockGroupKey(std::string_view servingDevice, std::string_view requestingDevice,
                                   const RequestPayload& req);
// A chunk-store error as a content error: no rows -> ErrContentPending,
// SQLSTATE 42P01 -> ErrContentNotReady, anything else ErrContentUnavailable;
// the store's own error is not kept.
Error folderContentError(const Error& err);

class pgChunkRelay : public ChunkRelay {
 public:
  pgChunkRelay(std::shared_ptr<core::PGManager> store, std::string roomID)
      : store_(std::move(store)), roomID_(std::move(roomID)) {}

  Status DeleteBlock(const std::string& group, const std::string& name, int64_t index) override;
  Status PollBlock(const std::string& group, const std::string& name, int64_t maxBytes, PolledBlock& out) override;
  Status UploadBlock(const std::string& group, const std::string& name, int64_t index, ByteView data) override;
  // Bound to ctx and, when the store has one, to its folder-content pool.
  std::shared_ptr<ChunkRelay> WithContext(const Context& ctx) override;

 private:
  // The store when it can be used (ErrContentNotReady otherwise).
  Result<core::PGManager*> ready() const;
  Context ctx() const { return ctx_ ? *ctx_ : Context::Background(); }

  std::shared_ptr<core::PGManager> store_;
  std::string roomID_;
  std::optional<Context> ctx_;
};

}  // namespace pelorvane::folder
