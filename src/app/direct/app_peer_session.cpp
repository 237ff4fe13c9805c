// The App's wiring of a room's peer session.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/events.h"
#include "config/app_config.h"

namespace pelorvane::app {

common::TURNServerConfig App::currentTURNConfig() const {
  {
    std::shared_lock lk(mu_);
    if (turnConfig_.IsConfigured()) return turnConfig_;
  }
  auto cfg = appConfig();
  if (!cfg) return {};
  return common::NormalizeTURNServerConfig({cfg->TurnURLs, cfg->TurnUsername, cfg->TurnCredential});
}

std::shared_ptr<P2PManager> App::newP2PManager(const std::string& room) {
  PeerSessionSettings s;
  s.room = room;
  s.clientID = GetClientID();
  s.turn = currentTURNConfig();
  s.socket = currentSocket();
  s.writeMu = &wsWriteMu_;
  s.context = lifeCtx_;
  s.onMessage = [this](std::span<const uint8_t>) {
    emitEventValues(events::kTransferProgress, nlohmann::json::array({"Received Chunk via P2P"}));
  };
  // The connected handler ends this manager's punching; it knows the manager once made.
  auto self = std::make_shared<std::weak_ptr<P2PManager>>();
  s.onConnected = [this, self] {
    if (auto m = self->lock()) stopPunchForManager(m);
  };
  s.onReadyChange = [this] { wakeP2PReadyWait(); };
  s.signalTarget = [this] {
    std::shared_lock lk(mu_);
    return activeTask_ ? activeTask_->PeerID : std::string();
  };
  auto mgr = services_.direct->NewP2PManager(s);
  *self = mgr;
  return mgr;
}

std::shared_ptr<PeerConnectionHandle> App::roomPeerConnection() {
  std::shared_ptr<P2PManager> mgr;
  {
    std::shared_lock lk(mu_);
    mgr = p2pMgr_;
  }
  return mgr ? mgr->PeerConnection() : nullptr;
}

}  // namespace pelorvane::app
