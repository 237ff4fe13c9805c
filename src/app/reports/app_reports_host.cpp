// What the App gives its reports: a view of its state under its lock, the
// room socket, the network profile and the room write.
#include "app/app.h"
#include "app/reports/client_reports.h"

namespace pelorvane::app {

// Builds the set of callbacks through which the reports reach the App. State is lent as a view for
// the length of one withState call, while the other entries call App methods or services directly.
// The callbacks capture this, so the App must outlive whatever holds the host.
ClientReportsHost App::reportsHost() {
  ClientReportsHost h;
  h.withState = [this](bool exclusive, const std::function<void(const ClientReportsView&)>& f) {
    // Called only once a lock is held, because it reads guarded members. The view borrows pointers
    // and string views, so a callback copies what it needs and must not call withState again while
    // mu_ is held.
    auto view = [&] {
      ClientReportsView v;
      v.room = currentGroup_;
      v.clientID = clientID_;
      v.activeTask = activeTask_.get();
      v.transferringTask = transferringTask_.get();
      v.lastTransfer = lastTransferSnapshot_.get();
      v.transferring = isTransferring_;
      v.config = appConfig_.get();
      v.hiddenDir = installPaths_ ? &installPaths_->HiddenDir : nullptr;
      return v;
    };
    if (exclusive) {
      std::unique_lock lk(mu_);
      f(view());
    } else {
      std::shared_lock lk(mu_);
      f(view());
    }
  };
  h.exeDir = [this] { return exeDir(); };
  h.shellContext = [this] { return shellContext(); };
  h.socket = [this] { return currentSocket(); };
  h.networkProfile = [this] { return services_.direct->LoadNetworkProfile(); };
  h.writeDiagnostics = [this](const Context& ctx, std::string_view room, std::string_view self,
                              const common::JsonValue& payload) {
    return writeTransportPluginMessageOn(ctx, nullptr, "client_diagnostics", room, self, payload);
  };
  h.log = [this](std::string_view line) { writeLog(line); };
  return h;
}

}  // namespace pelorvane::app
