// An App in a room with a transfer task, fakes of what the tasks use of
// later subsystems, and access to the task state.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/signalling/signal_fixture.h"
#include "app/transfer/transfer_signalling.h"
#include "core/tunnel/relay_node.h"
#include "support/transport_plugin_host_fake.h"

namespace pelorvane::app {

// Reaches into the App for tests. Methods that touch state guarded by mu_ take it themselves,
// shared to read and exclusive to write, so a test must not call them while it holds that lock.
// Results are returned by value and stay usable after the lock is released; a returned task
// pointer still refers to the live object, whose fields are read through read().
struct TransferTestAccess {
  static void setLastSnapshot(App& a, std::shared_ptr<TransferTask> t) {
    std::unique_lock lk(a.mu_);
    a.lastTransferSnapshot_ = std::move(t);
  }
  static std::shared_ptr<TransferTask> lastSnapshot(App& a) {
    std::shared_lock lk(a.mu_);
    return a.lastTransferSnapshot_;
  }
  // Sets the pointer and the flag together, as one state; null clears both. A task gets a fresh
  // queueDone that has not fired, so whatever waits for the runner goes on waiting until the test
  // fires it.
  static void setRunner(App& a, std::shared_ptr<TransferTask> t) {
    std::unique_lock lk(a.mu_);
    a.transferringTask_ = t;
    a.isTransferring_ = t != nullptr;
    if (t) t->queueDone = std::make_shared<Signal>();
  }
  static bool isTransferring(App& a) {
    std::shared_lock lk(a.mu_);
    return a.isTransferring_;
  }
  static bool runnerHolds(App& a, const std::shared_ptr<TransferTask>& t) {
    std::shared_lock lk(a.mu_);
    return a.transferringTask_ == t;
  }
  static void queueRequest(App& a, QueuedFileReq r) {
    std::unique_lock lk(a.mu_);
    // Goes straight into the queue under the lock, without the checks an incoming file_req frame
    // passes.
    a.enqueueFileReqLocked(std::move(r));
  }
  static size_t absentRequesters(App& a) {
    std::shared_lock lk(a.mu_);
    return a.absentRequesters_.size();
  }
  static std::string transferStatus(App& a) {
    std::shared_lock lk(a.mu_);
    return a.transferStatus_;
  }
  // Holds the signalling writer, as a long write would.
  static std::unique_lock<std::mutex> holdWriter(App& a) { return std::unique_lock(a.wsWriteMu_); }
  static size_t ackWaits(App& a) {
    std::shared_lock lk(a.mu_);
    return a.terminationAckWaits_.size();
  }
  static size_t cancelledTasks(App& a) {
    std::shared_lock lk(a.mu_);
    return a.cancelledTaskRequests_.size();
  }
  static bool relayMarked(App& a, const std::string& id) {
    std::shared_lock lk(a.mu_);
    // Looks in both containers, so false proves that the task ID is gone from each of them.
    return a.relayExhaustedTasks_.count(id) > 0 || a.relayExhaustedReasons_.count(id) > 0;
  }
  static bool removed(App& a, const std::string& id) {
    std::shared_lock lk(a.mu_);
    return a.removedTransferTasks_.count(id) > 0;
  }
  static int64_t relayForwardActive(App& a) { return a.relayContribution().relayForwardActive_.load(); }
  // Room tasks of the App running now.
  static size_t roomTasks(App& a) { return a.background_.Running(); }
  static void setRelayListenAddress(App& a, std::string addr) {
    std::unique_lock lk(a.mu_);
    a.relayContribution().relayListenAddress_ = std::move(addr);
  }
  // The running relay listener's bound address and its advertised one ("" when none runs).
  static std::pair<std::string, std::string> relayListener(App& a) {
    // Both addresses are read under one lock, so they belong to the same moment.
    std::shared_lock lk(a.mu_);
    return {a.relayContribution().relayBoundAddr_, a.relayContribution().relayListenAddr_};
  }
  static void setRelayDelegated(App& a, bool on) { a.relayContribution().relayDelegatedToService_ = on; }
  static void setClientID(App& a, std::string id) {
    std::unique_lock lk(a.mu_);
    a.clientID_ = std::move(id);
  }
  static int64_t relayLiveTunnels(App& a) {
    std::shared_lock lk(a.mu_);
    const RelayContributor& c = a.relayContribution();
    // -1 means that there is no relay node, which differs from 0, a node without live tunnels.
    return c.relayNode_ ? c.relayNode_->LiveTunnels() : -1;
  }
  static size_t relayReadyEntries(App& a) {
    std::shared_lock lk(a.mu_);
    return a.relayPaths_->relayTunnels_.ReadyEntries();
  }
  // Reads a task field under the App's lock.
  template <class F>
  static auto read(App& a, F f) {
    // The callback runs with the lock held, so it must not call anything that locks mu_ again. Its
    // result is returned by value, so it outlives the lock.
    std::shared_lock lk(a.mu_);
    return f();
  }
  template <class F>
  static void change(App& a, F f) {
    // Exclusive, so that App threads see either none or all of the changes the callback makes.
    std::unique_lock lk(a.mu_);
    f();
  }
};

// Records what the tasks hand to later subsystems; modes answer as scripted.
class RecordingTransferServices : public TransferServices {
 public:
  Recorder rec;
  std::shared_ptr<core::TransportPluginHost> plugins;
  // Set by TransferFixture once its base has made the clock. Until then calls are recorded with a
  // default time.
  std::shared_ptr<Clock> clock;

  // Guards what tests script and what worker threads record here, apart from rec and the members
  // read without it.
  std::mutex mu;
  // A mode's answer (DirectP2P, PeerRelay, ServerSTUNRelay, PGRelay, Plugin);
  // unset: "<mode> failed".
  std::function<Status(const std::string& mode, const TaskRef& task)> onMode;
  // Each mode tried, in order, with the fake time of the attempt, so tests can check both the
  // sequence and the delays.
  std::vector<std::pair<std::string, TimePoint>> calls;
  // This flag and the next are read without mu, so set them before a transfer starts.
  bool sharedPlugin = false;
  bool pluginHandles = true;
  common::TURNServerConfig turn;
  // RelayPeerCount and RelayPeersByScore both answer from this list; it is returned in the order
  // given and not sorted.
  std::vector<common::P2PAdvertisePayload> relayPeers;
  std::set<std::string> freshProbes;
  // Runs once, at the next RelayPeerCount, before the peers are counted, so a test can change the
  // state just at that point.
  std::function<void()> onRelayPeerCount;
  std::vector<std::string> telemetry;
  Status probe;

  Status AwaitTransferStartupProbe(const TaskRef&) override {
    std::lock_guard lk(mu);
    // Answers at once with the scripted result; there is no real waiting.
    return probe;
  }
  std::vector<std::string> modes() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& c : calls) out.push_back(c.first);
    return out;
  }
  Status run(const std::string& mode, const TaskRef& t) {
    // The script is copied under the lock and called outside it, so it may block, call modes() or
    // change the members guarded by mu without a deadlock.
    std::function<Status(const std::string&, const TaskRef&)> f;
    {
      std::lock_guard lk(mu);
      // Recorded before the answer is known, so a failed attempt is listed as well.
      calls.emplace_back(mode, clock ? clock->Now() : TimePoint{});
      f = onMode;
    }
    if (f) return f(mode, t);
    return Fail(mode + " failed");
  }

  Status ExecuteDirectP2PTransfer(const TaskRef& t, Duration h) override {
    // Whole seconds, cut off and not rounded: 2500 ms is recorded as 2.
    rec.add(fmt::format("handshake {}", std::chrono::duration_cast<std::chrono::seconds>(h).count()));
    return run("DirectP2P", t);
  }
  Status ExecutePeerRelayTransfer(const TaskRef& t) override { return run("PeerRelay", t); }
  Status ExecuteServerSTUNRelayTransfer(const TaskRef& t, Duration) override { return run("ServerSTUNRelay", t); }
  Status ExecutePGRelayTransfer(const TaskRef& t) override { return run("PGRelay", t); }
  StageResult TryTransportPluginTransfer(const TaskRef& t) override {
    // The default result says that no plugin took the task; nothing is recorded as a call then.
    // Otherwise the first field is true and the second carries the outcome, which may be a
    // failure.
    if (!pluginHandles) return {};
    return {true, run("Plugin", t)};
  }
  bool CanNegotiateServerPlugins(const TaskRef&) override { return sharedPlugin; }
  common::TURNServerConfig CurrentTURNConfig() override {
    std::lock_guard lk(mu);
    return turn;
  }
  size_t RelayPeerCount() override {
    std::function<void()> f;
    {
      std::lock_guard lk(mu);
      // Taking the hook out under the lock makes it run once even if several threads ask at the
      // same time.
      f = std::exchange(onRelayPeerCount, nullptr);
    }
    // Called without the lock, so it can lock mu itself to change relayPeers; the count below then
    // includes that change.
    if (f) f();
    std::lock_guard lk(mu);
    return relayPeers.size();
  }
  std::vector<common::P2PAdvertisePayload> RelayPeersByScore() override {
    std::lock_guard lk(mu);
    return relayPeers;
  }
  bool HasFreshRelayProbe(std::string_view id, Duration) override {
    std::lock_guard lk(mu);
    // The age limit is ignored: an ID is fresh exactly when the test has put it in the set.
    return freshProbes.count(std::string(id)) > 0;
  }
  void ReportRelayExecution(std::string_view id, std::string_view label, bool ok, int64_t, std::string_view err,
                            double) override {
    rec.add(fmt::format("relayExec {} {} {} {}", id, label, ok, err));
  }
  void NotifyTransferComplete(const TransferTask& t, std::string_view, std::string_view nat) override {
    rec.add(fmt::format("complete {} {} {}", t.ID, t.Status, nat));
  }
  void TrackTransferError(std::string_view message, std::string_view stack, std::string_view id,
                          std::string_view peer) override {
    std::lock_guard lk(mu);
    telemetry.push_back(fmt::format("{} | {} | {} | {}", message, stack, id, peer));
  }
  void QueueClientDiagnosticEvent(std::string_view room, const ClientDiagnosticEvent& e) override {
    // Tests compare this line word for word, so a change to the order of the fields breaks them.
    rec.add(fmt::format("diag {} {} {} {} {}", room, e.stage, e.actor, e.code, e.taskID));
  }
  void CaptureTaskDiagnostics(std::string_view id) override { rec.add(fmt::format("capture {}", id)); }
  void RecordTaskRouteEvidenceLocked(TransferTask& t, WallTime) override {
    // Called with the App's lock held, so it just reads the task and records; taking that lock
    // here would deadlock. The byte count shows that it was updated before this call.
    rec.add(fmt::format("evidence {} {}", t.ID, t.fileObservedBytes));
  }
  std::shared_ptr<core::TransportPluginHost> TransportPluginManagerLocked() override { return plugins; }
};

// Advances the fake clock by step whenever a timer waits, until pred holds
// (false after limit of real time). A pause after each step keeps the fake
// clock from outrunning threads that have not been scheduled yet.
inline bool advanceUntil(FakeClock& clock, const std::function<bool()>& pred, Duration step,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(20000),
                         std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  // The limit is real time, so a predicate that does not come true ends the wait even when the
  // fake clock stands still.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    // With no timer waiting the clock is left alone, so fake time does not run ahead of a thread
    // that has yet to set one.
    if (clock.WaitForTimers(1, std::chrono::milliseconds(2))) {
      clock.Advance(step);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }
  // One last look, for a predicate that came true during the final step.
  return pred();
}

// Builds a task that belongs to no App until a test installs it. The offer ID follows from the
// task ID, t1 giving offer_t1, and the notices in the tests rely on that and on the peer being
// peer-b.
inline std::shared_ptr<TransferTask> makeTask(std::string id, std::string status, std::string direction = "download",
                                              int64_t size = 1000) {
  auto t = std::make_shared<TransferTask>();
  t->ID = std::move(id);
  t->Status = std::move(status);
  t->Direction = std::move(direction);
  // Reads t->ID and not id, which has been moved from.
  t->OfferID = "offer_" + t->ID;
  t->PeerID = "peer-b";
  t->FileName = "file.bin";
  t->FileSize = size;
  return t;
}

// The peer of the fixture's App answers capability refreshes at once.
class AnsweringConn : public ScriptedConn {
 public:
  // Atomic because the test thread sets and clears it while App threads may be writing. While it
  // is null the connection just records.
  std::atomic<App*> app{nullptr};
  // Turn it off to play a peer that stays silent.
  std::atomic<bool> answer{true};
  Status WriteText(std::string_view text) override {
    // Goes to the scripted connection first, so the request is recorded before its answer arrives,
    // and a write scripted to fail gets no answer.
    Status st = ScriptedConn::WriteText(text);
    auto m = common::ParseSignalMessage(text);
    App* a = app.load();
    if (!st || !a || !answer || !m || m->type != "file_req" || !m->payload.IsObject()) return st;
    const json& p = *m->payload;
    // Only a request is answered; answering a response as well could set off an endless exchange.
    if (p.value("capability_refresh", "") != "request") return st;
    // The roles are swapped: the sender of the request becomes the target, and the refresh, task
    // and offer IDs are echoed so that the App can match the answer.
    json r = {{"capability_refresh", "response"},      {"capability_refresh_id", p.value("capability_refresh_id", "")},
              {"target_client_id", m->sender_id},     {"task_id", p.value("task_id", "")},
              {"offer_id", p.value("offer_id", "")}};
    // Runs on the writing thread, so the App handles the answer before WriteText returns.
    a->dispatchSignalFrame(nullptr, Frame("file_req", p.value("target_client_id", ""), r, m->group_key));
    return st;
  }
};

// An App connected to the answering peer, with the recording services in place of the real ones.
// Setup leaves no events behind, so a test sees just what it causes.
struct TransferFixture : SignalFixture {
  std::shared_ptr<RecordingTransferServices> transfer;
  std::shared_ptr<TransferSignalServices> signalling;
  std::shared_ptr<AnsweringConn> peer = std::make_shared<AnsweringConn>();
  explicit TransferFixture(std::shared_ptr<RecordingTransferServices> t = std::make_shared<RecordingTransferServices>(),
                           std::shared_ptr<TransferSignalServices> s = std::make_shared<TransferSignalServices>())
      : SignalFixture(0, t, s), transfer(std::move(t)), signalling(std::move(s)) {
    // The services are handed to the App's constructor and so exist before it; they can be bound
    // to it only now.
    signalling->Bind(app.get());
    transfer->clock = clock;
    // Set before the connection is installed, so the first request the App writes can already be
    // answered.
    peer->app = app.get();
    AppTestAccess::setConn(*app, peer);
    events.take();
  }
  ~TransferFixture() {
    // This body runs before the base is torn down. Clearing the pointer first stops the peer from
    // calling into an App that is going away; closing the incoming side then ends its stream of
    // frames.
    peer->app = nullptr;
    peer->incoming.Close();
  }
  // Names of the events since the last call.
  std::vector<std::string> eventNames() {
    std::vector<std::string> out;
    // Drains the record, so a later take() or eventNames() does not see these events again.
    for (auto& [n, d] : events.take()) out.push_back(n);
    return out;
  }
  // The one argument of each event of a name since the last call.
  std::vector<json> take(std::string_view name) {
    std::vector<json> out;
    // Events of other names are drained too and lost. To check several names from one action, call
    // events.take() and sort them out in the test, or use count() first.
    for (auto& [n, d] : events.take())
      if (n == name) out.push_back(json::parse(d)[0]);
    return out;
  }
  // The events of a name so far, not taken.
  size_t count(std::string_view name, std::string_view containing = {}) {
    // Locks the recorder directly because take() would empty it. The default empty text is found
    // in any data, so it counts every event of that name.
    std::lock_guard lk(events.mu);
    size_t n = 0;
    for (const auto& [k, d] : events.events)
      if (k == name && d.find(containing) != std::string::npos) n++;
    return n;
  }
};

}  // namespace pelorvane::app
