/*
 * Keeps the block requests in flight, keyed by transfer and block index, together with a running
 * sum of their requested sizes. Callers ask fits before they put, and later take a request out by
 * key or by transfer. Each path that adds or removes an entry adjusts the sum as well.
 */
#include "folder/sync/block_window.h"

namespace pelorvane::folder {

BlockWindow::~BlockWindow() {
  for (auto& [key, s] : sent_)
    if (s.unwatch) s.unwatch();
}

bool BlockWindow::has(const std::string& transferID, int64_t index) const {
  return sent_.count({transferID, index}) > 0;
}

bool BlockWindow::fits(int64_t size) const {
  // A sum of exactly 16 MiB still fits: 15 MiB held plus 1 MiB passes, one byte more does not. put
  // does not check this itself.
  return sent_.size() < kMaxRequests && bytes_ + size <= kMaxBytes;
}

void BlockWindow::put(Sent s) {
  auto key = std::make_pair(s.req.TransferID, s.req.BlockIndex);
  auto it = sent_.find(key);
  if (it != sent_.end()) {
    // Only one request per block is kept; the older one stops waiting.
    bytes_ -= it->second.req.BlockSize;
    if (it->second.unwatch) it->second.unwatch();
    sent_.erase(it);
  }
  bytes_ += s.req.BlockSize;
  sent_.emplace(std::move(key), std::move(s));
}

std::optional<BlockWindow::Sent> BlockWindow::take(const std::string& transferID, int64_t index) {
  auto it = sent_.find({transferID, index});
  if (it == sent_.end()) return std::nullopt;
  // The unwatch function moves out with the request without being run, so the caller now has to
  // call it.
  Sent s = std::move(it->second);
  sent_.erase(it);
  bytes_ -= s.req.BlockSize;
  return s;
}

std::vector<BlockWindow::Sent> BlockWindow::takeIf(const std::function<bool(const std::string&)>& drop) {
  std::vector<Sent> out;
  for (auto it = sent_.begin(); it != sent_.end();) {
    if (!drop(it->first.first)) {
      ++it;
      continue;
    }
    // The size is subtracted before the entry is moved from, while its request is still intact.
    bytes_ -= it->second.req.BlockSize;
    out.push_back(std::move(it->second));
    it = sent_.erase(it);
  }
  return out;
}

}  // namespace pelorvane::folder
