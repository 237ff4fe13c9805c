// Recording fakes of the services the App calls, a recording window, and
// access to the App's private state for tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "common/transfer_policy.h"
#include "core/resume/resume_writer.h"
#include "platform/machine_guid.h"
#include "support/temp_dir.h"

namespace pelorvane::app {

// Static doors into the App's private state. Functions that take a lock take it themselves, so a
// test must not call them while holding that same mutex. Writers of mu_ state lock it exclusively
// and readers share it; the connection and the offer hash jobs have mutexes of their own.
struct AppTestAccess {
  // Swaps the pointer only, without the session binding that makeActiveTask adds; a null task
  // clears it.
  static void setActiveTask(App& a, std::shared_ptr<TransferTask> t) {
    std::unique_lock lk(a.mu_);
    a.activeTask_ = std::move(t);
  }
  // As a request or a download makes it: bound to its peer's signalling session.
  static void makeActiveTask(App& a, std::shared_ptr<TransferTask> t) {
    // One lock covers both steps, so no other holder of mu_ sees the task active but not yet
    // bound. The pointer is copied here because the binding still needs it.
    std::unique_lock lk(a.mu_);
    a.activeTask_ = t;
    a.bindTaskToPeerSessionLocked(t);
  }
  // The connection is guarded by wsWriteMu_, not by mu_.
  static void setConn(App& a, std::shared_ptr<SignalConn> c) {
    std::lock_guard w(a.wsWriteMu_);
    a.wsConn_ = std::move(c);
  }
  // Hands out the mutex itself so that a test can hold it and keep connection writes waiting. The
  // holder must not call setConn, which locks it again.
  static std::mutex& wsWriteMu(App& a) { return a.wsWriteMu_; }
  static void setTransferring(App& a, bool on) {
    std::unique_lock lk(a.mu_);
    a.isTransferring_ = on;
  }
  // What the App's destructor does first.
  static void endLife(App& a) { a.lifeCancel_(); }
  static void setContext(App& a, Context ctx) {
    std::unique_lock lk(a.mu_);
    a.ctx_ = std::move(ctx);
  }
  // Replaces the members and the DSN, but only ever adds the one profile entry, "peer", with a
  // null value. It also resets the adaptive path version to 1, so call setAdaptivePathVersion
  // after it, not before.
  static void setRoomState(App& a, std::vector<std::string> members, bool withProfile, std::string dsn) {
    std::unique_lock lk(a.mu_);
    a.members_ = std::move(members);
    if (withProfile) a.memberProfiles_["peer"] = nullptr;
    a.pgDSN_ = std::move(dsn);
    a.adaptivePathVersion_ = 1;
  }
  // As a "leave" of the member (left) or its "join" again would.
  static void setDeparted(App& a, const std::string& id, bool left) {
    std::unique_lock lk(a.mu_);
    // Leaving runs the App's own bookkeeping, while returning just erases the entry; erasing an
    // unknown id does nothing.
    if (left) a.noteDepartedLocked(id);
    else a.departedMembers_.erase(id);
  }
  // Adds members and profiles together, so zero proves that both are empty. Two members set with a
  // profile on a fresh App give 3.
  static size_t memberCount(App& a) {
    std::shared_lock lk(a.mu_);
    return a.members_.size() + a.memberProfiles_.size();
  }
  static int adaptivePathVersion(App& a) {
    std::shared_lock lk(a.mu_);
    return a.adaptivePathVersion_;
  }
  // Does not close the manager it replaces; it only drops the App's reference to it.
  static void setP2P(App& a, std::shared_ptr<P2PManager> m) {
    std::unique_lock lk(a.mu_);
    a.p2pMgr_ = std::move(m);
  }
  static void setStoragePath(App& a, std::filesystem::path p) {
    std::unique_lock lk(a.mu_);
    a.storagePath_ = std::move(p);
  }
  static void setInstallPaths(App& a, std::optional<core::installroot::Paths> p) {
    std::unique_lock lk(a.mu_);
    a.installPaths_ = std::move(p);
  }
  // The callback receives the options by reference and can change them in place.
  static void setAdaptiveLinkOptions(App& a, std::function<void(core::P2PManagerOptions&)> f) {
    std::unique_lock lk(a.mu_);
    a.adaptiveLinkOptions_ = std::move(f);
  }
  // The callback takes ownership of a connection and returns the one to use, so a test can wrap it
  // or put another in its place.
  static void setAdaptiveLinkStream(
      App& a, std::function<std::unique_ptr<core::pluginwire::TransportPluginConn>(
                  std::string_view, std::unique_ptr<core::pluginwire::TransportPluginConn>)>
                  f) {
    std::unique_lock lk(a.mu_);
    a.adaptiveLinkStream_ = std::move(f);
  }
  // A copy of the relay flags and generations that a test can inspect without holding the lock.
  // relayOwnership fills it by position, so the order of the fields matters.
  struct RelayOwnership {
    bool delegated = false, handoff = false, recovering = false, expired = false, explicitlyStopped = false;
    uint64_t recoveryGeneration = 0, observationGeneration = 0;
  };
  static RelayOwnership relayOwnership(App& app) {
    RelayContributor& a = app.relayContribution();
    // Taken once for all seven values, so that those guarded by this mutex belong to the same
    // moment.
    std::lock_guard lk(a.relayOwnershipMu_);
    // The first five are all bool: two swapped entries would still compile and report the wrong
    // flag.
    return {a.relayDelegatedToService_.load(), a.relayServiceHandoffPending_, a.relayServiceRecoveryActive_,
            a.relayServiceRecoveryExpired_,    a.relayServiceExplicitlyStopped_.load(),
            a.relayServiceRecoveryGeneration_, a.relayServiceObservationGeneration_};
  }
  static void setCurrentGroup(App& a, std::string room) {
    std::unique_lock lk(a.mu_);
    a.currentGroup_ = std::move(room);
  }
  // Takes no lock and writes the two values one after the other, so set them before starting work
  // that reads both.
  static void setRelayCounters(App& a, int64_t forwarded, bool delegated) {
    a.relayContribution().relayForwardedBytes_ = forwarded;
    a.relayContribution().relayDelegatedToService_ = delegated;
  }
  // Needs an App whose resume writer exists, as the pointer is not checked.
  static bool resumeWriterClosed(App& a) { return a.resumeWriter_->Closed(); }
  static std::string displayName(App& a) {
    std::shared_lock lk(a.mu_);
    return a.deviceDisplayName_;
  }
  static size_t runningTasks(App& a) { return a.background_.Running(); }
  // Waits until the tasks that frames started (peer tasks, short work) are done.
  static bool waitIdle(App& a) {
    // Peer tasks are joined first, so short work they queue before ending is covered by the second
    // wait. Only that second wait has a limit, ten seconds; the result is its result.
    a.peerTasks_.Join();
    return a.shortWork_.WaitIdle(std::chrono::seconds(10));
  }
  // Holds one background task slot until release fires.
  static bool holdTaskSlot(App& a, std::shared_ptr<Signal> release) {
    // The task keeps its own reference to the signal, so the caller may drop its pointer. It waits
    // on the background context, so a test that never fires the signal leaves the slot occupied.
    return a.background_.Spawn("hold", [release] { release->Wait(Context::Background()); });
  }
  // Running count first, then the number of jobs, read under one lock so that the pair is
  // consistent.
  static std::pair<size_t, size_t> offerHashState(App& a) {
    std::lock_guard lk(a.offerHashMu_);
    return {a.offerHashRunning_, a.offerHashJobs_.size()};
  }
  // Zero also stands for having no policy, so tests should use revisions above zero.
  static uint64_t policyRevision(App& a) {
    std::shared_lock lk(a.mu_);
    return a.transferPolicy_ ? a.transferPolicy_->revision : 0;
  }
  static size_t peerTasksDropped(App& a) { return a.peerTasks_.Dropped(); }
  static size_t offerHashWorkers(App& a) {
    std::lock_guard lk(a.offerHashMu_);
    return a.offerHashRunning_;
  }
  static void addOffer(App& a, FileOffer o) {
    std::unique_lock lk(a.mu_);
    a.offers_.Add(std::make_shared<FileOffer>(std::move(o)));
  }
  // Needs an active task: the pointer is used without a check, so call setActiveTask or
  // makeActiveTask first.
  static void setTaskStatus(App& a, std::string status) {
    std::unique_lock lk(a.mu_);
    a.activeTask_->Status = std::move(status);
  }
  // The lock covers only the copying of the pointer; the task's fields are read later without it.
  static std::shared_ptr<TransferTask> activeTask(App& a) {
    std::shared_lock lk(a.mu_);
    return a.activeTask_;
  }
  static void setCancelledRequest(App& a, const std::string& receiver, const std::string& task, std::string offer) {
    std::unique_lock lk(a.mu_);
    // The key is receiver, a NUL byte, then task. The NUL keeps "ab" with "c" apart from "a" with
    // "bc". It is built with a count because appending the literal "\0" would add nothing. The key
    // must match the App's own form, or the entry is never found.
    a.cancelledTaskRequests_[receiver + std::string(1, '\0') + task] = std::move(offer);
  }
  static bool noPendingAdmissions(App& a) {
    std::shared_lock lk(a.mu_);
    return a.relayAdmissionPending_.empty();
  }
  static void failStartupNoDataDir(App& a, const Context& ctx, const App::ProgressFunc& progress) {
    a.failStartupNoDataDir(ctx, progress);
  }
  static void setAdaptivePathVersion(App& a, int v) {
    std::unique_lock lk(a.mu_);
    a.adaptivePathVersion_ = v;
  }
};

// One ordered record of every call the fakes saw.
class Recorder {
 public:
  // Locked because fakes may be called from several threads; entries stand in the order in which
  // the lock was won.
  void add(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  // Returns a copy, so a test can walk it while calls are still being added.
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Matches whole entries, arguments included: "relay.install" does not find "relay.install
  // manual=true". It must not lock mu_ itself, since calls() does.
  bool has(const std::string& s) {
    auto c = calls();
    return std::find(c.begin(), c.end(), s) != c.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Stands in for direct connectivity. Some calls go into the shared Recorder, some are only
// counted, and others answer with what the test has set. The Recorder is held by reference and
// must outlive this object.
class FakeDirect : public DirectConnectivity {
 public:
  explicit FakeDirect(Recorder& r) : r_(r) {}
  bool Built() const override { return true; }
  void StartStartupNetworkProbe() override { r_.add("direct.startProbe"); }
  StartupNetworkProbeStatus GetStartupNetworkProbeStatus() override { return {}; }
  void InitNetworkProfile(const Context&) override { r_.add("bg:direct.networkProfile"); }
  std::string QueryPublicIP(const Context& ctx, std::string_view host) override {
    // Puts the result of ctx.Done() in the entry, so a test can assert on the context that the App
    // passed.
    r_.add(fmt::format("bg:direct.publicIP {} cancellable={}", host, ctx.Done()));
    return "";
  }
  void ResetPunchSession() override { r_.add("direct.resetPunch"); }
  void RefreshPeerHost() override { r_.add("direct.refreshHost"); }
  // Counted, not recorded, so it does not show up in the Recorder's order of calls.
  void EnsureLocalPortMapping(const Context&) override { portMappings++; }
  std::atomic<int> portMappings{0};
  // The relay listener's router mapping: each call counted, answered by
  // onRelayMapping (none: nothing mapped, no failure).
  core::PortMappingOutcome MapRelayListenerPort(const Context&, std::string_view addr) override {
    relayMappings++;
    std::function<core::PortMappingOutcome(std::string_view)> f;
    {
      // The callback is copied under the lock and run after its release, so it may itself call
      // setRelayMapping and a slow one does not block the other members.
      std::lock_guard lk(profileMu);
      f = onRelayMapping;
    }
    return f ? f(addr) : core::PortMappingOutcome{};
  }
  void ReleaseRelayListenerPort() override { relayReleases++; }
  std::atomic<int> relayMappings{0}, relayReleases{0};
  void setRelayMapping(std::function<core::PortMappingOutcome(std::string_view)> f) {
    std::lock_guard lk(profileMu);
    onRelayMapping = std::move(f);
  }
  Result<BandwidthHistory> LoadRuntimeBandwidthHistory() override {
    // No samples means no stored history. The field has no lock, so fill it before the App can ask
    // for it.
    if (history.samples.empty()) return Fail("missing");
    return history;
  }
  BandwidthHistory history;
  // The runtime network profile; none: it cannot be loaded.
  Result<core::NetworkProfile> LoadNetworkProfile() override {
    std::lock_guard lk(profileMu);
    if (!profile) return Fail("network profile missing");
    return *profile;
  }
  void setProfile(std::optional<core::NetworkProfile> p) {
    std::lock_guard lk(profileMu);
    profile = std::move(p);
  }
  // The advertisement for each force flag (unset: nothing to send), and the flags asked for.
  Result<std::string> P2PAdvertiseMessage(std::string_view, std::string_view, bool force) override {
    std::lock_guard lk(profileMu);
    // Noted before the check below, so that requests which fail are listed too.
    advertiseForces.push_back(force);
    if (!advertise) return Fail("network profile not built");
    // Runs with profileMu held, unlike the relay mapping callback: it must not call setAdvertise,
    // setProfile or other members that take this mutex.
    return advertise(force);
  }
  void setAdvertise(std::function<Result<std::string>(bool force)> f) {
    std::lock_guard lk(profileMu);
    advertise = std::move(f);
  }
  std::vector<bool> advertiseCalls() {
    std::lock_guard lk(profileMu);
    return advertiseForces;
  }

 private:
  Recorder& r_;
  // Guards the relay mapping and the advertisement state as well as the profile.
  std::mutex profileMu;
  std::optional<core::NetworkProfile> profile;
  std::function<core::PortMappingOutcome(std::string_view)> onRelayMapping;
  std::function<Result<std::string>(bool)> advertise;
  std::vector<bool> advertiseForces;
};

class FakeOnline : public OnlineRoutes {
 public:
  explicit FakeOnline(Recorder& r) : r_(r) {}
  bool Built() const override { return true; }
  void PruneOnlineDeliveryRecords(const std::filesystem::path& dir, WallTime) override {
    // Uses the platform's own path form, so build the expected entry with string() too.
    r_.add("online.prune " + dir.string());
  }
  void ReplayStoredOnlineDelivery(const Context&, const common::SignalMessage& m, const online::OnlinePolicyControl&,
                                  const std::filesystem::path&) override {
    // Only the sender id is kept; neither the policy control nor the folder can be checked from
    // the entry.
    r_.add("online.stored " + m.sender_id);
  }

 private:
  Recorder& r_;
};

class FakePlugins : public TransportPlugins {
 public:
  explicit FakePlugins(Recorder& r) : r_(r) {}
  bool Built() const override { return true; }
  void InitTransportPlugins(const Context&) override { r_.add("plugins.init"); }
  void CloseTransportPlugins() override { r_.add("plugins.close"); }
  void RunBackgroundComponentWarmup() override { r_.add("plugins.warmup"); }
  // The flag is written as a word, for example "plugins.notify true".
  void NotifyComponentWarmup(bool reset) override { r_.add(fmt::format("plugins.notify {}", reset)); }

 private:
  Recorder& r_;
};

class FakeRelay : public RelayContribution {
 public:
  explicit FakeRelay(Recorder& r) : r_(r) {}
  bool Built() const override { return true; }
  Status ReconcileRelayServiceOwnership(std::string_view reason, bool action) override {
    r_.add(fmt::format("relay.reconcile {} {}", reason, action));
    // Always fails once the call is recorded, so the App takes its path for a service that cannot
    // be controlled.
    return Fail("scm unavailable");
  }
  Result<ServiceStatus> GetServiceStatus() override {
    r_.add("relay.status");
    return status;
  }
  Result<std::string> ServiceInstall(bool manual) override {
    r_.add(fmt::format("relay.install manual={}", manual));
    return std::string("ok");
  }
  Result<std::string> ServiceUninstall() override {
    r_.add("relay.uninstall");
    return std::string("ok");
  }
  // Not recorded, so polling leaves no entries.
  Result<HeadlessRuntimeStatus> ReadHeadlessRuntimeStatus(Duration) override { return runtime; }
  // Both answers can be replaced by a test. By default the service is not installed and the
  // runtime status fails to load. They have no lock, so set them before the App reads them.
  Result<ServiceStatus> status = ServiceStatus{"not_installed", ""};
  Result<HeadlessRuntimeStatus> runtime = Fail("no service");

 private:
  Recorder& r_;
};

// Its start and stop entries go to the same Recorder as those of the other fakes, so their
// relative order can be checked.
class FakeAccount : public Account {
 public:
  explicit FakeAccount(Recorder& r) : r_(r) {}
  bool Built() const override { return true; }
  void InitAuth() override { r_.add("account.init"); }
  void StopAuthFlow() override { r_.add("account.stop"); }

 private:
  Recorder& r_;
};

class FakeFolder : public FolderSync {
 public:
  explicit FakeFolder(Recorder& r) : r_(r) {}
  bool Built() const override { return true; }
  void InitFolder() override { r_.add("folder.init"); }
  void StopFolderEngines() override { r_.add("folder.stop"); }

 private:
  Recorder& r_;
};

class FakeUpdate : public SelfUpdate {
 public:
  explicit FakeUpdate(Recorder& r) : r_(r) {}
  bool Built() const override { return true; }
  void InitUpgradeState() override { r_.add("update.initState"); }
  void ApplyStagedUpgradeOnStartup() override { r_.add("update.applyStaged"); }
  void CleanupOldVersions(const Context&) override { r_.add("bg:update.cleanupOld"); }
  // Returns at once, so the task that runs it ends instead of looping.
  void UpgradeLoop(const Context&) override { r_.add("bg:update.loop"); }
  Result<std::string> GetUpgradeState() override { return std::string("{}"); }

 private:
  Recorder& r_;
};

class FakeReports : public TransferReports {
 public:
  explicit FakeReports(Recorder& r) : r_(r) {}
  bool Built() const override { return true; }
  void EnsureTransferReportOutbox() override { r_.add("reports.ensure"); }
  void StopTransferReportOutbox() override { r_.add("reports.stop"); }

 private:
  Recorder& r_;
};

class FakeP2P : public P2PManager {
 public:
  explicit FakeP2P(Recorder& r) : r_(r) {}
  // Each call adds an entry, so closing twice shows up as two.
  Status Close() override {
    r_.add("p2p.close");
    return Ok();
  }

 private:
  Recorder& r_;
};

// Owns the Recorder and the three fakes that tests adjust or inspect. An App keeps shared pointers
// to the fakes, but these only refer to rec, so this object must outlive the App.
struct FakeServices {
  // Declared first: it is built before the fakes that refer to it and destroyed after them.
  Recorder rec;
  std::shared_ptr<FakeDirect> direct = std::make_shared<FakeDirect>(rec);
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>(rec);
  std::shared_ptr<FakeUpdate> update = std::make_shared<FakeUpdate>(rec);

  // Each call reuses the three members but makes new objects for the other five services; all of
  // them write to the same Recorder.
  Services all() {
    Services s;
    s.direct = direct;
    s.online = std::make_shared<FakeOnline>(rec);
    s.plugins = std::make_shared<FakePlugins>(rec);
    s.relay = relay;
    s.account = std::make_shared<FakeAccount>(rec);
    s.folder = std::make_shared<FakeFolder>(rec);
    s.update = update;
    s.reports = std::make_shared<FakeReports>(rec);
    return s;
  }
};

// Records events the App emitted.
struct EventLog {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  WindowHooks hooks() {
    WindowHooks h;
    // Captures this, so the log must outlive every holder of the hooks. The views are copied into
    // strings because they may not last beyond the call.
    h.emitEvent = [this](const Context&, std::string_view n, std::string_view d) {
      std::lock_guard lk(mu);
      events.emplace_back(std::string(n), std::string(d));
    };
    return h;
  }
  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard lk(mu);
    // Takes the events and empties the log under one lock, so none is lost or returned twice; the
    // next call gives only later ones.
    return std::exchange(events, {});
  }
};

using pelorvane::testing::TempDir;

inline void writeFile(const std::filesystem::path& p, std::string_view content) {
  pelorvane::testing::WriteText(p, std::string(content));
}
inline std::string readFile(const std::filesystem::path& p) { return pelorvane::testing::ReadText(p); }

// Writes a resume state file under base as it is (its updated_at kept).
inline void writeResumeState(const std::filesystem::path& base, const core::ResumeState& s) {
  auto text = core::EncodeResumeState(s);
  // ASSERT_TRUE leaves only this function, so after an encoding failure the test itself runs on
  // without the file.
  ASSERT_TRUE(text) << text.error().Message();
  writeFile(core::ResumeDir(base) / (s.task_id + ".json"), *text);
}

// Sets a file's modification time to now minus age.
inline void ageFile(const std::filesystem::path& p, std::chrono::seconds age) {
  std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - age);
}

// Fixes what would otherwise depend on the machine: the log outputs are silent, and the machine
// GUID and client id are constants. The working folder is taken from exe, so pass a path with a
// parent.
inline AppOptions testOptions(Services s, const std::filesystem::path& exe) {
  AppOptions o;
  o.services = std::move(s);
  o.logEcho = [](std::string_view) {};
  o.stdLog = [](std::string_view) {};
  o.stdErr = [](std::string_view) {};
  o.exePath = exe;
  o.workingDir = exe.parent_path();
  o.machineGuid = std::make_shared<platform::FakeMachineGuid>(std::string("0123456789abcdef0123456789abcdef"));
  o.machineClientID = [] { return std::string("client_0a1b2c3d4e5f"); };
  return o;
}

// Makes a new object each time, so a test may change its copy without affecting another.
inline std::shared_ptr<config::AppConfig> prodConfig() {
  auto c = std::make_shared<config::AppConfig>();
  c->Version = "2.11.29";
  c->Env = "prod";
  c->ServerHost = "example.test:50010";
  return c;
}

}  // namespace pelorvane::app
