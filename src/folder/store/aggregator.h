// Merges the watcher's events per path, folds busy directories and hands
// them on in sorted batches once the folder has been quiet. Runs on the
// context's clock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"

namespace pelorvane::folder {

using FSOp = uint8_t;
inline constexpr FSOp OpCreate = 1;
inline constexpr FSOp OpModify = 2;
inline constexpr FSOp OpRemove = 4;
inline constexpr FSOp OpRename = 8;
// "Create|Modify", "Empty" for no bit.
std::string FSOpString(FSOp op);

struct FSEvent {
  std::string RelPath;  // empty: overflow
  FSOp Op = 0;
  WallTime At{};
};

enum AggEventType : int { FileEvent = 0, DirEvent = 1, FolderRescan = 2 };
std::string AggEventTypeString(int t);

struct AggEvent {
  AggEventType Type = FileEvent;
  std::string RelPath;
  FSOp Op = 0;
  uint64_t BatchID = 0;
};

struct AggConfig {
  Duration DebounceIdle = std::chrono::seconds(10);
  Duration MaxDelay = std::chrono::seconds(60);
  int MaxPerDir = 50;
  int MaxGlobal = 1000;
  int OutBuffer = 64;
  Duration TickerInterval = std::chrono::seconds(1);
};
AggConfig DefaultAggConfig();

class Aggregator {
 public:
  Aggregator(AggConfig cfg, std::shared_ptr<Chan<FSEvent>> in);
  // Until ctx ends or the input closes; a final flush, then Out closes.
  void Run(const Context& ctx);
  const std::shared_ptr<Chan<AggEvent>>& Out() const { return out_; }

  // internal (Run's task; tests drive them directly)
  void ingest(const Context& ctx, const FSEvent& ev);
  void maybeFlush(const Context& ctx);
  void flush(const Context& ctx);
  size_t pendingCount();

 private:
  struct aggEntry {
    FSOp op = 0;
    WallTime firstAt{};
    WallTime lastAt{};
    bool isDir = false;
  };
  void rescanLocked(const Context& ctx, FSOp op);
  void upgradeDirLocked(const std::string& dir, WallTime at);
  void flushLocked(const Context& ctx, uint64_t batch);
  void forceRescan(const Context& ctx, uint64_t batch);

  AggConfig cfg_;
  std::shared_ptr<Chan<FSEvent>> in_;
  std::shared_ptr<Chan<AggEvent>> out_;
  std::mutex mu_;
  std::map<std::string, aggEntry> pending_;
  std::map<std::string, int> dirEvt_;
  WallTime lastEv_{};
  uint64_t batch_ = 0;
  std::once_flag stopOnce_;
};

}  // namespace pelorvane::folder
