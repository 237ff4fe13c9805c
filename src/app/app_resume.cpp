// The App's side of the resume checkpoints: a task's content key and the
// lookup of its checkpoint under the data root.
#include "app/app.h"
#include "core/resume/resume_writer.h"

namespace pelorvane::app {

std::string App::buildTaskContentKey(const TransferTask* task) const {
  if (!task) return {};
  // The lock is taken in here, so a caller must not already hold mu_: std::shared_mutex may not be
  // locked twice by one thread, not even shared.
  std::shared_lock lk(mu_);
  return core::BuildContentKey(currentGroup_, task->FileName, task->FileSize, task->FileMD5, task->Direction);
}

std::optional<core::ResumeState> App::findReceiverResumeState(const TransferTask* task, core::ChunkForm form) const {
  if (!task) return std::nullopt;
  const std::string key = buildTaskContentKey(task);
  std::string taskID;
  {
    // This lock opens only after buildTaskContentKey has released its own. Moving that call inside
    // the block would lock mu_ twice on one thread.
    std::shared_lock lk(mu_);
    taskID = task->ID;
  }
  const std::filesystem::path base = resumeBaseDir();
  // A checkpoint with the same content wins over one stored under the task's ID. An error and an
  // empty result both fall through to the lookup by ID.
  if (auto byContent = core::FindResumeStateByContent(base, key, form); byContent && *byContent) return **byContent;
  auto byID = core::LoadResumeState(base, taskID, form);
  if (!byID) return std::nullopt;
  return std::move(*byID);
}

void App::clearCompletedResumeStates(const TransferTask& task) {
  const std::string key = buildTaskContentKey(&task);
  const std::filesystem::path base = resumeBaseDir();
  // The task's own checkpoint goes first, so it is cleared even when the key is empty and the
  // search by content is skipped.
  resumeWriter_->Clear(base, task.ID);
  if (key.empty()) return;
  for (const auto& state : core::ListResumeStatesByContent(base, key))
    if (!state.task_id.empty()) resumeWriter_->Clear(base, state.task_id);
}

}  // namespace pelorvane::app
