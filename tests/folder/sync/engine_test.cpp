// The engine's state machine, its start and stop, and its scans, on real
// folders and databases with time on a fake clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "folder/sync/engine.h"
#include "folder/sync/session_manager.h"
#include "support/eventually.h"
#include "support/folder_signal_relay.h"
#include "sync_fixture.h"

namespace pelorvane::folder {
namespace {

using pelorvane::testing::Eventually;
using testing::SyncDB;

constexpr Duration kDebounce = std::chrono::seconds(10);
// Far from every other timer so that exact waits never match the tick.
constexpr Duration kTick = std::chrono::seconds(3600);

class EngineTest : public SyncDB {
 protected:
  std::shared_ptr<Engine> make(const std::string& dir, std::shared_ptr<SignalSender> sender = nullptr,
                               const std::string& self = "dev-a", std::shared_ptr<LocalDB> db = nullptr) {
    std::filesystem::create_directories(tmp_ / dir);
    EngineConfig cfg;
    cfg.RoomID = "room";
    cfg.LocalPath = (tmp_ / dir).string();
    cfg.DisplayName = "Room";
    cfg.SelfDeviceID = self;
    cfg.LocalDB = db ? db : db_;
    cfg.AggConfig = DefaultAggConfig();
    cfg.AggConfig.DebounceIdle = kDebounce;
    cfg.AggConfig.TickerInterval = kTick;
    cfg.SignalSender = std::move(sender);
    cfg.Clock = clock_;
    auto e = NewEngine(cfg);
    EXPECT_TRUE(e) << (e ? "" : e.error().Message());
    return e ? *e : nullptr;
  }
  void write(const std::string& rel, const std::string& body) {
    std::ofstream(tmp_ / rel) << body;
  }
  Context ctx() { return Context::WithClock(clock_); }
  bool settled(Engine& e) {
    return Eventually([&] {
      auto s = e.State();
      return s == kStateIdle || s == kStateNoPeer || s == kStateError;
    });
  }
};

TEST(EngineStates, TransitionTable) {
  struct Case {
    const char* from;
    const char* to;
    bool ok;
  } cases[] = {
      {kStateIdle, kStateIdle, true},          {kStateIdle, kStateScanning, true},
      {kStateIdle, kStateSyncing, false},      {kStateScanning, kStateNoPeer, true},
      {kStateScanWaiting, kStateIdle, false},  {kStateScanWaiting, kStateScanning, true},
      {kStateError, kStateScanning, false},    {kStateError, kStateIdle, true},
      {kStateError, kStateNoPeer, false},      {kStateNoPeer, kStateIdle, true},
      {kStateNoPeer, kStateScanning, true},    {kStatePaused, kStateScanWaiting, true},
      {kStateCleaning, kStatePaused, false},   {kStateSyncing, kStateCleaning, true},
      {"unknown", kStateIdle, false},
  };
  for (const auto& c : cases) EXPECT_EQ(transitionAllowed(c.from, c.to), c.ok) << c.from << " -> " << c.to;
}

TEST_F(EngineTest, TransitionWritesRowFirstAndRefusesWithText) {
  auto e = make("f");
  exec("INSERT INTO local_folders (room_id, display_name, local_path, status, settings_json, created_at) "
       "VALUES ('room', 'Room', '/x', 'idle', '{}', 1)");
  ASSERT_TRUE(e->transitionTo(ctx(), kStateIdle, "same"));
  EXPECT_EQ(text("SELECT status_detail FROM local_folders"), "same");
  EXPECT_GT(scalar("SELECT last_synced_at FROM local_folders"), 0);
  auto bad = e->transitionTo(ctx(), kStateSyncing, "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "folder.Engine: invalid transition idle \u2192 syncing");
  EXPECT_EQ(e->State(), kStateIdle);
  // A failing row update leaves memory as it was.
  exec("DROP TABLE local_folders");
  auto failed = e->transitionTo(ctx(), kStateScanning, "y");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("folder.Engine: update local_folders"), std::string::npos);
  EXPECT_EQ(e->Snapshot(), std::make_pair(FolderEngineState(kStateIdle), std::string("same")));
}

TEST_F(EngineTest, NewEngineRefusals) {
  EngineConfig cfg;
  EXPECT_EQ(NewEngine(cfg).error().Message(), "NewEngine: empty RoomID / LocalPath / SelfDeviceID");
  cfg.RoomID = "r";
  cfg.LocalPath = tmp_.path().string();
  cfg.SelfDeviceID = "d";
  EXPECT_EQ(NewEngine(cfg).error().Message(), "NewEngine: nil LocalDB");
  // A zero DebounceIdle replaces the whole timing record.
  cfg.LocalDB = db_;
  cfg.AggConfig.TickerInterval = std::chrono::seconds(99);
  auto e = NewEngine(cfg);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->tickInterval(), Duration(std::chrono::seconds(1)));
}

TEST_F(EngineTest, StartAndStopLifecycle) {
  struct Case {
    const char* name;
    bool start;
  } cases[] = {{"stop before start", false}, {"second start", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM local_folders");
    auto e = make(std::string("life_") + (c.start ? "1" : "0"));
    if (c.start) {
      ASSERT_TRUE(e->Start(ctx()));
      auto again = e->Start(ctx());
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Message(), "folder.Engine: Start already called");
      ASSERT_TRUE(settled(*e));
    }
    EXPECT_TRUE(e->Stop());
    EXPECT_TRUE(e->Stop());
    if (c.start) {
      EXPECT_EQ(text("SELECT status FROM local_folders WHERE room_id = 'room'"), "paused");
      EXPECT_EQ(text("SELECT status_detail FROM local_folders WHERE room_id = 'room'"), "user stop");
    } else {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM local_folders"), 0);
    }
  }
}

TEST_F(EngineTest, ScanOutcomes) {
  struct Case {
    const char* name;
    bool file;
    bool peerRow;
    const char* state;
    const char* detailPrefix;
  } cases[] = {
      {"deferred file, second pass counts it", true, false, kStateNoPeer, "scan complete: +1 ~0 -0 ignored="},
      {"stale peer row ends in idle", false, true, kStateIdle, "scan complete: +0 ~0 -0 ignored="},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM local_folders");
    exec("DELETE FROM peer_devices");
    exec("DELETE FROM local_files");
    std::string dir = "scan" + std::to_string(n++);
    std::filesystem::create_directories(tmp_ / dir);
    if (c.file) write(dir + "/a.txt", "hello");
    if (c.peerRow)
      exec("INSERT INTO peer_devices (room_id, peer_device_id, last_seen_at) VALUES ('room', 'old', 1)");
    auto e = make(dir);
    ASSERT_TRUE(e->Start(ctx()));
    if (c.file) {
      ASSERT_TRUE(clock_->WaitForTimerDueIn(kDebounce));
      EXPECT_EQ(e->State(), kStateScanning);
      clock_->Advance(kDebounce);
    }
    // The first pass may settle before the second pass's count is written.
    ASSERT_TRUE(Eventually([&] { return e->State() == c.state && e->Detail().rfind(c.detailPrefix, 0) == 0; }))
        << e->State() << " " << e->Detail();
    EXPECT_TRUE(e->waitInitialScan(ctx()));
    EXPECT_TRUE(e->Stop());
    // Stop keeps the counter's mark at the last stamp made.
    if (c.file) {
      EXPECT_EQ(scalar("SELECT counter FROM local_counter_marks WHERE room_id = 'room'"), 1);
    }
  }
}

TEST_F(EngineTest, OverflowRescanFromError) {
  struct Case {
    bool peerRow;
    const char* end;
    const char* detail;
  } cases[] = {{true, kStateIdle, "rescan complete"}, {false, kStateError, "forced"}};
  int n = 0;
  for (const auto& c : cases) {
    exec("DELETE FROM peer_devices");
    auto e = make("ovf" + std::to_string(n++));
    ASSERT_TRUE(e->Start(ctx()));
    ASSERT_TRUE(settled(*e));
    if (c.peerRow)
      exec("INSERT INTO peer_devices (room_id, peer_device_id, last_seen_at) VALUES ('room', 'p', 1)");
    ASSERT_TRUE(e->transitionTo(ctx(), kStateError, "forced"));
    uint64_t rev = e->indexRevision();
    e->handleAggEvent(AggEvent{FolderRescan, "", 0, 1});
    EXPECT_EQ(e->State(), c.end);
    EXPECT_EQ(e->Detail(), c.detail);
    EXPECT_EQ(e->indexRevision(), rev + 1);
    EXPECT_TRUE(e->Stop());
  }
}

TEST_F(EngineTest, ManualScansCoalesceAndNeedARunningEngine) {
  auto e = make("manual");
  EXPECT_EQ(e->RequestScan().error().Message(), "同步尚未运行，请先恢复同步");
  ASSERT_TRUE(e->Start(ctx()));
  ASSERT_TRUE(settled(*e));
  uint64_t rev = e->indexRevision();
  ASSERT_TRUE(e->RequestScan());
  ASSERT_TRUE(e->RequestScan());
  ASSERT_TRUE(Eventually([&] { return !e->ManualScanPending(); }));
  EXPECT_TRUE(Eventually([&] { return e->indexRevision() >= rev + 1; }));
  EXPECT_LE(e->indexRevision(), rev + 2);
  EXPECT_TRUE(e->Stop());
  EXPECT_FALSE(e->RequestScan());
}

}  // namespace
}  // namespace pelorvane::folder
