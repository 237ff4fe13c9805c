// The App's self-update: the start-up steps (state file, staged apply,
// old-version clean-up), the background upgrade loop with its cycles, and
// the view the update indicator polls. Every step runs under the App's
// upgrade lock.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "app/services.h"

namespace pelorvane::core::updater {
class UpgradeProgress;
}

namespace pelorvane::app {

class App;

class AppSelfUpdate : public SelfUpdate {
 public:
  AppSelfUpdate();
  ~AppSelfUpdate() override;
  // The App whose steps these are; the progress record runs on its clock.
  void Bind(App* app);
  bool Built() const override { return true; }
  void InitUpgradeState() override;
  void ApplyStagedUpgradeOnStartup() override;
  void CleanupOldVersions(const Context& ctx) override;
  void UpgradeLoop(const Context& ctx) override;
  Result<std::string> GetUpgradeState() override;

 private:
  bool allowed(App* app) const;
  bool runCycle(App* app, const Context& ctx);

  std::atomic<App*> app_{nullptr};
  std::unique_ptr<core::updater::UpgradeProgress> progress_;
};

}  // namespace pelorvane::app
