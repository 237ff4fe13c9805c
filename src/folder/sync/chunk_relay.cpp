/*
 * Stores, polls and deletes single blocks in the PostgreSQL chunk store, and derives the keys they
 * are filed under. The room id selects the chunk group, and the hash of one request forms the row
 * name, so answers to different requests do not mix. Callers usually bind the relay to their
 * context first and then work with the bound copy. Store errors are reduced to a few content
 * errors on the way out.
 */
#include "folder/sync/chunk_relay.h"

#include "base/crypto.h"
#include "base/json.h"
#include "core/pgrelay/pg_manager.h"
#include "core/pgrelay/pg_pool.h"

namespace pelorvane::folder {

const Error ErrContentPending("等待对端发送内容");
const Error errBlockTooLarge("content block is larger than requested");

// The base class answers as a relay that is not ready, so a subclass may override only the
// operations it supports.
Status ChunkRelay::DeleteBlock(const std::string&, const std::string&, int64_t) { return Fail(ErrContentNotReady); }
Status ChunkRelay::PollBlock(const std::string&, const std::string&, int64_t, PolledBlock& out) {
  out = PolledBlock{};
  return Fail(ErrContentNotReady);
}
Status ChunkRelay::UploadBlock(const std::string&, const std::string&, int64_t, ByteView) {
  return Fail(ErrContentNotReady);
}

std::shared_ptr<ChunkRelay> bindRelay(const std::shared_ptr<ChunkRelay>& relay, const Context& ctx) {
  if (!relay) return nullptr;
  auto bound = relay->WithContext(ctx);
  // A relay that cannot bind is returned as it is, and its operations then do not follow ctx.
  return bound ? bound : relay;
}

std::string sha256Hex(std::string_view data) { return Sha256Hex(ByteView(data)); }

std::string ContentGroupKey(std::string_view roomID) { return "fs" + sha256Hex(roomID).substr(0, 40); }

Result<std::string> newBlockRequestID() {
  // 16 random bytes become 32 hex digits, the form validBlockRequestID accepts.
  auto b = RandomBytes(16);
  if (!b) return Fail("could not prepare content request");
  return HexEncode(ByteView(*b));
}

// Both ends must hash the same fields in the same order, or the requester polls a group that is
// never written. JSON quoting keeps neighbouring strings apart, and the fresh request id gives a
// repeated request for the same block a group of its own.
std::string RequestedBlockGroupKey(std::string_view servingDevice, std::string_view requestingDevice,
                                   const RequestPayload& req) {
  JsonWriter w;
  w.BeginArray()
      .String("folder-request-v2")
      .String(req.RoomID)
      .String(servingDevice)
      .String(requestingDevice)
      .String(req.RelPath)
      .Int(req.BlockIndex)
      .Int(req.BlockOffset)
      .Int(req.BlockSize)
      .String(req.Hash)
      .String(req.FileSHA256)
      .String(req.RequestID)
      .EndArray();
  return sha256Hex(w.str());
}

Error folderContentError(const Error& err) {
  if (errors::Is(err, core::ErrNoRows)) return ErrContentPending;
  // SQLSTATE 42P01 is PostgreSQL's code for an undefined table; here it means the room's table
  // does not exist yet.
  if (errors::Is(err, core::PGStateError("42P01"))) return ErrContentNotReady;
  return ErrContentUnavailable;
}

namespace {

std::string rowName(const std::string& group, const std::string& name) { return group + "." + name; }

}  // namespace

Result<core::PGManager*> pgChunkRelay::ready() const {
  // Tested at the start of each operation, so a missing store, a closed database or an empty room
  // id becomes a content error and not a crash.
  if (!store_ || !store_->DB() || roomID_.empty()) return Fail(ErrContentNotReady);
  return store_.get();
}

std::shared_ptr<ChunkRelay> pgChunkRelay::WithContext(const Context& ctx) {
  // Works on a copy, so the shared relay keeps its own context and store while several callers
  // bind it.
  auto bound = std::make_shared<pgChunkRelay>(*this);
  bound->ctx_ = ctx;
  if (store_ && store_->DB()) bound->store_ = store_->FolderContent();
  return bound;
}

Status pgChunkRelay::DeleteBlock(const std::string& group, const std::string& name, int64_t index) {
  auto s = ready();
  if (!s) return Fail(s.error());
  auto st = (*s)->DeleteChunkContext(ctx(), ContentGroupKey(roomID_), rowName(group, name), index);
  if (!st) return Fail(folderContentError(st.error()));
  return Ok();
}

Status pgChunkRelay::PollBlock(const std::string& group, const std::string& name, int64_t maxBytes,
                               PolledBlock& out) {
  // Cleared first, so a failure leaves index -1 and no data from an earlier poll.
  out = PolledBlock{};
  auto s = ready();
  if (!s) return Fail(s.error());
  int64_t tooLarge = -1;
  auto got = (*s)->PollAnyChunkContext(ctx(), ContentGroupKey(roomID_), rowName(group, name), maxBytes, &tooLarge);
  if (!got) {
    if (errors::Is(got.error(), core::ErrPGChunkTooLarge)) {
      // The index is passed on with the error so that the caller can delete the oversized row.
      out.index = tooLarge;
      return Fail(errBlockTooLarge);
    }
    return Fail(folderContentError(got.error()));
  }
  out.index = got->index;
  out.data = std::move(got->data);
  return Ok();
}

Status pgChunkRelay::UploadBlock(const std::string& group, const std::string& name, int64_t index, ByteView data) {
  auto s = ready();
  if (!s) return Fail(s.error());
  auto st = (*s)->UpsertChunkContext(ctx(), ContentGroupKey(roomID_), rowName(group, name), index, data);
  if (!st) return Fail(folderContentError(st.error()));
  return Ok();
}

}  // namespace pelorvane::folder
