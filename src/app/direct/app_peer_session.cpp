// The room's peer session: its making, its connection and the direct
// attempt's wait for it to become ready.
#include <nlohmann/json.hpp>

#include "app/direct/room_direct.h"
#include "app/events.h"
#include "app/transfer_task.h"
#include "base/scope_exit.h"
#include "config/app_config.h"

namespace pelorvane::app {

namespace {
using namespace std::chrono_literals;
constexpr Duration kReadyPoll = 200ms;
}  // namespace

RoomDirect::RoomDirect(std::unique_ptr<RoomDirectHost> host, RoomDirectState state)
    : host_(std::move(host)), app_(state), clock_(host_->clock()) {}

RoomDirect::~RoomDirect() = default;

common::TURNServerConfig RoomDirect::currentTURNConfig() const {
  {
    std::shared_lock lk(app_.mu);
    if (app_.turnConfig.IsConfigured()) return app_.turnConfig;
  }
  auto cfg = host_->appConfig();
  if (!cfg) return {};
  return common::NormalizeTURNServerConfig({cfg->TurnURLs, cfg->TurnUsername, cfg->TurnCredential});
}

std::shared_ptr<P2PManager> RoomDirect::newP2PManager(const std::string& room) {
  PeerSessionSettings s;
  s.room = room;
  s.clientID = host_->clientID();
  s.turn = currentTURNConfig();
  s.socket = host_->currentSocket();
  s.writeMu = host_->socketWriteMu();
  s.context = host_->lifeContext();
  s.onMessage = [this](std::span<const uint8_t>) {
    host_->emitEventValues(events::kTransferProgress, nlohmann::json::array({"Received Chunk via P2P"}));
  };
  // The connected handler ends this manager's punching; it knows the manager once made.
  auto self = std::make_shared<std::weak_ptr<P2PManager>>();
  s.onConnected = [this, self] {
    if (auto m = self->lock()) stopPunchForManager(m);
  };
  s.onReadyChange = [this] { wakeP2PReadyWait(); };
  s.signalTarget = [this] {
    std::shared_lock lk(app_.mu);
    return app_.activeTask ? app_.activeTask->PeerID : std::string();
  };
  auto mgr = host_->direct().NewP2PManager(s);
  *self = mgr;
  return mgr;
}

std::shared_ptr<PeerConnectionHandle> RoomDirect::roomPeerConnection() {
  std::shared_ptr<P2PManager> mgr;
  {
    std::shared_lock lk(app_.mu);
    mgr = app_.p2pMgr;
  }
  return mgr ? mgr->PeerConnection() : nullptr;
}

void RoomDirect::wakeP2PReadyWait() {
  std::lock_guard lk(readyWakeMu_);
  if (readyWake_) (*readyWake_)();
}

bool RoomDirect::waitForP2PReady(const TaskRef& task, Duration timeout) {
  const TimePoint deadline = clock_->Now() + timeout;
  OnExit unregister{[this] {
    std::lock_guard lk(readyWakeMu_);
    readyWake_.reset();
  }};
  const Context& life = host_->lifeContext();
  while (clock_->Now() < deadline) {
    if (!host_->checkTransferTask(task) || host_->isTaskTerminated()) return false;
    // A connection or channel that became ready ends the poll's sleep early;
    // registered before the look, so that a change in between is not missed.
    auto [poll, wake] = WithCancel(life);
    ScopedCancel endPoll{wake};
    {
      std::lock_guard lk(readyWakeMu_);
      readyWake_ = wake;
    }
    std::shared_ptr<P2PManager> mgr;
    {
      std::shared_lock lk(app_.mu);
      mgr = app_.p2pMgr;
    }
    if (mgr && mgr->IsReady()) return true;
    if (!poll.Sleep(std::min<Duration>(kReadyPoll, deadline - clock_->Now())) && life.Done()) return false;
  }
  return false;
}

}  // namespace pelorvane::app
