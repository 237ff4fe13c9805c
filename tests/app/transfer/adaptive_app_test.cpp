// The adaptive stage in the App: the signal intake, the reply to hellos of a
// task whose adaptive mode is disabled (also under a flood from the room),
// and the stage in front of the mode ladder.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/hub_client.h"
#include "app/transfer/adaptive_path_access.h"
#include "app/transfer/adaptive_stage.h"
#include "core/p2p/p2p_manager.h"
#include "core/webrtc/packet_socket.h"
#include "app/transfer/transfer_fixture.h"
#include "base/crypto.h"
#include "core/pluginwire/wire_fixture.h"
#include "support/eventually.h"
#include "support/p2p_loopback_room.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"
#include "support/hostile_member.h"
#include "support/managed_turn_relay.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kSession = std::string(32, 'a');
constexpr int64_t kChunk = 2 << 20;

// A large file of the given MiB; 64 MiB in the sanitizer build, which moves
// data several times slower.
constexpr int64_t bigFile(int64_t mib) {
#ifdef __SANITIZE_ADDRESS__
  return (void)mib, int64_t(64) << 20;
#else
  return mib << 20;
#endif
}

size_t threadCount() {
  return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                              std::filesystem::directory_iterator{}));
}

// The recording services with the App's own adaptive stage in front.
class AdaptiveServices : public RecordingTransferServices {
 public:
  std::atomic<App*> app{nullptr};
  StageResult TryAdaptiveTransferStage(const Context& ctx, const TaskRef& task) override {
    App* a = app.load();
    return a ? a->tryAdaptiveTransferStage(ctx, task, "", "") : StageResult{};
  }
  StageResult TryAdaptiveTransferStage(const Context& ctx, const TaskRef& task, std::string_view family,
                                       std::string_view session) override {
    App* a = app.load();
    return a ? a->tryAdaptiveTransferStage(ctx, task, family, session) : StageResult{};
  }
  bool CanTryAdaptiveTransfer(const TaskRef& task) override {
    App* a = app.load();
    return a && a->canTryAdaptiveTransfer(task);
  }
};

// The file holds exactly content (read a block at a time).
bool sameContent(const std::filesystem::path& file, const Bytes& content) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> block(1 << 20);
  size_t at = 0;
  while (in) {
    in.read(block.data(), std::streamsize(block.size()));
    const size_t n = size_t(in.gcount());
    if (at + n > content.size() || std::memcmp(block.data(), content.data() + at, n) != 0) return false;
    at += n;
  }
  return at == content.size();
}

json helloPayload(const std::string& me, std::string phase = "hello") {
  return json{{"version", 1},          {"phase", std::move(phase)}, {"target_client", me},
              {"task_id", "task-1"},   {"offer_id", "offer_task-1"}, {"session_id", kSession},
              {"nodes", {"node-a"}},   {"capabilities", {{{"id", "etcat"}, {"protocol_version", 1}}}}};
}

struct AdaptiveApp : TransferFixture {
  std::shared_ptr<AdaptiveServices> services;
  std::shared_ptr<testing::FakeTransportPluginHost> host = std::make_shared<testing::FakeTransportPluginHost>();
  std::shared_ptr<TransferTask> task;

  explicit AdaptiveApp(std::shared_ptr<AdaptiveServices> s = std::make_shared<AdaptiveServices>())
      : TransferFixture(s), services(std::move(s)) {
    services->app = app.get();
    services->plugins = host;
    AppTestAccess::setAdaptivePathVersion(*app, 1);
    task = makeTask("task-1", "transferring");
    task->adaptiveVersion = 1;
    AppTestAccess::setActiveTask(*app, task);
  }
  ~AdaptiveApp() { services->app = nullptr; }
  void deliver(const json& payload, std::string sender = "peer-b", std::string group = "room-1") {
    app->dispatchSignalFrame(nullptr, Frame("adaptive_path", sender, payload, group));
  }
  size_t queued() {
    return TransferTestAccess::read(*app, [&] { return task->adaptiveSignals ? task->adaptiveSignals->Size() : 0; });
  }
  std::vector<common::SignalMessage> replies() { return peer->sent("adaptive_path"); }
};

struct IntakeCase {
  const char* name;
  std::function<void(AdaptiveApp&, json&, std::string& sender, std::string& group)> change;
  size_t queued;
};

// Only a well-formed message of the active adaptive task from its peer, to
// this client, in the current room, reaches the task's queue.
TEST(AdaptiveIntake, OneMismatchedFieldDropsTheMessage) {
  const IntakeCase cases[] = {
      {"all match", [](AdaptiveApp&, json&, std::string&, std::string&) {}, 1},
      {"App without adaptive paths",
       [](AdaptiveApp& f, json&, std::string&, std::string&) { AppTestAccess::setAdaptivePathVersion(*f.app, 0); }, 0},
      {"task without adaptive mode", [](AdaptiveApp& f, json&, std::string&, std::string&) { f.task->adaptiveVersion = 0; },
       0},
      {"no active task", [](AdaptiveApp& f, json&, std::string&, std::string&) { AppTestAccess::setActiveTask(*f.app, nullptr); },
       0},
      {"finished task", [](AdaptiveApp& f, json&, std::string&, std::string&) { f.task->Status = "completed"; }, 0},
      {"other room", [](AdaptiveApp&, json&, std::string&, std::string& g) { g = "room-2"; }, 0},
      {"sender is not the peer", [](AdaptiveApp&, json&, std::string& s, std::string&) { s = "peer-c"; }, 0},
      {"addressed to another client", [](AdaptiveApp&, json& p, std::string&, std::string&) { p["target_client"] = "x"; },
       0},
      {"other task", [](AdaptiveApp&, json& p, std::string&, std::string&) { p["task_id"] = "task-2"; }, 0},
      {"other offer", [](AdaptiveApp&, json& p, std::string&, std::string&) { p["offer_id"] = "offer-2"; }, 0},
      {"ended session",
       [](AdaptiveApp& f, json&, std::string&, std::string&) { f.task->adaptivePastSessions.insert(kSession); }, 0},
      {"unparsable", [](AdaptiveApp&, json& p, std::string&, std::string&) { p["phase"] = "shout"; }, 0},
      {"other version", [](AdaptiveApp&, json& p, std::string&, std::string&) { p["version"] = 2; }, 0},
  };
  for (const IntakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    AdaptiveApp f;
    json p = helloPayload(f.me);
    std::string sender = "peer-b", group = "room-1";
    c.change(f, p, sender, group);
    f.deliver(p, sender, group);
    EXPECT_EQ(f.queued(), c.queued);
    EXPECT_TRUE(f.replies().empty());
  }
}

TEST(AdaptiveIntake, AFullQueueDropsWithoutWaiting) {
  AdaptiveApp f;
  for (size_t i = 0; i < kAdaptiveSignalCapacity + 10; ++i) f.deliver(helloPayload(f.me));
  EXPECT_EQ(f.queued(), kAdaptiveSignalCapacity);
}

// A hello for a task whose adaptive mode is disabled is answered with
// "fallback" of the same task, offer and session and no path data; nothing
// else is answered or queued.
TEST(AdaptiveIntake, TheDisabledReply) {
  AdaptiveApp f;
  TransferTestAccess::change(*f.app, [&] { f.task->adaptiveDisabled = true; });
  f.deliver(helloPayload(f.me, "accept"));
  f.deliver(helloPayload(f.me, "fallback"));
  f.deliver(helloPayload(f.me));
  ASSERT_TRUE(testing::Eventually([&] { return f.replies().size() == 1; }));
  auto r = f.replies()[0];
  EXPECT_EQ(r.group_key, "room-1");
  EXPECT_EQ(r.sender_id, f.me);
  auto p = common::ParseAdaptivePathPayload(r.payload);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->phase, "fallback");
  EXPECT_EQ(p->target_client, "peer-b");
  EXPECT_EQ(p->task_id, "task-1");
  EXPECT_EQ(p->offer_id, "offer_task-1");
  EXPECT_EQ(p->session_id, kSession);
  EXPECT_TRUE(p->nodes.empty());
  EXPECT_TRUE(p->capabilities.empty());
  EXPECT_EQ(f.queued(), 0u);
  // Each later hello gets its reply once the last one is written.
  ASSERT_TRUE(testing::Eventually([&] {
    return !TransferTestAccess::read(*f.app, [&] { return f.task->adaptiveReplying; });
  }));
  f.deliver(helloPayload(f.me));
  ASSERT_TRUE(testing::Eventually([&] { return f.replies().size() == 2; }));
}

// The stage in front of the ladder: a receiver that hears no hello for 8 s
// disables the adaptive mode and the ladder runs; the next attempt skips
// the stage.
TEST(AdaptiveEntry, ASilentReceiverGivesWayToTheLadder) {
  AdaptiveApp f;
  EXPECT_TRUE(f.services->CanTryAdaptiveTransfer(f.task));
  std::atomic<bool> done{false};
  Status result;
  std::thread t([&] {
    result = f.app->executeTransfer(f.task);
    done = true;
  });
  EXPECT_TRUE(advanceUntil(*f.clock, [&] { return done.load(); }, 100ms, 60000ms, 1ms));
  t.join();
  EXPECT_TRUE(TransferTestAccess::read(*f.app, [&] { return f.task->adaptiveDisabled; }));
  EXPECT_FALSE(f.services->CanTryAdaptiveTransfer(f.task));
  EXPECT_FALSE(f.services->modes().empty());
  EXPECT_TRUE(f.replies().empty());
  EXPECT_EQ(TransferTestAccess::read(*f.app, [&] { return f.task->adaptiveState; }), nullptr);
}

TEST(AdaptiveEntry, TheStageAppliesOnlyToAnEligibleTask) {
  struct Case {
    const char* name;
    std::function<void(AdaptiveApp&)> change;
    bool can;
  };
  const Case cases[] = {
      {"eligible", [](AdaptiveApp&) {}, true},
      {"disabled", [](AdaptiveApp& f) { f.task->adaptiveDisabled = true; }, false},
      {"task without adaptive mode", [](AdaptiveApp& f) { f.task->adaptiveVersion = 0; }, false},
      {"App without adaptive paths", [](AdaptiveApp& f) { AppTestAccess::setAdaptivePathVersion(*f.app, 0); }, false},
      {"no plugin manager", [](AdaptiveApp& f) { f.services->plugins = nullptr; }, false},
      {"not the active task", [](AdaptiveApp& f) { AppTestAccess::setActiveTask(*f.app, nullptr); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdaptiveApp f;
    c.change(f);
    EXPECT_EQ(f.services->CanTryAdaptiveTransfer(f.task), c.can);
    if (!c.can) {
      EXPECT_FALSE(f.app->tryAdaptiveTransferStage(Context::Background(), f.task, "", "").handled);
      EXPECT_EQ(f.queued(), 0u);
    }
  }
}

// The chunk data a wire writes (each chunk frame's payload less its 32-byte
// digest), followed through the frame headers of the stream. Past holdAfter
// chunk bytes writes wait until release is set (60 s at most in all).
class ChunkCounter : public core::pluginwire::TransportPluginConn {
 public:
  ChunkCounter(std::unique_ptr<TransportPluginConn> c, std::shared_ptr<std::atomic<int64_t>> bytes,
               int64_t holdAfter = INT64_MAX, std::shared_ptr<std::atomic<bool>> release = nullptr)
      : c_(std::move(c)), bytes_(std::move(bytes)), holdAfter_(holdAfter), release_(std::move(release)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (release_ && bytes_->load() >= holdAfter_)
      for (; held_ < 6000 && !release_->load(); ++held_) std::this_thread::sleep_for(10ms);
    auto n = c_->Write(buf);
    if (n) follow(buf.first(*n));
    return n;
  }
  Status Close() override { return c_->Close(); }

 private:
  void follow(std::span<const uint8_t> b) {
    while (!b.empty()) {
      if (left_ == 0) {
        const size_t take = std::min(b.size(), header_.size() - have_);
        std::memcpy(header_.data() + have_, b.data(), take);
        have_ += take;
        b = b.subspan(take);
        if (have_ < header_.size()) return;
        have_ = 0;
        left_ = (uint32_t(header_[9]) << 24) | (uint32_t(header_[10]) << 16) | (uint32_t(header_[11]) << 8) |
                uint32_t(header_[12]);
        digest_ = header_[0] == core::pluginwire::kChunk ? 32 : -1;
        continue;
      }
      const size_t take = size_t(std::min<uint64_t>(b.size(), left_));
      if (digest_ >= 0) {
        const size_t skip = std::min<size_t>(take, size_t(digest_));
        digest_ -= int64_t(skip);
        bytes_->fetch_add(int64_t(take - skip));
      }
      left_ -= take;
      b = b.subspan(take);
    }
  }

  std::unique_ptr<TransportPluginConn> c_;
  std::shared_ptr<std::atomic<int64_t>> bytes_;
  const int64_t holdAfter_;
  std::shared_ptr<std::atomic<bool>> release_;
  int held_ = 0;
  std::array<uint8_t, core::pluginwire::kFrameHeaderSize> header_{};
  size_t have_ = 0;
  uint64_t left_ = 0;
  int64_t digest_ = -1;  // digest bytes still to skip in a chunk frame; -1 outside one
};

// ---- a hostile room member ----

class AdaptiveFlood : public ::testing::Test, public HubRoom<TransferSignalServices> {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(start(&why)) << why;
  }
  void TearDown() override { stop(); }
  // The room's configuration turns adaptive paths on.
  void adaptiveRoom(std::string dsn = "postgres://relay:secret@127.0.0.1/chunks") {
    testing::HubOptions opts;
    opts.dsn = std::move(dsn);
    opts.configExtra = R"({"adaptive_path_version":1})";
    hub().SetOptions(opts);
  }
  static bool adaptiveOn(Client& c) {
    return testing::Eventually([&] { return AppTestAccess::adaptivePathVersion(*c.app) == 1; });
  }
  // One end of a task between two Apps of the room.
  struct Side {
    Client& c;
    std::shared_ptr<AdaptiveServices> svc;
    TaskRef task;
    std::thread thread;
    std::atomic<bool> done{false};
    Status result;
  };
  // The task of one end with the App's own adaptive stage in front of the
  // ladder (whose rungs answer mode) and direct paths on links' options.
  static void prepare(Side& s, const Side& peer, Status mode, std::function<void(core::P2PManagerOptions&)> links) {
    s.svc->app = s.c.app.get();
    s.svc->plugins = std::make_shared<testing::FakeTransportPluginHost>();
    s.svc->onMode = [mode](const std::string&, const TaskRef&) { return mode; };
    s.task->adaptiveVersion = 1;
    s.task->PeerID = peer.c.id;
    AppTestAccess::setAdaptiveLinkOptions(*s.c.app, std::move(links));
    AppTestAccess::setActiveTask(*s.c.app, s.task);
  }
  // Both tasks to their end, on the driven fake clock when there is one: at
  // 20 times real pace, and at half of it once slower holds.
  static void runBoth(const std::shared_ptr<FakeClock>& clock, Side (&sides)[2], std::chrono::seconds limit,
                      std::function<bool()> slower = nullptr) {
    std::atomic<bool> stop{false};
    std::thread time;
    if (clock)
      time = std::thread([&] {
        while (!stop) {
          const bool slow = slower && slower();
          std::this_thread::sleep_for(slow ? 100ms : 5ms);
          clock->Advance(slow ? 50ms : 100ms);
        }
      });
    for (Side& s : sides)
      s.thread = std::thread([&s] {
        s.result = s.c.app->executeTransfer(s.task);
        s.done = true;
      });
    EXPECT_TRUE(testing::Eventually([&] { return sides[0].done && sides[1].done; }, limit));
    stop = true;
    if (time.joinable()) time.join();
  }
  // True until either end has committed a path: the hello, the accept and the
  // set-up of the first path run on the machine's pace, so a test's clock
  // runs slow until then (a busy machine outlasts no wait of theirs).
  static std::function<bool()> untilAPath(Side (&sides)[2]) {
    return [&sides, seen = false]() mutable {
      for (Side& s : sides) {
        auto stage = std::dynamic_pointer_cast<AdaptiveStage>(
            TransferTestAccess::read(*s.c.app, [&] { return s.task->adaptiveState; }));
        seen = seen || (stage && AdaptivePathTestAccess::active(*stage));
      }
      return !seen;
    };
  }
  // Both ends delivered without the mode ladder.
  static void expectDelivered(Side (&sides)[2]) {
    for (Side& s : sides) {
      SCOPED_TRACE(s.task->Direction);
      s.thread.join();
      EXPECT_TRUE(s.result) << s.result.error().Message();
      EXPECT_TRUE(s.svc->modes().empty());
    }
  }
  // Two Apps moving a file: sides[0] uploads size random bytes (from seed),
  // sides[1] downloads them into store.
  struct FileRoom {
    testing::TempDir dir;
    std::filesystem::path store;
    Bytes content;
    Side sides[2];
    FileRoom(Client& up, std::shared_ptr<AdaptiveServices> upSvc, Client& down,
             std::shared_ptr<AdaptiveServices> downSvc, int64_t size, uint32_t seed)
        : store(dir.path() / "store"),
          content(core::pluginwire::RandomData(size_t(size), seed)),
          sides{{up, std::move(upSvc), makeTask("task-1", "transferring", "upload", size)},
                {down, std::move(downSvc), makeTask("task-1", "transferring", "download", size)}} {
      const std::filesystem::path source = dir.path() / "source.bin";
      std::filesystem::create_directories(store);
      std::ofstream out(source, std::ios::binary);
      out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
      sides[0].task->Path = source.string();
      for (Side& s : sides) s.task->FileMD5 = Md5Hex(content);
      AppTestAccess::setStoragePath(*down.app, store);
      AppTestAccess::setInstallPaths(*down.app, std::nullopt);
    }
  };
  // Both tasks of the room to their end (on the driven fake clock when
  // there is one, as runBoth), watch running every period meanwhile until it
  // answers true; then both delivered and the file identical.
  static void runWatched(FileRoom& room, std::chrono::seconds limit, Duration period, std::function<bool()> watch,
                         const std::shared_ptr<FakeClock>& clock = nullptr, std::function<bool()> slower = nullptr) {
    std::atomic<bool> running{true};
    std::thread watcher([&] {
      while (running && !watch()) std::this_thread::sleep_for(period);
    });
    runBoth(clock, room.sides, limit, std::move(slower));
    running = false;
    watcher.join();
    expectDelivered(room.sides);
    EXPECT_TRUE(sameContent(room.store / "file.bin", room.content));
  }
  // The two Apps in the adaptive room on clock; none when they cannot join.
  std::unique_ptr<FileRoom> fileRoom(std::shared_ptr<Clock> clock, int64_t size, uint32_t seed) {
    adaptiveRoom();
    auto upServices = std::make_shared<AdaptiveServices>(), downServices = std::make_shared<AdaptiveServices>();
    Client& up = add("client_up", "pc-up", clock, upServices);
    Client& down = add("client_down", "pc-down", clock, downServices);
    if (!join(up).empty() || !join(down).empty() || !adaptiveOn(up) || !adaptiveOn(down)) return nullptr;
    return std::make_unique<FileRoom>(up, upServices, down, downServices, size, seed);
  }
  // The sender's first "selected" of each epoch: the path, with the kind
  // and node the receiver announced for it, and the offset.
  struct Commit {
    std::string kind, node, path;
    int64_t offset = 0;
  };
  std::map<uint64_t, Commit> senderCommits(const std::string& sender) {
    std::map<std::string, std::pair<std::string, std::string>> paths;
    std::map<uint64_t, Commit> commits;
    for (const auto& f : hub().Frames()) {
      auto m = common::ParseSignalMessage(f.text);
      if (!m || m->type != "adaptive_path") continue;
      auto p = common::ParseAdaptivePathPayload(m->payload);
      if (!p) continue;
      if (p->phase == "path") paths[p->path_id] = {p->kind, p->node_id};
      if (p->phase == "selected" && f.clientID == sender && !commits.count(p->epoch)) {
        const auto& [kind, node] = paths[p->path_id];
        commits[p->epoch] = {kind, node, p->path_id, p->offset};
      }
    }
    return commits;
  }
};

// 10,000 hellos on a disabled task while the room writer is slow: at most
// one reply is being written at a time,
// the peer still hears "fallback", and the App's threads come back to what
// they were.
TEST_F(AdaptiveFlood, TenThousandHellosOnADisabledTask) {
  adaptiveRoom();
  Client& a = add("client_a", "pc-a");
  ASSERT_EQ(join(a), "");
  ASSERT_TRUE(adaptiveOn(a));
  std::atomic<size_t> fallbacks{0};
  std::string why;
  auto hostile = testing::HostileMember::Join(server_->hostPort(), kRoom, "client_hostile", &why,
                                              [&](const std::string& text) {
                                                auto m = common::ParseSignalMessage(text);
                                                if (m && m->type == "adaptive_path") fallbacks++;
                                              });
  ASSERT_TRUE(hostile) << why;
  auto task = makeTask("task-1", "transferring");
  task->adaptiveVersion = 1;
  task->adaptiveDisabled = true;
  task->PeerID = hostile->id();
  AppTestAccess::setActiveTask(*a.app, task);
  const std::string hello = hostile->Frame("adaptive_path", helloPayload(a.id));

  // Let the join settle before taking the baseline.
  std::this_thread::sleep_for(300ms);
  const size_t baseline = threadCount(), baseTasks = TransferTestAccess::roomTasks(*a.app);
  std::atomic<bool> flooding{true};
  std::atomic<size_t> peak{0}, peakTasks{0};
  auto raise = [](std::atomic<size_t>& to, size_t n) {
    size_t p = to.load();
    while (n > p && !to.compare_exchange_weak(p, n)) {
    }
  };
  std::thread sampler([&] {
    while (flooding) {
      raise(peak, threadCount());
      raise(peakTasks, TransferTestAccess::roomTasks(*a.app));
      std::this_thread::sleep_for(1ms);
    }
  });
  // A slow room writer: each reply waits for it (up to its 1 s), so replies
  // started per hello would pile up here.
  auto writer = TransferTestAccess::holdWriter(*a.app);
  const bool flooded = hostile->Flood(10000, [&](size_t) { return hello; });
  writer.unlock();
  // The peer repeats its hello every 300 ms until it hears back; a burst
  // that ended while every reply was still waiting for the writer is
  // answered at the next one.
  auto lastHello = std::chrono::steady_clock::now();
  const bool answered = testing::Eventually([&] {
    if (fallbacks.load() > 0) return true;
    if (std::chrono::steady_clock::now() - lastHello >= 300ms) {
      (void)hostile->Send(hello);
      lastHello = std::chrono::steady_clock::now();
    }
    return false;
  });
  flooding = false;
  sampler.join();
  ASSERT_TRUE(flooded);
  ASSERT_TRUE(answered);
  // One reply task at a time, and no thread per hello (the room's own
  // traffic may start a task or a few threads of its own meanwhile).
  EXPECT_LE(peakTasks.load(), baseTasks + 2);
  EXPECT_LE(peak.load(), baseline + 32);
  EXPECT_LT(fallbacks.load(), 10000u);
  EXPECT_TRUE(testing::Eventually([&] { return threadCount() <= baseline; }, 30s));
  EXPECT_TRUE(TransferTestAccess::read(*a.app, [&] { return !task->adaptiveSignals || task->adaptiveSignals->Size() == 0; }));
  AppTestAccess::setActiveTask(*a.app, nullptr);
}

// Two Apps in a room of the signalling double with adaptive paths on, whose
// stage builds no path that could get ready: both ends fall back together,
// both disable the stage for the task, and each attempt goes on to the
// mode ladder, whose database relay rung (the test PostgreSQL) delivers the
// file whole.
TEST_F(AdaptiveFlood, TwoAppsWithoutReadyPathsFallBackToTheLadder) {
  std::string why;
  testing::PgServer* pg = testing::SharedPgServer(&why);
  ASSERT_NE(pg, nullptr) << why;
  const std::string room = "adaptiveladder";  // also the chunk table's key
  ASSERT_TRUE(pg->CreateChunkTable(room));
  adaptiveRoom(pg->URL());
  auto clock = std::make_shared<FakeClock>();
  auto upServices = std::make_shared<AdaptiveServices>(), downServices = std::make_shared<AdaptiveServices>();
  Client& up = add("client_up", "pc-up", clock, upServices);
  Client& down = add("client_down", "pc-down", clock, downServices);
  ASSERT_EQ(join(up, room), "");
  ASSERT_EQ(join(down, room), "");
  ASSERT_TRUE(adaptiveOn(up) && adaptiveOn(down));
  const int64_t size = (5 << 20) + 4321;  // two whole chunks and a short one
  FileRoom f(up, upServices, down, downServices, size, 17);
  Side(&sides)[2] = f.sides;
  for (int i = 0; i < 2; ++i) {
    // Direct paths without a single local address: never connected.
    prepare(sides[i], sides[1 - i], Ok(), [](core::P2PManagerOptions& o) {
      o.sockets = std::make_shared<core::webrtc::UdpSocketProvider>(std::vector<core::webrtc::IpAddress>{});
      o.stunServers = std::vector<std::string>{};
      o.env = [](std::string_view) { return std::string(); };
      o.stdOut = [](std::string_view) {};
    });
    // The ladder's database relay rung is the App's own.
    sides[i].svc->onMode = [app = sides[i].c.app.get()](const std::string& mode, const TaskRef& t) {
      return mode == "PGRelay" ? app->executePGRelayTransfer(t) : Fail(mode + " is not for this test");
    };
  }
  // The rung's waits (a 30 s idle limit among them) at half of real pace
  // once the stage has been given up.
  auto disabled = [](Side& s) { return TransferTestAccess::read(*s.c.app, [&] { return s.task->adaptiveDisabled; }); };
  runBoth(clock, sides, 180s, [&] { return disabled(sides[0]) || disabled(sides[1]); });
  for (Side& s : sides) {
    SCOPED_TRACE(s.task->Direction);
    s.thread.join();
    EXPECT_TRUE(s.result) << s.result.error().Message();
    EXPECT_TRUE(disabled(s));
    ASSERT_FALSE(s.svc->modes().empty());
    EXPECT_EQ(s.svc->modes(), std::vector<std::string>{"PGRelay"});
    EXPECT_EQ(TransferTestAccess::read(*s.c.app, [&] { return s.task->adaptiveState; }), nullptr);
  }
  EXPECT_TRUE(sameContent(f.store / "file.bin", f.content));
  auto rows = pg->ChunkRows(room, "file.bin");
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_TRUE(rows->empty());  // the receiver took every row
  // What went through the room: hello, accept, then "fallback" both ways;
  // besides, only the set-up of paths that never got ready.
  auto phases = [&](const std::string& id) {
    std::set<std::string> out;
    for (const auto& f : hub().Frames()) {
      auto m = common::ParseSignalMessage(f.text);
      if (f.clientID != id || !m || m->type != "adaptive_path") continue;
      if (auto p = common::ParseAdaptivePathPayload(m->payload)) out.insert(p->phase);
    }
    for (const char* setup : {"path", "offer", "answer", "candidate", "failed"}) out.erase(setup);
    return out;
  };
  EXPECT_EQ(phases(up.id), (std::set<std::string>{"hello", "fallback"}));
  EXPECT_EQ(phases(down.id), (std::set<std::string>{"accept", "fallback"}));
  for (Side& s : sides) AppTestAccess::setActiveTask(*s.c.app, nullptr);
  (void)pg->DropChunkTable(room);
}


// Two Apps in a room of the signalling double: the receiver probes a direct
// path (its own peer manager on loopback, signalled as "adaptive_path"),
// both commit it and the file moves over its data channel, whole and
// identical, without the mode ladder.
TEST_F(AdaptiveFlood, TwoAppsMoveAFileOverADirectPath) {
  auto clock = std::make_shared<FakeClock>();
  const int64_t size = (10 << 20) + 12345;
  auto room = fileRoom(clock, size, 11);
  ASSERT_TRUE(room);
  auto& sides = room->sides;
  for (int i = 0; i < 2; ++i)
    prepare(sides[i], sides[1 - i], Fail("the ladder is not for this test"),
            [](core::P2PManagerOptions& o) { o = testing::loopback(); });
  runBoth(clock, sides, 180s, untilAPath(sides));
  expectDelivered(sides);
  EXPECT_TRUE(sameContent(room->store / "file.bin", room->content));
  // Selected once, at offset 0 of epoch 1, over a direct path.
  auto commits = senderCommits(sides[0].c.id);
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[1].kind, "direct");
  EXPECT_EQ(commits[1].offset, 0);
  for (const auto& f : hub().Frames()) {
    auto m = common::ParseSignalMessage(f.text);
    if (!m || m->type != "adaptive_path") continue;
    auto p = common::ParseAdaptivePathPayload(m->payload);
    if (p && p->phase == "path") {
      EXPECT_EQ(p->kind, "direct");
    }
  }
  for (Side& s : sides) AppTestAccess::setActiveTask(*s.c.app, nullptr);
}

// The file starts on a plugin path (the direct path's first attempt has no
// local address and times out) and moves to the direct path of the next
// attempt at a committed 2 MiB boundary; the file arrives whole, each chunk
// byte sent once, over one wire or the other.
TEST_F(AdaptiveFlood, TwoAppsSwitchMidFileFromAPluginPathToADirectPath) {
  using core::pluginwire::TransportPluginConn;
  auto clock = std::make_shared<FakeClock>();
  const int64_t size = int64_t(256) << 20;
  auto room = fileRoom(clock, size, 13);
  ASSERT_TRUE(room);
  auto& sides = room->sides;
  Client& up = sides[0].c;
  Client& down = sides[1].c;
  // The sender's chunk bytes per wire. The plugin wire, which moves at the
  // machine's pace while the direct path's next attempt waits for the fake
  // clock, waits past 16 MiB until the sender holds the receiver's second
  // selection; so the switch falls inside the file.
  auto pluginBytes = std::make_shared<std::atomic<int64_t>>(0), directBytes = std::make_shared<std::atomic<int64_t>>(0);
  auto switching = std::make_shared<std::atomic<bool>>(false);
  testing::TempDir logs;
  for (int i = 0; i < 2; ++i) {
    auto attempts = std::make_shared<std::atomic<int>>(0);
    prepare(sides[i], sides[1 - i], Fail("the ladder is not for this test"), [attempts](core::P2PManagerOptions& o) {
      o = testing::loopback();
      if ((*attempts)++ == 0)
        o.sockets = std::make_shared<core::webrtc::UdpSocketProvider>(std::vector<core::webrtc::IpAddress>{});
    });
    auto plugins = std::make_shared<testing::FakeTransportPluginHost>();
    plugins->setCapabilities({{"etcat", 1, {}}});
    testing::PluginChildren how;
    how.program = std::string(PV_BINARY_DIR) + "/tests/support/pv-test-plugin";
    how.logDir = logs.path().string();
    if (i == 0)
      how.stream = [=](std::string_view, std::string_view, std::unique_ptr<TransportPluginConn> c)
          -> std::unique_ptr<TransportPluginConn> {
        return std::make_unique<ChunkCounter>(std::move(c), pluginBytes, 16 << 20, switching);
      };
    plugins->setChildren(how);
    sides[i].svc->plugins = plugins;
  }
  // The receiver's direct paths wait (before they are announced) until the
  // plugin path carries, so the first commit is the plugin path however
  // slowly its children start. Until that commit, and from the second direct
  // path on until the switch, the clock runs at half of real pace, so a busy
  // machine's set-up of a path outlasts none of its waits.
  auto directPaths = std::make_shared<std::atomic<int>>(0);
  AppTestAccess::setAdaptiveLinkStream(*down.app,
                                       [=](std::string_view kind, std::unique_ptr<TransportPluginConn> c) {
                                         if (kind == "direct") {
                                           (void)testing::Eventually([&] { return pluginBytes->load() > 0; }, 60s);
                                           (*directPaths)++;
                                         }
                                         return c;
                                       });
  AppTestAccess::setAdaptiveLinkStream(
      *up.app, [=](std::string_view kind, std::unique_ptr<TransportPluginConn> c) -> std::unique_ptr<TransportPluginConn> {
        if (kind == "direct") return std::make_unique<ChunkCounter>(std::move(c), directBytes);
        return c;
      });
  auto senderHasSecondSelection = [&] {
    auto stage = std::dynamic_pointer_cast<AdaptiveStage>(
        TransferTestAccess::read(*up.app, [&] { return sides[0].task->adaptiveState; }));
    const auto pending = stage ? AdaptivePathTestAccess::pending(*stage) : std::nullopt;
    return pending && pending->epoch == 2 && pending->path->kind == "direct";
  };
  runWatched(
      *room, 240s, 2ms,
      [&] {
        if (!senderHasSecondSelection()) return false;
        *switching = true;
        return true;
      },
      clock, [&, starting = untilAPath(sides)] { return starting() || (directPaths->load() >= 2 && !switching->load()); });
  // The sender's commits: epoch 1 on the plugin path at 0, epoch 2 on the
  // direct path at a 2 MiB boundary inside the file.
  auto commits = senderCommits(up.id);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[1].kind, "etcat");
  EXPECT_EQ(commits[1].offset, 0);
  EXPECT_EQ(commits[2].kind, "direct");
  const int64_t at = commits[2].offset;
  EXPECT_GT(at, 0);
  EXPECT_LT(at, size);
  EXPECT_EQ(at % kChunk, 0);
  EXPECT_EQ(pluginBytes->load(), at);
  EXPECT_EQ(directBytes->load(), size - at);
  for (Side& s : sides) AppTestAccess::setActiveTask(*s.c.app, nullptr);
}

// The active plugin path's child is killed mid-file, as a crash would end
// it: both runs on it fail, and the other plugin path, a ready standby,
// goes on from the receiver's committed offset; the file arrives whole.
// (On the real clock: the standby must outlive the first path's run.)
TEST_F(AdaptiveFlood, AKilledPluginChildHandsTheFileToTheNextReadyPath) {
  const int64_t size = bigFile(128);
  auto room = fileRoom(Clock::Real(), size, 19);
  ASSERT_TRUE(room);
  auto& sides = room->sides;
  Client& up = sides[0].c;
  Client& down = sides[1].c;
  testing::TempDir logs;
  std::shared_ptr<testing::FakeTransportPluginHost> hosts[2];
  for (int i = 0; i < 2; ++i) {
    // Direct paths without a local address never connect.
    prepare(sides[i], sides[1 - i], Fail("the ladder is not for this test"), [](core::P2PManagerOptions& o) {
      o = testing::loopback();
      o.sockets = std::make_shared<core::webrtc::UdpSocketProvider>(std::vector<core::webrtc::IpAddress>{});
    });
    hosts[i] = std::make_shared<testing::FakeTransportPluginHost>();
    hosts[i]->setCapabilities({{"etcat", 1, {"a", "b"}}});
    testing::PluginChildren how;
    how.program = std::string(PV_BINARY_DIR) + "/tests/support/pv-test-plugin";
    how.logDir = logs.path().string();
    how.finishReceive = true;
    hosts[i]->setChildren(how);
    sides[i].svc->plugins = hosts[i];
  }
  // Once the receiver has committed 8 MiB on the first path, its listening
  // child there dies.
  int64_t killedAt = -1;
  std::string killedNode;
  runWatched(*room, 180s, 2ms, [&] {
    const int64_t committed = TransferTestAccess::read(*down.app, [&] { return sides[1].task->ResumeBytes; });
    if (committed < (8 << 20)) return false;
    auto commits = senderCommits(up.id);
    if (commits.size() != 1 || !commits.count(1) || hosts[1]->killChildren("listen", "etcat", commits[1].node) == 0)
      return false;
    killedNode = commits[1].node;
    killedAt = committed;
    return true;
  });
  ASSERT_GT(killedAt, 0) << "the file ended before its path could be cut";
  auto commits = senderCommits(up.id);
  // On a slow machine the file may outlast the switch guard, and a path
  // opened again on the first node can win by its round trip later on.
  ASSERT_GE(commits.size(), 2u);
  EXPECT_EQ(commits[1].kind, "etcat");
  EXPECT_EQ(commits[1].node, killedNode);
  EXPECT_EQ(commits[2].kind, "etcat");
  EXPECT_NE(commits[2].node, killedNode);
  EXPECT_GE(commits[2].offset, killedAt);
  int64_t last = 0;
  for (const auto& [epoch, c] : commits) {
    EXPECT_GE(c.offset, last) << "epoch " << epoch;
    EXPECT_LT(c.offset, size) << "epoch " << epoch;
    EXPECT_EQ(c.offset % kChunk, 0) << "epoch " << epoch;
    last = c.offset;
  }
  // The last path's session finished through its streams' own abilities.
  EXPECT_EQ(hosts[0]->gracefulCloses(), 1);
  EXPECT_EQ(hosts[1]->finishedReceives(), 1);
  // The broken path was reported failed to the peer.
  bool failed = false;
  for (const auto& f : hub().Frames()) {
    auto m = common::ParseSignalMessage(f.text);
    if (!m || m->type != "adaptive_path") continue;
    auto p = common::ParseAdaptivePathPayload(m->payload);
    failed = failed || (p && p->phase == "failed" && p->path_id == commits[1].path);
  }
  EXPECT_TRUE(failed);
}

// Whether any file under dir (the downloaded file left out) holds text.
bool anyFileHolds(const std::filesystem::path& dir, const std::string& text) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.file_size() > (16u << 20)) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (body.find(text) != std::string::npos) return true;
  }
  return false;
}

// A 256 MiB file (64 MiB with the sanitizers) between two Apps on the real
// clock: each end leases a managed TURN relay of the shared node (coturn
// behind its TLS 1.3 front), the file starts on the relay-only turn path
// and moves to the direct path at a committed 2 MiB boundary. The sender's
// chunk bytes over the two wires sum to the file size, split at the switch;
// each end leased once, the leases are closed with their paths and their
// credentials are in no file of either client. (Which ready path goes first
// before any commit is the ranking's, tested on the stage's fake clock.)
TEST_F(AdaptiveFlood, TwoAppsStartOnManagedTURNAndMoveToDirect) {
  std::string why;
  auto relay = testing::ManagedTURNRelay::Start(&why);
  if (!relay && !testing::CoturnServer::Available()) GTEST_SKIP() << why;
  ASSERT_TRUE(relay) << why;
  const int64_t size = bigFile(256);
  auto room = fileRoom(Clock::Real(), size, 17);
  ASSERT_TRUE(room);
  auto& sides = room->sides;
  Client& up = sides[0].c;
  Client& down = sides[1].c;
  std::shared_ptr<testing::FakeTransportPluginHost> hosts[2];
  for (int i = 0; i < 2; ++i) {
    prepare(sides[i], sides[1 - i], Fail("the ladder is not for this test"),
            [](core::P2PManagerOptions& o) { o = testing::loopback(); });
    hosts[i] = std::make_shared<testing::FakeTransportPluginHost>();
    hosts[i]->setTURNNodes({"node-1"});
    hosts[i]->setManagedTURN(relay->Opener());
    sides[i].svc->plugins = hosts[i];
  }
  // The sender's chunk bytes per kind; the turn wire waits past 16 MiB
  // until the receiver asks for the second selection, so the switch falls
  // inside the file however the two paths' set-up times fall.
  auto turnBytes = std::make_shared<std::atomic<int64_t>>(0), directBytes = std::make_shared<std::atomic<int64_t>>(0);
  auto switching = std::make_shared<std::atomic<bool>>(false);
  // The receiver's direct path waits (before it is announced) until the turn
  // path carries, so the first commit is the turn path however long the
  // relay takes to get ready (60 s at most).
  AppTestAccess::setAdaptiveLinkStream(
      *down.app, [=](std::string_view kind, std::unique_ptr<core::pluginwire::TransportPluginConn> c) {
        if (kind == "direct")
          (void)testing::Eventually([&] { return turnBytes->load() > 0; }, 60s);
        return c;
      });
  AppTestAccess::setAdaptiveLinkStream(
      *up.app, [=](std::string_view kind, std::unique_ptr<core::pluginwire::TransportPluginConn> c)
                   -> std::unique_ptr<core::pluginwire::TransportPluginConn> {
        if (kind == "turn") return std::make_unique<ChunkCounter>(std::move(c), turnBytes, 16 << 20, switching);
        return std::make_unique<ChunkCounter>(std::move(c), directBytes);
      });
  // Once the direct path is committed, neither end offers the node any
  // more: the turn path left behind as a standby expires 30 s later, and a
  // direct leg longer than that would lease the node again for a new one.
  runWatched(*room, 300s, 20ms, [&] {
    bool moved = false;
    for (const auto& f : hub().Frames()) {
      auto m = common::ParseSignalMessage(f.text);
      if (!m || m->type != "adaptive_path") continue;
      auto p = common::ParseAdaptivePathPayload(m->payload);
      if (!p || p->epoch != 2) continue;
      if (p->phase == "select" && f.clientID == down.id) *switching = true;
      if (p->phase == "selected" && f.clientID == up.id) moved = true;
    }
    if (moved)
      for (auto& h : hosts) h->setTURNNodes({});
    return moved;
  });

  // The sender's commits: epoch 1 on the turn path at 0, epoch 2 on the
  // direct path at a 2 MiB boundary inside the file.
  auto commits = senderCommits(up.id);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[1].kind, "turn");
  EXPECT_EQ(commits[1].offset, 0);
  EXPECT_EQ(commits[2].kind, "direct");
  const std::string turnPath = commits[1].path;
  const int64_t at = commits[2].offset;
  EXPECT_GT(at, 0);
  EXPECT_LT(at, size);
  EXPECT_EQ(at % kChunk, 0);
  // Every chunk byte went once, over one wire or the other.
  EXPECT_EQ(turnBytes->load(), at);
  EXPECT_EQ(directBytes->load(), size - at);
  EXPECT_EQ(turnBytes->load() + directBytes->load(), size);
  // The turn chunks went through the relay, from both ends' leases.
  EXPECT_GT(relay->front().StreamBytesIn(), uint64_t(at));
  EXPECT_EQ(relay->Opened(), 2u);
  for (const auto& a : relay->Admissions()) {
    EXPECT_EQ(a.plugin_id, "turn");
    EXPECT_EQ(a.node_id, "node-1");
    EXPECT_EQ(a.task_id, "task-1");
    EXPECT_EQ(a.session_id, turnPath);
    EXPECT_TRUE(a.peer_id == up.id || a.peer_id == down.id) << a.peer_id;
  }
  for (auto& h : hosts) {
    const auto calls = h->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "OpenManagedTURN node-1"), 1);
  }
  EXPECT_TRUE(testing::Eventually([&] { return relay->OpenSessions() == 0; }));
  for (Client* c : {&up, &down}) EXPECT_FALSE(anyFileHolds(c->dir.path(), relay->turn().password())) << c->id;
  for (Side& s : sides) AppTestAccess::setActiveTask(*s.c.app, nullptr);
}

}  // namespace
}  // namespace pelorvane::app
