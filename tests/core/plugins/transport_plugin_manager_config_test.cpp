#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/plugins/plugin_manager_fixture.h"
#include "core/plugins/transport_plugin_manager.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;
using testing::BlockingCheck;
using testing::FakeLiveSession;
using testing::pluginConfig;
using testing::ScriptedCheck;
using testing::snapshotOf;
using K = TransportPluginSessionKind;
using M = TransportPluginManager;

// The injected check takes the place of real program validation, so the paths in the
// configurations need not exist. Objects behind the check must outlive the manager, which is why
// the tests declare them first.
std::unique_ptr<M> newManager(std::vector<TransportPluginConfig> manifest, TransportPluginProgramCheck check) {
  TransportPluginManagerOptions o;
  o.clock = std::make_shared<FakeClock>();
  o.programCheck = std::move(check);
  return std::make_unique<M>(manifest, std::nullopt, std::move(o));
}

// A missing record fails the test but still yields an empty snapshot, so the caller's remaining
// comparisons can run.
TransportPluginSnapshot snap(M& m, std::string_view id) {
  auto s = snapshotOf(m, id);
  EXPECT_TRUE(s) << id;
  return s.value_or(TransportPluginSnapshot{});
}

// Joins the two into one string such as "ready/integrity", so a table row can name both in a
// single value.
std::string stateOf(M& m, std::string_view id) {
  auto s = snap(m, id);
  return s.State + "/" + s.Stage;
}

// Matches through wrapped errors, so added context does not break a test. The assertion leaves
// just this helper; the calling test goes on.
void expectError(const Status& st, const Error& want, const char* rule) {
  ASSERT_FALSE(st) << rule;
  EXPECT_TRUE(errors::Is(st.error(), want)) << rule << ": " << st.error().Message();
}

TEST(TransportPluginManagerConfig, TransitionTable) {
  const Context ctx = Context::Background();
  // The four starting points: fresh is a manager before Initialize, ready has passed the check,
  // stopped was then stopped by hand, and running has one live process session.
  auto ready = [&](M& m) { m.Initialize(ctx); };
  auto fresh = [](M&) {};
  auto stopped = [&](M& m) {
    m.Initialize(ctx);
    ASSERT_TRUE(m.Stop("etcat"));
  };
  auto running = [&](M& m) {
    m.Initialize(ctx);
    auto s = std::make_shared<FakeLiveSession>("0.1.0");
    // A live session is added under the generation it was started for, so the current one is read
    // here.
    ASSERT_TRUE(m.AddLiveSession("etcat", K::Process, *m.Generation("etcat"), "", s));
  };
  // One transition: start brings the manager into position, run performs the step under test. They
  // are separate so that the generation is compared across run alone.
  struct Row {
    const char* op;
    std::function<void(M&)> start;
    bool manifestOn;  // the manifest asks for etcat
    std::function<void(M&)> run;
    std::string want;
    // Whether the step must raise the generation. Changes of policy or permission do, so that work
    // begun before them is recognised as stale; probes, transfers and session starts do not.
    bool raised;
  };
  // A stage can outlive a change of state: switching permission off turns ready/integrity into
  // disabled/integrity. A stop outranks a new policy or configuration, which leaves the record at
  // stopped/configuration although the generation rises.
  const std::vector<Row> rows = {
      {"BeginPolicy on", fresh, false, [](M& m) { m.BeginPolicy("etcat", 3, true); }, "pending/installation", true},
      {"BeginPolicy off", ready, true, [](M& m) { m.BeginPolicy("etcat", 3, false); }, "disabled/configuration",
       true},
      {"BeginPolicy while stopped", stopped, true, [](M& m) { m.BeginPolicy("etcat", 3, true); },
       "stopped/configuration", true},
      {"BeginPolicy of a lower revision",
       [](M& m) { m.BeginPolicy("etcat", 5, true); }, false, [](M& m) { m.BeginPolicy("etcat", 4, false); },
       "pending/installation", false},
      {"UpdateConfig validated", fresh, false,
       [&](M& m) { ASSERT_TRUE(m.UpdateConfig(ctx, pluginConfig("etcat"), 1)); }, "ready/integrity", true},
      {"UpdateConfig with live sessions", running, true,
       [&](M& m) { ASSERT_TRUE(m.UpdateConfig(ctx, pluginConfig("etcat"), 1)); }, "running/integrity", true},
      {"UpdateConfig refused by the check", fresh, false,
       [&](M& m) { ASSERT_FALSE(m.UpdateConfig(ctx, pluginConfig("etcat", true, "0.0.9"), 1)); },
       "rejected/integrity", true},
      {"UpdateConfig disabled", ready, true,
       [&](M& m) { ASSERT_TRUE(m.UpdateConfig(ctx, pluginConfig("etcat", false), 1)); }, "disabled/configuration",
       true},
      {"UpdateConfig while stopped", stopped, true,
       [&](M& m) { ASSERT_TRUE(m.UpdateConfig(ctx, pluginConfig("etcat"), 1)); }, "stopped/configuration", true},
      {"UpdateConfig of a lower revision",
       [&](M& m) { ASSERT_TRUE(m.UpdateConfig(ctx, pluginConfig("etcat"), 7)); }, false,
       [&](M& m) { ASSERT_FALSE(m.UpdateConfig(ctx, pluginConfig("etcat", false), 6)); }, "ready/integrity", false},
      {"SetLocalPermission off", ready, true, [](M& m) { ASSERT_TRUE(m.SetLocalPermission("etcat", false)); },
       "disabled/integrity", true},
      {"SetLocalPermission on again",
       [&](M& m) {
         // Permission is taken away during the start, so that run measures giving it back. The
         // result is pending and not ready, since SetLocalPermission leaves validation to a later
         // step.
         m.Initialize(ctx);
         ASSERT_TRUE(m.SetLocalPermission("etcat", false));
       },
       true, [](M& m) { ASSERT_TRUE(m.SetLocalPermission("etcat", true)); }, "pending/integrity", true},
      {"SetLocalPermission on while stopped", stopped, true,
       [](M& m) { ASSERT_TRUE(m.SetLocalPermission("etcat", true)); }, "stopped/configuration", true},
      {"SetLocalPermission on, configured off", fresh, false,
       [](M& m) { ASSERT_TRUE(m.SetLocalPermission("etcat", true)); }, "disabled/configuration", true},
      {"Stop", running, true, [](M& m) { ASSERT_TRUE(m.Stop("etcat")); }, "stopped/configuration", true},
      {"Resume", stopped, true, [&](M& m) { ASSERT_TRUE(m.Resume(ctx, "etcat")); }, "ready/integrity", true},
      {"ResumeForReconcile", stopped, true, [](M& m) { ASSERT_TRUE(m.ResumeForReconcile("etcat")); },
       "pending/configuration", true},
      {"ConfigurationError", ready, true,
       [](M& m) { m.ConfigurationError("etcat", 2, "installation", "transport plugin package is unavailable or untrusted"); },
       "rejected/installation", true},
      {"ConfigurationError of a lower revision", [](M& m) { m.BeginPolicy("etcat", 5, true); }, false,
       [](M& m) { m.ConfigurationError("etcat", 4, "configuration", "x"); }, "pending/installation", false},
      {"RetireMissing", ready, true, [](M& m) { m.RetireMissing({"tailcat"}, 4); }, "disabled/configuration", true},
      {"RetireMissing keeps the named", ready, true, [](M& m) { m.RetireMissing({"etcat"}, 4); }, "ready/integrity",
       false},
      {"EnableBuiltinOnly", ready, true, [](M& m) { m.EnableBuiltinOnly(); }, "disabled/platform", true},
      {"Initialize, not usable here",
       [](M& m) {
         // Built-in-only mode has already put etcat in disabled/platform, and Initialize must
         // neither revive it nor raise its generation.
         m.EnableBuiltinTailcat();
         m.EnableBuiltinOnly();
       },
       true, [&](M& m) { m.Initialize(ctx); }, "disabled/platform", false},
      {"RecordProbe", ready, true, [](M& m) { m.RecordProbe("etcat", 3, 10, true); }, "ready/application-probe",
       false},
      {"RecordTransfer", ready, true, [](M& m) { m.RecordTransfer("etcat", 1, 1s, false, true); }, "ready/transfer",
       false},
      {"RecordTransfer finished", ready, true, [](M& m) { m.RecordTransfer("etcat", 1, 1s, true, true); },
       "ready/transfer-complete", false},
      {"RecordTransfer failed", ready, true, [](M& m) { m.RecordTransfer("etcat", 1, 1s, true, false); },
       "ready/transfer-failed", false},
      {"ConfirmTransfer", ready, true, [](M& m) { m.ConfirmTransfer("etcat"); }, "ready/transfer-complete", false},
      {"a process starts", ready, true,
       [](M& m) {
         // A process session moves the stage to process-start, while the built-in kind in the next
         // row does not.
         auto s = std::make_shared<FakeLiveSession>("0.1.0");
         ASSERT_TRUE(m.AddLiveSession("etcat", K::Process, *m.Generation("etcat"), "", s));
       },
       "running/process-start", false},
      {"a built-in session starts",
       [&](M& m) {
         m.EnableBuiltinTailcat();
         m.Initialize(ctx);
       },
       true,
       [](M& m) {
         auto s = std::make_shared<FakeLiveSession>("0.7.0");
         ASSERT_TRUE(m.AddLiveSession("etcat", K::Builtin, *m.Generation("etcat"), "n", s));
       },
       "running/configuration", false},
      {"Close", ready, true, [](M& m) { ASSERT_TRUE(m.Close()); }, "closed/shutdown", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.op);
    ScriptedCheck check;
    auto m = newManager({pluginConfig("etcat", row.manifestOn)}, check.fn());
    // Tied to the row by its text, so renaming that row means changing this line as well. The
    // refusal comes from the script, not from the version number in the row.
    if (std::string_view(row.op) == "UpdateConfig refused by the check") check.fail("etcat", "unsupported transport plugin version");
    row.start(*m);
    // Read after start, whose own steps may have raised the generation already.
    const uint64_t before = *m->Generation("etcat");
    row.run(*m);
    EXPECT_EQ(stateOf(*m, "etcat"), row.want);
    // Compares for a rise and not for an exact step, so an operation may raise the generation more
    // than once.
    EXPECT_EQ(*m->Generation("etcat") > before, row.raised);
  }
}

TEST(TransportPluginManagerConfig, UpdateConfigRules) {
  const Context ctx = Context::Background();
  ScriptedCheck check;
  auto m = newManager({}, check.fn());

  // Stale and equal revisions.
  ASSERT_TRUE(m->UpdateConfig(ctx, pluginConfig("etcat"), 5));
  // Revision 4 after 5 is out of date; the next line shows that the bound is strict, since 5 after
  // 5 is applied.
  expectError(m->UpdateConfig(ctx, pluginConfig("etcat"), 4), ErrTransportPluginConfigStale, "lower revision");
  ASSERT_TRUE(m->UpdateConfig(ctx, pluginConfig("etcat", true, "v0.1.0"), 5)) << "an equal revision is applied";
  auto s = snap(*m, "etcat");
  EXPECT_EQ(s.Version, "v0.1.0");
  EXPECT_EQ(s.DesiredRevision, 5u);
  EXPECT_EQ(s.AppliedRevision, 5u);
  EXPECT_EQ(s.Runtime, "etcat-cli-v1");
  // With no record for the ID, even a high revision such as 9 is answered as stale.
  expectError(m->UpdateConfig(ctx, pluginConfig("relayx"), 9), ErrTransportPluginConfigStale, "unknown ID");

  // A disabled configuration is applied without validation.
  const size_t calls = check.calls().size();
  // Turning a plugin off needs no valid program, so the number of checks must stay the same and
  // the revision still counts as applied.
  ASSERT_TRUE(m->UpdateConfig(ctx, pluginConfig("tailcat", false), 3));
  s = snap(*m, "tailcat");
  EXPECT_EQ(s.State + "/" + s.Stage, "disabled/configuration");
  EXPECT_EQ(s.AppliedRevision, 3u);
  EXPECT_EQ(check.calls().size(), calls);

  // The runtime follows the descriptor, or the built-in name.
  auto cfg = pluginConfig("tailcat");
  // The runtime named in the configuration is not taken over: the registered descriptor decides,
  // and with Builtin set the built-in name replaces it.
  cfg.Runtime = "pelorvane-stream-v1";
  ASSERT_TRUE(m->UpdateConfig(ctx, cfg, 3));
  EXPECT_EQ(m->Config("tailcat")->Runtime, "tailcat-cli-v1");
  cfg.Builtin = true;
  ASSERT_TRUE(m->UpdateConfig(ctx, cfg, 3));
  EXPECT_EQ(m->Config("tailcat")->Runtime, kBuiltinTransportRuntime);
  // The stored configuration carries the generation it was accepted under, so a holder can tell
  // later whether it is still current.
  EXPECT_EQ(m->Config("tailcat")->Generation, *m->Generation("tailcat"));

  // A record without a descriptor.
  m->BeginPolicy("relayx", 2, true);
  EXPECT_EQ(stateOf(*m, "relayx"), "pending/installation");
  // BeginPolicy makes a record without a registered runtime. The ID is known now, so the error
  // differs from the one for an unknown ID above.
  expectError(m->UpdateConfig(ctx, pluginConfig("relayx"), 2), ErrTransportPluginRuntimeUnsupported, "no runtime");

  // Built-in-only mode takes only the built-in tailcat.
  m->EnableBuiltinOnly();
  // Marking the configuration as built-in is not enough; the built-in tailcat must also be enabled
  // on the manager.
  expectError(m->UpdateConfig(ctx, cfg, 3), ErrTransportPluginExternalUnavailable, "built-in tailcat off");
  m->EnableBuiltinTailcat();
  // Revision 6 would be new enough for etcat, which had 5, so the refusal comes from the mode and
  // not from the revision.
  expectError(m->UpdateConfig(ctx, pluginConfig("etcat"), 6), ErrTransportPluginExternalUnavailable, "etcat");
  ASSERT_TRUE(m->UpdateConfig(ctx, cfg, 3));
  EXPECT_EQ(stateOf(*m, "tailcat"), "ready/integrity");
  EXPECT_EQ(snap(*m, "etcat").Version, "v0.1.0") << "a refused configuration changes nothing";
}

TEST(TransportPluginManagerConfig, PermissionStopAndResume) {
  const Context ctx = Context::Background();
  ScriptedCheck check;
  auto m = newManager({pluginConfig("etcat")}, check.fn());
  m->Initialize(ctx);

  ASSERT_TRUE(m->SetLocalEnabled(ctx, "etcat", false));
  auto s = snap(*m, "etcat");
  EXPECT_EQ(s.State, "disabled");
  EXPECT_TRUE(s.LocalDisabled);
  EXPECT_FALSE(s.Enabled);
  // Resume undoes a stop, not a local switch-off, so both forms of it must fail here.
  expectError(m->Resume(ctx, "etcat"), ErrTransportPluginDisabled, "locally disabled");
  expectError(m->ResumeForReconcile("etcat"), ErrTransportPluginDisabled, "locally disabled");
  const size_t calls = check.calls().size();
  ASSERT_TRUE(m->SetLocalEnabled(ctx, "etcat", true));
  // Exactly one more check: unlike SetLocalPermission, SetLocalEnabled validates on the way back
  // and so ends in ready.
  EXPECT_EQ(check.calls().size(), calls + 1) << "validated again";
  EXPECT_EQ(stateOf(*m, "etcat"), "ready/integrity");
  expectError(m->SetLocalEnabled(ctx, "relayx", true), ErrTransportPluginUnknown, "unknown");
  expectError(m->Stop("relayx"), ErrTransportPluginUnknown, "unknown");
  // A failed Stop leaves no mark behind for an unknown ID.
  EXPECT_FALSE(m->IsStopped("relayx"));

  // tailcat has a record though the manifest does not name it, so the answer is "disabled" and not
  // "unknown".
  expectError(m->Resume(ctx, "tailcat"), ErrTransportPluginDisabled, "configured off");
  ASSERT_TRUE(m->Stop("etcat"));
  EXPECT_TRUE(m->IsStopped("etcat"));
  ASSERT_TRUE(m->Resume(ctx, "etcat"));
  EXPECT_FALSE(m->IsStopped("etcat"));

  // The stopped set outlives a retired and re-created record.
  m->BeginPolicy("relayx", 1, true);
  ASSERT_TRUE(m->Stop("relayx"));
  // relayx is not in the list and has no live session, so its record goes, yet the mark left by
  // Stop is kept outside the record.
  m->RetireMissing({"etcat", "tailcat"}, 2);
  EXPECT_FALSE(snapshotOf(*m, "relayx"));
  m->BeginPolicy("relayx", 3, true);
  EXPECT_TRUE(m->IsStopped("relayx"));
  EXPECT_EQ(stateOf(*m, "relayx"), "stopped/configuration");
  // Clears the mark. The retirement and new policy after it show that it does not come back: the
  // record starts as pending, not stopped.
  ASSERT_TRUE(m->ResumeForReconcile("relayx"));
  m->RetireMissing({"etcat", "tailcat"}, 4);
  m->BeginPolicy("relayx", 5, true);
  EXPECT_EQ(stateOf(*m, "relayx"), "pending/installation");
}

TEST(TransportPluginManagerConfig, PolicyRecordsAndRetirement) {
  ScriptedCheck check;
  auto m = newManager({}, check.fn());
  // The upper-case letters make this ID invalid, and "direct" is refused as well. The two records
  // counted below are etcat and tailcat, which exist from the start.
  m->BeginPolicy("Bad-ID", 1, true);
  m->BeginPolicy("direct", 1, true);
  EXPECT_EQ(m->Snapshots().size(), 2u) << "invalid IDs make no record";

  m->BeginPolicy("relayx", 1, true);
  auto s = snap(*m, "relayx");
  EXPECT_EQ(s.Runtime, "");
  EXPECT_EQ(s.ProtocolVersion, 1);
  EXPECT_EQ(s.ControlAPI, 1);
  EXPECT_EQ(s.ActualPath, "unknown");
  m->BeginPolicy("relayx", 2, false);
  s = snap(*m, "relayx");
  EXPECT_EQ(s.State + "/" + s.Stage, "disabled/configuration");
  // A policy that switches a plugin off has nothing left to validate, so its revision is applied
  // at once, with no UpdateConfig to follow.
  EXPECT_EQ(s.AppliedRevision, 2u);

  // 34 records at most through BeginPolicy.
  for (int i = 0; m->Snapshots().size() < kMaxTransportPluginRecords; ++i) m->BeginPolicy("p" + std::to_string(i), 1, true);
  // The limit drops the new record silently, as BeginPolicy returns no status; the missing
  // snapshot is what shows it.
  m->BeginPolicy("one-more", 1, true);
  EXPECT_FALSE(snapshotOf(*m, "one-more"));
  EXPECT_EQ(m->Snapshots().size(), kMaxTransportPluginRecords);
  m->BeginPolicy("relayx", 3, true);
  EXPECT_EQ(stateOf(*m, "relayx"), "pending/installation") << "an existing record is still updated";

  // Snapshots walk in plugin-ID order.
  auto all = m->Snapshots();
  // The order is by characters, so "p10" comes before "p2".
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.ID < b.ID; }));

  // Retiring everything: etcat and tailcat stay, a plugin with a live session
  // stays until a later retirement finds it without one.
  m->EnableBuiltinTailcat();
  // A descriptor is registered first because relayx came from a policy alone and had no runtime
  // until now.
  ASSERT_TRUE(m->RegisterDescriptor({"relayx", "pelorvane-stream-v1", 1, 1}));
  auto live = std::make_shared<FakeLiveSession>("1");
  ASSERT_TRUE(m->AddLiveSession("relayx", K::Process, *m->Generation("relayx"), "", live));
  // An empty list retires everything. Of the 34 records three remain: etcat, tailcat and relayx,
  // the last held by its live session.
  m->RetireMissing({}, 7);
  all = m->Snapshots();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& r : all) {
    EXPECT_EQ(r.State + "/" + r.Stage, "disabled/configuration") << r.ID;
    EXPECT_FALSE(r.Enabled);
    // Records that stay also take on the retiring revision, in both the desired and the applied
    // field.
    EXPECT_EQ(r.DesiredRevision, 7u);
    EXPECT_EQ(r.AppliedRevision, 7u);
  }
  EXPECT_TRUE(m->LookupDescriptor("relayx"));
  // Losing the last live session normally leads back from running; here the record must stay
  // disabled and wait for the next retirement.
  m->RemoveLiveSession(live.get());
  EXPECT_EQ(stateOf(*m, "relayx"), "disabled/configuration") << "a retired record does not become ready";
  m->RetireMissing({}, 8);
  EXPECT_FALSE(snapshotOf(*m, "relayx"));
  EXPECT_FALSE(m->LookupDescriptor("relayx")) << "its descriptor goes with it";
  EXPECT_TRUE(m->LookupDescriptor("etcat"));
}

TEST(TransportPluginManagerConfig, DescriptorsAndAddresses) {
  ScriptedCheck check;
  auto m = newManager({}, check.fn());
  // Registering the same runtime again is accepted; the next line shows that a different one for
  // the same ID is not.
  ASSERT_TRUE(m->RegisterDescriptor({"etcat", "etcat-cli-v1", 1, 1}));
  expectError(m->RegisterDescriptor({"etcat", "pelorvane-stream-v1", 1, 1}), ErrTransportPluginRuntimeReplaced,
              "replace");
  expectError(m->RegisterDescriptor({"relayx", "pelorvane-stream-v1", 2, 1}), ErrTransportPluginRuntimeUnsupported,
              "control interface 2");
  ASSERT_TRUE(m->Stop("etcat"));
  m->BeginPolicy("relayx", 1, true);
  // Stopped before it is retired, so that the descriptor registered afterwards meets a mark left
  // from an earlier record.
  ASSERT_TRUE(m->Stop("relayx"));
  m->RetireMissing({"etcat", "tailcat"}, 1);
  // Registering a descriptor creates the record again, but as disabled: a known runtime alone does
  // not switch a plugin on.
  ASSERT_TRUE(m->RegisterDescriptor({"relayx", "pelorvane-stream-v1", 1, 1}));
  auto s = snap(*m, "relayx");
  EXPECT_EQ(s.State + "/" + s.Stage, "disabled/configuration");
  EXPECT_EQ(s.Runtime, "pelorvane-stream-v1");
  EXPECT_EQ(s.ActualPath, "unknown");
  EXPECT_TRUE(m->IsStopped("relayx")) << "stopped for this run";

  for (int i = 0; i < 31; ++i)  // 34 with etcat, tailcat and relayx
    ASSERT_TRUE(m->RegisterDescriptor({"q" + std::to_string(i), "pelorvane-stream-v1", 1, 1})) << i;
  // Descriptors are held to the same limit of 34 as policy records, but here the caller gets an
  // error.
  expectError(m->RegisterDescriptor({"one-more", "pelorvane-stream-v1", 1, 1}), ErrTransportPluginRegistryFull,
              "35th");

  // The registered runtime picks the address rule.
  EXPECT_TRUE(m->ValidAddress("tailcat", "tc" + std::string(22, 'x')));
  // Four characters and 19 more make 23, one short of the 24 that the relayx addresses below need.
  EXPECT_FALSE(m->ValidAddress("etcat", "etc2" + std::string(19, 'x')));
  EXPECT_TRUE(m->ValidAddress("relayx", std::string(24, 'x')));
  EXPECT_FALSE(m->ValidAddress("relayx", std::string(23, 'x')));
  // At 25 characters these two are long enough, so it is the "tc." and "tc:" forms that are
  // refused, not the length.
  EXPECT_FALSE(m->ValidAddress("relayx", "tc." + std::string(22, 'x')));
  EXPECT_FALSE(m->ValidAddress("relayx", "tc:" + std::string(22, 'x')));
  EXPECT_FALSE(m->ValidAddress("nobody", "tc" + std::string(22, 'x'))) << "unregistered";
}

// ---- races: work done without the lock never lands stale ----

struct RaceCase {
  // The gate is declared before the manager and so is already constructed when its function is
  // passed on. An empty manifest suits UpdateConfig races; the default gives Initialize something
  // to check.
  explicit RaceCase(std::vector<TransportPluginConfig> manifest = {pluginConfig("etcat")})
      : m(newManager(std::move(manifest), gate.fn())) {}
  // Releases the gate even when an assertion left the test early. Otherwise the worker would block
  // for good, and destroying a thread not yet joined ends the process.
  ~RaceCase() {
    gate.Release();
    if (worker.joinable()) worker.join();
  }
  // Returns once the worker is inside the check, so what the test does next falls between the
  // start of validation and its result, with no sleeping.
  void run(std::function<Status()> f) {
    worker = std::thread([this, f] { result = f(); });
    ASSERT_TRUE(gate.WaitEntered());
  }
  // Lets the check end with the given result, an empty error meaning that it passes. The join
  // comes before result is read, since the worker writes it without a lock.
  Status finish(Error checkResult = {}) {
    gate.Release(std::move(checkResult));
    worker.join();
    return result;
  }
  BlockingCheck gate;
  std::unique_ptr<M> m;
  std::thread worker;
  Status result;
};

TEST(TransportPluginManagerConfig, ChangesDuringValidationWin) {
  const Context ctx = Context::Background();
  struct Row {
    const char* change;
    std::function<void(M&)> apply;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"Stop", [](M& m) { ASSERT_TRUE(m.Stop("etcat")); }, "stopped/configuration"},
      {"SetLocalPermission off", [](M& m) { ASSERT_TRUE(m.SetLocalPermission("etcat", false)); },
       "disabled/configuration"},
      {"a newer disabled UpdateConfig",
       [&](M& m) { ASSERT_TRUE(m.UpdateConfig(ctx, pluginConfig("etcat", false), 9)); }, "disabled/configuration"},
      {"BeginPolicy", [](M& m) { m.BeginPolicy("etcat", 9, true); }, "pending/installation"},
  };
  for (const auto& row : rows) {
    // Both outcomes matter: a late pass must not make the plugin ready, and a late failure must
    // not mark it rejected.
    for (bool checkFails : {false, true}) {
      SCOPED_TRACE(std::string(row.change) + (checkFails ? ", check fails" : ", check passes"));
      RaceCase f(std::vector<TransportPluginConfig>{});
      f.run([&] { return f.m->UpdateConfig(ctx, pluginConfig("etcat"), 1); });
      // This read returning while the check is blocked also shows that the manager does not hold
      // its lock during validation.
      EXPECT_EQ(stateOf(*f.m, "etcat"), "pending/configuration");
      row.apply(*f.m);
      auto st = f.finish(checkFails ? Error::New("transport plugin executable SHA256 mismatch") : Error());
      // The caller learns of the change even if the check failed, because its verdict is about a
      // configuration no longer in force.
      expectError(st, ErrTransportPluginChangedDuringValidation, row.change);
      auto s = snap(*f.m, "etcat");
      EXPECT_EQ(s.State + "/" + s.Stage, row.want);
      EXPECT_EQ(s.Error, "");
      // Revision 1 belongs to the overtaken update and must not be recorded as applied.
      EXPECT_NE(s.AppliedRevision, 1u);
    }
  }
}

TEST(TransportPluginManagerConfig, StaleInitializeResultsNeverLand) {
  const Context ctx = Context::Background();
  {
    RaceCase f;
    f.run([&] {
      f.m->Initialize(ctx);
      return Ok();
    });
    // Close returns while the check is still blocked, so it does not wait for validation under
    // way.
    ASSERT_TRUE(f.m->Close());
    // The worker returns Ok whatever Initialize met, so this just confirms that it ended; the
    // state afterwards is the real test.
    ASSERT_TRUE(f.finish(Error::New("transport plugin executable SHA256 mismatch")));
    EXPECT_EQ(stateOf(*f.m, "etcat"), "closed/shutdown");
    EXPECT_EQ(snap(*f.m, "etcat").Error, "");
    EXPECT_TRUE(f.m->Capabilities().empty());
  }
  {
    RaceCase f;
    f.run([&] {
      f.m->Initialize(ctx);
      return Ok();
    });
    ASSERT_TRUE(f.m->Stop("etcat"));
    ASSERT_TRUE(f.finish());
    EXPECT_EQ(stateOf(*f.m, "etcat"), "stopped/configuration");
  }
  {
    RaceCase f;
    f.run([&] {
      f.m->Initialize(ctx);
      return Ok();
    });
    // The opposite race: the check passes, but a rejection recorded meanwhile must stand with its
    // own message.
    f.m->ConfigurationError("etcat", 1, "installation", "transport plugin metadata is unavailable or untrusted");
    ASSERT_TRUE(f.finish());
    EXPECT_EQ(stateOf(*f.m, "etcat"), "rejected/installation");
    EXPECT_EQ(snap(*f.m, "etcat").Error, "transport plugin metadata is unavailable or untrusted");
  }
}

}  // namespace
}  // namespace pelorvane::core

namespace pelorvane::core {
namespace {

using testing::BlockingCheck;
using testing::pluginConfig;
using testing::ScriptedCheck;

TEST(TransportPluginManagerExecutable, LookupRules) {
  const Context ctx = Context::Background();
  ScriptedCheck check;
  auto m = newManager({pluginConfig("etcat"), pluginConfig("tailcat", false)}, check.fn());
  EXPECT_FALSE(m->executable(ctx, "etcat")) << "not validated yet";
  m->Initialize(ctx);
  // A lookup runs the program check again and returns the configuration stamped with the current
  // generation.
  auto cfg = m->executable(ctx, "etcat");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Generation, m->Generation("etcat").value());
  EXPECT_EQ(cfg->Executable, "/opt/plugins/etcat");
  // One is configured off and the other does not exist, but a caller gets the same answer for
  // both.
  for (const char* id : {"tailcat", "nobody"}) {
    auto none = m->executable(ctx, id);
    ASSERT_FALSE(none) << id;
    EXPECT_TRUE(errors::Is(none.error(), ErrTransportPluginNotAvailable)) << id;
  }

  // The script turns bad after a good Initialize, as when a program is replaced on disk. The next
  // lookup must catch it and reject the record, passing the check's message on unchanged.
  check.fail("etcat", "transport plugin executable SHA256 mismatch");
  auto bad = m->executable(ctx, "etcat");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "transport plugin executable SHA256 mismatch");
  EXPECT_EQ(stateOf(*m, "etcat"), "rejected/integrity");
  EXPECT_EQ(snap(*m, "etcat").Error, "transport plugin executable SHA256 mismatch");
  // The record is now rejected, so the second lookup fails on its state and gives the general
  // error, not the hash message.
  auto after = m->executable(ctx, "etcat");
  ASSERT_FALSE(after);
  EXPECT_TRUE(errors::Is(after.error(), ErrTransportPluginNotAvailable));
  ASSERT_TRUE(m->Close());
  EXPECT_FALSE(m->executable(ctx, "etcat"));
}

// Switching the plugin off and on again while a lookup is checking leaves the state looking as
// before. The generation alone tells that the configuration in the caller's hands is out of date.
TEST(TransportPluginManagerExecutable, GenerationChangeWhileHashing) {
  const Context ctx = Context::Background();
  for (bool checkFails : {false, true}) {
    SCOPED_TRACE(checkFails ? "invalid program" : "valid program");
    // Two checks share the work: this one passes at once for Initialize and for the enabling
    // below, while the gate holds up the lookup.
    ScriptedCheck first;
    BlockingCheck gate;
    std::atomic<bool> blocking{false};
    auto pass = first.fn();
    auto blockFn = gate.fn();
    auto m = newManager({pluginConfig("etcat")}, [&](const Context& c, const TransportPluginConfig& cfg) {
      return blocking.exchange(false) ? blockFn(c, cfg) : pass(c, cfg);  // only the first call blocks
    });
    m->Initialize(ctx);
    ASSERT_EQ(stateOf(*m, "etcat"), "ready/integrity");
    // Armed after Initialize, which would otherwise block the test's own thread with nobody left
    // to release it.
    blocking = true;
    Result<TransportPluginConfig> result;
    std::thread worker([&] { result = m->executable(ctx, "etcat"); });
    ASSERT_TRUE(gate.WaitEntered());
    const uint64_t before = m->Generation("etcat").value();
    ASSERT_TRUE(m->SetLocalEnabled(ctx, "etcat", false));
    // This validates as well, on the test's thread. It gets through because the worker has already
    // used up the blocking flag.
    ASSERT_TRUE(m->SetLocalEnabled(ctx, "etcat", true));
    gate.Release(checkFails ? Error::New("transport plugin executable SHA256 mismatch") : Error());
    worker.join();
    ASSERT_NE(m->Generation("etcat").value(), before) << "the change must give a new generation";
    ASSERT_FALSE(result);
    // A failed check still reaches the caller with its own message, unlike in UpdateConfig, but it
    // must not reject the newer generation. A passed check is reported as overtaken instead.
    if (checkFails) {
      EXPECT_EQ(result.error().Message(), "transport plugin executable SHA256 mismatch");
      EXPECT_NE(snap(*m, "etcat").State, "rejected");
    } else {
      EXPECT_TRUE(errors::Is(result.error(), ErrTransportPluginChangedDuringValidation)) << result.error().Message();
    }
  }
}

}  // namespace
}  // namespace pelorvane::core
