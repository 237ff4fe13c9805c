// A room App without a network: a scripted socket that the read loop reads
// and the writer records, and recording owners of the signalling kinds.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/app_fakes.h"
#include "common/signal_message.h"

namespace pelorvane::app {

using nlohmann::json;

inline bool eventuallyTrue(const std::function<bool()>& pred,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// Frames to read come from a queue; written frames are kept.
class ScriptedConn : public SignalConn {
 public:
  void SetWriteDeadline(std::optional<TimePoint>) override {}
  Status WriteText(std::string_view text) override {
    std::lock_guard lk(mu);
    if (failWrites) return Fail("socket write failed");
    written.emplace_back(text);
    return Ok();
  }
  Result<std::string> ReadText() override {
    auto f = incoming.Recv();
    if (!f) return Fail("websocket: connection closed");
    return *f;
  }
  // Decoded messages written so far, optionally of one kind.
  std::vector<common::SignalMessage> sent(std::string_view type = {}) {
    std::lock_guard lk(mu);
    std::vector<common::SignalMessage> out;
    for (const auto& w : written) {
      auto m = common::ParseSignalMessage(w);
      if (m && (type.empty() || m->type == type)) out.push_back(*m);
    }
    return out;
  }
  Chan<std::string> incoming{1024};
  std::mutex mu;
  std::vector<std::string> written;
  bool failWrites = false;
};

// Records every call that reaches an owner of a kind.
class RecordingSignalServices : public SignalServices {
 public:
  Recorder rec;
  std::shared_ptr<PeerConnectionHandle> peer;
  bool newMember = false;
  bool canRelay = false;
  bool acceptPlan = true;
  std::vector<common::TransportPluginCapability> advertised;  // parsed from any request
  std::function<void()> onProcessQueue;

  bool ApplyMemberSignal(const std::shared_ptr<SignalConn>&, const common::SignalMessage& m) override {
    rec.add("member " + m.type + " " + m.sender_id);
    return newMember;
  }
  bool ApplySignalConfigFromConnection(const std::shared_ptr<SignalConn>&, std::string_view g,
                                       const common::SignalConfigPayload&) override {
    rec.add(fmt::format("config {}", g));
    return true;
  }
  void ForgetPTCPConnection(const std::shared_ptr<SignalConn>&) override { rec.add("forgetPTCP"); }
  void SendP2PAdvertise(bool force) override { rec.add(fmt::format("advertise {}", force)); }
  std::shared_ptr<PeerConnectionHandle> PeerConnection() override { return peer; }
  Result<ICECandidateInit> ParseICECandidatePayload(const common::JsonValue& p) override {
    if (!p->is_object()) return Fail("unsupported ICE candidate payload type");
    ICECandidateInit c;
    c.candidate = p->value("candidate", "");
    return c;
  }
  void SendNATProfileIfPunching() override { rec.add("natProfile"); }
  void RetryPunchPeerProfile() override { rec.add("retryPunch"); }
  void AllowTaskPunchCandidate(std::string_view s, const ICECandidateInit& c) override {
    rec.add(fmt::format("allowPunch {} {}", s, c.candidate));
  }
  void HandleNATProfileExchange(const common::SignalMessage& m) override { rec.add("natExchange " + m.sender_id); }
  void BeginDownloadAfterStartupProbe(const std::shared_ptr<TransferTask>& t) override {
    rec.add(fmt::format("beginDownload {} thread={}", t->OfferID,
                        std::this_thread::get_id() == caller ? "caller" : "other"));
  }
  void RunRelayForward(std::string task, std::string, int64_t, std::vector<RelayBlockAssignment> a) override {
    rec.add(fmt::format("relayForward {} {}", task, a.size()));
  }
  void HandleRelayReassign(common::RelayReassignPayload p) override { rec.add("reassign " + p.task_id); }
  bool QueueOnlinePGRelayPlan(std::string_view task, std::string_view, int64_t, int64_t, int64_t,
                              const std::vector<RelayBlockAssignment>& a) override {
    rec.add(fmt::format("pgPlan {} {}", task, a.size()));
    return acceptPlan;
  }
  bool HandleOnlinePolicyControl(const common::SignalMessage&, const common::JsonValue&) override {
    rec.add("policyControl");
    return true;
  }
  void HandleFileRouteReply(const std::shared_ptr<SignalConn>&, const common::SignalMessage&) override {
    rec.add("fileRouteReply");
  }
  void HandleAdaptivePathSignal(const common::SignalMessage&) override { rec.add("adaptive"); }
  void HandleTransportPluginSignal(const common::SignalMessage&) override { rec.add("pluginSignal"); }
  Status ApplyTransportPluginCatalog(std::string_view) override {
    rec.add("catalog");
    return Ok();
  }
  void SetComponentWarmupConnection(const std::shared_ptr<SignalConn>&, bool on) override {
    rec.add(fmt::format("warmupConn {}", on));
  }
  std::vector<common::TransportPluginCapability> ParseTransportPluginAdvertisement(
      const common::JsonValue&) override {
    return advertised;
  }
  void UpsertP2PPeer(std::string_view s, const common::P2PAdvertisePayload& p) override {
    rec.add(fmt::format("upsertPeer {} {}", s, p.client_id));
  }
  void NoteRelayAcceptance(std::string_view p, std::string_view t) override {
    rec.add(fmt::format("relayAccepted {} {}", p, t));
  }
  void NoteRelayRejection(std::string_view p, std::string_view t, std::string_view r) override {
    rec.add(fmt::format("relayRejected {} {} {}", p, t, r));
  }
  bool CanActAsRelay() override { return canRelay; }
  // (requester, task) pairs this client agreed to relay for.
  std::set<std::pair<std::string, std::string>> relayAccepted;
  bool RelayRequestAccepted(std::string_view r, std::string_view t) override {
    return relayAccepted.count({std::string(r), std::string(t)}) > 0;
  }
  void SendP2PRelayAccept(std::string_view r, const common::JsonValue&) override { rec.add(fmt::format("relayAccept {}", r)); }
  void SendP2PReject(std::string_view t, std::string_view task, std::string_view r) override {
    rec.add(fmt::format("reject {} {} {}", t, task, r));
  }
  void HandleRelayProbeAssign(common::RelayProbeAssignPayload p) override { rec.add("probeAssign " + p.task_id); }
  void RememberPeerPubKeyAndDerive(std::string_view t, std::string_view k) override {
    rec.add(fmt::format("derive {} {}", t, k));
  }
  void HandleRelayTunnelRelayAssign(common::RelayTunnelAssignPayload p) override { rec.add("tunnelRelay " + p.task_id); }
  void HandleRelayTunnelAssign(common::RelayTunnelAssignPayload p, uint64_t id) override {
    rec.add(fmt::format("tunnel {} {}", p.task_id, id));
  }
  void NoteRelayTunnelReady(std::string_view t, uint64_t id) override { rec.add(fmt::format("tunnelReady {} {}", t, id)); }
  void MaybeStartTunnelRelayReceive(std::string_view t) override { rec.add(fmt::format("tunnelReceive {}", t)); }
  void RotateRelayTunnelLease(std::string_view t, std::string_view r, std::string_view, int64_t e) override {
    rec.add(fmt::format("rotate {} {} {}", t, r, e));
  }
  void TerminateTransferTask(const common::SignalMessage* m) override {
    rec.add(m ? "terminate " + m->sender_id : std::string("terminate local"));
  }
  void HandleTaskCapabilityRefresh(const common::SignalMessage&, const common::JsonValue&) override {
    rec.add("capabilityRefresh");
  }
  void ProcessQueue() override {
    rec.add("processQueue");
    if (onProcessQueue) onProcessQueue();
  }
  void ReceiveOfflineChallenge(const std::shared_ptr<SignalConn>&, const common::SignalMessage&) override {
    rec.add("offlineChallenge");
  }

  std::thread::id caller = std::this_thread::get_id();
};

inline std::string Frame(std::string_view type, std::string_view sender, json payload,
                         std::string_view group = "room-1") {
  common::SignalMessage m{std::string(type), std::string(group), std::string(sender), common::JsonValue(payload)};
  return *common::EncodeSignalMessage(m);
}

// One App in room "room-1" with its socket, events and recording owners.
struct SignalFixture {
  TempDir dir;
  FakeServices fakes;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  EventLog events;
  std::vector<std::string> stdErrLines;
  std::mutex stdErrMu;
  std::shared_ptr<RecordingSignalServices> svc = std::make_shared<RecordingSignalServices>();
  std::shared_ptr<ScriptedConn> conn = std::make_shared<ScriptedConn>();
  std::unique_ptr<App> app;
  std::string me;

  explicit SignalFixture(size_t hashWorkers = 0, std::shared_ptr<TransferServices> transfer = nullptr,
                         std::shared_ptr<SignalServices> signal = nullptr, size_t maxTasks = 0) {
    AppOptions o = testOptions(fakes.all(), dir.path() / "Pelorvane-Client");
    o.clock = clock;
    o.bandwidthHistory = dir.path() / "bandwidth_history.json";
    o.signal = signal ? signal : svc;
    o.offerHashWorkers = hashWorkers;
    o.maxBackgroundTasks = maxTasks;
    o.transfer = std::move(transfer);
    o.stdErr = [this](std::string_view l) {
      std::lock_guard lk(stdErrMu);
      stdErrLines.emplace_back(l);
    };
    app = App::New(prodConfig(), o);
    app->SetWindowHooks(events.hooks());
    app->initLogger();
    // Real time for the writer's lock polling; the App's own timers stay on the fake clock.
    AppTestAccess::setContext(*app, Context::Background());
    app->setCurrentGroup("room-1");
    AppTestAccess::setConn(*app, conn);
    me = app->GetClientID();
  }
  ~SignalFixture() {
    conn->incoming.Close();
    app.reset();
  }

  void feed(const std::string& frame) { app->dispatchSignalFrame(conn, frame); }

  bool sawStdErr(std::string_view line) {
    std::lock_guard lk(stdErrMu);
    return std::find(stdErrLines.begin(), stdErrLines.end(), line) != stdErrLines.end();
  }
  // Events of one name (their JSON argument arrays).
  std::vector<json> eventsNamed(std::string_view name) {
    std::lock_guard lk(events.mu);
    std::vector<json> out;
    for (const auto& [n, p] : events.events)
      if (n == name) out.push_back(json::parse(p));
    return out;
  }
  std::string logText() { return readFile(app->log().Path()); }
};

}  // namespace pelorvane::app
