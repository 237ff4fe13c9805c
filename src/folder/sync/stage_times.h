// Where the block exchange spends its time: wall time summed per stage of
// the requesting side (one file: its rows, requests, the wait for its
// blocks, the part file's writes, the whole-file check and the install) and
// of the serving side (the local read, the chunk store write, the rows, the
// answer). For the engine's log, not for any decision.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace pelorvane::folder {

enum class Stage {
  Rows,       // queue, history and index rows of a download
  Request,    // sending block requests
  Wait,       // from polling a block until it is read from the chunk store
  PartWrite,  // writing and syncing the part file
  Verify,     // the whole-file size and digest check
  Install,    // the receive guard, version, journal, rename and rows
  ServeRead,  // reading and checking a served block
  ServeStore, // writing it into the chunk store
  ServeRows,  // the upload history rows
  ServeAnswer,
  kCount,
};

class StageTimes {
 public:
  struct Snapshot {
    std::array<int64_t, size_t(Stage::kCount)> ns{};
    int64_t files = 0, blocks = 0, served = 0;
  };
  void add(Stage s, std::chrono::nanoseconds d) { ns_[size_t(s)].fetch_add(d.count(), std::memory_order_relaxed); }
  void countFile() { files_.fetch_add(1, std::memory_order_relaxed); }
  void countBlock() { blocks_.fetch_add(1, std::memory_order_relaxed); }
  void countServed() { served_.fetch_add(1, std::memory_order_relaxed); }
  Snapshot snapshot() const;
  // The downloads since an earlier snapshot, per file: "12 files, 12
  // blocks; per file: rows 0.4 ms, request 0.1 ms, …". Empty without any.
  static std::string describeDownloads(const Snapshot& now, const Snapshot& since);
  // The served blocks since an earlier snapshot, per block; empty without any.
  static std::string describeServed(const Snapshot& now, const Snapshot& since);

 private:
  std::array<std::atomic<int64_t>, size_t(Stage::kCount)> ns_{};
  std::atomic<int64_t> files_{0}, blocks_{0}, served_{0};
};

// Adds the time from its making to its end to one stage.
class StageTimer {
 public:
  StageTimer(StageTimes& t, Stage s) : t_(t), s_(s), start_(std::chrono::steady_clock::now()) {}
  ~StageTimer() { t_.add(s_, std::chrono::steady_clock::now() - start_); }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  StageTimes& t_;
  Stage s_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace pelorvane::folder
