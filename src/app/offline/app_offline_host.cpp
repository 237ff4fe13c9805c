// What the offline rooms use of the App, and the room socket's hand-over of
// bind challenges to them.
#include "app/offline/app_offline_host.h"

#include "app/app.h"
#include "app/signalling/room_signalling.h"

namespace pelorvane::app {

// Forwards what the offline rooms ask for to the App, adding a lock where fields of the App are
// read directly. It holds a reference and does not own the App. In the other direction, a bind
// challenge arriving on the room socket is passed by RoomSignalServices to the App's offline
// rooms.
class AppOfflineHost : public OfflineRoomsHost {
 public:
  explicit AppOfflineHost(App& app) : app_(app) {}

  std::shared_ptr<auth::HTTPClient> AccountHTTP() override { return app_.services().account->AccountHTTP(); }
  std::shared_ptr<auth::LoginState> AccountLogin() override { return app_.services().account->AccountLogin(); }
  Context Lifetime() const override { return app_.lifeCtx_; }

  std::pair<std::string, std::string> RoomAndMember() override {
    // Room and member are read under one lock so that they belong together.
    std::shared_lock lk(app_.mu_);
    return {app_.currentGroup_, app_.clientID_};
  }
  std::string CurrentRoom() override { return app_.getCurrentGroup(); }
  std::shared_ptr<SignalConn> RoomSocket() override { return app_.currentSocket(); }
  // The write lock is held for the whole callback, which must therefore not call this method
  // again. The socket passed may be null.
  Status WithRoomSocket(const std::function<Status(const std::shared_ptr<SignalConn>&)>& write) override {
    std::lock_guard w(app_.wsWriteMu_);
    return write(app_.wsConn_);
  }

  std::optional<FileOffer> OwnOffer(std::string_view room, std::string_view offerID) override {
    std::shared_lock lk(app_.mu_);
    // An offer counts only in the room joined now and when this member owns it. The result is a
    // copy, usable after the lock is gone.
    if (room.empty() || room != app_.currentGroup_) return std::nullopt;
    auto o = app_.offers_.Find(offerID);
    if (!o || o->OwnerID != app_.clientID_) return std::nullopt;
    return *o;
  }

  bool HasWindow() override { return app_.shellContext().has_value(); }
  Result<std::string> OpenFileDialog(const DialogOptions& opts) override { return app_.openFileDialog(opts); }
  std::optional<core::installroot::Paths> InstallPaths() override { return app_.installPaths(); }
  std::string StoragePath() override { return app_.GetStoragePath(); }
  std::shared_ptr<const config::AppConfig> Config() override { return app_.appConfig(); }
  void Log(std::string_view line) override { app_.writeLog(line); }

 private:
  App& app_;
};

std::unique_ptr<OfflineRoomsHost> NewAppOfflineHost(App& app) { return std::make_unique<AppOfflineHost>(app); }

void RoomSignalServices::ReceiveOfflineChallenge(const std::shared_ptr<SignalConn>& conn,
                                                 const common::SignalMessage& msg) {
  // Without an App the challenge is dropped.
  if (App* a = app_.load()) a->offline().receiveOfflineChallenge(conn, msg);
}

}  // namespace pelorvane::app
