/*
 * Drives a TransportPluginManager through its public calls and judges it by the snapshots,
 * capabilities, node lists and errors it returns. The tests share a fixture that hands the manager
 * a fake clock, a scripted program check and a recording relay check, so no real program has to
 * run and time moves only when a test advances it. The usual path is manifest entries into the
 * constructor, then Initialize, then session, probe or transfer calls, with a snapshot read after
 * each step. Records start as "pending" and must pass Initialize before a plugin is offered.
 * Table-driven tests build a fresh manager per row, so no state carries over between rows.
 */
#include "core/plugins/transport_plugin_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/plugins/plugin_manager_fixture.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeLiveSession;
using testing::pluginConfig;
using testing::relayNode;
using testing::ScriptedCheck;
using testing::snapshotOf;

// Owns one manager and the doubles it was built with. The relay check captures `this`, so an
// object must stay where it was constructed for as long as the manager may call it.
struct ManagerCase {
  explicit ManagerCase(std::vector<TransportPluginConfig> manifest = {}) {
    TransportPluginManagerOptions o;
    o.clock = clock;
    o.programCheck = check.fn();
    // Logs the call before judging it, as the use, a space and the node ID, for example "turn n2".
    // Refused nodes are therefore in the log too. A test gets a refusal by giving a node an ID
    // that starts with "bad".
    o.relayCheck = [this](std::string_view use, const TransportPluginRelayConfig& n) -> Status {
      relayChecks.push_back(std::string(use) + " " + n.NodeID);
      if (n.NodeID.starts_with("bad")) return Fail("invalid relay");
      return Ok();
    };
    m = std::make_unique<TransportPluginManager>(manifest, std::nullopt, std::move(o));
  }
  // Reports a missing record as a non-fatal failure and returns a default snapshot, because a
  // fatal assertion cannot be used in a function that returns a value. The caller's later
  // comparisons still run, so one missing ID may show up as several failures.
  TransportPluginSnapshot snap(std::string_view id) {
    auto s = snapshotOf(*m, id);
    EXPECT_TRUE(s) << id;
    return s.value_or(TransportPluginSnapshot{});
  }
  std::vector<std::string> capabilityIDs() {
    std::vector<std::string> out;
    for (const auto& c : m->Capabilities()) out.push_back(c.ID);
    return out;
  }

  // Declaration order matters. The clock, the check and the log are ready before the constructor
  // body builds the manager, and the manager, declared last, is destroyed first, while the objects
  // it refers to still exist.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ScriptedCheck check;
  std::vector<std::string> relayChecks;
  std::unique_ptr<TransportPluginManager> m;
};

// Covers what the constructor alone makes of a manifest: none at all, a repeated ID with an
// unknown one, and a runtime that disagrees with the descriptor. Initialize is called in the first
// two blocks only to show that it has nothing to check.
TEST(TransportPluginManager, ManifestEntries) {
  {
    ManagerCase f;
    EXPECT_EQ(f.m->Snapshots(), FreshTransportPluginSnapshots());
    EXPECT_TRUE(f.m->Capabilities().empty());
    f.m->Initialize(Context::Background());
    EXPECT_TRUE(f.check.calls().empty()) << "nothing is configured on";
  }
  {
    // The second entry differs in its version, so the snapshot shows which of the two was kept.
    // "0.1.0" must survive, but the record is rejected and its configuration turned off, so a
    // duplicate never leaves a plugin usable.
    ManagerCase f({pluginConfig("etcat"), pluginConfig("etcat", true, "0.1.1"), pluginConfig("relayx")});
    auto s = f.snap("etcat");
    EXPECT_EQ(s.State, "rejected");
    EXPECT_EQ(s.Stage, "configuration");
    EXPECT_EQ(s.Error, "duplicate plugin configuration");
    EXPECT_EQ(s.Version, "0.1.0") << "the first entry stays";
    EXPECT_FALSE(f.m->Config("etcat")->Enabled);
    EXPECT_EQ(f.m->Snapshots().size(), 2u) << "an unknown ID makes no record";
    // Initialize must not revive a record rejected at configuration. The empty call list shows
    // that the program check isn't even asked.
    f.m->Initialize(Context::Background());
    EXPECT_EQ(f.snap("etcat").State, "rejected");
    EXPECT_TRUE(f.check.calls().empty());
  }
  {
    auto entry = pluginConfig("tailcat");
    entry.Runtime = "pelorvane-stream-v1";
    ManagerCase f({entry});
    auto s = f.snap("tailcat");
    EXPECT_EQ(s.State, "pending");
    EXPECT_EQ(s.Stage, "configuration");
    EXPECT_TRUE(s.Enabled);
    EXPECT_EQ(s.Version, "0.7.0");
    EXPECT_EQ(f.m->Config("tailcat")->Runtime, "tailcat-cli-v1") << "the descriptor's runtime is kept";
  }
}

TEST(TransportPluginManager, InitializeValidatesInIDOrder) {
  // The entries are given in reverse, so the call order etcat, tailcat can't come from the
  // manifest order. The failing check rejects its own record only, and its text becomes the
  // record's error unchanged.
  ManagerCase f({pluginConfig("tailcat"), pluginConfig("etcat")});
  f.check.fail("tailcat", "transport plugin executable SHA256 mismatch");
  f.m->Initialize(Context::Background());
  EXPECT_EQ(f.check.calls(), (std::vector<std::string>{"etcat", "tailcat"}));
  auto e = f.snap("etcat"), t = f.snap("tailcat");
  EXPECT_EQ(e.State + "/" + e.Stage, "ready/integrity");
  EXPECT_EQ(e.Error, "");
  EXPECT_EQ(t.State + "/" + t.Stage, "rejected/integrity");
  EXPECT_EQ(t.Error, "transport plugin executable SHA256 mismatch");
  EXPECT_EQ(f.capabilityIDs(), (std::vector<std::string>{"etcat"}));
}

// In built-in-only mode just one combination survives: tailcat configured as built-in and the
// built-in implementation enabled. Etcat is configured on in each row, so its "disabled/platform"
// result comes from the mode and not from its entry.
TEST(TransportPluginManager, BuiltinOnlyMode) {
  auto builtin = pluginConfig("tailcat");
  builtin.Builtin = true;
  builtin.Relay = relayNode("node-a", 0);
  struct Case {
    const char* rule;
    bool builtinTailcat;
    TransportPluginConfig tailcat;
    std::string tailcatState;
    std::vector<std::string> offered;
  };
  const std::vector<Case> cases = {
      {"built-in tailcat on", true, builtin, "ready/integrity", {"tailcat"}},
      {"built-in tailcat off", false, builtin, "disabled/platform", {}},
      {"a tailcat program", true, pluginConfig("tailcat"), "disabled/platform", {}},
  };
  for (const auto& c : cases) {
    ManagerCase f({pluginConfig("etcat"), c.tailcat});
    if (c.builtinTailcat) f.m->EnableBuiltinTailcat();
    // Read before the mode switch, since the switch must raise the generation. A session is
    // accepted only with the current generation, so work begun under the earlier one can no longer
    // register.
    const uint64_t before = *f.m->Generation("etcat");
    f.m->EnableBuiltinOnly();
    EXPECT_TRUE(f.m->UsesBuiltinOnly());
    EXPECT_GT(*f.m->Generation("etcat"), before) << c.rule;
    f.m->Initialize(Context::Background());
    auto e = f.snap("etcat"), t = f.snap("tailcat");
    EXPECT_EQ(e.State + "/" + e.Stage, "disabled/platform") << c.rule;
    EXPECT_FALSE(e.Enabled) << c.rule;
    EXPECT_EQ(t.State + "/" + t.Stage, c.tailcatState) << c.rule;
    EXPECT_EQ(f.capabilityIDs(), c.offered) << c.rule;
    // The program check runs once for the row that offers tailcat and not at all for the others.
    // Plugins disabled by the platform are skipped, while the built-in one still goes through the
    // check.
    EXPECT_EQ(f.check.calls().size(), c.offered.size()) << c.rule;
  }
}

TEST(TransportPluginManager, CapabilitiesAndNodePools) {
  // Used only for its clock. The rows are written relative to this second, which works because a
  // fresh FakeClock in each row starts at the same time.
  ManagerCase probe;
  const int64_t now = probe.clock->UnixSeconds();
  struct Case {
    const char* rule;
    std::vector<TransportPluginRelayConfig> pool;
    std::optional<TransportPluginRelayConfig> relay;
    bool offered;
    std::vector<std::string> nodes;
  };
  // In a pool, a node whose expiry equals the current second is already expired, now + 1 is still
  // good, 0 means no expiry, and a negative value counts as expired. A pool left with no good node
  // withdraws the plugin, unlike an empty pool. The single relay isn't filtered this way: "solo"
  // expired 100 seconds ago and is still offered.
  const std::vector<Case> cases = {
      {"no relay", {}, std::nullopt, true, {}},
      {"only expired nodes", {relayNode("a", now - 5), relayNode("b", now)}, std::nullopt, false, {}},
      {"nodes at 0, sorted", {relayNode("c", 0), relayNode("a", 0), relayNode("b", 0)}, std::nullopt, true,
       {"a", "b", "c"}},
      {"expired ones left out", {relayNode("b", now + 1), relayNode("a", now)}, std::nullopt, true, {"b"}},
      {"negative trust expiry", {relayNode("a", -1)}, std::nullopt, false, {}},
      {"a single relay", {}, relayNode("solo", now - 100), true, {"solo"}},
      {"the pool wins over the relay", {relayNode("p", 0)}, relayNode("solo", 0), true, {"p"}},
  };
  for (const auto& c : cases) {
    auto cfg = pluginConfig("etcat");
    cfg.Relays = c.pool;
    cfg.Relay = c.relay;
    ManagerCase f({cfg});
    f.m->Initialize(Context::Background());
    auto caps = f.m->Capabilities();
    // Fatal on purpose, because the lines below index the first capability.
    ASSERT_EQ(caps.size(), c.offered ? 1u : 0u) << c.rule;
    if (!c.offered) continue;
    EXPECT_EQ(caps[0].ID, "etcat");
    EXPECT_EQ(caps[0].ProtocolVersion, 1);
    EXPECT_EQ(caps[0].NodeIDs, c.nodes) << c.rule;
  }

  // Not offered unless ready or running, on, not stopped, not locally disabled.
  ManagerCase f({pluginConfig("etcat"), pluginConfig("tailcat")});
  EXPECT_TRUE(f.m->Capabilities().empty()) << "pending";
  f.m->Initialize(Context::Background());
  EXPECT_EQ(f.capabilityIDs(), (std::vector<std::string>{"etcat", "tailcat"}));
  // Each plugin is withdrawn by a different call, so the empty list proves both Stop and the local
  // permission.
  ASSERT_TRUE(f.m->Stop("etcat"));
  ASSERT_TRUE(f.m->SetLocalPermission("tailcat", false));
  EXPECT_TRUE(f.m->Capabilities().empty());
}

// Goodput is bytes * 8 / seconds / 1,000,000, so 125,000,000 bytes in one second give 1000. Input
// that makes no sense, or a result above 1,000,000, is stored as 0 and not capped. The two flags
// are completion and success: unfinished keeps the selection, while a finished transfer drops it
// whether or not it succeeded.
TEST(TransportPluginManager, RecordTransferGoodput) {
  struct Case {
    const char* rule;
    int64_t bytes;
    Duration elapsed;
    double want;
  };
  // The limit is inclusive: 125,000,000,000 bytes in 1 s give exactly 1,000,000, while the same
  // bytes in 999 ms give about 1,001,001 and become 0. The last row also needs care with
  // arithmetic, because the largest int64_t times 8 doesn't fit in an int64_t.
  const std::vector<Case> cases = {
      {"125,000,000 bytes in 1 s", 125000000, 1s, 1000},
      {"duration 0", 125000000, 0s, 0},
      {"negative duration", 125000000, -1s, 0},
      {"negative bytes", -1, 1s, 0},
      {"exactly 1,000,000 Mbit/s", 125000000000, 1s, 1000000},
      {"above 1,000,000 Mbit/s", 125000000000, 999ms, 0},
      {"one nanosecond", std::numeric_limits<int64_t>::max(), 1ns, 0},
  };
  for (const auto& c : cases) {
    ManagerCase f;
    f.m->MarkSelected("etcat");
    f.m->RecordTransfer("etcat", c.bytes, c.elapsed, false, true);
    auto s = f.snap("etcat");
    EXPECT_DOUBLE_EQ(s.GoodputMbps, c.want) << c.rule;
    EXPECT_EQ(s.Stage, "transfer") << c.rule;
    EXPECT_TRUE(s.Selected) << c.rule;
  }

  ManagerCase f;
  // A goodput of -1 makes this probe fail and leaves its error on the record. The failed transfer
  // must replace that text with its own, and the later successful one must clear it.
  f.m->RecordProbe("etcat", 5, -1, true);
  f.m->MarkSelectedNode("etcat", "node-a");
  f.m->RecordTransfer("etcat", 10, 1s, true, false);
  auto s = f.snap("etcat");
  EXPECT_EQ(s.Stage, "transfer-failed");
  EXPECT_EQ(s.Error, "file transfer failed");
  EXPECT_FALSE(s.Selected);
  EXPECT_EQ(s.NodeID, "node-a");
  f.m->MarkSelected("etcat");
  f.m->RecordTransfer("etcat", 10, 1s, true, true);
  s = f.snap("etcat");
  EXPECT_EQ(s.Stage, "transfer-complete");
  EXPECT_EQ(s.Error, "");
  EXPECT_FALSE(s.Selected);
}

// Bad goodput and a bad handshake are treated differently. A negative, NaN or infinite goodput is
// stored as 0 and turns the probe into a failure, whereas a negative handshake is raised to 0 and
// the probe still succeeds. A probe reported as failed keeps its valid numbers.
TEST(TransportPluginManager, RecordProbeClamps) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* rule;
    int64_t handshake;
    double goodput;
    bool success;
    int64_t wantHandshake;
    double wantGoodput;
    bool wantSuccess;
  };
  const std::vector<Case> cases = {
      {"a good probe", 12, 250.5, true, 12, 250.5, true},
      {"goodput -1", 12, -1, true, 12, 0, false},
      {"goodput NaN", 12, std::nan(""), true, 12, 0, false},
      {"goodput infinite", 12, inf, true, 12, 0, false},
      {"negative handshake", -3, 10, true, 0, 10, true},
      {"a failed probe", 12, 10, false, 12, 10, false},
  };
  for (const auto& c : cases) {
    ManagerCase f;
    // Moves the clock after construction, so ProbeAt matches only if the time is read when the
    // probe is recorded.
    f.clock->Advance(3s);
    f.m->RecordProbe("etcat", c.handshake, c.goodput, c.success);
    auto s = f.snap("etcat");
    EXPECT_EQ(s.HandshakeMs, c.wantHandshake) << c.rule;
    EXPECT_DOUBLE_EQ(s.ProbeGoodputMbps, c.wantGoodput) << c.rule;
    EXPECT_EQ(s.ProbeSuccess, c.wantSuccess) << c.rule;
    EXPECT_EQ(s.ProbeAt, f.clock->WallNow()) << c.rule;
    EXPECT_EQ(s.Stage, "application-probe") << c.rule;
    EXPECT_EQ(s.Error, c.wantSuccess ? "" : "application probe failed") << c.rule;
  }
}

TEST(TransportPluginManager, SelectionAndUnknownIDs) {
  ManagerCase f;
  // Selection is exclusive across plugins. Tailcat gets a measured 1000 Mbit/s first, so that
  // selecting etcat can be seen to clear tailcat's flag without wiping its measurement.
  f.m->MarkSelectedNode("tailcat", "n1");
  f.m->RecordTransfer("tailcat", 125000000, 1s, false, true);
  f.m->MarkSelectedNode("etcat", "n2");
  EXPECT_FALSE(f.snap("tailcat").Selected);
  EXPECT_EQ(f.snap("tailcat").GoodputMbps, 1000) << "only the newly selected record is reset";
  EXPECT_TRUE(f.snap("etcat").Selected);
  EXPECT_EQ(f.snap("etcat").NodeID, "n2");

  // Comparing the full list of snapshots catches both a changed record and a new one created for
  // the unknown ID.
  const auto before = f.m->Snapshots();
  f.m->MarkSelectedNode("relayx", "n3");
  f.m->RecordProbe("relayx", 1, 1, true);
  f.m->RecordTransfer("relayx", 1, 1s, true, true);
  f.m->ConfirmTransfer("relayx");
  EXPECT_EQ(f.m->Snapshots(), before) << "an unknown ID changes nothing";

  // Confirming ends the transfer as a successful RecordTransfer does: the selection is dropped and
  // the stage becomes "transfer-complete".
  f.m->ConfirmTransfer("etcat");
  EXPECT_FALSE(f.snap("etcat").Selected);
  EXPECT_EQ(f.snap("etcat").Stage, "transfer-complete");
}

// Close must end each registered session, gather the errors, and leave the manager answering calls
// without reviving a record. The fixture's manager is kept afterwards to try the other operations
// on it.
TEST(TransportPluginManager, CloseEndsEverything) {
  ManagerCase f({pluginConfig("etcat"), pluginConfig("tailcat")});
  f.m->EnableBuiltinTailcat();
  f.m->Initialize(Context::Background());
  f.m->MarkSelected("etcat");
  auto ok = std::make_shared<FakeLiveSession>("0.1.0");
  // The last argument is the error this fake returns from its close. Two failing sessions in
  // different plugins show that one failure neither stops the remaining closes nor hides the next
  // error.
  auto bad1 = std::make_shared<FakeLiveSession>("0.1.0", false, Error::New("process did not exit"));
  auto bad2 = std::make_shared<FakeLiveSession>("0.7.0", false, Error::New("relay session close failed"));
  ASSERT_TRUE(f.m->AddLiveSession("etcat", TransportPluginSessionKind::Process, *f.m->Generation("etcat"), "", ok));
  ASSERT_TRUE(f.m->AddLiveSession("etcat", TransportPluginSessionKind::Process, *f.m->Generation("etcat"), "", bad1));
  ASSERT_TRUE(
      f.m->AddLiveSession("tailcat", TransportPluginSessionKind::Builtin, *f.m->Generation("tailcat"), "", bad2));
  // Sessions are closed after the lock is released: the manager answers.
  ok->onClose = [&] { EXPECT_EQ(f.m->LiveSessionCount(), 0u); };

  auto st = f.m->Close();
  ASSERT_FALSE(st);
  // The messages are joined with a newline, here in the order the sessions were added. The session
  // that closed cleanly adds no empty line.
  EXPECT_EQ(st.error().Message(), "process did not exit\nrelay session close failed");
  EXPECT_EQ(ok->closes + bad1->closes + bad2->closes, 3);
  // A repeated Close succeeds and doesn't report the old errors again. It must not close a session
  // twice either, hence the count of 1.
  EXPECT_TRUE(f.m->Close()) << "a second Close";
  EXPECT_EQ(ok->closes, 1);

  EXPECT_TRUE(f.m->Capabilities().empty());
  EXPECT_TRUE(f.m->ManagedTURNNodes().empty());
  const auto closed = f.m->Snapshots();
  ASSERT_EQ(closed.size(), 2u);
  for (const auto& s : closed) EXPECT_EQ(s.State + "/" + s.Stage, "closed/shutdown") << s.ID;

  // Record operations change nothing now.
  const auto ctx = Context::Background();
  // The calls without a result are checked together by the snapshot comparison further down. The
  // ones that return a status must each give the error listed here, and Stop reports even a known
  // plugin as unknown after closing.
  f.m->RecordProbe("etcat", 1, 1, true);
  f.m->RecordTransfer("etcat", 1, 1s, true, true);
  f.m->MarkSelectedNode("tailcat", "x");
  f.m->ConfirmTransfer("etcat");
  f.m->BeginPolicy("etcat", 9, true);
  f.m->BeginPolicy("relayx", 9, true);
  f.m->ConfigurationError("etcat", 9, "installation", "x");
  f.m->RetireMissing({}, 9);
  f.m->EnableBuiltinOnly();
  EXPECT_FALSE(f.m->UsesBuiltinOnly());
  EXPECT_EQ(f.m->Stop("etcat").error().Message(), "unknown transport plugin");
  EXPECT_EQ(f.m->SetLocalPermission("etcat", false).error().Message(), "unknown transport plugin");
  EXPECT_EQ(f.m->Resume(ctx, "etcat").error().Message(), "transport plugin is disabled");
  EXPECT_EQ(f.m->ResumeForReconcile("etcat").error().Message(), "transport plugin is disabled");
  EXPECT_EQ(f.m->UpdateConfig(ctx, pluginConfig("etcat"), 10).error().Message(),
            "stale or unknown transport plugin configuration");
  EXPECT_EQ(f.m->RegisterDescriptor({"relayx", "pelorvane-stream-v1", 1, 1}).error().Message(),
            "transport plugin manager closed");
  // A session that finishes starting after Close must be refused, otherwise nothing would be left
  // to close it.
  auto late = std::make_shared<FakeLiveSession>("0.1.0");
  EXPECT_FALSE(f.m->AddLiveSession("etcat", TransportPluginSessionKind::Process, *f.m->Generation("etcat"), "", late));
  auto after = f.m->Snapshots();
  // Selected is blanked in both lists because etcat was selected before Close and that flag may
  // still be cleared afterwards. The other fields must match exactly, and the final loop checks
  // the flag by itself.
  for (auto& s : after) s.Selected = false;
  auto want = closed;
  for (auto& s : want) s.Selected = false;
  EXPECT_EQ(after, want);
  for (const auto& s : f.m->Snapshots()) EXPECT_FALSE(s.Selected) << "unselected after MarkSelectedNode";
}

// Follows sessions of both kinds from registration to their end, and checks the per-plugin count,
// the shared limit, Stop and the return to "ready". The steps build on one another, so inserting
// or dropping a session shifts the later counts.
TEST(TransportPluginManager, LiveSessions) {
  auto builtin = pluginConfig("tailcat");
  builtin.Builtin = true;
  builtin.Relay = relayNode("node-a", 0);
  ManagerCase f({pluginConfig("etcat"), builtin});
  f.m->EnableBuiltinTailcat();
  f.m->Initialize(Context::Background());
  const uint64_t eg = *f.m->Generation("etcat"), tg = *f.m->Generation("tailcat");
  using K = TransportPluginSessionKind;

  auto p1 = std::make_shared<FakeLiveSession>("0.1.0");
  auto p2 = std::make_shared<FakeLiveSession>("v0.1.0");
  auto p3 = std::make_shared<FakeLiveSession>("0.1.0", true);
  EXPECT_FALSE(f.m->AddLiveSession("etcat", K::Process, eg + 1, "", p1)) << "another generation";
  ASSERT_TRUE(f.m->AddLiveSession("etcat", K::Process, eg, "node-e", p1));
  ASSERT_TRUE(f.m->AddLiveSession("etcat", K::Process, eg, "", p2));
  // This process session is created with the probe flag and still counts, giving three active
  // sessions. The flag leaves out built-in sessions only, as b2 shows below.
  ASSERT_TRUE(f.m->AddLiveSession("etcat", K::Process, eg, "", p3));
  EXPECT_FALSE(f.m->AddLiveSession("etcat", K::Process, eg, "", p3)) << "registered once";
  auto e = f.snap("etcat");
  EXPECT_EQ(e.State + "/" + e.Stage, "running/process-start");
  EXPECT_EQ(e.ActiveSessions, 3);
  EXPECT_EQ(e.NodeID, "node-e");
  // Three sessions yield two entries: equal version strings are merged, but "v0.1.0" and "0.1.0"
  // stay apart because the text isn't normalized.
  EXPECT_EQ(e.ActiveVersions, (std::vector<std::string>{"0.1.0", "v0.1.0"}));

  auto b1 = std::make_shared<FakeLiveSession>("0.7.0");
  auto b2 = std::make_shared<FakeLiveSession>("0.7.1", true);
  ASSERT_TRUE(f.m->AddLiveSession("tailcat", K::Builtin, tg, "node-a", b1));
  ASSERT_TRUE(f.m->AddLiveSession("tailcat", K::Builtin, tg, "node-a", b2));
  auto t = f.snap("tailcat");
  EXPECT_EQ(t.State + "/" + t.Stage, "running/configuration");
  EXPECT_EQ(t.ActiveSessions, 1) << "a probe's built-in session is not counted";
  EXPECT_EQ(t.ActiveVersions, (std::vector<std::string>{"0.7.0"}));

  // Eight sessions at most, processes and built-in sessions together.
  std::vector<std::shared_ptr<FakeLiveSession>> more;
  // Three etcat sessions and two tailcat ones are already live, so three more reach the limit of
  // eight. The probe's built-in session takes a slot here although ActiveSessions leaves it out.
  for (int i = 0; i < 3; ++i) {
    more.push_back(std::make_shared<FakeLiveSession>("0.1.0"));
    ASSERT_TRUE(f.m->AddLiveSession("etcat", K::Process, eg, "", more.back()));
  }
  EXPECT_EQ(f.m->LiveSessionCount(), 8u);
  auto ninth = std::make_shared<FakeLiveSession>("0.1.0");
  EXPECT_FALSE(f.m->AddLiveSession("etcat", K::Process, eg, "", ninth));
  // The second removal of the same pointer must be ignored. If it lowered the count to 6, the
  // manager could later admit more sessions than the limit allows.
  f.m->RemoveLiveSession(more.back().get());
  f.m->RemoveLiveSession(more.back().get());
  EXPECT_EQ(f.m->LiveSessionCount(), 7u) << "a second removal gives back nothing";
  EXPECT_TRUE(f.m->AddLiveSession("etcat", K::Process, eg, "", ninth));

  // Stop cancels the plugin's sessions under the lock and closes them after.
  p1->onClose = [&] { EXPECT_TRUE(p1->cancelled); };
  ASSERT_TRUE(f.m->Stop("etcat"));
  EXPECT_EQ(p1->closes + p2->closes + p3->closes + ninth->closes, 4);
  EXPECT_EQ(b1->closes, 0);
  EXPECT_EQ(f.snap("etcat").ActiveSessions, 0);
  // Of the eight live sessions six belong to etcat, so Stop leaves the two tailcat ones. Only
  // those with the plugin's ID may be closed.
  EXPECT_EQ(f.m->LiveSessionCount(), 2u);
  f.m->RemoveLiveSession(p1.get(), true);  // its exit waiter, later: nothing
  EXPECT_EQ(f.snap("etcat").State, "stopped");

  // The last counted session's end makes the record "ready" again.
  f.m->RemoveLiveSession(b2.get());
  // b2 was never counted, so removing it first must leave the state alone. Only when b1 goes does
  // the count drop from 1 to 0.
  EXPECT_EQ(f.snap("tailcat").State, "running");
  f.m->RemoveLiveSession(b1.get());
  t = f.snap("tailcat");
  EXPECT_EQ(t.State, "ready");
  EXPECT_EQ(t.ActiveSessions, 0);
  EXPECT_TRUE(t.ActiveVersions.empty());
}

// The `true` passed on removal marks an unsuccessful exit. The record goes back to "ready", so the
// plugin can be used again, but the stage and the error keep the failure visible.
TEST(TransportPluginManager, ProcessExitUnexpectedly) {
  ManagerCase f({pluginConfig("etcat")});
  f.m->Initialize(Context::Background());
  auto p = std::make_shared<FakeLiveSession>("0.1.0");
  ASSERT_TRUE(f.m->AddLiveSession("etcat", TransportPluginSessionKind::Process, *f.m->Generation("etcat"), "", p));
  f.m->RemoveLiveSession(p.get(), true);
  auto s = f.snap("etcat");
  EXPECT_EQ(s.State + "/" + s.Stage, "ready/process-exit");
  EXPECT_EQ(s.Error, "transport plugin process exited unsuccessfully");
}

TEST(TransportPluginManager, ManagedTURNNodesAndAdmissionTimeout) {
  ManagerCase probe;
  // A node is listed only with a positive expiry, a certificate pin and the relay check's
  // approval, so three of etcat's five pool nodes drop out. An expiry of 0 disqualifies a node
  // here, although Capabilities accepts it.
  const int64_t later = probe.clock->UnixSeconds() + 3600;
  auto etcat = pluginConfig("etcat");
  etcat.Relays = {relayNode("n2", later, "ab"), relayNode("no-expiry", 0, "ab"), relayNode("no-pin", later),
                  relayNode("bad-node", later, "ab"), relayNode("n1", later, "ab")};
  // Repeats n2 with another pin, and tailcat repeats n1 below. Pool entries are read before the
  // single relay and etcat before tailcat, so "ab" wins. The result keeps the order n2, n1 and
  // isn't sorted.
  etcat.Relay = relayNode("n2", later, "cd");
  auto tailcat = pluginConfig("tailcat");
  tailcat.Relay = relayNode("n1", later, "ef");
  ManagerCase f({etcat, tailcat});
  auto nodes = f.m->ManagedTURNNodeConfigs();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].NodeID, "n2");
  EXPECT_EQ(nodes[0].CertificateSHA256, "ab") << "the first entry of a node ID wins";
  EXPECT_EQ(nodes[1].NodeID, "n1");
  EXPECT_EQ(f.m->ManagedTURNNodes(), (std::vector<std::string>{"n2", "n1"}));
  EXPECT_EQ(f.relayChecks.front(), "turn n2");
  EXPECT_EQ(f.m->RelayAdmissionTimeout(), 7s);

  // Turning etcat off leaves n1, because tailcat configures that node as well. Retiring with an
  // empty list then removes tailcat too, and with no managed node left the admission timeout falls
  // to zero.
  ASSERT_TRUE(f.m->SetLocalPermission("etcat", false));
  EXPECT_EQ(f.m->ManagedTURNNodes(), (std::vector<std::string>{"n1"}));
  f.m->RetireMissing({}, 1);
  EXPECT_TRUE(f.m->ManagedTURNNodes().empty());
  EXPECT_EQ(f.m->RelayAdmissionTimeout(), 0s);

  // Leaves both check functions unset. The same configuration that produced nodes above now gives
  // none, and Initialize records an error instead of accepting an unchecked program.
  TransportPluginManagerOptions o;
  o.clock = probe.clock;
  TransportPluginManager unchecked({etcat}, std::nullopt, std::move(o));
  EXPECT_TRUE(unchecked.ManagedTURNNodes().empty()) << "no node without a relay check";
  unchecked.Initialize(Context::Background());
  EXPECT_EQ(snapshotOf(unchecked, "etcat")->Error, "transport plugin executable check unavailable");
}

}  // namespace
}  // namespace pelorvane::core
