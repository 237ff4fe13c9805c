#include "core/resume/resume_writer.h"

#include "base/utf8.h"

namespace pelorvane::core {

ResumeWriter::ResumeWriter(ResumeWriterOptions opts) : opts_(std::move(opts)) {
  if (!opts_.save) {
    opts_.save = [clock = opts_.clock](const std::filesystem::path& base, const ResumeState& state) {
      return SaveResumeState(base, state, clock.get());
    };
  }
  worker_.Spawn("resume-writer", [this] { run(); });
}

ResumeWriter::~ResumeWriter() { Close(); }

void ResumeWriter::Save(const std::filesystem::path& base, const ResumeState& state) {
  const std::string_view id = utf8::TrimSpace(state.task_id);
  if (id.empty() || !SafeResumeTaskID(id)) return;
  Pending p{base, state};  // copied before the lock: the lock only swaps it in
  {
    std::lock_guard lk(pendingMu_);
    if (closed_) return;
    pending_.insert_or_assign(state.task_id, std::move(p));
  }
  (void)ready_.TrySend(true);  // a wake already pending covers this one
}

void ResumeWriter::Clear(const std::filesystem::path& base, std::string_view taskID) {
  {
    std::lock_guard lk(pendingMu_);
    pending_.erase(std::string(taskID));
  }
  // A batch being written may hold this task's state: remove the file after it.
  { std::lock_guard wait(inFlightMu_); }
  ClearResumeState(base, taskID);
}

void ResumeWriter::Close() {
  std::lock_guard one(closeMu_);
  {
    std::lock_guard lk(pendingMu_);
    if (closed_) return;
    closed_ = true;
  }
  ready_.Close();
  worker_.Join();
}

bool ResumeWriter::Closed() const {
  std::lock_guard lk(pendingMu_);
  return closed_;
}

void ResumeWriter::run() {
  while (ready_.Recv()) drainAndWrite();
  drainAndWrite();  // what was queued before Close
}

void ResumeWriter::drainAndWrite() {
  // The batch is taken under inFlightMu_, so a Clear that missed it in
  // pending_ always waits for its write to end.
  std::lock_guard inFlight(inFlightMu_);
  std::map<std::string, Pending> batch;
  {
    std::lock_guard lk(pendingMu_);
    if (pending_.empty()) return;
    batch.swap(pending_);
  }
  for (const auto& [id, p] : batch) (void)opts_.save(p.base, p.state);
}

std::shared_ptr<ResumeWriter> NewResumeWriter(ResumeWriterOptions opts) {
  return std::make_shared<ResumeWriter>(std::move(opts));
}

}  // namespace pelorvane::core
