#include "app/transfer/transfer_fixture.h"
#include "core/plugins/transport_plugin_manager.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
using transfer::P2PPathState;

// A manager whose path the test sets; it keeps the App's handler.
class PathManager : public P2PManager {
 public:
  Status Close() override { return Ok(); }
  P2PPathState RefreshPathState() override {
    std::lock_guard lk(mu);
    return path;
  }
  void SetPathStateHandler(std::function<void(const P2PPathState&)> h) override { handler = std::move(h); }
  std::mutex mu;
  P2PPathState path;
  std::function<void(const P2PPathState&)> handler;
};

P2PPathState managerPath(uint64_t gen, uint64_t rev, std::string route = "p2p", std::string phase = "active") {
  P2PPathState p;
  p.Generation = gen;
  p.Revision = rev;
  p.Route = std::move(route);
  p.Phase = std::move(phase);
  p.Source = "ice-selected-pair";
  return p;
}

struct PathCase : TransferFixture {
  std::shared_ptr<TransferTask> task = makeTask("t1", "transferring");
  std::shared_ptr<PathManager> mgr = std::make_shared<PathManager>();
  PathCase() {
    task->Transport = "DirectP2P";
    AppTestAccess::setActiveTask(*app, task);
    AppTestAccess::setP2P(*app, mgr);
    app->bindP2PPath(mgr);
  }
  // The path records published since the last call.
  std::vector<json> paths() { return take("transport_path_updated"); }
};

TEST(TransportPathApp, ManagerPathsReplaceByGenerationAndRevision) {
  PathCase f;
  f.app->beginTaskTransportPath(f.task);
  auto ev = f.eventNames();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], "transport_path_updated");
  EXPECT_EQ(ev[1], "task_connection_updated");
  const uint64_t begun = f.task->TransportPath->Sequence;
  EXPECT_EQ(f.task->TransportPath->Phase, "connecting");

  f.mgr->handler(managerPath(1, 9));
  f.mgr->handler(managerPath(2, 1));
  f.mgr->handler(managerPath(2, 1));
  f.mgr->handler(managerPath(1, 20));
  auto got = f.paths();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["revision"], 9);
  EXPECT_EQ(got[1]["generation"], 2);
  EXPECT_GT(got[1]["sequence"].get<uint64_t>(), begun);
  EXPECT_EQ(got[1]["taskId"], "t1");

  // A manager that is no longer the App's is not heard.
  PathManager old;
  f.app->applyP2PPathState(&old, managerPath(5, 0));
  EXPECT_TRUE(f.paths().empty());

  // A refresh asks the manager; no connection yet (generation 0) is ignored.
  f.mgr->path = managerPath(0, 3);
  f.app->refreshTaskP2PPath(f.task);
  EXPECT_TRUE(f.paths().empty());
  f.mgr->path = managerPath(3, 0, "relay");
  f.app->refreshTaskP2PPath(f.task);
  ASSERT_EQ(f.paths().size(), 1u);
  EXPECT_EQ(f.app->currentP2PPathTransport(), "ServerSTUNRelay");
  f.mgr->path.Phase = "disconnected";
  EXPECT_FALSE(f.app->currentP2PPathTransport());
}

TEST(TransportPathApp, DeclaredRelayPathsOnlyOutsideTheWebRTCModes) {
  PathCase f;
  f.app->activateTaskRelayPath(f.task, "tcp");
  EXPECT_TRUE(f.paths().empty());

  TransferTestAccess::change(*f.app, [&] { f.task->Transport = "PGRelay"; });
  f.mgr->handler(managerPath(4, 0));
  EXPECT_TRUE(f.paths().empty());
  f.app->activateTaskRelayPath(f.task, " TCP ");
  f.app->activateTaskRelayPath(f.task, " TCP ");
  f.app->activateTaskRelayPath(f.task, "sctp");
  auto got = f.paths();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["route"], "relay");
  EXPECT_EQ(got[0]["protocol"], "tcp");
  EXPECT_EQ(got[0]["phase"], "active");
  EXPECT_EQ(got[0]["source"], "transport-ready");
  EXPECT_EQ(got[0]["generation"], 0);
  EXPECT_FALSE(got[2].contains("protocol"));
  // The active path moves a connecting phase to "connected".
  EXPECT_EQ(f.app->GetTaskConnectionDiagnostics("t1").Phase, "pending");
  f.app->setTaskConnectionStage(f.task, "server_connect");
  EXPECT_EQ(f.app->GetTaskConnectionDiagnostics("t1").Phase, "connected");
}

TEST(TransportPathApp, TheTasksEndClosesItsRecord) {
  struct Case {
    const char* status;
    const char* error;
    const char* phase;
  };
  const Case cases[] = {
      {"terminated_by_peer", "peer_cancelled", "closed"},
      {"failed", "传输失败，请稍后重试", "failed"},
      {"completed", "odd", "failed"},
      {"completed", "", "completed"},
  };
  for (const auto& c : cases) {
    PathCase f;
    f.app->beginTaskTransportPath(f.task);
    f.mgr->handler(managerPath(1, 1));
    f.paths();
    TransferTestAccess::change(*f.app, [&] {
      f.task->Status = c.status;
      f.task->Error = c.error;
    });
    // Ended tasks take no more manager paths.
    f.mgr->handler(managerPath(2, 0));
    EXPECT_TRUE(f.paths().empty());
    AppTestAccess::setActiveTask(*f.app, nullptr);
    f.app->finishTaskTransportPath(f.task);
    auto got = f.paths();
    ASSERT_EQ(got.size(), 1u) << c.status;
    EXPECT_EQ(got[0]["phase"], c.phase) << c.status << " " << c.error;
    EXPECT_EQ(got[0]["generation"], 1);
    EXPECT_EQ(got[0]["source"], "ice-selected-pair");
  }
}

class FakePluginStatus : public pelorvane::testing::FakeTransportPluginHost {
 public:
  std::vector<transfer::TransportPluginSnapshot> Snapshots() override {
    if (duringRead) duringRead();
    std::lock_guard lk(mu);
    return snaps;
  }
  std::mutex mu;
  std::vector<transfer::TransportPluginSnapshot> snaps;
  std::function<void()> duringRead;
};

TEST(TransportPathApp, PluginObservationsPublishOnlyChanges) {
  PathCase f;
  auto plugins = std::make_shared<FakePluginStatus>();
  f.transfer->plugins = plugins;
  TransferTestAccess::change(*f.app, [&] { f.task->Transport = "ETCAT"; });
  const WallTime start = f.clock->WallNow();
  f.clock->Advance(1s);
  transfer::TransportPluginSnapshot s;
  s.ID = "etcat";
  s.Stage = "transfer";
  s.ActualPath = "relay";
  s.ActualPathSource = "builtin-session-status";
  s.ObservedAt = f.clock->WallNow();
  s.ObservedTxBytes = 1;
  s.ActiveSessions = 1;
  s.Selected = true;
  plugins->snaps = {s};
  f.app->activateTaskPluginPath(f.task, "etcat", start);
  f.app->activateTaskPluginPath(f.task, "etcat", start);
  auto got = f.paths();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["route"], "relay");
  EXPECT_EQ(got[0]["source"], "builtin-session-status");
  f.clock->Advance(11s);
  f.app->activateTaskPluginPath(f.task, "etcat", start);
  got = f.paths();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["route"], "unknown");
  EXPECT_EQ(got[0]["phase"], "connecting");
  // Another plugin than the task's transport: nothing.
  f.app->activateTaskPluginPath(f.task, "tailcat", start);
  EXPECT_TRUE(f.paths().empty());

  // A report that arrives while the snapshots are read is current.
  plugins->duringRead = [&] {
    f.clock->Advance(1ms);
    std::lock_guard lk(plugins->mu);
    plugins->snaps[0].ObservedAt = f.clock->WallNow();
  };
  f.app->activateTaskPluginPath(f.task, "etcat", start);
  got = f.paths();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["route"], "relay");
}

// The real manager's snapshots: a selected plugin in transfer whose
// sessions report no path yet shows "connecting", once.
TEST(TransportPathApp, RealManagerSnapshots) {
  PathCase f;
  core::TransportPluginConfig etcat;
  etcat.ID = "etcat";
  etcat.Enabled = true;
  etcat.Version = "0.1.0";
  core::TransportPluginManagerOptions o;
  o.clock = f.clock;
  o.programCheck = [](const Context&, const core::TransportPluginConfig&) { return Ok(); };
  auto plugins = std::make_shared<core::TransportPluginManager>(std::vector{etcat}, std::nullopt, std::move(o));
  plugins->Initialize(Context::Background());
  f.transfer->plugins = plugins;
  TransferTestAccess::change(*f.app, [&] { f.task->Transport = "ETCAT"; });
  const WallTime start = f.clock->WallNow();
  plugins->MarkSelected("etcat");
  plugins->RecordTransfer("etcat", 1, 1s, false, true);
  ASSERT_EQ(plugins->Snapshots()[0].Stage, "transfer");

  f.app->activateTaskPluginPath(f.task, "etcat", start);
  f.app->activateTaskPluginPath(f.task, "etcat", start);
  auto got = f.paths();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["route"], "unknown");
  EXPECT_EQ(got[0]["phase"], "connecting");
  ASSERT_TRUE(plugins->Close());
  f.app->activateTaskPluginPath(f.task, "etcat", start);
  EXPECT_TRUE(f.paths().empty()) << "a closed manager's snapshots change nothing";
}

}  // namespace
}  // namespace pelorvane::app
