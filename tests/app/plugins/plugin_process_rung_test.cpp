// The plugin attempt of the server relay between two Apps in a room of the
// signalling double, each with a real plugin manager that starts the
// checked plugin program (pv-test-plugin installed as etcat).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "app/hub_client.h"
#include "app/transfer/transfer_fixture.h"
#include "base/crypto.h"
#include "core/plugins/plugin_file_trust.h"
#include "core/plugins/transport_plugin_manager.h"
#include "support/memory_part_store.h"
#include "support/plugin_program.h"
#include "support/signal_hub.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Room = HubRoom<TransferSignalServices>;
using Client = Room::Client;
constexpr int64_t MiB = 1024 * 1024;

// Gives "ok" for success and the error's message otherwise, so that a failed string comparison in
// the test prints the cause instead of a bare false.
std::string err(const Status& s) { return s ? std::string("ok") : s.error().Message(); }

// The App's own transfer steps with a real plugin manager.
class ManagedServices : public AppTransferServices {
 public:
  // Null until ProcessRoom::start() assigns it, since the service has to exist before its App is
  // added to the room. The override below hands the same shared manager to the App's transfer
  // steps.
  std::shared_ptr<core::TransportPluginManager> manager;
  std::shared_ptr<core::TransportPluginHost> TransportPluginManagerLocked() override { return manager; }
};

// Two Apps in one room, an uploader and a downloader, each with its own manager. Call start()
// first and go on only if it returns an empty string; tasks() then dereferences up and down, which
// are null before that.
struct ProcessRoom {
  Room room;
  pelorvane::testing::TempDir files;
  std::shared_ptr<ManagedServices> upSvc = std::make_shared<ManagedServices>();
  std::shared_ptr<ManagedServices> downSvc = std::make_shared<ManagedServices>();
  Client* up = nullptr;
  Client* down = nullptr;
  TaskRef upTask, downTask;
  std::string content;
  // This initializer reads files, so files has to stay declared above it: members are initialized
  // in declaration order.
  fs::path storage = files.path() / "downloads";

  // Returns an empty string on success, otherwise the reason of the first step that failed. An
  // early return can leave one or both managers unset, which the destructor allows for.
  std::string start() {
    std::string why;
    if (!room.start(&why)) return why;
    up = &room.add("client_up", "pc-up", Clock::Real(), upSvc);
    // Bind needs the App that add() has just built around this service, so it can't come before
    // add().
    upSvc->Bind(up->app.get());
    down = &room.add("client_down", "pc-down", Clock::Real(), downSvc);
    downSvc->Bind(down->app.get());
    if (auto j = room.join(*up); !j.empty()) return j;
    if (auto j = room.join(*down); !j.empty()) return j;
    // The plugin program in an owner-only folder, one manager per App.
    const fs::path exe = pelorvane::testing::InstallTestPlugin(files.path() / "plugins", "etcat");
    core::TransportPluginConfig cfg;
    cfg.ID = "etcat";
    cfg.Enabled = true;
    cfg.Executable = exe.string();
    // The hash is taken from the installed file itself, so the configured value matches the
    // program that the manager checks.
    cfg.SHA256 = pelorvane::testing::FileSha256(exe);
    cfg.Version = "0.1.0";
    for (auto* svc : {upSvc.get(), downSvc.get()}) {
      core::TransportPluginManagerOptions o;
      o.programCheck = [](const Context& c, const core::TransportPluginConfig& p) {
        return core::validateTransportPluginExecutable(c, p);
      };
      // Each manager gets a cache folder of its own, so the two Apps share the program file but no
      // cache.
      const fs::path cache = files.path() / (svc == upSvc.get() ? "cache-up" : "cache-down");
      // The manager starts with no plugins; etcat comes in through UpdateConfig below, whose
      // failure ends start() with the error text.
      svc->manager = std::make_shared<core::TransportPluginManager>(std::vector<core::TransportPluginConfig>{},
                                                                    cache.string(), std::move(o));
      if (auto st = svc->manager->UpdateConfig(Context::Background(), cfg, 1); !st) return st.error().Message();
    }
    fs::create_directories(storage);
    AppTestAccess::setStoragePath(*down->app, storage);
    AppTestAccess::setInstallPaths(*down->app, std::nullopt);
    return "";
  }
  // This body runs before the members are destroyed, so both managers are closed and the room is
  // stopped while the temp folder still exists.
  ~ProcessRoom() {
    for (auto* svc : {upSvc.get(), downSvc.get()})
      if (svc->manager) (void)svc->manager->Close();
    room.stop();
  }

  // Writes the source file and gives both Apps matching tasks: same ID, offer, size and MD5, with
  // opposite directions and each other's client id as peer. Only the upload task gets a Path.
  void tasks(int64_t size) {
    content = pelorvane::testing::PatternBytes(size_t(size), 11);
    const fs::path source = files.path() / "source.bin";
    pelorvane::testing::WriteText(source, content);
    const std::string md5 = Md5Hex(ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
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
      t->PluginCapabilities = {{"etcat", 1, {}}};
      return t;
    };
    upTask = make("upload", down->id);
    upTask->Path = source.string();
    downTask = make("download", up->id);
    AppTestAccess::setActiveTask(*up->app, upTask);
    AppTestAccess::setActiveTask(*down->app, downTask);
  }
};

TEST(PluginAttemptProcesses, SixteenMiBOverTheManagersPluginPrograms) {
  // Counted before the room exists. The inner scope ends with ~ProcessRoom, so the comparison
  // after it sees the count once both managers are closed.
  const size_t before = pelorvane::testing::ChildProcessCount();
  {
    ProcessRoom r;
    ASSERT_EQ(r.start(), "");
    r.tasks(16 * MiB);
    // The two ends of the transfer run on threads of their own, because the download needs the
    // upload going at the same time. Waiting for the upload first is fine, as the download carries
    // on in its own thread.
    auto d = std::async(std::launch::async,
                        [&] { return r.down->app->pluginTransfers().tryTransportPluginTransfer(r.downTask); });
    auto u = std::async(std::launch::async,
                        [&] { return r.up->app->pluginTransfers().tryTransportPluginTransfer(r.upTask); });
    const StageResult up = u.get(), down = d.get();
    // Joins both outcomes in one string: "true/ok" means that the plugin attempt took the task and
    // succeeded, while "false/ok" would mean that it passed the task on.
    EXPECT_EQ(fmt::format("{}/{}", up.handled, err(up.result)), "true/ok");
    EXPECT_EQ(fmt::format("{}/{}", down.handled, err(down.result)), "true/ok");
    EXPECT_TRUE(readFile(r.storage / "file.bin") == r.content) << "the file arrived whole";
    // Both managers ran one program each and booked its end.
    for (auto* svc : {r.upSvc.get(), r.downSvc.get()}) {
      // A session may end slightly after the transfer call returns, so the count is polled for up
      // to 20 seconds.
      EXPECT_TRUE(pelorvane::testing::Eventually([&] { return svc->manager->LiveSessionCount() == 0; }, 20s));
      auto snaps = svc->manager->Snapshots();
      auto it = std::find_if(snaps.begin(), snaps.end(), [](auto& s) { return s.ID == "etcat"; });
      ASSERT_NE(it, snaps.end());
      EXPECT_EQ(it->State, "ready");
      EXPECT_NE(it->Stage, "process-exit") << it->Error;
    }
    // tasks() set this to "ServerRelay"; the value "Etcat" shows that the plugin attempt recorded
    // the transport it used.
    auto transport = TransferTestAccess::read(*r.up->app, [&] { return r.upTask->Transport; });
    EXPECT_EQ(transport, "Etcat");
  }
  EXPECT_TRUE(pelorvane::testing::Eventually([&] { return pelorvane::testing::ChildProcessCount() == before; }, 20s)) << "a program was left";
}

}  // namespace
}  // namespace pelorvane::app
