/*
 * Fills empty service slots with inert objects, so callers can invoke a subsystem that has no
 * implementation without testing for null. FillNotBuiltServices creates one object per empty slot
 * and gives it a subsystem label and the log callback. Built() answers false on these objects,
 * which lets a caller tell them from working ones. Actions only write a log line through the
 * shared base, while calls that must return something give an empty value or a failure.
 */
#include <fmt/format.h>

#include "app/services.h"

namespace pelorvane::app {

namespace {

// Inherited privately by the classes below, so the label and callback stay out of their service
// interfaces. An empty callback makes say() do nothing; otherwise "auth" and "initAuth" give
// "[auth] initAuth: not built yet".
class NotBuilt {
 public:
  NotBuilt(std::string subsystem, ServiceLog log) : subsystem_(std::move(subsystem)), log_(std::move(log)) {}

 protected:
  void say(std::string_view op) const {
    if (log_) log_(fmt::format("[{}] {}: not built yet", subsystem_, op));
  }

 private:
  std::string subsystem_;
  ServiceLog log_;
};

class DirectNotBuilt : public DirectConnectivity, NotBuilt {
 public:
  using NotBuilt::NotBuilt;
  bool Built() const override { return false; }
  void StartStartupNetworkProbe() override { say("startStartupNetworkProbe"); }
  StartupNetworkProbeStatus GetStartupNetworkProbeStatus() override { return {}; }
  void InitNetworkProfile(const Context&) override { say("initNetworkProfileAsync"); }
  std::string QueryPublicIP(const Context&, std::string_view) override {
    say("QueryPublicIPContext");
    return "";
  }
  void ResetPunchSession() override { say("resetPunchSession"); }
  Result<BandwidthHistory> LoadRuntimeBandwidthHistory() override { return Fail("bandwidth history not built yet"); }
};

class OnlineNotBuilt : public OnlineRoutes, NotBuilt {
 public:
  using NotBuilt::NotBuilt;
  bool Built() const override { return false; }
  void PruneOnlineDeliveryRecords(const std::filesystem::path&, WallTime) override {
    say("pruneOnlineDeliveryRecords");
  }
};

class AccountNotBuilt : public Account, NotBuilt {
 public:
  using NotBuilt::NotBuilt;
  bool Built() const override { return false; }
  void InitAuth() override { say("initAuth"); }
  void StopAuthFlow() override { say("stopAuthFlow"); }
};

class FolderNotBuilt : public FolderSync, NotBuilt {
 public:
  using NotBuilt::NotBuilt;
  bool Built() const override { return false; }
  void InitFolder() override { say("initFolder"); }
  void StopFolderEngines() override { say("stopFolderEngines"); }
  void StartFolderHandshake() override { say("startFolderHandshakeAsync"); }
};

class UpdateNotBuilt : public SelfUpdate, NotBuilt {
 public:
  using NotBuilt::NotBuilt;
  bool Built() const override { return false; }
  void InitUpgradeState() override { say("initUpgradeState"); }
  void ApplyStagedUpgradeOnStartup() override { say("applyStagedUpgradeOnStartup"); }
  void CleanupOldVersions(const Context&) override { say("cleanupOldVersionsAsync"); }
  void UpgradeLoop(const Context&) override { say("upgradeLoop"); }
  // Returns the failure without logging it, so the caller decides whether the text is shown.
  Result<std::string> GetUpgradeState() override { return Fail("[upgrade] getUpgradeState: not built yet"); }
};

class ReportsNotBuilt : public TransferReports, NotBuilt {
 public:
  using NotBuilt::NotBuilt;
  bool Built() const override { return false; }
  void EnsureTransferReportOutbox() override { say("ensureTransferReportOutbox"); }
  void StopTransferReportOutbox() override { say("stopTransferReportOutbox"); }
};

}  // namespace

// Run this after the working services are assigned: an occupied slot is left alone, and a second
// call therefore changes nothing. The callback is passed on as an lvalue, so each object keeps its
// own copy.
void FillNotBuiltServices(Services& s, ServiceLog log) {
  if (!s.direct) s.direct = std::make_shared<DirectNotBuilt>("network", log);
  if (!s.online) s.online = std::make_shared<OnlineNotBuilt>("online", log);
  if (!s.account) s.account = std::make_shared<AccountNotBuilt>("auth", log);
  if (!s.folder) s.folder = std::make_shared<FolderNotBuilt>("folder", log);
  if (!s.update) s.update = std::make_shared<UpdateNotBuilt>("upgrade", log);
  if (!s.reports) s.reports = std::make_shared<ReportsNotBuilt>("report", log);
}

}  // namespace pelorvane::app
