// The room's one task punch session: while a direct attempt runs (at most
// 8 s) the own NAT profile is probed on the room manager's punch pool and
// sent to the task's peer, the peer's profile is taken from the same kind of
// signal, and the punch plan is applied once profile, ICE session and the
// peer's candidate proof fit together.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/direct/room_direct.h"
#include "app/direct/room_peer_session.h"
#include "app/direct/task_punch_session.h"
#include "app/signalling/room_signalling.h"
#include "base/json.h"
#include "common/record_json.h"
#include "config/app_config.h"
#include "core/p2p/p2p_manager.h"
#include "core/punch/nat_class.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
namespace punch = core::punch;

// Runs NAT punching beside a direct attempt, with one session at a time in punchSession_.
// startTaskPunch installs the session; probing then sends the own profile, and the peer's profile
// waits in the session until it fits the ICE session and can be applied. Several triggers call the
// same retry, so each step tolerates being called too early or twice. Slow work runs in room tasks
// without the App's mutex, and each task checks afterwards that its session still counts before it
// writes.
constexpr Duration kMaxPunchSession = 8s;
// Measured on the compact re-encoding of the payload: 4096 bytes pass, 4097 are dropped.
constexpr size_t kMaxPeerProfileJsonBytes = 4096;
constexpr int64_t kProfileFreshSeconds = 60;
constexpr size_t kProbeServers = 3;

}  // namespace


namespace {

// Under the App's mu_: the session, its manager and its connection still
// belong together and its time has not run out.
bool sessionCurrentLocked(const std::shared_ptr<RoomDirect::TaskPunchSession>& s,
                          const std::shared_ptr<RoomDirect::TaskPunchSession>& installed,
                          const std::shared_ptr<P2PManager>& appManager) {
  // Comparing the connection catches a reset inside the same manager, which the manager comparison
  // alone would miss.
  return s && s == installed && !s->ctx.Done() && s->manager == appManager && s->core &&
         s->core->PeerConnection() == s->pc;
}

}  // namespace

// Installs a new session for the task and returns the function that ends it. The caller gets a
// callable function in each case, one that does nothing when no session was installed. It captures
// this, so it must run while the RoomDirect exists.
std::function<void()> RoomDirect::startTaskPunch(const TaskRef& task, Duration timeout) {
  // Runs before the checks, so an older session ends even when no new one can start.
  resetPunchSession();
  std::shared_ptr<P2PManager> mgr;
  std::string room, peer;
  Context life;
  {
    std::shared_lock lk(app_.mu);
    mgr = app_.p2pMgr;
    room = app_.currentGroup;
    if (task) peer = task->PeerID;
    life = host_->lifeContext();
  }
  auto none = [] {};
  if (!punch::PunchEnabled() || !task || !mgr) return none;
  std::shared_ptr<core::P2PManager> core = CoreManagerOf(mgr);
  if (!core) return none;  // a session without punching behind it
  // A timeout of 0 or 12 s gives 8 s; 5 s stays 5 s.
  const Duration limit = timeout <= Duration::zero() || timeout > kMaxPunchSession ? kMaxPunchSession : timeout;
  auto s = std::make_shared<TaskPunchSession>();
  std::tie(s->ctx, s->cancel) = WithTimeout(life, limit);
  s->manager = mgr;
  s->core = core;
  s->pc = core->PeerConnection();
  s->group = room;
  s->peerID = peer;
  {
    std::unique_lock lk(app_.mu);
    // The lock was released while the session was built, so manager and room are compared again;
    // after a change the session is cancelled and not installed.
    if (app_.p2pMgr == mgr && app_.currentGroup == room) {
      punchSession_ = s;
      return [this, s] {
        s->cancel();
        bool stop = false;
        {
          std::unique_lock lk(app_.mu);
          // The session stays installed after its end, because its profile still feeds the network
          // metrics while the connection lasts. If a newer session took its place, that one's
          // pending profile and punching are left alone.
          if (punchSession_ == s) {
            s->pending.reset();
            stop = true;
          }
        }
        if (stop) s->core->StopPunch();
      };
    }
  }
  s->cancel();
  return none;
}

// Probes the own NAT profile once per session and sends it to the peer. The probing flag keeps a
// second probe from starting beside the first, and published ends probing for good.
void RoomDirect::sendNATProfileIfPunching() {
  if (!punch::PunchEnabled()) return;
  std::shared_ptr<TaskPunchSession> s;
  {
    std::unique_lock lk(app_.mu);
    s = punchSession_;
    if (!sessionCurrentLocked(s, punchSession_, app_.p2pMgr) || s->probing || s->published) return;
    // Without a local ICE name the peer could not match the profile to a session. The flag is not
    // set yet, so a later call can try again.
    if (s->core->PunchSession().localUfrag.empty()) return;
    s->probing = true;
  }
  std::vector<std::string> servers = config::GetPunchProbeSTUNServers(host_->appConfig().get());
  if (servers.size() > kProbeServers) servers.resize(kProbeServers);
  const bool started = host_->spawnRoomTask("punch-probe", [this, s, servers] {
    // The probe may take long and runs without the mutex; its result is used only if the session
    // is still current afterwards.
    auto [profile, err] = s->core->PunchProfile(s->ctx, servers);
    const core::PunchSessionInfo info = s->core->PunchSession();
    common::NATProfilePayload payload;
    {
      std::unique_lock lk(app_.mu);
      if (!sessionCurrentLocked(s, punchSession_, app_.p2pMgr)) return;
      s->probing = false;
      // The probing flag is already cleared here, while published stays false.
      if (err || info.localUfrag.empty()) return;  // a later call may probe again
      s->published = true;
      s->profile = profile;
      app_.punchLocalClass = profile.Class;
      payload = core::PunchProfilePayload(profile, info, app_.clientID, s->peerID);
    }
    if (!s->ctx.Done()) {
      if (auto body = common::EncodeJson(payload)) {
        JsonWriter w;
        w.BeginObject()
            .Field("type", "nat_profile_exchange")
            .Field("group_key", s->group)
            .Field("sender_id", payload.sender_id)
            .Key("payload")
            .Raw(*body)
            .EndObject();
        if (auto text = w.Finish()) (void)host_->writeWS(*text);  // a send error is ignored
      }
      host_->writeLog(fmt::format("[punch] profile: class={} samples={} generation={}", profile.Class,
                                  profile.SampleCount, info.generation));
    }
    // The peer's profile may have arrived during the probe, so it gets another try.
    retryPunchPeerProfile();
    host_->sendNetworkModelIfReady();
  });
  if (!started) {
    std::unique_lock lk(app_.mu);
    // The task that would clear the flag never runs, so it is cleared here; otherwise this session
    // could not probe again.
    s->probing = false;
  }
}

// Takes a peer's profile from the signal channel. It is kept only if it comes from the peer of the
// running session in the same room and is not addressed to another client; whether it fits the ICE
// session is decided later.
void RoomDirect::handleNATProfileExchange(std::string_view group, std::string_view sender, const common::JsonValue& payload) {
  if (!punch::PunchEnabled()) return;
  auto text = EncodeCompact(payload.get());
  if (!text || text->size() > kMaxPeerProfileJsonBytes) return;
  auto peer = common::ParseNATProfilePayload(payload);
  if (!peer) return;
  const std::string self = host_->clientID();
  if (sender.empty() || sender == self) return;
  // A sender named inside the payload has to agree with the sender of the message; an empty one is
  // accepted.
  if (!peer->sender_id.empty() && peer->sender_id != sender) return;
  {
    std::unique_lock lk(app_.mu);
    const auto& s = punchSession_;
    if (!s || s->ctx.Done() || s->group != group || s->peerID.empty() || s->peerID != sender) return;
    if (!peer->target_client_id.empty() && peer->target_client_id != self) return;
    s->pending = std::move(*peer);  // the latest wins
    // The number tells a plan in progress whether the profile it works on has been replaced since.
    s->pendingSeq++;
  }
  retryPunchPeerProfile();
}

// Applies the pending peer profile once it fits the current ICE session. It is called from several
// triggers and returns quietly while nothing is pending, a plan is being applied or the session is
// not complete.
void RoomDirect::retryPunchPeerProfile() {
  std::shared_ptr<TaskPunchSession> s;
  common::NATProfilePayload peer;
  uint64_t seq = 0;
  const std::string self = host_->clientID();
  {
    std::unique_lock lk(app_.mu);
    s = punchSession_;
    if (!sessionCurrentLocked(s, punchSession_, app_.p2pMgr) || s->applying || !s->pending) return;
    const core::PunchSessionInfo info = s->core->PunchSession();
    const auto& p = *s->pending;
    // With local name "ab" and remote name "cd", the profile needs session_id "cd" and
    // target_session_id "ab" or empty. A profile of an earlier ICE session fails this and is not
    // applied.
    const bool fits = !info.localUfrag.empty() && !info.remoteUfrag.empty() && p.session_id == info.remoteUfrag &&
                      (p.target_session_id.empty() || p.target_session_id == info.localUfrag) &&
                      (p.target_client_id.empty() || p.target_client_id == self);
    if (!fits) return;  // stays pending
    s->applying = true;
    // Copied under the lock, since a new profile may replace the pending one while the plan is
    // applied.
    peer = p;
    seq = s->pendingSeq;
  }
  const bool started = host_->spawnRoomTask("punch-apply", [this, s, peer, seq] {
    core::PunchPlanResult r = s->core->ApplyPunchPlan(s->ctx, peer);
    {
      std::unique_lock lk(app_.mu);
      if (s != punchSession_ || s->ctx.Done()) return;
      s->applying = false;
      if (r.err) return;  // stays pending; the next trigger retries it
      // If profile 2 arrived while profile 1 was being applied, the numbers differ and profile 2
      // stays pending for a later trigger.
      if (s->pendingSeq == seq) s->pending.reset();
      app_.punchStrategy = r.decision.Strategy;
      app_.punchRemoteClass = peer.nat_type;
    }
    host_->writeLog(
        fmt::format("[punch] strategy={} action={} injected={}", r.decision.Strategy, r.decision.Action, r.injected));
  });
  if (!started) {
    std::unique_lock lk(app_.mu);
    // As with the probe, a task that did not start cannot clear its flag, and the set flag would
    // block later plans.
    s->applying = false;
  }
}

// Passes a candidate to the punching core only if it comes from the session's peer and the
// connection is unchanged. An accepted candidate can be the last thing a plan was waiting for,
// hence the retry.
void RoomDirect::allowTaskPunchCandidate(std::string_view sender, const ICECandidateInit& candidate) {
  std::shared_ptr<TaskPunchSession> s;
  {
    std::shared_lock lk(app_.mu);
    s = punchSession_;
    if (!s || s->ctx.Done() || s->peerID != sender || s->manager != app_.p2pMgr || !s->core ||
        s->core->PeerConnection() != s->pc)
      return;
  }
  if (s->core->AllowPunchCandidate(CoreICECandidate(candidate))) retryPunchPeerProfile();
}

// Ends the current session's punching without asking which manager connected; the session object
// stays installed.
void RoomDirect::stopPunchOnConnected() {
  std::shared_ptr<TaskPunchSession> s;
  {
    std::shared_lock lk(app_.mu);
    s = punchSession_;
  }
  if (!s) return;
  s->cancel();
  if (s->core) s->core->StopPunch();
}

// The connected handler's way to end punching. A late event of a replaced manager, or of a
// connection that is not connected any more, must not stop the punching of the current session.
void RoomDirect::stopPunchForManager(const std::shared_ptr<P2PManager>& manager) {
  std::shared_ptr<TaskPunchSession> s;
  {
    std::shared_lock lk(app_.mu);
    s = punchSession_;
    if (!s || !manager || manager != app_.p2pMgr || manager != s->manager || !s->core || !s->pc ||
        s->core->PeerConnection() != s->pc || s->pc->ConnectionState() != core::webrtc::PeerConnectionState::Connected)
      return;
  }
  s->cancel();
  s->core->StopPunch();
}

// Removes the session and the punch values shown for it. The swap under the lock lets only one
// caller stop a given session, and the stop itself runs after the lock is released.
void RoomDirect::resetPunchSession() {
  std::shared_ptr<TaskPunchSession> s;
  {
    std::unique_lock lk(app_.mu);
    s = std::exchange(punchSession_, nullptr);
    app_.punchStrategy.clear();
    app_.punchLocalClass.clear();
    app_.punchRemoteClass.clear();
  }
  if (!s) return;
  s->cancel();
  if (s->core) s->core->StopPunch();
}

// Returns a copy of the profile whose punch fields are either all from the current session or all
// empty, so values from an earlier network never remain in it.
core::NetworkProfile RoomDirect::withPunchNetworkMetrics(const core::NetworkProfile& profile, WallTime now) {
  core::NetworkProfile out = profile;
  auto& m = out.Network;
  m.PunchNATClass.clear();
  m.PunchBasePort = 0;
  m.PunchStep = 0;
  m.PunchProbedAt = 0;
  m.PunchSessionID.clear();
  m.PunchGeneration = 0;
  m.PunchSampleCount = 0;
  m.PunchConfidence.clear();
  // Held to the end, as the reference to the session below is valid only while no one replaces it.
  std::shared_lock lk(app_.mu);
  const auto& s = punchSession_;
  // An ended session still counts while its connection stays.
  if (!s || s->manager != app_.p2pMgr || !s->core || s->core->PeerConnection() != s->pc) return out;
  const int64_t nowUnix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A profile probed at second 1000 still counts at 1060 and is left out at 1061; a probe time of
  // 0 means that there was no probe.
  if (s->profile.ProbedAt <= 0 || nowUnix - s->profile.ProbedAt > kProfileFreshSeconds) return out;
  const core::PunchSessionInfo info = s->core->PunchSession();
  if (info.localUfrag.empty()) return out;
  m.PunchNATClass = s->profile.Class;
  m.PunchBasePort = s->profile.BasePort;
  m.PunchStep = s->profile.Step;
  m.PunchProbedAt = s->profile.ProbedAt;
  m.PunchSampleCount = s->profile.SampleCount;
  m.PunchConfidence = s->profile.Confidence;
  // The ICE name and generation are read now and not at probe time, so they describe the present
  // session.
  m.PunchSessionID = info.localUfrag;
  m.PunchGeneration = info.generation;
  return out;
}

// ---- the read loop's punch steps ----

void RoomSignalServices::SendNATProfileIfPunching() {
  // The pointer is loaded once, so the check and the call use the same value; without an App the
  // signal is dropped.
  if (App* a = app_.load()) a->roomDirect().sendNATProfileIfPunching();
}

void RoomSignalServices::RetryPunchPeerProfile() {
  if (App* a = app_.load()) a->roomDirect().retryPunchPeerProfile();
}

void RoomSignalServices::AllowTaskPunchCandidate(std::string_view sender, const ICECandidateInit& c) {
  if (App* a = app_.load()) a->roomDirect().allowTaskPunchCandidate(sender, c);
}

void RoomSignalServices::HandleNATProfileExchange(const common::SignalMessage& msg) {
  if (App* a = app_.load()) a->roomDirect().handleNATProfileExchange(msg.group_key, msg.sender_id, msg.payload);
}

}  // namespace pelorvane::app
