// The start-up probe over real plugin programs (pv-test-plugin): results,
// their JSON form, the states that skip the probe, no record change, the
// probe's generation, relay nodes, time-outs and the limit of two at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "core/plugins/plugin_probe.h"
#include "core/plugins/transport_plugin_manager.h"
#include "core/plugins/plugin_file_trust.h"
#include "core/plugins/plugin_process.h"
#include "core/plugins/private_relay.h"
#include "support/eventually.h"
#include "support/plugin_program.h"
#include "support/relay_gateway.h"
#include "support/temp_dir.h"

namespace pelorvane::core {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::ChildProcessCount;
using pelorvane::testing::Eventually;
using pelorvane::testing::FileSha256;
using pelorvane::testing::RelayGateway;
using pelorvane::testing::ScopedEnv;
using pelorvane::testing::TempDir;
using namespace std::chrono_literals;

// Gives each test a manager with two enabled plugins, etcat and tailcat, both installed from the
// same test program. Tests that pass clock_ in the probe's context decide when its waits run out.
// TearDown compares the child process count with the one taken in SetUp, so a test must let its
// probe finish before it returns.
class StartupProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the plugin folders are checked for a root owner";
    // Counted before the manager exists, so later comparisons see only the children this test
    // adds.
    baseChildren_ = ChildProcessCount();
    for (const std::string id : {"etcat", "tailcat"})
      exes_[id] = pelorvane::testing::InstallTestPlugin(dir_.path() / "plugins" / id, "pv-test-plugin");
    TransportPluginManagerOptions o;
    o.clock = clock_;
    o.programCheck = [](const Context& c, const TransportPluginConfig& cfg) {
      return validateTransportPluginExecutable(c, cfg);
    };
    // The manager starts with an empty list because a configuration given to the constructor is
    // not ready at once, as APendingPluginIsUnavailable shows. Each plugin goes through
    // UpdateConfig below instead, at revision 1.
    m_ = std::make_unique<TransportPluginManager>(std::vector<TransportPluginConfig>{},
                                                  (dir_.path() / "cache").string(), std::move(o));
    for (const auto& [id, exe] : exes_) {
      TransportPluginConfig c;
      c.ID = id;
      c.Enabled = true;
      c.Executable = exe.string();
      c.SHA256 = FileSha256(exe);
      c.Version = id == "etcat" ? "0.1.0" : "0.7.0";
      auto st = m_->UpdateConfig(Context::Background(), c, 1);
      ASSERT_TRUE(st) << id << ": " << st.error().Message();
    }
  }
  void TearDown() override {
    // The manager is null when SetUp stopped at its first assertion.
    if (m_) {
      EXPECT_TRUE(m_->Close());
    }
    EXPECT_TRUE(Eventually([&] { return ChildProcessCount() == baseChildren_; })) << "a child was left behind";
  }

  // An unknown ID gives an empty string, so a comparison with "ready" fails instead of crashing.
  std::string state(const std::string& id) {
    for (auto& s : m_->Snapshots())
      if (s.ID == id) return s.State;
    return {};
  }

  // Declared first and so destroyed last: the programs and the cache folder outlive the manager
  // that uses them.
  TempDir dir_;
  // Starts at the real time: relay nodes are checked on both clocks.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(std::chrono::system_clock::now());
  std::map<std::string, fs::path> exes_;
  std::unique_ptr<TransportPluginManager> m_;
  size_t baseChildren_ = 0;
};

TEST_F(StartupProbe, AReadyPluginPassesAndNothingIsRecorded) {
  // Kept to show later that the start-up probe leaves the recorded probe time and result of every
  // plugin as they were.
  const auto before = m_->Snapshots();
  auto results = m_->ProbeStartupComponent(Context::Background(), "etcat");
  ASSERT_EQ(results.size(), 1u);
  const auto& r = results[0];
  EXPECT_EQ(r.State, "ready") << r.Error;
  EXPECT_TRUE(r.Enabled);
  EXPECT_EQ(r.ProbeBytes, 16384);
  EXPECT_GE(r.ElapsedMs, 0);
  // The expected text takes over the measured time, since this test does not fix how long the
  // probe runs. A pass has neither an error nor a node key in its JSON.
  EXPECT_EQ(r.ToJSON(), R"({"id":"etcat","enabled":true,"state":"ready","stage":"startup_health","elapsedMs":)" +
                            std::to_string(r.ElapsedMs) + R"(,"probeBytes":16384})");
  // The session may still be closing when the result arrives, so this polls instead of checking
  // once.
  EXPECT_TRUE(Eventually([&] { return m_->LiveSessionCount() == 0 && state("etcat") == "ready"; }));
  auto after = m_->Snapshots();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].ProbeAt, before[i].ProbeAt) << after[i].ID;
    EXPECT_EQ(after[i].ProbeSuccess, before[i].ProbeSuccess) << after[i].ID;
  }
}

TEST_F(StartupProbe, StatesThatSkipTheProbe) {
  ASSERT_TRUE(m_->Stop("tailcat"));
  auto stopped = m_->ProbeStartupComponent(Context::Background(), "tailcat");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].State, "disabled");
  EXPECT_FALSE(stopped[0].Enabled);
  // A skipped probe still has the full JSON form, with zero for both time and bytes.
  EXPECT_EQ(stopped[0].ToJSON(),
            R"({"id":"tailcat","enabled":false,"state":"disabled","stage":"startup_health","elapsedMs":0,"probeBytes":0})");
  EXPECT_EQ(m_->LiveSessionCount(), 0u) << "no session for a stopped plugin";
  // An ID the manager does not know gives one "disabled" result, not an empty list.
  auto unknown = m_->ProbeStartupComponent(Context::Background(), "nobody");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].State, "disabled");

  // All at once: one result per plugin, in ID order, from the snapshots
  // (a stopped plugin is still enabled there, but not ready).
  auto all = m_->ProbeStartup(Context::Background());
  ASSERT_GE(all.size(), 2u);
  std::map<std::string, std::string> byID;
  for (const auto& r : all) byID[r.ID] = r.State;
  EXPECT_EQ(byID["etcat"], "ready");
  EXPECT_EQ(byID["tailcat"], "unavailable");
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].ID, all[i].ID);
}

TEST_F(StartupProbe, AProgramThatNeverReportsItsAddressFailsAfterTheReadinessWait) {
  // Set before the probe starts, because the child takes its environment at launch.
  ScopedEnv quiet("PELORVANE_TEST_FAKE_TRANSPORT_CLI", "no-address");
  const fs::path drained = exes_["etcat"].parent_path() / "stderr-drained";
  // A marker left by an earlier run would end the wait below too soon.
  fs::remove(drained);
  auto f = std::async(std::launch::async,
                      [&] { return m_->ProbeStartupComponent(Context::WithClock(clock_), "etcat"); });
  ASSERT_TRUE(Eventually([&] { return fs::exists(drained); })) << "the program never reported";
  // The clock may move only once the readiness timer is armed. If it moved earlier, the timer
  // would start from the later time and nothing would ever make it due.
  ASSERT_TRUE(clock_->WaitForTimerDueIn(kPluginReadinessTimeout));
  clock_->Advance(kPluginReadinessTimeout);
  auto results = f.get();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].State, "failed");
  EXPECT_EQ(results[0].Error, "transport plugin startup health failed");
  // This is the readiness wait in fake time; the real time spent polling does not count.
  EXPECT_EQ(results[0].ElapsedMs, 15000);
  EXPECT_EQ(results[0].ProbeBytes, 0);
}

// The configuration reaches this manager through its constructor only, with no UpdateConfig after
// it. The plugin is therefore enabled but not ready, and the probe must say so without opening a
// session.
TEST_F(StartupProbe, APendingPluginIsUnavailable) {
  TransportPluginConfig c;
  c.ID = "etcat";
  c.Enabled = true;
  c.Executable = exes_["etcat"].string();
  c.SHA256 = FileSha256(exes_["etcat"]);
  c.Version = "0.1.0";
  // It has its own cache folder because the fixture's manager is still alive and uses the other
  // one.
  TransportPluginManager pending({c}, (dir_.path() / "cache2").string(), {});
  auto results = pending.ProbeStartupComponent(Context::Background(), "etcat");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].State, "unavailable");
  EXPECT_TRUE(results[0].Enabled);
  EXPECT_EQ(results[0].Error, "transport plugin configuration is not ready");
  EXPECT_EQ(pending.LiveSessionCount(), 0u);
}

TEST_F(StartupProbe, AProbeSessionStartsOnlyAtTheProbesGeneration) {
  const uint64_t generation = *m_->Generation("etcat");
  // The context carries both the probe mark and the generation the probe began with.
  const Context probe = WithStartupProbeGeneration(WithStartupProbe(Context::Background()), generation);
  // The lookup works at the unchanged generation, so the failures below can come only from the
  // change.
  ASSERT_TRUE(m_->executable(probe, "etcat"));
  // A change that leaves the plugin ready and enabled still ends the probe's run.
  ASSERT_TRUE(m_->SetLocalPermission("etcat", true));
  ASSERT_EQ(state("etcat"), "ready");
  const std::string changed = "transport plugin startup health configuration changed";
  // Lookup, Listen and Dial are tried in turn, as each of them must refuse an outdated probe with
  // the same message.
  auto lookup = m_->executable(probe, "etcat");
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().Message(), changed);
  auto listener = m_->Listen(probe, "etcat");
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().Message(), changed);
  // No listener stands behind this endpoint. The message shows that Dial stopped at the
  // generation, before it tried to connect.
  auto stream = m_->Dial(probe, "etcat", TransportPluginEndpoint{"etc2-" + std::string(24, 'x'), 9, ""});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().Message(), changed);
  EXPECT_EQ(m_->LiveSessionCount(), 0u);
  // Checked once without polling: nothing may have been started, so there is nothing to wait for.
  EXPECT_EQ(ChildProcessCount(), baseChildren_) << "no program started";
  // After the one change, a context with the next generation is accepted.
  EXPECT_TRUE(m_->executable(WithStartupProbeGeneration(Context::Background(), generation + 1), "etcat"));
  EXPECT_TRUE(m_->executable(Context::Background(), "etcat")) << "other sessions are not held to a generation";
}

// tailcat with the relay nodes "b" and "a" at the relay gateway double: its
// programs register at the gateway and meet directly.
class StartupProbeNodes : public StartupProbe {
 protected:
  void SetUp() override {
    StartupProbe::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this check the
    // set-up would go on with a manager that may be null.
    if (HasFatalFailure()) return;
    fs::create_directories(dir_.path() / "tmp");
    certFile_ = (dir_.path() / "node.pem").string();
    std::string why;
    // The certificate is valid for one day of the fake clock, far longer than the few minutes the
    // cases move it.
    gateway_ = pelorvane::testing::StartPairingRelayNode(certFile_, clock_->UnixSeconds() + 86400, &why);
    ASSERT_TRUE(gateway_) << why;
    certSHA_ = privateRelayCertificate(certFile_, clock_->UnixSeconds())->SHA256Hex();
    // Admits every node and records its ID with the generation found in the context, which shows
    // whether the call came from a probe session. When it meets the node named in changeAt_, it
    // also changes the configuration in the middle of that node's probe.
    m_->SetRelayAuthorizer([this](const Context& ctx, const common::RelayAdmissionRequest& r)
                               -> Result<common::RelayAdmissionResponse> {
      bool change = false;
      {
        std::lock_guard lk(mu_);
        admitted_.push_back(r.node_id);
        generations_.push_back(StartupProbeGeneration(ctx));
        change = r.node_id == changeAt_;
        // Cleared at once, so that a second admission of the same node does not change the
        // configuration again.
        if (change) changeAt_.clear();
      }
      // The manager is called after mu_ is released; if the change led back into this function, a
      // held lock would block it for ever.
      if (change) {
        EXPECT_TRUE(m_->SetLocalPermission("tailcat", true));
      }
      common::RelayAdmissionResponse resp;
      resp.node_id = r.node_id;
      resp.plugin_id = r.plugin_id;
      resp.ticket = "ticket-" + r.node_id;
      resp.expires_at = clock_->UnixSeconds() + 3600;
      return resp;
    });
  }
  void TearDown() override {
    StartupProbe::TearDown();
    // The manager is destroyed before the check, so the folder is judged after everything it owned
    // is gone.
    m_.reset();
    EXPECT_TRUE(Eventually([&] { return fs::is_empty(dir_.path() / "tmp"); })) << "a relay folder was left behind";
  }

  // tailcat's nodes "b" and "a", trusted for the given time.
  void configureNodes(Duration trusted) {
    // Starts from a copy of the current configuration, so the program, hash and version stay the
    // same and only the relays are replaced.
    TransportPluginConfig c = *m_->Config("tailcat");
    c.Relays.clear();
    // The order is deliberately not sorted: the first case expects "a" before "b", which the
    // configured order alone would not give.
    for (const std::string id : {"b", "a"}) {
      TransportPluginRelayConfig n;
      n.NodeID = id;
      n.GatewayURL = gateway_->URL() + "/";
      n.CertificateFile = certFile_;
      n.DERPAddress = "127.0.0.1:3478";
      // Trust counts from the fake clock's present time, in whole seconds. Earlier cases that
      // moved the clock therefore do not shorten it.
      n.TrustExpiresAt = clock_->UnixSeconds() + std::chrono::duration_cast<std::chrono::seconds>(trusted).count();
      n.CertificateSHA256 = certSHA_;
      c.Relays.push_back(n);
    }
    // The base fixture used revision 1, so the first update here has 2 and each later case a
    // higher one.
    auto st = m_->UpdateConfig(Context::Background(), c, ++revision_);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Each admitted node once, in the order of its first admission.
  std::vector<std::string> admittedNodes() {
    // The authorizer may add entries from another thread, so the list is read under the lock.
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& n : admitted_)
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    return out;
  }

  // A frame of the probe echo went through a carrier (and was dropped).
  bool echoSeen() {
    // While the trace file does not exist yet, no line can be read and the result is false, so a
    // caller can poll.
    std::ifstream in(trace_);
    std::string dir, kind;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      // The second word of a trace line is compared with the number of the echo frame; lines with
      // fewer than two words are passed over.
      if (words >> dir >> kind && kind == std::to_string(int(pluginwire::kProbeEcho))) return true;
    }
    return false;
  }

  // Set when the fixture is constructed, before SetUp starts any program. The base class is built
  // first, so dir_ already has its path.
  ScopedEnv tmp_{"TMPDIR", (dir_.path() / "tmp").c_str()};
  std::string certFile_, certSHA_;
  std::unique_ptr<RelayGateway> gateway_;
  uint64_t revision_ = 1;
  // Guards admitted_, generations_ and changeAt_, which the test and the authorizer share.
  std::mutex mu_;
  std::vector<std::string> admitted_;
  std::vector<std::optional<uint64_t>> generations_;
  std::string changeAt_;  // the node whose first admission changes the configuration
  fs::path trace_ = dir_.path() / "frames.trace";
};

// All cases run on one manager, one after the other. Each sets new relays, probes tailcat once and
// waits until its sessions and children are gone, so the next case starts from the same state.
TEST_F(StartupProbeNodes, EdgeCases) {
  struct Want {
    std::string node, state, error;
    int64_t elapsedMs = 0;
  };
  struct Case {
    const char* name;
    Duration trusted = 1h;
    const char* script = nullptr;  // the carrier's script
    std::string changeAt;
    // The first runs before the probe starts, the second while it runs on another thread.
    std::function<void()> before, during;
    // One entry per expected result. A node that was not reached has no entry at all: after a
    // change or a time-out at "a", nothing is reported for "b".
    std::vector<Want> want;
    std::vector<std::string> admitted;
  } cases[] = {
      {.name = "nodes in sorted order",
       .want = {{"a", "ready", ""}, {"b", "ready", ""}},
       .admitted = {"a", "b"}},
      {.name = "a change during a's probe: b is not probed",
       .changeAt = "a",
       .want = {{"a", "cancelled", "transport plugin startup health cancelled"}},
       .admitted = {"a"}},
      {.name = "no echo: the one deadline of all nodes",
       .script = "no-echo",
       .during =
           [this] {
             EXPECT_TRUE(Eventually([&] { return echoSeen(); })) << "the probe never got to its echo";
             // Moved only after the echo was seen, so the time runs out in the echo and not in an
             // earlier step. The whole deadline of 35 s goes to "a", which is why its time is
             // 35000 and "b" gets no turn.
             clock_->Advance(kStartupProbeDeadline);
           },
       .want = {{"a", "timeout", "transport plugin startup health timed out", 35000}},
       .admitted = {"a"}},
      {.name = "every node expired",
       .trusted = 60s,
       .before = [this] { clock_->Advance(61s); },
       .want = {{"", "unavailable", "transport plugin configuration is not ready"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configureNodes(c.trusted);
    if (HasFatalFailure()) return;
    // Echo frames from an earlier case would make echoSeen true at once.
    fs::remove(trace_);
    ScopedEnv script("PELORVANE_TEST_FAKE_TRANSPORT_CLI", c.script);
    ScopedEnv trace("PELORVANE_TEST_FAKE_TRANSPORT_CLI_TRACE", c.script ? trace_.c_str() : nullptr);
    {
      // Reset after the configuration is set, so that the lists hold only what this case's probe
      // causes.
      std::lock_guard lk(mu_);
      admitted_.clear();
      generations_.clear();
      changeAt_ = c.changeAt;
    }
    if (c.before) c.before();
    // Read after the update and before the probe, since both the update and a change during the
    // probe can move it on.
    const uint64_t generation = *m_->Generation("tailcat");
    auto f = std::async(std::launch::async,
                        [&] { return m_->ProbeStartupComponent(Context::WithClock(clock_), "tailcat"); });
    if (c.during) c.during();
    auto results = f.get();
    ASSERT_EQ(results.size(), c.want.size());
    for (size_t i = 0; i < results.size(); ++i) {
      const auto& r = results[i];
      EXPECT_EQ(r.NodeID, c.want[i].node) << i;
      EXPECT_EQ(r.State, c.want[i].state) << i;
      EXPECT_EQ(r.Error, c.want[i].error) << i;
      // Fake time stands still unless the case moves it, so a probe that is not timed out takes
      // exactly 0 ms.
      EXPECT_EQ(r.ElapsedMs, c.want[i].elapsedMs) << i;
      EXPECT_EQ(r.ProbeBytes, r.State == "ready" ? 16384 : 0) << i;
      EXPECT_TRUE(r.Enabled) << i;
    }
    EXPECT_EQ(admittedNodes(), c.admitted);
    {
      std::lock_guard lk(mu_);
      // Each admission must carry the generation the probe began with, even in the case that
      // changes it midway.
      for (const auto& g : generations_) EXPECT_EQ(g, std::optional<uint64_t>(generation)) << "a probe session";
    }
    EXPECT_TRUE(Eventually([&] { return m_->LiveSessionCount() == 0 && ChildProcessCount() == baseChildren_; }));
    // The outcome of a probe does not alter the plugin's own state, not even when it timed out or
    // found no trusted node.
    EXPECT_EQ(state("tailcat"), "ready");
  }
}

TEST_F(StartupProbe, NeverMoreThanTwoProbesAtOnce) {
  // Two plugins could never go over the limit, so a third is added.
  const std::string third = "meshy";
  exes_[third] = pelorvane::testing::InstallTestPlugin(dir_.path() / "plugins" / third, "pv-test-plugin");
  // The fixture did not set up this ID, so its descriptor is registered before it is configured.
  ASSERT_TRUE(m_->RegisterDescriptor({third, std::string(kStreamRuntime), 1, 1}));
  TransportPluginConfig c;
  c.ID = third;
  c.Enabled = true;
  c.Executable = exes_[third].string();
  c.SHA256 = FileSha256(exes_[third]);
  c.Version = "1.0.0";
  ASSERT_TRUE(m_->UpdateConfig(Context::Background(), c, 1));
  // Every listener hangs in its 15 s wait for an address.
  ScopedEnv quiet("PELORVANE_TEST_FAKE_TRANSPORT_CLI", "no-address");
  auto hanging = [&] {
    // Each program that has started leaves a marker in its own folder, so the number of markers is
    // the number of programs started so far.
    size_t n = 0;
    for (const auto& [id, exe] : exes_) n += fs::exists(exe.parent_path() / "stderr-drained");
    return n;
  };
  for (const auto& [id, exe] : exes_) fs::remove(exe.parent_path() / "stderr-drained");
  auto f = std::async(std::launch::async, [&] { return m_->ProbeStartup(Context::WithClock(clock_)); });
  ASSERT_TRUE(Eventually([&] { return hanging() == 2; }));
  // Three deadlines and the two readiness waits.
  ASSERT_TRUE(clock_->WaitForTimers(5));
  std::this_thread::sleep_for(200ms);  // room for a third probe that should not start
  EXPECT_EQ(hanging(), 2u);
  EXPECT_EQ(m_->LiveSessionCount(), 2u);
  // Both running waits end together, which frees their slots.
  clock_->Advance(kPluginReadinessTimeout);
  // The third gets a slot only now; its deadline counts its wait.
  ASSERT_TRUE(Eventually([&] { return hanging() == 3; }));
  // The third wait begins at 15 s of fake time, so its timer must be armed before the clock moves
  // again.
  ASSERT_TRUE(clock_->WaitForTimerDueIn(kPluginReadinessTimeout));
  EXPECT_LE(m_->LiveSessionCount(), 1u);
  clock_->Advance(kPluginReadinessTimeout);
  auto results = f.get();
  ASSERT_EQ(results.size(), 3u);
  std::vector<int64_t> elapsed;
  for (const auto& r : results) {
    EXPECT_EQ(r.State, "failed") << r.ID;
    EXPECT_EQ(r.Error, "transport plugin startup health listener failed") << r.ID;
    elapsed.push_back(r.ElapsedMs);
  }
  // Results come in ID order, whichever probe finished first.
  EXPECT_EQ(results[0].ID, "etcat");
  EXPECT_EQ(results[1].ID, third);
  EXPECT_EQ(results[2].ID, "tailcat");
  // Which plugin has to wait for a slot is not fixed, so the times are compared sorted. The first
  // two take 15 s each; the third waits 15 s for a slot and 15 s for its address, 30 s in all and
  // still within the 35 s deadline.
  std::sort(elapsed.begin(), elapsed.end());
  EXPECT_EQ(elapsed, (std::vector<int64_t>{15000, 15000, 30000}));
}

}  // namespace
}  // namespace pelorvane::core
