// What installing a verified received file needs of the App for one
// download task: the task's checks, its stage and the received-file record.
#pragma once

#include <memory>
#include <shared_mutex>

#include "app/app.h"
#include "app/install_received.h"

namespace pelorvane::app {

class TaskInstallHost : public ReceiveInstallHost {
 public:
  TaskInstallHost(App& app, std::shared_ptr<TransferTask> task, std::shared_mutex& mu,
                  const std::shared_ptr<TransferTask>& active, Context life)
      : app_(app), task_(std::move(task)), mu_(mu), active_(active), life_(std::move(life)) {}
  int64_t ExpectedSize() override { return task_->FileSize; }
  Status RecordDeliveryIntent(const std::filesystem::path& dest) override {
    return app_.recordOnlineDeliveryIntent(task_, dest);
  }
  Status CheckTask() override {
    // The lifetime context is tested first, so its own error wins; a task that was replaced or has
    // ended yields the termination reason instead.
    if (life_.Done()) return Fail(life_.Err());
    if (!TaskStillActive()) return Fail(CancellationError());
    return Ok();
  }
  bool TaskEnded() override {
    std::shared_lock lk(mu_);
    return transfer::IsEndedStatus(task_->Status);
  }
  bool TaskStillActive() override {
    std::shared_lock lk(mu_);
    // Identity and status are read under one lock. A replaced task fails here even if its own
    // status has not ended, whereas TaskEnded looks at the status alone.
    return task_ == active_ && !transfer::IsEndedStatus(task_->Status);
  }
  Error CancellationError() override { return transfer::TerminationErr(app_.terminationReason()); }
  void SetConnectionStage(std::string_view stage) override { app_.setTaskConnectionStage(task_, stage); }
  void RememberReceivedFile(const std::filesystem::path& finalPath) override {
    app_.rememberReceivedFile(task_, finalPath);
  }

 private:
  // The App, its mutex and its active-task member are held by reference, so they must outlive this
  // host. The task is shared and stays valid after the App moves on to another.
  App& app_;
  std::shared_ptr<TransferTask> task_;
  std::shared_mutex& mu_;
  const std::shared_ptr<TransferTask>& active_;  // the App's member, read under mu_
  Context life_;
};

}  // namespace pelorvane::app
