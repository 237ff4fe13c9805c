// What both sides of a run share: one-slot signals, timers that feed them
// on the run's clock, and the checkpoint pacing.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "core/directchunk/chunk_wire.h"
#include "core/resume/resume_state.h"

namespace pelorvane::core::directchunk {

// A one-slot signal: raising it while it is pending does nothing.
class Signal {
 public:
  void Raise() { (void)ch_->TrySend(true); }
  bool Take() { return ch_->TryRecv().has_value(); }
  Selectable* selectable() { return ch_.get(); }
  // For callbacks that may outlive the run.
  std::function<void()> Raiser() const {
    return [ch = ch_] { (void)ch->TrySend(true); };
  }

 private:
  std::shared_ptr<Chan<bool>> ch_ = std::make_shared<Chan<bool>>(1);
};

// A signal raised once by the clock after the armed time.
class TimerSignal {
 public:
  explicit TimerSignal(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  ~TimerSignal() { Stop(); }
  TimerSignal(const TimerSignal&) = delete;
  TimerSignal& operator=(const TimerSignal&) = delete;

  void Arm(Duration d) {
    Stop();
    timer_ = clock_->AfterFunc(d, sig_.Raiser());
  }
  void Stop() {
    if (timer_) timer_->Stop();
    timer_.reset();
    (void)sig_.Take();
  }
  bool Take() { return sig_.Take(); }
  Selectable* selectable() { return sig_.selectable(); }

 private:
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Timer> timer_;
  Signal sig_;
};

// Checkpoints are handed to the writer at most this often while chunks flow.
inline constexpr Duration kCheckpointInterval = std::chrono::milliseconds(250);

// The checkpoint fields that come from the run's task, on either side.
template <class Params>
ResumeState TaskCheckpoint(const Params& p, std::string direction, const std::filesystem::path& localPath) {
  ResumeState s;
  s.task_id = p.TaskID;
  s.group_key = p.GroupKey;
  s.file_name = p.FileName;
  s.file_size = p.FileSize;
  s.file_md5 = p.FileMD5;
  s.direction = std::move(direction);
  s.local_path = localPath.string();
  s.chunk_size = kChunkSize;
  s.transport = "DirectP2P";
  s.content_key = p.ContentKey;
  return s;
}
inline constexpr Duration kLinkCheckTick = std::chrono::milliseconds(100);

}  // namespace pelorvane::core::directchunk
