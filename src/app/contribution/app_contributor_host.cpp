// The relay contribution's calls into the rest of the App.
#include "app/contribution/app_contributor_host.h"

#include <nlohmann/json.hpp>

#include "app/app.h"

namespace pelorvane::app {

// Adapter that lets the contributor reach the App through an interface. It keeps no state beyond
// the reference, so the App must outlive it. Several methods lock the App's mu_ themselves, and a
// caller already holding it must not use them.
class AppContributorHost final : public RelayContributorHost {
 public:
  explicit AppContributorHost(App& app) : a_(app) {}

  void writeLog(std::string_view line) override { a_.writeLog(line); }
  void stdErr(std::string_view line) override { a_.stdErr(line); }
  void emitEventValues(std::string_view name, const nlohmann::ordered_json& values) override {
    a_.emitEventValues(name, values);
  }
  bool spawnRoomTask(std::string name, std::function<void()> fn) override {
    return a_.spawnRoomTask(std::move(name), std::move(fn));
  }
  // Goes directly to the App's background group, unlike spawnRoomTask, which leaves the start to
  // the App's own method.
  bool spawnBackground(std::string name, std::function<void()> fn) override {
    return a_.background_.Spawn(std::move(name), std::move(fn));
  }
  const Context& lifeContext() override { return a_.lifeCtx_; }
  std::optional<Context> shellContext() override { return a_.shellContext(); }
  DirectConnectivity& direct() override { return *a_.services_.direct; }
  std::string getCurrentGroup() override { return a_.getCurrentGroup(); }
  bool isTransferring() override {
    std::shared_lock lk(a_.mu_);
    return a_.isTransferring_;
  }
  std::shared_ptr<const config::AppConfig> appConfig() override { return a_.appConfig(); }
  RoomView roomView() override {
    RoomView v;
    // One lock covers all three reads. Separate calls to getCurrentGroup and appConfig could pair
    // the room of one moment with the configuration of another.
    std::shared_lock lk(a_.mu_);
    v.room = a_.currentGroup_;
    // Stays false when there is no shell context at all; only an existing context that has ended
    // counts as done.
    v.shellDone = a_.ctx_ && a_.ctx_->Done();
    v.cfg = a_.appConfig_;
    return v;
  }
  PayloadView payloadView() override {
    PayloadView v;
    std::shared_lock lk(a_.mu_);
    // Everything is copied out, so the view stays usable after the lock is released. Missing
    // install paths or configuration leave their strings empty.
    v.ctx = a_.ctx_ ? *a_.ctx_ : Context::Background();
    if (a_.installPaths_) v.root = a_.installPaths_->Root.string();
    if (a_.appConfig_) v.clientVersion = a_.appConfig_->Version;
    return v;
  }
  std::string GetClientID() override { return a_.GetClientID(); }
  DesktopCapabilities GetDesktopCapabilities() override { return a_.GetDesktopCapabilities(); }
  std::filesystem::path exeDir() override { return a_.exeDir(); }
  Status saveConfigWithDeviceName() override { return a_.saveConfigWithDeviceName(); }
  void sendNetworkModelIfReady() override { a_.sendNetworkModelIfReady(); }
  void sendP2PAdvertise(bool force) override { a_.sendP2PAdvertise(force); }
  std::optional<std::string> admitRelayTunnel(const core::tunnel::HandshakeReq& req) override {
    // The relay paths are asked for on every call rather than kept here, and their verdict is
    // returned unchanged.
    return a_.relayPaths().admitRelayTunnel(req);
  }

 private:
  App& a_;
};

// The caller owns the host, but the host only borrows app and must be destroyed before it.
std::unique_ptr<RelayContributorHost> NewAppContributorHost(App& app) {
  return std::make_unique<AppContributorHost>(app);
}

}  // namespace pelorvane::app
