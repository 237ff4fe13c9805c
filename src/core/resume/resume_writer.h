// The application's one checkpoint writer: routes hand it states from their
// hot path and it writes them on a worker task of its own, so that a burst
// of saves of one task costs one file write and no caller waits on disk.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/task.h"
#include "core/resume/resume_state.h"

namespace pelorvane::core {

struct ResumeWriterOptions {
  // Writes one state (SaveResumeState with the clock when unset).
  std::function<Status(const std::filesystem::path& base, const ResumeState& state)> save;
  // Clock of the default save's updated_at (the real one when null).
  std::shared_ptr<Clock> clock;
};

class ResumeWriter {
 public:
  // Starts the worker.
  explicit ResumeWriter(ResumeWriterOptions opts = {});
  // Closes the writer (pending states are written).
  ~ResumeWriter();
  ResumeWriter(const ResumeWriter&) = delete;
  ResumeWriter& operator=(const ResumeWriter&) = delete;

  // Queues the state as the task's latest and wakes the worker; never blocks
  // on disk. A state whose task id is blank or cannot name a file, and any
  // state after Close, is ignored.
  void Save(const std::filesystem::path& base, const ResumeState& state);
  // Drops the task's pending state, waits for a batch being written, then
  // removes the task's file. A later Save writes it again.
  void Clear(const std::filesystem::path& base, std::string_view taskID);
  // Writes what is pending and stops the worker; later calls return at once.
  void Close();
  bool Closed() const;

 private:
  struct Pending {
    std::filesystem::path base;
    ResumeState state;
  };
  void run();
  void drainAndWrite();

  // Lock order: inFlightMu_ before pendingMu_; Save takes only pendingMu_.
  ResumeWriterOptions opts_;
  mutable std::mutex pendingMu_;
  std::map<std::string, Pending> pending_;  // by untrimmed task id
  bool closed_ = false;                     // under pendingMu_
  std::mutex inFlightMu_;                   // held while a batch is written
  // Wakes the worker; one pending wake at most. Closing it stops the worker.
  Chan<bool> ready_{1};
  std::mutex closeMu_;  // one Close at a time
  TaskGroup worker_;
};

// A writer with its worker running.
std::shared_ptr<ResumeWriter> NewResumeWriter(ResumeWriterOptions opts = {});

}  // namespace pelorvane::core
