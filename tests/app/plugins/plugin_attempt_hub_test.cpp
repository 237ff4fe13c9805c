// The plugin attempt of the server relay between two Apps in a room of the
// signalling double, over real plugin children (pv-test-plugin) that the
// fake plugin host starts.
#include <gtest/gtest.h>

#include <future>

#include "app/hub_client.h"
#include "app/transfer/transfer_fixture.h"
#include "base/crypto.h"
#include "support/memory_part_store.h"
#include "support/signal_hub.h"
#include "support/transport_plugin_host_fake.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelorvane::testing::FakeTransportPluginHost;
using Room = HubRoom<TransferSignalServices>;
using Client = Room::Client;
constexpr int64_t MiB = 1024 * 1024;

// Gives "ok" for success, so that a whole outcome can be compared as one string such as "true/ok"
// and a mismatch prints the error.
std::string err(const Status& s) { return s ? std::string("ok") : s.error().Message(); }

// A host whose etcat session reports, as a running program would, that it
// moves the file through a relay now.
class ObservingHost : public FakeTransportPluginHost {
 public:
  // Each call builds a new observation stamped 1 ms before the current wall time, so it neither
  // ages during a long transfer nor lies in the future.
  std::vector<core::TransportPluginSnapshot> Snapshots() override {
    core::TransportPluginSnapshot s;
    s.ID = "etcat";
    s.Selected = true;
    s.ActiveSessions = 1;
    s.Stage = "transfer";
    s.ActualPath = "relay";
    s.ActualPathSource = "native-transfer-status";
    s.ObservedAt = Clock::Real()->WallNow() - std::chrono::milliseconds(1);
    s.ObservedRxBytes = 1;
    return {s};
  }
};

// The App's own transfer steps with the fake host as its plugin manager.
class HostedServices : public AppTransferServices {
 public:
  // One host per service object, created with it, so the App and the test's checks see the same
  // calls and children.
  std::shared_ptr<FakeTransportPluginHost> host = std::make_shared<ObservingHost>();
  std::shared_ptr<core::TransportPluginHost> TransportPluginManagerLocked() override { return host; }
};

// The "transport_plugin" payloads a client sent, in order.
std::vector<nlohmann::json> pluginFrames(const pelorvane::testing::SignalHub& hub, const std::string& id,
                                         std::string_view phase = {}) {
  std::vector<nlohmann::json> out;
  for (const auto& f : hub.Frames()) {
    if (f.clientID != id) continue;
    auto m = common::ParseSignalMessage(f.text);
    // The object check must come before value() is used below, which throws on JSON that is not an
    // object. An empty phase selects every plugin frame of the client.
    if (!m || m->type != "transport_plugin" || !m->payload.IsObject()) continue;
    const nlohmann::json& p = *m->payload;
    if (phase.empty() || p.value("phase", "") == phase) out.push_back(p);
  }
  return out;
}

// Lists the phases in sending order for failure messages, with "?" where a payload has none.
std::string phases(const pelorvane::testing::SignalHub& hub, const std::string& id) {
  std::string out;
  for (const auto& p : pluginFrames(hub, id)) out += p.value("phase", "?") + " ";
  return out;
}

// Two Apps in the room, each with a fake host whose children carry the wire.
struct PluginRoom {
  // Declared first and so destroyed last among the members; the destructor stops it before any of
  // them goes. up and down point at clients that it holds.
  Room room;
  pelorvane::testing::TempDir files;
  std::shared_ptr<HostedServices> upSvc = std::make_shared<HostedServices>();
  std::shared_ptr<HostedServices> downSvc = std::make_shared<HostedServices>();
  Client* up = nullptr;
  Client* down = nullptr;
  TaskRef upTask, downTask;
  std::string content;
  fs::path storage = files.path() / "downloads";

  // Returns an empty string on success, else the reason. Call it before children() and tasks(): it
  // installs default children that children() replaces, and it sets the client pointers that
  // tasks() reads.
  std::string start(std::vector<std::string> nodes) {
    std::string why;
    if (!room.start(&why)) return why;
    up = &room.add("client_up", "pc-up", Clock::Real(), upSvc);
    // Bind() needs the finished App, while the App is given its services when it is added, so the
    // two are tied together afterwards.
    upSvc->Bind(up->app.get());
    down = &room.add("client_down", "pc-down", Clock::Real(), downSvc);
    downSvc->Bind(down->app.get());
    if (auto j = room.join(*up); !j.empty()) return j;
    if (auto j = room.join(*down); !j.empty()) return j;
    for (auto* svc : {upSvc.get(), downSvc.get()}) {
      svc->host->setCapabilities({{"etcat", 1, nodes}});
      pelorvane::testing::PluginChildren c;
      c.program = std::string(PV_BINARY_DIR) + "/tests/support/pv-test-plugin";
      c.logDir = files.path().string();
      c.finishReceive = true;
      svc->host->setChildren(c);
    }
    fs::create_directories(storage);
    AppTestAccess::setStoragePath(*down->app, storage);
    AppTestAccess::setInstallPaths(*down->app, std::nullopt);
    return "";
  }
  // Stops the room while the services and the temporary folder still exist.
  ~PluginRoom() { room.stop(); }

  // Replaces the children of both hosts, so call it after start() and before run(). Both hosts get
  // a copy of env; a counter that env captures by reference therefore counts over both sides. env
  // returns extra environment entries for one child, chosen by its operation.
  void children(std::string runtime,
                std::function<std::vector<std::string>(std::string_view, std::string_view, std::string_view)> env) {
    for (auto* svc : {upSvc.get(), downSvc.get()}) {
      pelorvane::testing::PluginChildren c;
      c.program = std::string(PV_BINARY_DIR) + "/tests/support/pv-test-plugin";
      c.logDir = files.path().string();
      c.finishReceive = true;
      c.runtime = runtime;
      c.env = env;
      svc->host->setChildren(c);
    }
  }

  void tasks(int64_t size, std::vector<std::string> nodes) {
    content = pelorvane::testing::PatternBytes(size_t(size), 7);
    const fs::path source = files.path() / "source.bin";
    pelorvane::testing::WriteText(source, content);
    const std::string md5 = Md5Hex(ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    // Both ends share the task and offer IDs, size, MD5 and nodes; only direction and peer differ.
    // The transport starts as "ServerRelay", so a later "Etcat" shows that the attempt changed it.
    auto make = [&](std::string direction, std::string peer) {
      auto t = std::make_shared<TransferTask>();
      t->ID = "task-1";
      t->OfferID = "offer-1";
      t->Status = "transferring";
      t->Direction = std::move(direction);
      t->PeerID = std::move(peer);
      t->FileName = "file.bin";
      t->FileSize = size;
      t->FileMD5 = md5;
      t->Transport = "ServerRelay";
      t->PluginCapabilities = {{"etcat", 1, nodes}};
      return t;
    };
    upTask = make("upload", down->id);
    // Only the uploader gets a source path; the downloader writes into the storage folder set by
    // start().
    upTask->Path = source.string();
    downTask = make("download", up->id);
    AppTestAccess::setActiveTask(*up->app, upTask);
    AppTestAccess::setActiveTask(*down->app, downTask);
  }

  struct Outcome {
    StageResult up, down;
  };
  Outcome run() {
    // Each side runs on its own thread because the two negotiate with each other. Both results are
    // fetched before returning, so no thread outlives the references it captured.
    auto d = std::async(std::launch::async,
                        [&] { return down->app->pluginTransfers().tryTransportPluginTransfer(downTask); });
    auto u =
        std::async(std::launch::async, [&] { return up->app->pluginTransfers().tryTransportPluginTransfer(upTask); });
    return {u.get(), d.get()};
  }
  // No child or listener of either host left.
  bool clean() {
    // Children end in their own time, so the counts may take up to 20 s to reach zero.
    return pelorvane::testing::Eventually(
        [&] {
          return upSvc->host->liveChildren() == 0 && downSvc->host->liveChildren() == 0 &&
                 upSvc->host->liveListeners() == 0 && downSvc->host->liveListeners() == 0;
        },
        20s);
  }
  std::string received() { return readFile(storage / "file.bin"); }
};

TEST(PluginAttemptHub, FortyMiBOverRealChildrenThroughOneOfTwoNodes) {
  PluginRoom r;
  ASSERT_EQ(r.start({"a", "b"}), "");
  const fs::path trace = r.files.path() / "frames.trace";
  r.children("pelorvane-stream-v1", [&](std::string_view op, std::string_view, std::string_view) {
    // Only dialling children write the trace; the others get no extra environment.
    return op == "dial" ? std::vector<std::string>{"PELORVANE_TEST_FAKE_TRANSPORT_CLI_TRACE=" + trace.string()}
                        : std::vector<std::string>{};
  });
  r.tasks(40 * MiB, {"a", "b"});
  auto o = r.run();
  EXPECT_TRUE(o.up.handled) << err(o.up.result) << " / " << phases(r.room.hub(), r.up->id);
  EXPECT_TRUE(o.down.handled) << err(o.down.result) << " / " << phases(r.room.hub(), r.down->id);
  EXPECT_TRUE(o.up.result) << err(o.up.result);
  EXPECT_TRUE(o.down.result) << err(o.down.result);
  EXPECT_TRUE(r.received() == r.content) << "received " << r.received().size() << " bytes";

  // Both nodes were dialled and probed; "selected" names the chosen one.
  auto selected = pluginFrames(r.room.hub(), r.up->id, "selected");
  ASSERT_EQ(selected.size(), 1u);
  const std::string node = selected[0].value("selected_node_id", "");
  // Either node may be chosen, so the test asks only that it is one of the two offered.
  EXPECT_TRUE(node == "a" || node == "b") << node;
  EXPECT_EQ(selected[0].value("selected_id", ""), "etcat");
  int dials = 0;
  // Each match adds 1, so 2 means one dial per node on the uploader's host.
  for (const auto& c : r.upSvc->host->calls()) dials += c.starts_with("Dial etcat");
  EXPECT_EQ(dials, 2);
  EXPECT_EQ(pluginFrames(r.room.hub(), r.down->id, "complete").size(), 1u);
  EXPECT_EQ(pluginFrames(r.room.hub(), r.up->id, "fallback").size(), 0u);
  // Each end finished the chosen session through its own stream's ability.
  EXPECT_EQ(r.upSvc->host->gracefulCloses(), 1);
  EXPECT_EQ(r.downSvc->host->finishedReceives(), 1);
  // The roles do not cross: the uploader closes gracefully and the downloader finishes the
  // receive, so the opposite pair adds up to 0.
  EXPECT_EQ(r.upSvc->host->finishedReceives() + r.downSvc->host->gracefulCloses(), 0);

  // The path of both tasks is the plugin's relay path.
  for (auto* c : {r.up, r.down}) {
    const TaskRef& t = c == r.up ? r.upTask : r.downTask;
    // Copies both values out inside read(). A task without a path yields an empty route, which
    // fails the check below instead of dereferencing null.
    auto [transport, route] = TransferTestAccess::read(*c->app, [&] {
      return std::make_pair(t->Transport, t->TransportPath ? t->TransportPath->Route : std::string());
    });
    EXPECT_EQ(transport, "Etcat");
    EXPECT_EQ(route, "relay");
  }
  // The dialling children carried the wire's frames.
  EXPECT_NE(readFile(trace).find("out "), std::string::npos);
  EXPECT_TRUE(r.clean());
}

TEST(PluginAttemptHub, AChildCutMidFileHandsOverToTheOtherNode) {
  PluginRoom r;
  ASSERT_EQ(r.start({"a", "b"}), "");
  // The first attempt's dialling children end abruptly after 12 MiB.
  std::atomic<int> dials{0};
  r.children("etcat-cli-v1", [&](std::string_view op, std::string_view, std::string_view) {
    // The counter moves only for dials, since the test of op comes first. Dials 0 and 1, one per
    // node in the first attempt, get the cut; from dial 2 on children run whole.
    if (op != "dial" || dials++ >= 2) return std::vector<std::string>{};
    return std::vector<std::string>{fmt::format("PELORVANE_TEST_FAKE_TRANSPORT_CLI_DISCONNECT={}", 12 * MiB)};
  });
  // Twice the cut of 12 MiB, so the first attempt cannot finish and the file has a real remainder
  // to move.
  r.tasks(24 * MiB, {"a", "b"});
  auto o = r.run();
  EXPECT_EQ(fmt::format("{}/{}", o.up.handled, err(o.up.result)), "true/ok") << phases(r.room.hub(), r.up->id);
  EXPECT_EQ(fmt::format("{}/{}", o.down.handled, err(o.down.result)), "true/ok") << phases(r.room.hub(), r.down->id);
  EXPECT_TRUE(r.received() == r.content) << "received " << r.received().size() << " bytes";

  auto selected = pluginFrames(r.room.hub(), r.up->id, "selected");
  // One selection per attempt. It is an ASSERT because both entries are indexed below.
  ASSERT_EQ(selected.size(), 2u) << phases(r.room.hub(), r.up->id);
  EXPECT_NE(selected[0].value("selected_node_id", ""), selected[1].value("selected_node_id", ""));
  EXPECT_NE(selected[0].value("negotiation_id", ""), selected[1].value("negotiation_id", ""));
  // Each end tells of the failed file at most once; the second attempt
  // offers the failed node no more.
  const size_t retries = pluginFrames(r.room.hub(), r.up->id, "retry").size() +
                         pluginFrames(r.room.hub(), r.down->id, "retry").size();
  EXPECT_GE(retries, 1u);
  EXPECT_LE(retries, 2u);
  auto caps = pluginFrames(r.room.hub(), r.up->id, "capabilities");
  ASSERT_EQ(caps.size(), 2u);
  // The second offer holds just the node that was then selected, so the node of the first
  // selection is gone from it.
  EXPECT_EQ(caps[1]["capabilities"][0]["node_ids"],
            nlohmann::json::array({selected[1].value("selected_node_id", "")}));
  EXPECT_EQ(pluginFrames(r.room.hub(), r.up->id, "fallback").size(), 0u);
  // The receiver's finished run moved only what its checkpoint lacked.
  int64_t resumedRun = -1;
  for (const auto& c : r.downSvc->host->calls()) {
    unsigned long long bytes = 0;
    char finished[8] = {}, ok[8] = {};
    // The width of 7 leaves room for the closing null in the 8-byte buffers. Calls of another form
    // match fewer than three fields and are skipped; of several matches the last one counts.
    if (std::sscanf(c.c_str(), "RecordTransfer etcat %llu %7s %7s", &bytes, finished, ok) == 3 &&
        std::string(finished) == "true" && std::string(ok) == "true")
      resumedRun = int64_t(bytes);
  }
  EXPECT_GT(resumedRun, 0);
  // A restart from zero would have moved all 24 MiB, 25165824 bytes, and would fail here.
  EXPECT_LT(resumedRun, 24 * MiB);
  EXPECT_TRUE(r.clean());
}

}  // namespace
}  // namespace pelorvane::app
