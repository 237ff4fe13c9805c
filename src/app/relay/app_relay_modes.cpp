// The relayed rungs of the mode ladder: the peer relay (the sender through
// two or more tunnel relays, the receiver watching the tunnel download beside
// it), the TURN relay (the direct chunk transfer in relay-only mode) and the
// multi-relay upload through the chunk store; plus the relay decision wait
// and the chunk store of the relay paths.
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/relay/relay_modes.h"

#include "app/app.h"
#include "app/sanitize_error.h"
#include "base/scope_exit.h"
#include "common/record_json.h"
#include "common/relay_payloads.h"
#include "core/netinfo/bandwidth_history.h"
#include "core/directchunk/chunk_p2p_channel.h"
#include "core/relay/block_crypto.h"
#include "core/relay/multi_relay_transfer.h"
#include "core/pgrelay/pg_manager.h"
#include "core/relay/relay_plan.h"
#include "core/pgrelay/transfer_context.h"
#include "core/pgrelay/transfer_stats.h"
#include "transfer/attempt.h"

namespace pelorvane::app {

namespace {

using namespace std::chrono_literals;
using core::relaypath::RelayBlockAssignment;
using transfer::IsEndedStatus;

// Upper limit on the peers considered: the candidate list is cut to its first three entries.
constexpr size_t kRelayCandidates = 3;
// Checked again at each stage where peers can drop out: ready endpoints, accepted peers, and peers
// that were really given blocks.
constexpr size_t kMinRelayPeers = 2;
constexpr Duration kTunnelReadinessWait = 5s;
constexpr Duration kMultiRelayDecisionWait = 1500ms;
constexpr Duration kRelayTokenRefresh = 25s;
constexpr Duration kRelayStoreConnectTimeout = 15s;
// This limit and the longer tunnel one apply only until the first new bytes arrive. After that,
// kWatchTotal is the only time limit of the download watch.
constexpr Duration kWatchNoBytes = 10s;
constexpr Duration kWatchNoBytesTunnel = 30s;
constexpr Duration kWatchTotal = 1800s;
constexpr Duration kWatchPoll = 300ms;
constexpr int64_t kMultiRelayBlockSize = 2 * 1024 * 1024;
constexpr double kRelayThroughputFloor = 0.5;
// Equals 500 MiB. The test uses >=, so a file of exactly 524288000 bytes is refused and one of
// 524287999 bytes passes.
constexpr int64_t kRelaySizeLimit = 524'288'000;
// Stored on the task after a successful tunnel upload. watchPeerRelayDownload compares the task's
// transport with it to choose the longer first-byte limit, so the value must match what the
// receiving side sets. Reports and the plan event use kReportTransport instead.
constexpr std::string_view kTunnelTransport = "TunnelPeerRelay";
constexpr std::string_view kReportTransport = "tunnel_tcp";

double mib(int64_t bytes) { return double(bytes) / 1048576.0; }

// Go's %v of a text list: "[a b]".
std::string listText(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

// Go's %v of a map of counts: "map[a:1 b:2]".
std::string mapText(const std::map<std::string, int64_t>& m) {
  // std::map iterates in key order, so equal maps give equal log text.
  std::vector<std::string> parts;
  for (const auto& [k, n] : m) parts.push_back(fmt::format("{}:{}", k, n));
  return fmt::format("map[{}]", fmt::join(parts, " "));
}

// One "relay_plan" assignment in the peers' key order.
std::string assignmentText(const RelayBlockAssignment& a) {
  // Written as text because a plain nlohmann::json object sorts its keys and would put
  // relay_client_id before size. The client ID goes through dump(), which adds the quotes and
  // escapes it; the other fields are numbers.
  return fmt::format(R"({{"block_index":{},"offset":{},"size":{},"relay_client_id":{}}})", a.BlockIndex, a.Offset,
                     a.Size, nlohmann::json(a.RelayClientID).dump());
}

}  // namespace

const Error ErrPGConfigNotReady = Error::New("传输连接配置尚未就绪");
const Error ErrPGUnavailable = Error::New("传输连接暂不可用");

// Splits a small file so that there is about one block for each tunnel. Zero tunnels count as one,
// and an unknown or non-positive size gets the full block size.
int64_t tunnelRelayBlockSize(int64_t fileSize, size_t tunnels) {
  const int64_t n = int64_t(std::max<size_t>(tunnels, 1));
  if (fileSize <= 0 || fileSize >= n * core::kTunnelRelayBlockSize) return core::kTunnelRelayBlockSize;
  // Rounds up so that n blocks cover the whole file: 1000001 bytes over 2 tunnels give 500001,
  // whereas rounding down would leave one byte for a third block. The clamp below can raise this
  // to the plan's minimum, and a very small file then has fewer blocks than tunnels.
  const int64_t each = (fileSize + n - 1) / n;
  return std::clamp<int64_t>(each, core::relaypath::kRelayPlanMinBlockSize, core::kTunnelRelayBlockSize);
}

// Uses the configured history path, or the runtime variant when that path is empty. A failure is
// only logged, so it can't turn a finished upload into a failed one.
void App::appendUploadBandwidthSample(double mbps, WallTime at) {
  Status appended = opts_.bandwidthHistory.empty()
                        ? core::AppendRuntimeBandwidthSample("upload", "transfer_history", at, mbps)
                        : core::AppendBandwidthSample(opts_.bandwidthHistory, "upload", "transfer_history", at, mbps);
  if (!appended) writeLogf("append upload bandwidth history failed: {}", appended.error().Message());
}

Status App::sendSignal(std::string_view type, const common::JsonValue& payload) {
  common::SignalMessage msg{std::string(type), getCurrentGroup(), GetClientID(), payload};
  auto text = common::EncodeSignalMessage(msg);
  if (!text) return Fail(text.error());
  return writeWS(*text);
}

// Polls for the answer of one relay to one task. The caller must take since before it sends the
// request, or a quick answer could look older than the request and be missed. A zero or negative
// timeout means the default of 1500 ms.
core::relaypath::RelayDecision App::waitRelayDecision(const std::string& relay, const std::string& taskID,
                                                      WallTime since, Duration timeout) {
  if (timeout <= Duration::zero()) timeout = kMultiRelayDecisionWait;
  TransferServices& svc = transferServices();
  const TimePoint end = clock_->Now() + timeout;
  for (;;) {
    // Rejection is looked up first, so it wins when both answers are recorded. An empty reason
    // becomes "rejected", which keeps it distinct from a timeout.
    if (auto reason = svc.RelayRejectedSince(relay, taskID, since))
      return {false, reason->empty() ? std::string("rejected") : *reason};
    if (svc.RelayAcceptedSince(relay, taskID, since)) return {true, ""};
    // The answers are read before the clock, so one that arrives during the last wait is still
    // seen. Each wait is cut to the time left, and a wait that WaitFor reports as interrupted also
    // ends as "timeout".
    const Duration left = end - clock_->Now();
    if (left <= Duration::zero() || lifeCtx_.WaitFor(std::min(left, transfer::kRelayDecisionPoll)))
      return {false, "timeout"};
  }
}

// Returns a connected manager that the caller must close. A missing connection string and a failed
// connection give different errors, and the cause of a failed connection is not passed on.
Result<std::shared_ptr<core::PGManager>> App::openRelayPGManager() {
  const std::string dsn = getPgDSN();
  if (dsn.empty()) return Fail(ErrPGConfigNotReady);
  auto mgr = std::make_shared<core::PGManager>(dsn);
  auto [ctx, cancel] = WithTimeout(lifeCtx_, kRelayStoreConnectTimeout);
  ScopedCancel guard(cancel);
  if (Status st = mgr->ConnectContext(ctx); !st) {
    (void)mgr->Close();
    return Fail(ErrPGUnavailable);
  }
  return mgr;
}

// ---- peer relay ----

Status App::executePeerRelayTransfer(const TaskRef& task) {
  // checkTransferTask is repeated after slow steps and before visible ones, so a task that was
  // stopped meanwhile returns its own status instead of going on.
  if (Status c = checkTransferTask(task); !c) return c;
  std::string taskID, direction, peerID, room;
  int64_t size = 0;
  {
    // Copies what is needed under one lock, so the negotiation below runs without holding mu_.
    std::shared_lock lk(mu_);
    taskID = task->ID;
    direction = task->Direction;
    peerID = task->PeerID;
    size = task->FileSize;
    room = currentGroup_;
  }
  TransferServices& svc = transferServices();
  // Declared before the direction is looked at, so the task's tunnels are cleared on every later
  // return, for downloads, refusals and success alike.
  OnExit clearTunnels{[&svc, &taskID] { svc.ClearRelayTunnels(taskID); }};
  if (direction == "download") return watchPeerRelayDownload(task, taskID);

  std::vector<common::P2PAdvertisePayload> candidates = svc.RelayPeersByScore();
  if (candidates.size() > kRelayCandidates) candidates.resize(kRelayCandidates);
  if (candidates.empty()) return Fail("no relay-capable peers announced");
  if (candidates.size() < kMinRelayPeers)
    return Failf("peer relay requires at least {} relay-capable peers, got {}", kMinRelayPeers, candidates.size());
  emitEventValues(events::kTransportMode, nlohmann::json::array({"终端中继协商中 ⚙️"}));
  if (Status c = checkTransferTask(task); !c) return c;
  if (!currentSocket()) return Fail("signaling connection unavailable for relay negotiation");
  if (peerID.empty()) return Fail("peer relay target unavailable");

  // The request carries this end's public key, so the key pair must exist before the message is
  // built. executeTunnelRelayTransfer later asks for the agreed block key and refuses to upload
  // without it.
  const std::string pub = svc.EnsureRelayTaskCrypto(taskID);
  const common::SignalMessage req =
      core::relaypath::BuildRelayRequestMessageWithPubKey(room, GetClientID(), peerID, taskID, size, pub);
  auto text = common::EncodeSignalMessage(req);
  if (!text) return Fail(text.error());
  if (Status st = writeWS(*text); !st) return st;

  // The task is marked with the tunnel transport only once the upload has succeeded; a failed
  // attempt leaves the transport as it was.
  if (Status st = executeTunnelRelayTransfer(task, kTunnelReadinessWait); !st) return st;
  setTaskTransport(task, kTunnelTransport);
  return Ok();
}

// Moves no data itself: it asks for the tunnel receive to start, then polls the task's fields
// until they show completion, failure or a missed deadline.
Status App::watchPeerRelayDownload(const TaskRef& task, const std::string& taskID) {
  emitEventValues(events::kTransportMode, nlohmann::json::array({"终端中继接收中 🔀"}));
  signalServices().MaybeStartTunnelRelayReceive(taskID);
  int64_t startBytes = 0;
  {
    std::shared_lock lk(mu_);
    // The baseline for progress. A download resumed at 40 MiB must go beyond 40 MiB before it
    // counts as receiving, so bytes from an earlier attempt can't hide a relay that delivers
    // nothing.
    startBytes = task->ResumeBytes;
  }
  const TimePoint start = clock_->Now();
  bool grew = false;
  for (;;) {
    const TimePoint now = clock_->Now();
    if (now >= start + kWatchTotal) return Fail("peer relay download timeout");
    if (Status c = checkTransferTask(task); !c) return c;
    if (isTaskTerminated()) return Fail(transfer::TerminationErr(terminationReason()));
    std::string status, error, transport;
    double progress = 0;
    int64_t bytes = 0;
    {
      // All fields are read under one lock, so the decisions below rest on a single state of the
      // task.
      std::shared_lock lk(mu_);
      status = task->Status;
      error = task->Error;
      progress = task->Progress;
      bytes = task->ResumeBytes;
      transport = task->Transport;
    }
    // The failure is handed back as the result of this attempt, while the task returns to
    // transferring with no error, so the task isn't left marked as failed. The error text was
    // copied above and survives the clearing.
    if (status == task_status::kFailed) {
      {
        std::unique_lock lk(mu_);
        task->Status = std::string(task_status::kTransferring);
        task->Error.clear();
      }
      return Fail(error.empty() ? std::string("peer relay download failed") : error);
    }
    if (progress >= 100) return Ok();
    // Once set, grew stays set, so a later stall is not treated as a failed handshake.
    if (bytes > startBytes) grew = true;
    // The transport is read anew on each poll, so the limit can change during the wait. With no
    // new bytes after 12 s the watch fails, unless the task is marked as a tunnel transfer; then
    // it goes on until 30 s.
    if (!grew && now >= start + (transport == kTunnelTransport ? kWatchNoBytesTunnel : kWatchNoBytes))
      return Fail("peer relay handshake timeout");
    // The deadline check above ensures that the remaining time is positive here, and the last
    // sleep is cut short to end at the deadline.
    if (!lifeCtx_.Sleep(std::min<Duration>(kWatchPoll, start + kWatchTotal - now))) return Fail(lifeCtx_.Err());
  }
}

// Uploads over tunnels that relays have already announced: it waits for the endpoints, checks the
// block key, publishes the plan, sends the file and records the result. It sends no relay request;
// executePeerRelayTransfer does that before calling it.
Status App::executeTunnelRelayTransfer(const TaskRef& task, Duration readiness) {
  std::string taskID, path;
  int64_t size = 0;
  {
    std::shared_lock lk(mu_);
    if (task->Direction != "upload") return Fail("tunnel relay upload task required");
    taskID = task->ID;
    path = task->Path;
    size = task->FileSize;
  }
  if (Status c = checkTransferTask(task); !c) return c;
  TransferServices& svc = transferServices();
  // The wait may end with fewer endpoints than asked for, so the count is tested again below,
  // after a check that the task wasn't stopped meanwhile.
  std::vector<core::TunnelRelayEndpoint> endpoints = waitTunnelRelayEndpoints(taskID, kMinRelayPeers, true, readiness);
  if (Status c = checkTransferTask(task); !c) return c;
  if (endpoints.size() < kMinRelayPeers)
    return Failf("tunnel relay requires at least {} ready relay clients, got {}", kMinRelayPeers, endpoints.size());
  // Relays carry only sealed blocks: without the task's key this rung gives up.
  const Bytes blockKey = svc.RelayTaskEncryptionKey(taskID);
  // A missing key arrives as empty Bytes, so this one length test covers both an absent key and
  // one of the wrong size.
  if (blockKey.size() != core::kTunnelBlockKeySize) {
    svc.ClearRelayTunnels(taskID);
    return Fail(core::ErrTunnelBlockKeyMissing);
  }

  std::vector<std::string> relays;
  for (const auto& e : endpoints) relays.push_back(e.RelayClientID);
  // Sorting makes the stored node list and the event independent of the order in which endpoints
  // came. The endpoints themselves keep their order for the upload.
  std::sort(relays.begin(), relays.end());
  {
    std::unique_lock lk(mu_);
    task->RelayNodeID = fmt::format("{}", fmt::join(relays, ","));
  }
  activateTaskRelayPath(task, "tcp");
  // Sized by the tunnels that are really ready, not by the number of peers asked.
  const int64_t blockSize = tunnelRelayBlockSize(size, endpoints.size());
  emitEventValues(events::kTransportMode, nlohmann::json::array({"Tunnel 中继传输"}));
  // ordered_json keeps the keys in the order written here.
  nlohmann::ordered_json ready = {{"task_id", taskID},
                                  {"relay_count", endpoints.size()},
                                  {"block_size", blockSize},
                                  {"relays", relays},
                                  {"transport", kReportTransport}};
  emitEventValues(events::kRelayPlanReady, nlohmann::ordered_json::array({ready}));
  writeLogf("Tunnel relay ready: task={} relays={} block_size={} relays={}", taskID, endpoints.size(), blockSize,
            listText(relays));

  const TimePoint start = clock_->Now();
  // Fields are updated under the lock and events go out after it is released. Progress is stored
  // even when the task is no longer active, but then no event is sent.
  auto onProgress = [this, task](int64_t bytes, double percent) {
    {
      std::unique_lock lk(mu_);
      task->Progress = percent;
      task->ResumeBytes = bytes;
    }
    if (!isTaskActive()) return;
    emitEventValues(events::kTransferProgress, nlohmann::json::array({percent}));
    emitTaskUpdated(task);
  };
  // The background context is never cancelled, so the two callbacks are what tells the upload
  // about a stop and its reason.
  auto r = core::TunnelRelayUpload(Context::Background(), path, size, 0, blockSize, endpoints,
                                   [this] { return isTaskTerminated(); }, [this] { return terminationReason(); },
                                   onProgress, blockKey);
  const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - start).count();
  if (r.err) {
    // The report gets the sanitized text and a speed of zero, while the caller gets the original
    // error.
    svc.ReportRelayExecution(taskID, kReportTransport, false, elapsedMs, SanitizeError(r.err), 0);
    svc.ClearRelayTunnels(taskID);
    return Fail(r.err);
  }
  // No speed samples are passed in, so only the average from bytes and seconds is kept; peak and
  // valley are stored as zero.
  const core::SpeedStats speed = core::ComputeSpeedStats({}, mib(r.bytes), r.seconds);
  {
    std::unique_lock lk(mu_);
    task->AvgSpeed = speed.average;
    task->PeakSpeed = 0;
    task->ValleySpeed = 0;
    task->Duration = r.seconds;
    task->LatencyMS = elapsedMs;
  }
  svc.ReportContribution(r.bytes, "upload");
  svc.ReportRelayExecution(taskID, kReportTransport, true, elapsedMs, "", speed.average);
  appendUploadBandwidthSample(speed.average, clock_->WallNow());
  svc.ClearRelayTunnels(taskID);
  return Ok();
}

// ---- TURN relay ----

Status App::executeServerSTUNRelayTransfer(const TaskRef& task, Duration handshake) {
  if (Status c = checkTransferTask(task); !c) return c;
  TransferServices& svc = transferServices();
  // The configuration and the manager are both checked before relay-only mode is switched on, so a
  // refusal at either point leaves the manager's mode unchanged.
  if (!common::NormalizeTURNServerConfig(svc.CurrentTURNConfig()).IsConfigured())
    return Fail("server TURN config unavailable");
  std::shared_ptr<P2PManager> mgr;
  {
    std::shared_lock lk(mu_);
    // Copying the shared pointer keeps the manager alive after the lock is released, even if the
    // App replaces its own.
    mgr = p2pMgr_;
  }
  if (!mgr) return Fail(core::directchunk::ErrP2PManagerNil);
  // Must come before the transfer starts, since this setting is what keeps the chunk transfer
  // below off direct routes.
  mgr->SetRelayOnly(true);
  roomDirect().stopPunchOnConnected();
  refreshTaskP2PPath(task);
  emitEventValues(events::kTransportMode, nlohmann::json::array({"正在尝试备用线路"}));
  writeLog("正在尝试备用线路");
  Status st = roomDirect().executeWebRTCTransfer(task, handshake, true);
  // After success the manager stays relay-only until a direct attempt.
  if (!st && checkTransferTask(task)) mgr->SetRelayOnly(false);
  return st;
}

// ---- multi-relay upload ----

Status App::executePGMultiRelayTransfer(const TaskRef& task) {
  if (!task) return Fail(core::ErrPGSizeLimit);
  std::string taskID, offerID, peerID, fileName, direction, qos, path, nat, room, me;
  std::map<std::string, std::string> grants;
  int64_t size = 0;
  {
    // One lock covers the task's fields and the App's room, client ID and NAT type, so they belong
    // to the same moment.
    std::shared_lock lk(mu_);
    taskID = task->ID;
    offerID = task->OfferID;
    peerID = task->PeerID;
    fileName = task->FileName;
    direction = task->Direction;
    qos = task->QOSClass;
    path = task->Path;
    grants = task->RelayGrants;
    size = task->FileSize;
    nat = natType_;
    room = currentGroup_;
    me = clientID_;
  }
  if (size >= kRelaySizeLimit) return Fail(core::ErrPGSizeLimit);
  if (Status c = checkTransferTask(task); !c) return c;
  TransferServices& svc = transferServices();
  // Relays carry only sealed blocks: without the task's key no relay is asked.
  Bytes blockKey = svc.RelayTaskEncryptionKey(taskID);
  if (blockKey.size() != core::relaypath::kBlockKeySize) return Fail(core::ErrRelayBlockKeyMissing);

  std::vector<common::P2PAdvertisePayload> candidates = svc.RelayPeersByScore();
  if (candidates.size() > kRelayCandidates) candidates.resize(kRelayCandidates);
  {
    std::unique_lock lk(mu_);
    // Records that candidates existed, before any was asked; it stays true even if all of them
    // refuse.
    task->RelayRecommended = !candidates.empty();
  }
  std::vector<std::string> failures;
  std::vector<common::P2PAdvertisePayload> accepted;
  // Peers are asked one after another, so three silent ones cost about 4.5 s of waiting. A send
  // error or refusal only adds to failures, and the loop moves on to the next peer.
  for (size_t j = 0; j < candidates.size(); ++j) {
    const auto& c = candidates[j];
    if (Status st = checkTransferTask(task); !st) return st;
    writeLogf("Trying relay peer {}/{}: client={} peer={} score={}", j + 1, candidates.size(), c.client_id,
              c.peer_id, c.relay_score);
    // Taken before the request is written, as waitRelayDecision needs, so that even an immediate
    // answer counts.
    const WallTime since = clock_->WallNow();
    core::relaypath::P2PRelayRequest r;
    r.target = c;
    r.requestClientID = me;
    r.requestDirection = direction;
    // A peer without a grant in the map is still asked, with relayGrant left at its default.
    if (auto g = grants.find(c.client_id); g != grants.end()) r.relayGrant = g->second;
    r.qosClass = qos;
    r.requestNAT = nat;
    const common::SignalMessage msg = core::relaypath::BuildP2PRelayRequestMessage(room, me, taskID, offerID, r);
    auto text = common::EncodeSignalMessage(msg);
    Status sent = text ? writeWS(*text) : Status(Fail(text.error()));
    if (!sent) {
      failures.push_back(fmt::format("{} send error: {}", c.client_id, sent.error().Message()));
      continue;
    }
    const auto d = waitRelayDecision(c.client_id, taskID, since, kMultiRelayDecisionWait);
    // A task stopped during the wait returns its own status here instead of being listed as a peer
    // that didn't answer.
    if (Status st = checkTransferTask(task); !st) return st;
    if (d.accepted) accepted.push_back(c);
    else failures.push_back(fmt::format("{} decision: {}", c.client_id, d.reason.empty() ? "timeout" : d.reason));
  }
  // No acceptance at all has its own error. With exactly one, the message below also lists why the
  // others dropped out.
  if (accepted.empty()) return Fail(core::relaypath::BuildRelayAttemptsExhaustedError(failures));
  if (accepted.size() < kMinRelayPeers)
    return Failf("peer relay requires at least {} accepted relay clients, got {}: {}", kMinRelayPeers,
                 accepted.size(), fmt::join(failures, "; "));

  core::relaypath::RelayPlan plan =
      core::relaypath::BuildRelayPlanFromPeersWithBlockSize(size, kMultiRelayBlockSize, accepted, kRelayThroughputFloor);
  if (plan.assignments.empty()) return Fail("relay assignments empty");
  // A peer that accepted may still get no block from the plan, so peers are counted again. Shares
  // of 5, 3 and 0 leave two relays and pass; 8 and 0 leave one and fail.
  std::vector<std::string> withBlocks;
  for (const auto& a : accepted)
    if (auto d = plan.distribution.find(a.client_id); d != plan.distribution.end() && d->second > 0)
      withBlocks.push_back(a.client_id);
  if (withBlocks.size() < kMinRelayPeers)
    return Failf("multi-relay plan requires at least {} relay clients with assigned blocks, got {}", kMinRelayPeers,
                 withBlocks.size());
  {
    std::unique_lock lk(mu_);
    task->RelayNodeID = fmt::format("{}", fmt::join(withBlocks, ","));
  }

  common::RelayPlanPayload p;
  p.task_id = taskID;
  p.offer_id = offerID;
  p.target_client_id = peerID;
  p.target_file = fileName;
  p.file_size = size;
  p.block_size = plan.blockSize;
  p.total_blocks = int64_t(plan.assignments.size());
  p.relays = withBlocks;
  p.distribution = plan.distribution;
  for (const auto& a : plan.assignments) {
    auto v = common::JsonValue::FromText(assignmentText(a));
    if (!v) return Fail(v.error());
    p.assignments.push_back(*v);
  }
  auto planText = common::EncodeJson(p);
  if (!planText) return Failf("send relay plan failed: {}", planText.error().Message());
  auto planValue = common::JsonValue::FromText(*planText);
  if (!planValue) return Failf("send relay plan failed: {}", planValue.error().Message());
  // The peers learn the plan before the store is opened or any block is uploaded, and the attempt
  // ends if it can't be sent.
  if (Status st = sendSignal("relay_plan", *planValue); !st) return Failf("send relay plan failed: {}", st.error().Message());

  nlohmann::ordered_json ready = {{"task_id", taskID},
                                  {"relay_count", withBlocks.size()},
                                  {"block_count", plan.assignments.size()},
                                  {"block_size", plan.blockSize},
                                  {"relay_block_map", plan.distribution}};
  emitEventValues(events::kRelayPlanReady, nlohmann::ordered_json::array({ready}));
  writeLogf("Relay plan ready: task={} relays={} blocks={} distribution={}", taskID, withBlocks.size(),
            plan.assignments.size(), mapText(plan.distribution));

  auto mgr = svc.OpenRelayPGManager();
  if (!mgr) return Fail(mgr.error());
  // Guards run in reverse order of declaration: the task context is cancelled first, then the
  // refresh ticker is stopped and waited for, and the store is closed last.
  OnExit closeStore{[&mgr] { (void)(*mgr)->Close(); }};
  if (Status c = checkTransferTask(task); !c) return c;

  const TimePoint start = clock_->Now();
  std::function<void()> stopRefresh = svc.StartRelayTokenRefreshTicker(taskID, kRelayTokenRefresh);
  OnExit stopTicker{[&stopRefresh] {
    if (stopRefresh) stopRefresh();
  }};

  core::MultiRelayUploadParams u;
  u.PGMgr = *mgr;
  u.GroupKey = room;
  u.TaskID = taskID;
  u.FilePath = path;
  u.FileSize = size;
  u.Assignments = plan.assignments;
  u.IsTerminated = [this] { return isTaskTerminated(); };
  u.TerminationReason = [this] { return terminationReason(); };
  // Moves the key out, so blockKey must not be used after this line.
  u.EncryptionKey = std::move(blockKey);
  // The byte count is ignored, so unlike the tunnel upload this path leaves ResumeBytes alone and
  // updates only the percentage.
  u.OnProgress = [this, task](int64_t, double percent) {
    {
      std::unique_lock lk(mu_);
      task->Progress = percent;
    }
    if (!isTaskActive()) return;
    emitEventValues(events::kTransferProgress, nlohmann::json::array({percent}));
    emitTaskUpdated(task);
  };
  auto [ctx, cancel] = transportPluginTaskContext(task);
  ScopedCancel endCtx(cancel);
  // Here a stop can reach the upload in two ways: through this task context and through the
  // IsTerminated callback.
  u.Ctx = ctx;
  if (Status st = core::MultiRelayUpload(u); !st) return st;

  // Counts from just before the ticker starts, so asking the relays and opening the store don't
  // lower the speed. The whole file size is used, since the upload returns only a status.
  const double seconds = std::chrono::duration<double>(clock_->Now() - start).count();
  const core::SpeedStats speed = core::ComputeSpeedStats({}, mib(size), seconds);
  {
    std::unique_lock lk(mu_);
    task->LatencyMS = int64_t(seconds * 1000);
    task->AvgSpeed = speed.average;
    task->PeakSpeed = 0;
    task->ValleySpeed = 0;
    task->Duration = seconds;
  }
  svc.ReportContribution(size, "upload");
  appendUploadBandwidthSample(speed.average, clock_->WallNow());
  return Ok();
}

}  // namespace pelorvane::app
