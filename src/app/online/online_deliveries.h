// The delivery receipt files of the online routes and the service that
// answers from them: writing a receipt, reading one back within its bounds,
// the start-up pruning, and the lookup that proves the delivered file before
// it answers the sender.
#pragma once

#include <atomic>
#include <filesystem>
#include <string_view>

#include "app/services.h"
#include "base/clock.h"
#include "base/error.h"

namespace pelorvane::app {

class App;

// "<key>.pending" written (0600, flushed) and renamed to "<key>.json" in
// dir, which is created (0700) when missing; every folder on the way must
// be a real directory.
Status writeOnlineDeliveryReceipt(const std::filesystem::path& dir, std::string_view key,
                                  const std::filesystem::path& dest);
// The destination of "<key>.json": a plain file of at most 16 KiB, younger
// than 7 days at now, in a folder that passes the outbox rule.
Result<std::filesystem::path> readOnlineDeliveryReceipt(const std::filesystem::path& dir, std::string_view key,
                                                        WallTime now);
// Removes the plain receipt files (64 hex + ".json" or ".pending") of dir
// that are 7 days old or older; returns how many went.
int pruneOnlineDeliveryRecords(const std::filesystem::path& dir, WallTime now);

// A file name the storage folder can hold as it is: not empty, its own last
// element, not "." or "..", none of "\", "/", ":".
bool onlineBareFileName(std::string_view name);

// The online routes' service of the App.
class AppOnlineRoutes : public OnlineRoutes {
 public:
  void Bind(App* app) { app_.store(app); }
  bool Built() const override { return true; }
  void PruneOnlineDeliveryRecords(const std::filesystem::path& dir, WallTime now) override;
  void ReplayStoredOnlineDelivery(const Context& ctx, const common::SignalMessage& msg,
                                  const online::OnlinePolicyControl& control,
                                  const std::filesystem::path& dir) override;

 private:
  std::atomic<App*> app_{nullptr};
};

}  // namespace pelorvane::app
