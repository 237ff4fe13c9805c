// A recording plugin host for the set-up and warm-up tests: a factory whose
// managers and controllers write every call into one list and answer as the
// test scripts them.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_fakes.h"
#include "app/plugins/app_transport_plugins.h"
#include "app/plugins/transport_plugin_seam.h"
#include "base/task.h"
#include "core/plugins/transport_plugin_host.h"

namespace pelorvane::app {

// One list takes the calls of the factory, its managers and its controller, so a test can check
// the order of calls made on different objects. The mutex covers each access, since the set-up may
// record while the test's thread reads.
struct HostRecorder {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  // Returns a copy, so the caller can search or compare it without the lock while more calls
  // arrive.
  std::vector<std::string> list() {
    std::lock_guard lk(mu);
    return calls;
  }
  // Matches whole entries, not prefixes: asking for "controller.apply 5" does not count
  // "controller.apply 50".
  size_t count(std::string_view c) {
    std::lock_guard lk(mu);
    return size_t(std::count(calls.begin(), calls.end(), c));
  }
};

// Whole seconds left until ctx's deadline, or -1 without one.
inline long secondsLeft(const Context& ctx) {
  auto d = ctx.Deadline();
  if (!d) return -1;
  // Measured on the context's own clock, so under a fake clock that stands still a 90 s limit
  // reads exactly 90. The cast drops the fraction: 1.9 s left gives 1, and a deadline 1.5 s in the
  // past gives -1, the same as no deadline.
  return long(std::chrono::duration_cast<std::chrono::seconds>(*d - ctx.clock()->Now()).count());
}

inline common::TransportPluginSnapshot snapshot(std::string id, std::string state, bool enabled = true) {
  common::TransportPluginSnapshot s;
  s.ID = std::move(id);
  s.State = std::move(state);
  s.Stage = "configuration";
  s.Enabled = enabled;
  return s;
}

// Serves as both the placeholder and the real manager; the name given at construction tells their
// entries apart. The snapshots are guarded by mu_ and the flags are atomic, because a test can
// change them while the set-up runs on another thread.
class RecordingManager : public TransportPluginSetupManager {
 public:
  RecordingManager(HostRecorder& r, std::string name) : r_(r), name_(std::move(name)) {
    snaps_ = core::FreshTransportPluginSnapshots();
  }
  void setSnapshots(std::vector<common::TransportPluginSnapshot> s) {
    std::lock_guard lk(mu_);
    snaps_ = std::move(s);
  }
  // An id without a record changes nothing.
  void setState(std::string_view id, std::string state) {
    std::lock_guard lk(mu_);
    for (auto& s : snaps_)
      if (s.ID == id) s.State = state;
  }
  void setBuiltinTailcat(bool on) { builtin_ = on; }
  // Answers the per-file preparation as a manager with a controller does.
  void setDemandPreparation(bool on) { demand_ = on; }
  bool HasDemandPreparation() override { return demand_; }
  Status PrepareForDemand(const Context&, const std::vector<std::string>& ids) override {
    // An empty list is written as "<all>"; the ids etcat and tailcat together would be written as
    // "prepareForDemand etcat,tailcat".
    const std::string which = ids.empty() ? std::string("<all>") : fmt::format("{}", fmt::join(ids, ","));
    add(fmt::format("prepareForDemand {}", which));
    return Ok();
  }
  // Holds Initialize until released (or its context ends).
  void holdInitialize() { hold_ = true; }
  void releaseInitialize() { release_.Fire(); }
  // Read without a lock, so set it before the set-up can reach ProbeStartupComponent. While it is
  // empty, the component asked about is reported as "ready".
  std::function<std::vector<TransportPluginStartupProbeResult>(const Context&, std::string_view)> probe;
  bool hasRelayAuthorizer() const { return hasAuthorizer_; }

  std::vector<core::TransportPluginHostCapability> Capabilities() override { return {}; }
  std::vector<common::TransportPluginSnapshot> Snapshots() override {
    std::lock_guard lk(mu_);
    return snaps_;
  }
  std::vector<std::string> ManagedTURNNodes() override { return {}; }
  bool UsesBuiltinTailcat() override { return builtin_; }
  Duration RelayAdmissionTimeout() override { return Duration::zero(); }
  void MarkSelectedNode(std::string_view, std::string_view) override {}
  void RecordProbe(std::string_view, int64_t, double, bool) override {}
  void RecordTransfer(std::string_view, int64_t, Duration, bool, bool) override {}
  void ConfirmTransfer(std::string_view) override {}
  Result<std::shared_ptr<core::TransportPluginListener>> Listen(const Context&, std::string_view) override {
    return Fail("not scripted");
  }
  Result<std::shared_ptr<core::TransportPluginStream>> Dial(const Context&, std::string_view,
                                                            const core::TransportPluginEndpoint&) override {
    return Fail("not scripted");
  }
  Result<std::shared_ptr<core::ManagedTURNSession>> OpenManagedTURN(const Context&, std::string_view,
                                                                    const common::RelayAdmissionRequest&) override {
    return Fail("not scripted");
  }

  void EnableBuiltinTailcat() override { add("builtinTailcat"); }
  void EnableBuiltinOnly() override { add("builtinOnly"); }
  void SetRelayAuthorizer(core::PrivateRelayAuthorizer a) override {
    // Keeps only whether a callable authorizer was given; the authorizer itself is dropped on
    // return.
    hasAuthorizer_ = bool(a);
    add("relayAuthorizer");
  }
  void Initialize(const Context& ctx) override {
    // Recorded before the hold, so a test that sees "manager.initialize 2s" knows that the set-up
    // has entered this call and can be kept there.
    add(fmt::format("initialize {}s", secondsLeft(ctx)));
    // Either releaseInitialize() or the end of the context ends the hold, and the 5 ms steps let
    // the loop look at both. Waiting for the signal alone would hang a shutdown that comes without
    // a release.
    if (hold_) {
      while (!release_.Fired() && !ctx.Done()) (void)release_.WaitFor(std::chrono::milliseconds(5));
    }
  }
  void BeginPolicy(std::string_view id, uint64_t revision, bool enabled) override {
    // The recorder's lock is taken and given up inside add(), before mu_ is taken, so the two are
    // not held together.
    add(fmt::format("beginPolicy {} {} {}", id, revision, enabled));
    std::lock_guard lk(mu_);
    for (auto& s : snaps_)
      if (s.ID == id) {
        s.Enabled = enabled;
        // The state becomes "disabled" even when enabled is true. The "rejected" that tests read
        // from GetTransportPluginStatus is therefore not set by this call.
        s.State = "disabled";
      }
  }
  std::vector<TransportPluginStartupProbeResult> ProbeStartupComponent(const Context& ctx,
                                                                       std::string_view id) override {
    add(fmt::format("probe {}", id));
    if (probe) return probe(ctx, id);
    return {{std::string(id), "ready", ""}};
  }
  // Only records: a held Initialize goes on until its context ends or the test releases it.
  Status Close() override {
    add("close");
    return Ok();
  }

 private:
  void add(std::string_view c) { r_.add(fmt::format("{}.{}", name_, c)); }
  // The recorder is a member of the factory, so a manager must not be called once the factory is
  // gone.
  HostRecorder& r_;
  const std::string name_;
  std::mutex mu_;
  std::vector<common::TransportPluginSnapshot> snaps_;
  std::atomic<bool> builtin_{false}, hold_{false}, hasAuthorizer_{false}, demand_{false};
  Signal release_;
};

// Records first and answers second, so a refused call is in the list too. Without scripts every
// call succeeds; actionResult is the shared answer of SetEnabled, Stop and Resume, while Apply and
// PrepareForDemand have a function each.
class RecordingController : public TransportPluginController {
 public:
  explicit RecordingController(HostRecorder& r) : r_(r) {}
  std::function<Status(const common::TransportPluginCatalog&)> apply;
  std::function<Status(const Context&, std::string_view)> prepare;
  Status actionResult = Ok();

  void EnableDemandLoading() override { r_.add("controller.demandLoading"); }
  void Start(const Context&) override { r_.add("controller.start"); }
  Status Apply(const Context&, const common::TransportPluginCatalog& c) override {
    r_.add(fmt::format("controller.apply {}", c.revision));
    return apply ? apply(c) : Ok();
  }
  void WaitForPreparation(const Context& ctx) override {
    r_.add(fmt::format("controller.waitForPreparation {}s", secondsLeft(ctx)));
  }
  Status SetEnabled(const Context&, std::string_view id, bool on) override {
    r_.add(fmt::format("controller.setEnabled {} {}", id, on));
    return actionResult;
  }
  Status Stop(std::string_view id) override {
    r_.add(fmt::format("controller.stop {}", id));
    return actionResult;
  }
  Status Resume(const Context&, std::string_view id) override {
    r_.add(fmt::format("controller.resume {}", id));
    return actionResult;
  }
  Status PrepareForDemand(const Context& ctx, std::string_view id) override {
    // This entry has no "controller." in front, so tests count "prepare etcat". It is written
    // before the script runs and so shows that a preparation began, not that it ended.
    r_.add(fmt::format("prepare {}", id));
    return prepare ? prepare(ctx, id) : Ok();
  }
  Status Close() override {
    r_.add("controller.close");
    return Ok();
  }

 private:
  HostRecorder& r_;
};

// Owns the recorder and hands out the fakes. What a test scripts here must be in place before the
// set-up asks for it, which is why the harness keeps the factory within reach.
class RecordingFactory : public TransportPluginHostFactory {
 public:
  HostRecorder rec;
  // The placeholder is the first manager, the real one the second.
  std::shared_ptr<RecordingManager> placeholder, manager;
  // Built with the factory, so a test can script it before NewController hands it out. It takes a
  // reference to rec, which must stay declared above it to be constructed first.
  std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>(rec);
  bool refuseController = false;
  // Left empty, FetchCatalog still succeeds and answers that the server has no catalog.
  std::optional<common::TransportPluginCatalog> catalog;
  std::function<void(RecordingManager&)> onManager;  // scripts the real manager before the set-up uses it

  std::shared_ptr<TransportPluginSetupManager> NewManager(const std::vector<core::TransportPluginConfig>& manifest,
                                                          const std::optional<std::filesystem::path>& root) override {
    // A missing root is written as "-", so a manager made with no manifest entries and no root
    // gives "factory.manager 0 -".
    rec.add(fmt::format("factory.manager {} {}", manifest.size(), root ? root->string() : "-"));
    // The kind of manager is decided by call order alone: the first call fills placeholder, and a
    // later one replaces manager.
    if (!placeholder) return placeholder = std::make_shared<RecordingManager>(rec, "placeholder");
    manager = std::make_shared<RecordingManager>(rec, "manager");
    // Runs before the manager is handed over, so a holdInitialize() made here is in force when
    // Initialize is called.
    if (onManager) onManager(*manager);
    return manager;
  }
  std::shared_ptr<TransportPluginInstaller> NewInstaller(TransportPluginInstallerSettings s) override {
    rec.add(fmt::format("factory.installer {} keys={} slots={}", s.root.string(), s.keys.size(), s.installSlots));
    return std::make_shared<TransportPluginInstaller>();
  }
  Result<std::shared_ptr<TransportPluginController>> NewController(TransportPluginControllerSettings s) override {
    // Recorded before the refusal below, so the settings can be checked in both outcomes.
    rec.add(fmt::format("factory.controller {} {} base={} relay={} installer={}", s.statePath.string(),
                        s.serverOrigin, s.base.size(), s.requireServerRelay, bool(s.installer)));
    if (refuseController) return Fail("saved state refused");
    return std::shared_ptr<TransportPluginController>(controller);
  }
  Result<std::optional<common::TransportPluginCatalog>> FetchCatalog(const Context& ctx,
                                                                     std::string_view origin) override {
    rec.add(fmt::format("factory.fetch {} {}s", origin, secondsLeft(ctx)));
    return catalog;
  }
};

inline common::TransportPluginCatalog catalogOf(uint64_t revision) {
  common::TransportPluginCatalog c;
  // The tests use 2 as the accepted schema; one of them sets 9 to get a catalog refused.
  c.schema_version = 2;
  c.revision = revision;
  return c;
}

// The transfers reach the set-up's manager, as in the client.
class SetupTransferServices : public TransferServices {
 public:
  std::shared_ptr<AppTransportPlugins> plugins;
  std::shared_ptr<core::TransportPluginHost> TransportPluginManagerLocked() override {
    // Asks the plugin set-up at each call instead of keeping a manager, so transfers see the real
    // manager once it has replaced the placeholder.
    return plugins ? plugins->ManagerLocked() : nullptr;
  }
};

// A client in an installation, started up with the plugin set-up over a
// recording host on a fake clock.
struct SetupHarness {
  // Declared first and so destroyed last, after the members that work with files in it.
  TempDir dir;
  std::filesystem::path root = dir.path() / "inst";
  std::filesystem::path hidden = root / ".pelorvane";
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FakeServices services;
  std::shared_ptr<RecordingFactory> factory = std::make_shared<RecordingFactory>();
  std::shared_ptr<AppTransportPlugins> plugins;
  std::shared_ptr<SetupTransferServices> transfer = std::make_shared<SetupTransferServices>();
  std::unique_ptr<App> app;
  Context shellCtx;
  CancelFunc shellCancel;

  explicit SetupHarness(bool withFactory = true, std::optional<DesktopCapabilities> caps = std::nullopt) {
    // These files must exist before App::New below. The host in conf.ini is the origin that
    // returns in the recorded calls as "conf.test:50010".
    writeFile(hidden / "manifest.json", "{}");
    writeFile(root / "Pelorvane-Client", "");
    writeFile(hidden / "conf.ini", "server_host=conf.test:50010\n");
    AppTransportPluginsOptions o;
    // Without a factory the set-up has no plugin host at all, which is a case of its own in the
    // tests.
    if (withFactory) o.factory = factory;
    o.capabilities = caps;
    plugins = std::make_shared<AppTransportPlugins>(o);
    Services s = services.all();
    s.plugins = plugins;
    transfer->plugins = plugins;
    AppOptions ao = testOptions(s, root / "Pelorvane-Client");
    ao.transfer = transfer;
    app = App::New(prodConfig(), ao);
    // The app needs the plugins in its services and the plugins need the app, so the link back is
    // made once the app exists. It is a raw pointer; the app stays owned by the harness.
    plugins->Bind(app.get());
    // Deadlines derived from this context are counted on the fake clock, which gives the exact
    // seconds in the expected calls.
    std::tie(shellCtx, shellCancel) = WithCancel(Context::WithClock(clock));
  }
  ~SetupHarness() {
    // Shutdown comes while the app and its services still exist. In tests that have shut the app
    // down themselves this is a second call.
    app->shutdown(Context::Background());
    shellCancel();
    app.reset();
  }
  void manifest(const std::string& text) { writeFile(hidden / "transport-plugins.json", text); }
  void start() { app->startupWithProgress(shellCtx, nullptr); }
  bool initialized() {
    // The limit hangs on the background context and not on the fake clock, which this wait does
    // not advance.
    auto [c, stop] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    ScopedCancel g(stop);
    return plugins->WaitInitialized(c);
  }
  std::string log() { return readFile(hidden / "pelorvane.log"); }
  // The host's calls without the placeholder's.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (auto& c : factory->rec.list())
      if (c.rfind("placeholder.", 0) != 0) out.push_back(c);
    return out;
  }
};

}  // namespace pelorvane::app
