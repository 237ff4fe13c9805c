// The owner mark of a chunk stream. Two transfers of files with the same
// name in one room share one stream (the name is what both ends compute),
// so a mark says whose rows the stream holds: one row of the stream itself
// at index -1, which no reader polls (readers ask for indexes above the
// last one they consumed, -1 at the least) and which the stream's delete
// and count leave out. Its data names the task; the sides of that task
// refresh it while they run, and a mark nobody refreshed for
// kStreamOwnerStale no longer holds the stream. A writer that knows nothing
// of marks deletes every row of the stream on a fresh start, the mark with
// them, and so takes the stream over as it always did.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"

namespace pelorvane::core {

class PGManager;

inline constexpr int64_t kStreamOwnerIndex = -1;
inline constexpr Duration kStreamOwnerBeat = std::chrono::seconds(10);
inline constexpr Duration kStreamOwnerStale = std::chrono::seconds(120);
// The longest mark read; a longer one is another program's and holds the
// stream like any other mark.
inline constexpr int64_t kStreamOwnerMaxBytes = 512;
inline constexpr size_t kStreamOwnerMaxTask = 128;

// A task id a mark can name: 1 to 128 printable ASCII characters.
bool UsableStreamOwnerTask(std::string_view task);

class StreamOwner {
 public:
  enum class Holder { None, Mine, Other };
  struct Look {
    Holder holder = Holder::None;
    // Another transfer's mark that changed within kStreamOwnerStale as this
    // side saw it (the first sight counts as a change).
    bool live = false;
  };

  // task must be usable (UsableStreamOwnerTask).
  StreamOwner(std::shared_ptr<PGManager> mgr, std::string group, std::string stream, std::string task);

  // Who holds the stream now.
  Result<Look> Read(const Context& ctx);
  // Marks the stream as this task's when it has no mark or a stale one of
  // another: the holder afterwards (Mine, or Other with its liveness).
  Result<Look> TryClaim(const Context& ctx);
  // Refreshes the mark when it is this task's; leaves any other alone.
  Status Beat(const Context& ctx);
  // Deletes the stream's rows and this task's mark unless another
  // transfer's mark holds it: false then, and nothing is deleted.
  Result<bool> ClearUnlessOther(const Context& ctx);

 private:
  Bytes markData();
  Look seen(Bytes data, const Context& ctx);

  std::shared_ptr<PGManager> mgr_;
  std::string group_, stream_;
  Bytes prefix_;  // "pelorvane-owner:<task>\n"
  std::string self_;  // random: this side's marks
  std::atomic<uint64_t> beat_{0};
  std::mutex mu_;     // the uploader or downloader and its refresh task share the rest
  Bytes other_;       // another's mark as last seen, since otherSince_
  TimePoint otherSince_{};
  bool otherSeen_ = false;
};

}  // namespace pelorvane::core
