#include <fstream>
#include <future>
#include <random>

#include "app/transfer/transfer_fixture.h"
#include "base/crypto.h"
#include "core/netinfo/bandwidth_history.h"
#include "core/resume/resume_state.h"
#include "core/tunnel/tunnel_fixture.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
using core::TunnelRelayEndpoint;
using core::tunnel::testing::NodeServer;
using core::tunnel::testing::TunnelPair;

constexpr int64_t MiB = 1024 * 1024;

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// The relay contribution side as the receive sees it: the task's tunnels
// and block size, and what the run tells it.
class TunnelServices : public RecordingTransferServices {
 public:
  std::vector<TunnelRelayEndpoint> endpoints;  // under mu
  int64_t blockSize = 0;
  std::atomic<int> polls{0};
  std::vector<TunnelRelayEndpoint> TunnelRelayEndpoints(std::string_view key, bool ready) override {
    polls++;
    rec.add(fmt::format("endpoints {} {}", key, ready));
    std::lock_guard lk(mu);
    return endpoints;
  }
  int64_t TunnelRelayBlockSize(std::string_view) override {
    // The receive runs two seconds of the fake clock.
    if (clock) static_cast<FakeClock&>(*clock).Advance(2s);
    return blockSize;
  }
  void ClearRelayTunnels(std::string_view key) override {
    rec.add(fmt::format("clearTunnels {}", key));
    std::lock_guard lk(mu);
    for (auto& e : endpoints) (void)e.Tunnel->Close();
  }
  void ClearTunnelRelayReceiveMark(std::string_view id) override { rec.add(fmt::format("clearMark {}", id)); }
  // The task's block key both ends agreed on (empty: none).
  Bytes key = Bytes(32, 0x5a);
  Bytes RelayTaskEncryptionKey(std::string_view) override { return key; }
  void ReportContribution(int64_t bytes, std::string_view role) override {
    rec.add(fmt::format("contribution {} {}", bytes, role));
  }
};

// Two relays on loopback, each with a tunnel pair: a is the sender's end, b the receiver's.
struct TunnelDownload : TransferFixture {
  std::shared_ptr<TunnelServices> tunnels;
  std::vector<std::unique_ptr<NodeServer>> nodes;
  std::vector<std::unique_ptr<TunnelPair>> pairs;
  std::shared_ptr<TransferTask> task;
  std::string content;
  std::filesystem::path downloads;

  explicit TunnelDownload(int64_t size, int relays = 2, std::shared_ptr<TunnelServices> t = std::make_shared<TunnelServices>())
      : TransferFixture(t), tunnels(std::move(t)), content(randomBytes(size_t(size), uint32_t(size))) {
    downloads = dir.path() / "downloads";
    std::filesystem::create_directories(downloads);
    AppTestAccess::setStoragePath(*app, downloads);
    task = makeTask("t1", "transferring", "download", size);
    task->Transport = "PeerRelayClientSTUN";
    task->FileMD5 = Md5Hex(content);
    AppTestAccess::setActiveTask(*app, task);
    for (int i = 0; i < relays; i++) {
      nodes.push_back(std::make_unique<NodeServer>());
      pairs.push_back(std::make_unique<TunnelPair>(nodes.back()->addr(), 100 + 2 * i, 101 + 2 * i));
      std::lock_guard lk(tunnels->mu);
      tunnels->endpoints.push_back({"relay-" + std::to_string(i), pairs[i]->b, pairs[i]->a->ID, 1});
    }
  }
  std::vector<TunnelRelayEndpoint> senders() const {
    std::vector<TunnelRelayEndpoint> out;
    for (size_t i = 0; i < pairs.size(); i++) out.push_back({"relay-" + std::to_string(i), pairs[i]->a, pairs[i]->b->ID, 1});
    return out;
  }
  // Runs the receive while the sender uploads with its block size.
  void run(int64_t senderBlock) {
    std::ofstream(dir.path() / "source.bin", std::ios::binary).write(content.data(), std::streamsize(content.size()));
    auto done = std::async(std::launch::async, [this] { app->runTunnelRelayDownload("t1"); });
    auto up = core::TunnelRelayUpload(Context(), dir.path() / "source.bin", int64_t(content.size()), 0, senderBlock,
                                      senders(), nullptr, nullptr, nullptr, Bytes(32, 0x5a));
    // A refusing receiver may close its tunnels before the last block.
    (void)up;
    done.get();
  }
  template <class F>
  auto read(F f) {
    return TransferTestAccess::read(*app, f);
  }
  // Names in the download folder.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(downloads)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TunnelRelayDownload, CompletesThroughTwoTunnels) {
  TunnelDownload f(5 * MiB);
  f.tunnels->blockSize = 2 * MiB;
  f.run(2 * MiB);

  EXPECT_EQ(f.files(), std::vector<std::string>{"file.bin"});
  EXPECT_TRUE(readAll(f.downloads / "file.bin") == f.content);
  EXPECT_EQ(f.read([&] { return f.task->Status; }), "completed");
  EXPECT_EQ(f.read([&] { return f.task->Transport; }), "TunnelPeerRelay");
  EXPECT_EQ(f.read([&] { return f.task->Progress; }), 100);
  EXPECT_EQ(f.read([&] { return f.task->ResumeBytes; }), 5 * MiB);
  EXPECT_DOUBLE_EQ(f.read([&] { return f.task->AvgSpeed; }), 2.5);  // 5 MiB in 2 s
  EXPECT_EQ(f.read([&] { return f.task->Path; }), (f.downloads / "file.bin").string());

  // Progress before completion never shows more than 99.
  auto progress = f.take("transfer_progress");
  ASSERT_EQ(progress.size(), 3u);
  for (auto& p : progress) EXPECT_LE(p.get<double>(), 99.0);
  EXPECT_EQ(progress.back().get<double>(), 99.0);

  auto calls = f.tunnels->rec.calls();
  for (const char* want : {"endpoints t1 false", "evidence t1 5242880", "complete t1 completed Unknown",
                           "contribution 5242880 download", "relayExec t1 tunnel_tcp true ", "clearTunnels t1"}) {
    EXPECT_TRUE(f.tunnels->rec.has(want)) << want;
  }
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "clearTunnels t1"), 1);
  EXPECT_FALSE(f.tunnels->rec.has("clearMark t1"));

  auto history = core::LoadBandwidthHistory(f.dir.path() / "bandwidth_history.json");
  ASSERT_TRUE(history) << history.error().Message();
  ASSERT_EQ(history->Samples.size(), 1u);
  EXPECT_EQ(history->Samples[0].Direction, "download");
  EXPECT_EQ(history->Samples[0].Source, "transfer_history");
  EXPECT_DOUBLE_EQ(history->Samples[0].Mbps, 2.5);
}

// A failed run marks the task failed, removes its own temporary file and
// leaves the task's resume checkpoint as it was.
TEST(TunnelRelayDownload, FailedRunKeepsCheckpoint) {
  struct Case {
    const char* name;
    int64_t announcedBlock, senderBlock;
    bool wrongDigest;
    const char* logged;
  } cases[] = {
      {"digest mismatch", 2 * MiB, 2 * MiB, true, "tunnel relay receive failed: received file integrity check failed"},
      {"blocks beyond the announced size", 1 * MiB, 2 * MiB, false,
       "tunnel relay receive failed: invalid tunnel relay block length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelDownload f(5 * MiB);
    f.tunnels->blockSize = c.announcedBlock;
    if (c.wrongDigest) f.task->FileMD5 = std::string(32, '0');
    core::ResumeState saved;
    saved.task_id = "t1";
    saved.group_key = "room-1";
    saved.file_name = "file.bin";
    saved.file_size = 5 * MiB;
    saved.direction = "download";
    saved.bytes_done = 2 * MiB;
    ASSERT_TRUE(core::SaveResumeState(f.app->resumeBaseDir(), saved));

    f.run(c.senderBlock);

    EXPECT_EQ(f.read([&] { return f.task->Status; }), "failed");
    EXPECT_FALSE(f.read([&] { return f.task->Error; }).empty());
    for (const auto& name : f.files()) {
      EXPECT_NE(name, "file.bin");
      EXPECT_FALSE(name.starts_with(".pelorvane-tunnel-")) << name;
    }
    EXPECT_TRUE(f.tunnels->rec.has("complete t1 failed Unknown"));
    EXPECT_TRUE(f.tunnels->rec.has("clearTunnels t1"));
    EXPECT_FALSE(f.tunnels->rec.has("contribution 5242880 download"));
    auto calls = f.tunnels->rec.calls();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                            [](const std::string& s) { return s.starts_with("relayExec t1 tunnel_tcp false "); }));
    auto kept = core::LoadResumeState(f.app->resumeBaseDir(), "t1");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->bytes_done, 2 * MiB);
    EXPECT_TRUE(f.logText().find(c.logged) != std::string::npos) << f.logText();
    EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "bandwidth_history.json"));
  }
}

// A destination that cannot be prepared ends the task failed instead of
// leaving it transferring; the report carries no local path.
TEST(TunnelRelayDownload, UnpreparableDestinationFailsTheTask) {
  TunnelDownload f(1 * MiB);
  const auto notAFolder = f.dir.path() / "not-a-folder";
  std::ofstream(notAFolder) << "x";
  AppTestAccess::setStoragePath(*f.app, notAFolder);
  f.app->runTunnelRelayDownload("t1");
  EXPECT_EQ(f.read([&] { return f.task->Status; }), "failed");
  EXPECT_TRUE(f.tunnels->rec.has("complete t1 failed Unknown"));
  EXPECT_TRUE(f.tunnels->rec.has("clearTunnels t1"));
  for (const auto& call : f.tunnels->rec.calls()) {
    if (call.starts_with("relayExec t1 tunnel_tcp false ")) {
      EXPECT_EQ(call.find(notAFolder.string()), std::string::npos) << call;
    }
  }
  EXPECT_TRUE(f.logText().find("cannot prepare local tunnel destination") != std::string::npos) << f.logText();
}

// Without the task's block key the relay is not used: the task fails before
// a block is read, and nothing is written.
TEST(TunnelRelayDownload, NoBlockKeyNoRelay) {
  TunnelDownload f(1 * MiB);
  f.tunnels->key.clear();
  f.app->runTunnelRelayDownload("t1");
  EXPECT_EQ(f.read([&] { return f.task->Status; }), "failed");
  EXPECT_NE(f.logText().find("tunnel relay receive failed: no relay block key for the task"), std::string::npos)
      << f.logText();
  EXPECT_TRUE(f.tunnels->rec.has("clearTunnels t1"));
  EXPECT_TRUE(f.files().empty());
}

// Fewer than two tunnels within 5 s of the fake clock: nothing received, the
// receive mark dropped, the task left to its runner.
TEST(TunnelRelayDownload, TooFewTunnels) {
  for (int relays : {0, 1}) {
    SCOPED_TRACE(relays);
    TunnelDownload f(1 * MiB, relays);
    const TimePoint start = f.clock->Now();
    auto done = std::async(std::launch::async, [&] { f.app->runTunnelRelayDownload("t1"); });
    ASSERT_TRUE(advanceUntil(*f.clock, [&] { return done.wait_for(0s) == std::future_status::ready; }, 100ms));
    done.get();
    EXPECT_GE(f.clock->Now() - start, 5s);
    EXPECT_GE(f.tunnels->polls.load(), 50);
    EXPECT_TRUE(f.tunnels->rec.has("clearMark t1"));
    EXPECT_FALSE(f.tunnels->rec.has("clearTunnels t1"));
    EXPECT_EQ(f.read([&] { return f.task->Transport; }), "PeerRelayClientSTUN");
    EXPECT_EQ(f.read([&] { return f.task->Status; }), "transferring");
    EXPECT_TRUE(f.logText().find(fmt::format("tunnel relay receive skipped: need 2 tunnels, got {} for task t1",
                                             relays)) != std::string::npos);
  }
}

}  // namespace
}  // namespace pelorvane::app
