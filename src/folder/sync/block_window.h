// Block requests of one drain sent ahead of their use: the next files' first
// blocks and a large file's next blocks are in flight while the current
// block is polled. Bounded by the bytes and the number of requests in
// flight; each request is taken at most once, and what a drain or a file
// leaves is withdrawn by the engine (waiter unregistered, block deleted).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "folder/sync/block_errors.h"
#include "folder/sync/peer_payloads.h"

namespace pelorvane::folder {

class BlockWindow {
 public:
  static constexpr int64_t kMaxBytes = int64_t{16} << 20;
  static constexpr size_t kMaxRequests = 64;

  struct Sent {
    RequestPayload req;
    std::string group;  // where the block arrives
    BlockErrorWaiters::Watch watch;
    std::function<void()> unwatch;
  };

  BlockWindow() = default;
  BlockWindow(const BlockWindow&) = delete;
  BlockWindow& operator=(const BlockWindow&) = delete;
  // Whatever is still held is unregistered (the engine withdraws first).
  ~BlockWindow();

  bool has(const std::string& transferID, int64_t index) const;
  // Whether a request of size bytes may go out besides the ones in flight.
  bool fits(int64_t size) const;
  void put(Sent s);
  std::optional<Sent> take(const std::string& transferID, int64_t index);
  // Takes out every request whose transfer drop names.
  std::vector<Sent> takeIf(const std::function<bool(const std::string& transferID)>& drop);
  std::vector<Sent> takeAll() {
    return takeIf([](const std::string&) { return true; });
  }
  size_t size() const { return sent_.size(); }
  int64_t bytes() const { return bytes_; }

 private:
  std::map<std::pair<std::string, int64_t>, Sent> sent_;
  int64_t bytes_ = 0;
};

}  // namespace pelorvane::folder
