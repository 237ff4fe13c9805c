// The direct mode of the transfer ladder: the WebRTC handshake on the room's
// peer session (the room's direct connectivity), then the App's chunk
// transfer over its "file-transfer" channel, sending or receiving as the
// task's direction says.
#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/direct/room_direct.h"
#include "app/events.h"
#include "app/direct/room_peer_session.h"
#include "app/install_received.h"
#include "app/task_install_host.h"
#include "base/utf8.h"
#include "core/directchunk/chunk_p2p_channel.h"
#include "core/directchunk/chunk_receive.h"
#include "core/directchunk/chunk_send.h"
#include "core/p2p/p2p_manager.h"
#include "core/pgrelay/transfer_stats.h"
#include "core/resume/resume_writer.h"
#include "transfer/connection_diagnostics.h"
#include "transfer/route_history.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
namespace dc = core::directchunk;

// Runs a transfer over WebRTC in two layers. RoomDirect brings up the room's peer connection, on
// the direct or the relayed path, and confirms that the path it got is the one asked for. It then
// calls through its host into App::executeP2PTransfer, which copies the task's fields under the
// mutex and runs the chunk sender or receiver with callbacks for checks, progress and finalizing.
// The task can end or be replaced at many points, so it is checked again after waits and before
// writes to it.
constexpr Duration kDefaultHandshake = 8s;
// Page events of a running chunk transfer: at most one per 250 ms, and the last byte.
constexpr Duration kProgressEventGap = 250ms;
// Holds a running task below 100: with 1000 of 1000 bytes moved the page still gets 99.9, and 100
// appears only once the status is completed.
constexpr double kMaxRunningPercent = 99.9;
constexpr std::string_view kForceTransportEnv = "PELORVANE_TEST_FORCE_TRANSPORT";

}  // namespace

// Prepares the manager for a direct attempt, then leaves handshake and transfer to
// executeWebRTCTransfer. Stale connections are reset first, since the handshake would otherwise
// build on a network or a connection that is gone.
Status RoomDirect::executeDirectP2PTransfer(const TaskRef& task, Duration handshake) {
  if (Status st = host_->checkTransferTask(task); !st) return st;
  std::shared_ptr<P2PManager> mgr;
  {
    std::shared_lock lk(app_.mu);
    mgr = app_.p2pMgr;
  }
  if (!mgr) return Fail(dc::ErrP2PManagerNil);
  // Test hook: only this exact value, after trimming, makes the direct attempt fail, and it does
  // so before the connection is touched.
  if (const char* v = std::getenv(std::string(kForceTransportEnv).c_str()); v && utf8::TrimSpace(v) == "p2p_fail_then_pg") {
    return Fail("e2e fault injection: forced P2P failure (p2p_fail_then_pg)");
  }
  mgr->SetRelayOnly(false);
  const std::shared_ptr<core::P2PManager> session = CoreManagerOf(mgr);
  // A changed network makes the old connection's candidates useless, so the connection is reset
  // before a new handshake.
  if (session && session->PunchNetworkChanged()) {
    if (Status st = mgr->ResetConnection(); !st) return Fail(Error::Wrap(st.error(), "refresh direct network"));
  }
  // The state is read after the possible reset above, so the connection looked at here is the
  // current one. A session without a connection yet needs no restart.
  if (auto pc = session ? session->PeerConnection() : nullptr) {
    const auto state = pc->ConnectionState();
    if (state == core::webrtc::PeerConnectionState::Disconnected || state == core::webrtc::PeerConnectionState::Failed ||
        state == core::webrtc::PeerConnectionState::Closed) {
      if (Status st = mgr->ResetConnection(); !st) return Fail(Error::Wrap(st.error(), "restart direct connection"));
    }
  }
  host_->refreshTaskP2PPath(task);
  // Punching starts before the handshake because executeWebRTCTransfer sends the NAT profile and
  // retries the peer's through the session installed here.
  std::function<void()> endPunch = startTaskPunch(task, handshake);
  Status result = executeWebRTCTransfer(task, handshake, false);
  // The result is kept in a local so that punching ends before the return, whether the transfer
  // succeeded or failed.
  endPunch();
  return result;
}

// One attempt on one path, direct or relayed by relayOnly. Only the downloading side opens the
// data channel and sends the offer; the uploading side goes straight to the wait and becomes ready
// through the peer's offer.
Status RoomDirect::executeWebRTCTransfer(const TaskRef& task, Duration handshake, bool relayOnly) {
  if (Status st = host_->checkTransferTask(task); !st) return st;
  std::shared_ptr<P2PManager> mgr;
  bool download = false;
  {
    std::shared_lock lk(app_.mu);
    mgr = app_.p2pMgr;
    download = task->Direction == "download";
  }
  if (!mgr) return Fail(dc::ErrP2PManagerNil);
  const std::string_view want = relayOnly ? transfer::mode::kServerSTUNRelay : transfer::mode::kDirectP2P;
  if (download) {
    // A connection that is up takes no second offer (the stack does not
    // renegotiate, and the peer may be sending over it): on the wanted
    // path it carries this rung; on the other it cannot.
    if (mgr->IsReady()) {
      // An unknown path is let through here, because the check after the wait decides it; a known
      // but different path fails at once instead of using up the handshake time.
      const std::optional<std::string> kind = host_->currentP2PPathTransport();
      if (kind && *kind != want) return Fail("handshake did not confirm the requested ICE path");
    } else {
      if (Status st = mgr->CreateDataChannel(); !st)
        return Failf("create data channel failed: {}", st.error().Message());
      if (Status st = mgr->SendOffer(); !st) return Failf("send offer failed: {}", st.error().Message());
    }
  }
  // Both steps may do nothing yet when the ICE session is incomplete; later triggers repeat them.
  if (!relayOnly) {
    sendNATProfileIfPunching();
    retryPunchPeerProfile();
  }
  // A zero or negative handshake time means the default of 8 s; 3 s stays 3 s.
  const bool ready = waitForP2PReady(task, handshake > Duration::zero() ? handshake : kDefaultHandshake);
  // The wait gives false for an ended task as well as for a timeout, so the task is checked first
  // and its own error wins over the timeout message.
  if (Status st = host_->checkTransferTask(task); !st) return st;
  if (!ready) return Fail("p2p handshake timeout");
  host_->refreshTaskP2PPath(task);
  // Being ready is not enough: ICE may have settled on the other kind of path, and an unknown path
  // counts as a failure too.
  const std::optional<std::string> kind = host_->currentP2PPathTransport();
  if (!kind || *kind != want) return Fail("handshake did not confirm the requested ICE path");
  host_->emitEventValues(events::kTransportMode, nlohmann::json::array({relayOnly ? "服务端中转传输 🌐" : "P2P直连 ⚡️"}));
  host_->writeLog(fmt::format("Using WebRTC transport relay_only={}", relayOnly));
  // The clock starts after the handshake, so the stored milliseconds cover the transfer call
  // alone; they are stored for a failed transfer as well.
  const TimePoint start = clock_->Now();
  Status result = host_->executeP2PTransfer(task);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - start).count();
  {
    std::unique_lock lk(app_.mu);
    task->LatencyMS = ms;
  }
  return result;
}

// Runs the chunk transfer over a connection that is already up. The task's fields are copied once
// under mu_, so the long run needs the lock only for short updates, and later changes to name,
// path or size do not reach it.
Status App::executeP2PTransfer(const TaskRef& task) {
  std::shared_ptr<P2PManager> mgr;
  Context life;
  {
    std::shared_lock lk(mu_);
    mgr = p2pMgr_;
    life = lifeCtx_;
  }
  // The channel's check on the App: the run must stop when the App's life ends, the task is no
  // longer valid, the room got another manager or the task was terminated. The manager captured
  // here is the one the channel was built on.
  auto appCheck = [this, mgr, task, life]() -> Status {
    if (life.Done()) return Fail(life.Err());
    if (Status st = checkTransferTask(task); !st) return st;
    bool replaced = false;
    {
      std::shared_lock lk(mu_);
      replaced = p2pMgr_ != mgr;
    }
    if (replaced || isTaskTerminated()) return Fail(transfer::TerminationErr(terminationReason()));
    return Ok();
  };
  auto channel = dc::NewP2PChannel(CoreManagerOf(mgr), appCheck);
  if (!channel) return Fail(channel.error());

  std::string direction, path, fileName, md5, room, peerID, offerID;
  int64_t fileSize = 0, resumeBytes = 0;
  {
    std::unique_lock lk(mu_);
    // Checked under the same lock as the copy below, so the values taken belong to a task that was
    // active and not ended at that moment.
    if (task != activeTask_ || transfer::IsEndedStatus(task->Status)) return Fail(transfer::TerminationErr());
    // A new run starts from the resume point with an empty observation time: no byte has been seen
    // moving in this run yet.
    task->fileProgressGeneration++;
    task->fileObservedBytes = task->ResumeBytes;
    task->fileObservedAt = WallTime{};
    direction = task->Direction;
    path = task->Path;
    fileName = task->FileName;
    md5 = task->FileMD5;
    fileSize = task->FileSize;
    resumeBytes = task->ResumeBytes;
    room = currentGroup_;
    peerID = task->PeerID;
    offerID = task->OfferID;
  }
  if (Status st = (*channel)->CheckLink(); !st) return st;

  // The run's own rate: what a checkpoint (or a repair's reset) stands at moved nothing.
  auto meter = std::make_shared<core::RunSpeedMeter>(clock_->Now());
  meter->TakeOver(resumeBytes);

  // The progress rule: the byte count on the task, page events paced.
  auto lastEvent = std::make_shared<std::optional<TimePoint>>();
  // Called with the byte count reached, not with a difference. With advance set, bytes really
  // moved; without it, the count was set by a checkpoint or a repair and may also go down.
  auto onProgress = [this, task, fileSize, lastEvent, meter](int64_t bytes, bool advance) {
    if (advance) meter->Moved(bytes, clock_->Now());
    else meter->TakeOver(bytes);
    if (advance) refreshTaskP2PPath(task);
    double progress = 0;
    {
      std::unique_lock lk(mu_);
      // A late callback must not write into a task that has ended or given way to another.
      if (task != activeTask_ || transfer::IsEndedStatus(task->Status)) return;
      task->ResumeBytes = bytes;
      const WallTime now = clock_->WallNow();
      if (advance && bytes > 0) {
        task->fileObservedBytes = bytes;
        task->fileObservedAt = now;
        transferServices().RecordTaskRouteEvidenceLocked(*task, now);
      }
      // 512 of 2048 bytes give 25. A file of size zero stays at 0 until its status is completed,
      // which also avoids the division by zero.
      if (task->Status == task_status::kCompleted) progress = 100;
      else if (fileSize > 0) progress = std::min(kMaxRunningPercent, std::max(0.0, double(bytes) * 100 / double(fileSize)));
      task->Progress = progress;
      (void)transfer::TaskConnectionStateLocked(*task, now);
    }
    const TimePoint now = clock_->Now();
    // With moves at 0, 100 and 260 ms, the first and the last send events and the middle one is
    // held back. The last byte and a count that was set rather than moved pass at any time. The
    // task already has its new values by now, so only the page waits.
    if (advance && bytes < fileSize && *lastEvent && now - **lastEvent < kProgressEventGap) return;
    *lastEvent = now;
    if (!isTaskActive()) return;
    // Bytes taken over from a checkpoint (or dropped for a repair) moved
    // nothing: the task record carries them, the page's rate never counts them.
    if (advance) emitEventValues(events::kTransferProgress, nlohmann::json::array({progress}));
    emitTaskUpdated();
  };
  auto setStage = [this, task](std::string_view stage) { setTaskConnectionStage(task, stage); };
  auto log = [this](std::string_view line) { writeLog(line); };
  const std::string contentKey = buildTaskContentKey(task.get());
  // The chunk runs stay runs: a checkpoint of a large file is never listed chunk by chunk.
  std::optional<core::ResumeState> checkpoint = findReceiverResumeState(task.get(), core::ChunkForm::kRanges);

  // What both sides take.
  auto common = [&](auto& p) {
    p.Context = life;
    p.Channel = *channel;
    p.TaskID = task->ID;
    p.GroupKey = room;
    p.FileName = fileName;
    p.FileMD5 = md5;
    p.ContentKey = contentKey;
    p.FileSize = fileSize;
    p.Checkpoint = std::move(checkpoint);
    p.Writer = resumeWriter_;
    p.DataRoot = resumeBaseDir();
    p.OnProgress = onProgress;
    p.SetStage = setStage;
    p.Log = log;
  };

  if (direction == "upload") {
    dc::SendParams p;
    common(p);
    p.Path = path;
    p.ResumeBytes = resumeBytes;
    p.OnRequest = [this, peerID] { noteReceiverRequest(peerID); };
    // The waiting requests are shared state, so the lookup takes mu_ for its own short time on
    // each call.
    p.OthersWait = [this, peerID] {
      std::shared_lock lk(mu_);
      return othersWaitLocked(peerID);
    };
    Status sent = dc::SendFile(p);
    if (sent) {
      // setRunSpeed locks mu_ itself, so it has to run before the lock below is taken.
      setRunSpeed(task, meter->Finish(fileSize, clock_->Now()));
      // The receiver has the file: a request of it for this offer still queued is from before.
      std::unique_lock lk(mu_);
      // The key joins peer and offer, so requests of other peers, or of this peer for other
      // offers, stay queued.
      if (auto q = pendingFileReqs_.find(PendingFileReqKey{peerID, offerID}); q != pendingFileReqs_.end())
        eraseFileReqLocked(q);
    }
    return sent;
  }

  // Without a valid destination the receive does not start.
  auto dest = ReceivedFileDestination(GetStoragePath(), fileName);
  if (!dest) return Fail(dest.error());
  dc::ReceiveParams p;
  common(p);
  p.DestPath = *dest;
  p.Finalize = [this, task](const Context& ctx, const std::filesystem::path& from, const std::filesystem::path& to,
                            const core::ReceivedFileInfo& info) -> Status {
    // The install host is built anew for each finalize call and refers to the App's own mutex,
    // active task and life context, so it works on current state and not on the copies made at the
    // start.
    TaskInstallHost host(*this, task, mu_, activeTask_, lifeCtx_);
    // A negative size becomes 0 before the cast; -1 would otherwise turn into
    // 18446744073709551615.
    ReceivedFileInfo identity{info.dev, info.ino, info.mtimeNs, uint64_t(std::max<int64_t>(info.size, 0)), info.regular};
    return finalizeReceivedFileWithIdentity(ctx, host, from, to, identity);
  };
  Status received = dc::ReceiveFile(p);
  if (received) setRunSpeed(task, meter->Finish(fileSize, clock_->Now()));
  return received;
}

// Stores the finished run's figures. Takes mu_, so the caller must not hold it; a task that ended
// or was replaced meanwhile keeps what it had.
void App::setRunSpeed(const TaskRef& task, const core::SpeedStats& speed) {
  std::unique_lock lk(mu_);
  if (task != activeTask_ || transfer::IsEndedStatus(task->Status)) return;
  task->AvgSpeed = speed.average;
  task->PeakSpeed = speed.peak;
  task->ValleySpeed = speed.lowest;
  task->Duration = speed.seconds;
}

}  // namespace pelorvane::app
