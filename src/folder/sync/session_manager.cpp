/*
 * Keeps one transport and one session loop for each remote device heard from in a room. The first
 * envelope from a device creates both, and later ones go to the same transport while it stays in
 * peers_. A loop ends once its transport is no longer the mapped one. Beacons run beside the
 * loops, while index pushes and drains run as side tasks on copies of the map, so mu_ is not held
 * during engine calls or closes.
 */
#include "folder/sync/session_manager.h"

#include <vector>

#include "folder/sync/engine.h"

namespace pelorvane::folder {

SessionManager::SessionManager(std::string roomID, std::string selfDeviceID, std::shared_ptr<SignalSender> sender,
                               Engine* engine)
    : roomID_(std::move(roomID)), selfDeviceID_(std::move(selfDeviceID)), sender_(std::move(sender)),
      engine_(engine) {}

SessionManager::~SessionManager() { Stop(); }

void SessionManager::Start(const Context& ctx) {
  std::lock_guard l(mu_);
  if (started_) return;
  auto [c, cancel] = WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  started_ = true;
  wg_.Spawn("folder-beacon", [this] { beaconLoop(); });
}

// Callers hold mu_. Before Start there is no usable ctx_, so started_ is tested first.
bool SessionManager::ended() { return !started_ || ctx_.Done(); }

void SessionManager::beaconLoop() {
  WSTransport beacon(sender_, roomID_, selfDeviceID_, kBeaconQueueCapacity);
  // The first beacon goes out at once, then one after each interval until the context ends the
  // sleep.
  do {
    (void)engine_->sendClusterConfig(ctx_, beacon, "");
  } while (ctx_.Sleep(kBeaconInterval));
  (void)beacon.Close();
}

void SessionManager::Dispatch(std::shared_ptr<const MessageEnvelope> env) {
  if (!env || env->FromDevice.empty() || env->FromDevice == selfDeviceID_) return;
  if (!env->ToDevice.empty() && env->ToDevice != selfDeviceID_) return;
  std::shared_ptr<WSTransport> t;
  {
    std::lock_guard l(mu_);
    auto it = peers_.find(env->FromDevice);
    if (it != peers_.end()) {
      t = it->second;
    } else {
      // Only a new peer needs a running manager and a free slot; envelopes for a mapped peer skip
      // both checks.
      if (ended()) return;
      if (peers_.size() >= kMaxPeerSessions) {
        dropped_.fetch_add(1);
        return;
      }
      t = std::make_shared<WSTransport>(sender_, roomID_, selfDeviceID_, kPeerQueueCapacity);
      std::string peer = env->FromDevice;
      // Mapped before the spawn because runSession leaves as soon as its transport is not current.
      // The new task's first check waits for mu_, held here.
      peers_[peer] = t;
      if (!wg_.Spawn("folder-peer-session", [this, peer, t] { runSession(peer, t); })) {
        peers_.erase(peer);
        dropped_.fetch_add(1);
        return;
      }
    }
  }
  t->PushIncoming(std::move(env));
}

bool SessionManager::isCurrent(const std::string& peer, const Transport* t) {
  std::lock_guard l(mu_);
  return isCurrentLocked(peer, t);
}

// Compares the transport's identity, not just the peer name, so a loop left over from before
// dropAllPeers does not take its successor's entry for its own.
bool SessionManager::isCurrentLocked(const std::string& peer, const Transport* t) {
  auto it = peers_.find(peer);
  return it != peers_.end() && it->second.get() == t;
}

void SessionManager::runSession(const std::string& peer, std::shared_ptr<WSTransport> t) {
  Duration backoff = kSessionBackoffStart;
  int shortSessions = 0;
  while (true) {
    if (!isCurrent(peer, t.get()) || ctx_.Done()) break;
    TimePoint began = ctx_.clock()->Now();
    (void)engine_->RunPeerSession(ctx_, peer, t);
    if (!isCurrent(peer, t.get()) || ctx_.Done()) break;
    if (ctx_.clock()->Now() - began >= kLongSession) {
      // One long session clears the count, so only consecutive short ones end the loop. The peer's
      // next envelope after that starts a fresh one.
      shortSessions = 0;
      backoff = kSessionBackoffStart;
    } else if (++shortSessions >= kMaxShortSessions) {
      break;
    }
    if (!ctx_.Sleep(backoff)) break;
    // With a start of b, the waits run b, 2b, 4b until the cap is reached.
    if (backoff < kSessionBackoffCap) backoff *= 2;
  }
  {
    std::lock_guard l(mu_);
    auto it = peers_.find(peer);
    if (it != peers_.end() && it->second == t) peers_.erase(it);
  }
  (void)t->Close();
}

void SessionManager::ScheduleIndexPush() {
  std::lock_guard l(mu_);
  // A pending timer absorbs further calls, so a burst of changes causes one push.
  if (ended() || pushTimer_) return;
  pushTimer_ = ctx_.clock()->AfterFunc(kIndexPushDelay, [this] {
    // The timer's callback must not block: the push runs as a task.
    if (!side_.Spawn("folder-index-push", [this] { pushIndexToPeers(); })) {
      std::lock_guard l2(mu_);
      pushTimer_.reset();
    }
  });
}

bool SessionManager::pushPending() {
  std::lock_guard l(mu_);
  return pushTimer_ != nullptr;
}

size_t SessionManager::peerCount() {
  std::lock_guard l(mu_);
  return peers_.size();
}

void SessionManager::pushIndexToPeers() {
  std::map<std::string, std::shared_ptr<WSTransport>> copy;
  {
    std::lock_guard l(mu_);
    // Cleared before the push begins, so a change made while it runs can schedule another.
    pushTimer_.reset();
    copy = peers_;
  }
  if (ctx_.Done()) return;
  for (auto& [peer, t] : copy) (void)engine_->pushOwnIndex(ctx_, *t, peer, false);
}

void SessionManager::startDrain(const std::string& peer, std::shared_ptr<WSTransport> t) {
  Engine* e = engine_;
  Context c = ctx_;
  (void)side_.Spawn("folder-drain", [e, c, peer, t] { e->work().drainDownloadsForPeer(c, peer, t); });
}

void SessionManager::nudgeDrains() {
  std::map<std::string, std::shared_ptr<WSTransport>> copy;
  {
    std::lock_guard l(mu_);
    if (ended()) return;
    copy = peers_;
  }
  for (auto& [peer, t] : copy) startDrain(peer, t);
}

void SessionManager::drainPeerAsync(const std::string& peer) {
  std::shared_ptr<WSTransport> t;
  {
    std::lock_guard l(mu_);
    if (ended()) return;
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    t = it->second;
  }
  startDrain(peer, t);
}

// Emptying the map is what ends the session loops; closing the transports follows outside the
// lock.
void SessionManager::dropAllPeers() {
  std::map<std::string, std::shared_ptr<WSTransport>> old;
  {
    std::lock_guard l(mu_);
    old.swap(peers_);
  }
  for (auto& [peer, t] : old) (void)t->Close();
}

void SessionManager::Stop() {
  std::vector<std::shared_ptr<WSTransport>> ts;
  {
    std::lock_guard l(mu_);
    // cancel_ is set only by Start, and the destructor also stops a manager that never started.
    if (started_) cancel_();
    if (pushTimer_) pushTimer_->Stop();
    pushTimer_.reset();
    for (auto& [peer, t] : peers_) ts.push_back(t);
  }
  for (auto& t : ts) (void)t->Close();
  // Joined without mu_, since ending session loops and a running index push both take it.
  wg_.Join();
  side_.Join();
}

}  // namespace pelorvane::folder
