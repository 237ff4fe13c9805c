/*
 * Routes a peer's answer to the download that asked for the block. A download registers under a
 * key made from the peer and the request's identifying fields, then holds two one-slot channels:
 * one for an error, one for a wake-up. An incoming answer is turned into the same key and fills
 * one of the two slots. The map of waiters is shared by registering, unregistering and delivering
 * threads, so responseMu_ covers each access. Registration has to come before the request is sent,
 * since an answer without a waiter is dropped.
 */
#include "folder/sync/block_errors.h"

#include "folder/store/basic_filesystem.h"

namespace pelorvane::folder {

const Error ErrContentNotReady("同步传输尚未准备完成，请稍后重试");
const Error ErrContentUnavailable("同步传输暂不可用，请稍后重试");
const Error errSourceUnavailable("source could not provide the file");

namespace {

// The NUL between parts keeps their boundaries: without it, block 1 with id "23" and block 12 with
// id "3" would give the same text.
std::string waiterKey(const std::string& peer, const std::string& rel, int64_t block, const std::string& id,
                      const std::string& sha) {
  std::string k = peer;
  for (const std::string& part : {rel, std::to_string(block), id, sha}) {
    k.push_back('\0');
    k += part;
  }
  return k;
}

}  // namespace

bool validBlockRequestID(std::string_view id) {
  if (id.size() != 32) return false;
  // The cast matters because isxdigit is undefined for a negative char. Upper case digits pass as
  // well.
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

Error blockErrorFor(std::string_view code) {
  if (code == "file_busy") return errFileInUse;
  if (code == "content_not_ready") return ErrContentNotReady;
  if (code == "content_unavailable") return ErrContentUnavailable;
  // Unlisted codes end here, among them the "file_unavailable" that handleBlockRequest sends.
  return errSourceUnavailable;
}

std::pair<BlockErrorWaiters::Queue, std::function<void()>> BlockErrorWaiters::watchBlockError(
    const std::string& peer, const RequestPayload& req) {
  auto [w, unregister] = watchBlock(peer, req);
  return {w.errors, std::move(unregister)};
}

std::pair<BlockErrorWaiters::Watch, std::function<void()>> BlockErrorWaiters::watchBlock(const std::string& peer,
                                                                                       const RequestPayload& req) {
  std::string key = waiterKey(peer, req.RelPath, req.BlockIndex, req.RequestID, req.FileSHA256);
  Watch w{std::make_shared<Chan<Error>>(1), std::make_shared<Chan<int>>(1)};
  {
    std::lock_guard l(responseMu_);
    // A second registration under the same key replaces the first, whose channels then get nothing
    // more.
    blockErrors_[key] = w;
  }
  auto q = w.errors;
  return {w, [this, key, q] {
            std::lock_guard l(responseMu_);
            // Comparing the queue pointer stops a late unregister of a replaced waiter from
            // removing its successor. The function captures this, so it must not run after the
            // object is gone.
            auto it = blockErrors_.find(key);
            if (it != blockErrors_.end() && it->second.errors == q) blockErrors_.erase(it);
          }};
}

void BlockErrorWaiters::deliverBlockError(const std::string& roomID, const std::string& peer,
                                          const ResponsePayload& resp) {
  if (resp.RoomID != roomID || !validBlockRequestID(resp.RequestID)) return;
  const std::string key = waiterKey(peer, resp.RelPath, resp.BlockIndex, resp.RequestID, resp.FileSHA256);
  // An empty error code means success: the waiter is only woken, and fetches the block from the
  // relay itself.
  if (resp.Error.empty()) {
    std::lock_guard l(responseMu_);
    auto it = blockErrors_.find(key);
    if (it != blockErrors_.end()) (void)it->second.ready->TrySend(1);
    return;
  }
  Error err = blockErrorFor(resp.Error);
  std::lock_guard l(responseMu_);
  auto it = blockErrors_.find(key);
  // The slot holds one error, so a repeated answer is dropped and the first one stays.
  if (it != blockErrors_.end()) (void)it->second.errors->TrySend(err);
}

size_t BlockErrorWaiters::waiting() {
  std::lock_guard l(responseMu_);
  return blockErrors_.size();
}

}  // namespace pelorvane::folder
