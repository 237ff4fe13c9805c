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

// Drives real engines through start, stop, scans and the loss of their folder, and checks state,
// detail text and database rows. Time passes when a test advances clock_: a newly written file
// holds the first scan open until a timer of kDebounce is due, so tests wait for that timer,
// advance by the same amount and then poll for the final state. Cases in one table share a room id
// and a database, so loops delete the rows that would carry over into the next case.
constexpr Duration kDebounce = std::chrono::seconds(10);
// Far from every other timer so that exact waits never match the tick.
constexpr Duration kTick = std::chrono::seconds(3600);

// Supplies engines over directories below tmp_, on the fake clock and the test database. Unlike a
// fixture that owns its engine, it hands each one to the test, which stops it itself.
class EngineTest : public SyncDB {
 protected:
  std::shared_ptr<Engine> make(const std::string& dir, std::shared_ptr<SignalSender> sender = nullptr,
                               const std::string& self = "dev-a", std::shared_ptr<LocalDB> db = nullptr,
                               bool create = true) {
    // With create false the path is left as it is, which lets a test start an engine on a folder
    // that no longer exists.
    if (create) std::filesystem::create_directories(tmp_ / dir);
    EngineConfig cfg;
    cfg.RoomID = "room";
    cfg.LocalPath = (tmp_ / dir).string();
    cfg.DisplayName = "Room";
    cfg.SelfDeviceID = self;
    cfg.LocalDB = db ? db : db_;
    cfg.AggConfig = DefaultAggConfig();
    // This must not be zero, or NewEngine would replace the whole timing record and kTick would be
    // lost with it.
    cfg.AggConfig.DebounceIdle = kDebounce;
    cfg.AggConfig.TickerInterval = kTick;
    cfg.SignalSender = std::move(sender);
    cfg.Clock = clock_;
    auto e = NewEngine(cfg);
    EXPECT_TRUE(e) << (e ? "" : e.error().Message());
    // A refused config gives null after the failed expectation above has reported the reason.
    return e ? *e : nullptr;
  }
  void write(const std::string& rel, const std::string& body) {
    std::ofstream(tmp_ / rel) << body;
  }
  Context ctx() { return Context::WithClock(clock_); }
  // Waits until the engine rests. The error state counts as rest too, so a caller that needs a
  // good outcome must still check which state was reached.
  bool settled(Engine& e) {
    return Eventually([&] {
      auto s = e.State();
      return s == kStateIdle || s == kStateNoPeer || s == kStateError;
    });
  }
};

// Checks single steps between states. Staying in the same state is allowed for idle, which lets a
// caller refresh the detail text. Error may go to idle but not straight to scanning or no-peer,
// and a state name the table does not know is refused.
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

// Checks that a transition changes the database row before memory, so a failed write leaves the
// engine where it was.
TEST_F(EngineTest, TransitionWritesRowFirstAndRefusesWithText) {
  auto e = make("f");
  // The engine is not started here, so the row that a transition updates is inserted by hand.
  exec("INSERT INTO local_folders (room_id, display_name, local_path, status, settings_json, created_at) "
       "VALUES ('room', 'Room', '/x', 'idle', '{}', 1)");
  // Idle to idle still writes the row: the detail becomes "same" and last_synced_at is set.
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
  // State and detail are read as a pair: both still hold the values of the last transition that
  // succeeded.
  EXPECT_EQ(e->Snapshot(), std::make_pair(FolderEngineState(kStateIdle), std::string("same")));
}

// Fills the config step by step, so each call meets the next check: the three identifying strings
// first, then the database.
TEST_F(EngineTest, NewEngineRefusals) {
  EngineConfig cfg;
  EXPECT_EQ(NewEngine(cfg).error().Message(), "NewEngine: empty RoomID / LocalPath / SelfDeviceID");
  cfg.RoomID = "r";
  cfg.LocalPath = tmp_.path().string();
  cfg.SelfDeviceID = "d";
  EXPECT_EQ(NewEngine(cfg).error().Message(), "NewEngine: nil LocalDB");
  // A zero DebounceIdle replaces the whole timing record.
  cfg.LocalDB = db_;
  // The 99 seconds are dropped because DebounceIdle is still zero, and the tick comes out as one
  // second.
  cfg.AggConfig.TickerInterval = std::chrono::seconds(99);
  auto e = NewEngine(cfg);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->tickInterval(), Duration(std::chrono::seconds(1)));
}

// Stop may be called twice, and also before Start. An engine that did not start leaves no folder
// row behind, while a started one leaves its row paused.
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

// Runs a first scan to its end and checks the resting state together with the counts in the detail
// text. The presence of a peer row decides between idle and no-peer, even if that peer was last
// seen long ago.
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
    // Rows left from the previous case would spoil this one: an old peer row changes the final
    // state, and old file rows change the counts.
    exec("DELETE FROM local_folders");
    exec("DELETE FROM peer_devices");
    exec("DELETE FROM local_files");
    std::string dir = "scan" + std::to_string(n++);
    std::filesystem::create_directories(tmp_ / dir);
    if (c.file) write(dir + "/a.txt", "hello");
    if (c.peerRow)
      exec("INSERT INTO peer_devices (room_id, peer_device_id, last_seen_at) VALUES ('room', 'old', 1)");
    auto e = make(dir);
    // Taken before Start, because the first stamp counts from the wall time of the start and the
    // clock is moved further on below.
    const int64_t startMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->WallNow().time_since_epoch()).count();
    ASSERT_TRUE(e->Start(ctx()));
    if (c.file) {
      // The file was written just now, so the scan puts it off. The exact wait finds the
      // quiet-period timer, as no other one is due in ten seconds.
      ASSERT_TRUE(clock_->WaitForTimerDueIn(kDebounce));
      EXPECT_EQ(e->State(), kStateScanning);
      clock_->Advance(kDebounce);
    }
    // The first pass may settle before the second pass's count is written.
    ASSERT_TRUE(Eventually([&] { return e->State() == c.state && e->Detail().rfind(c.detailPrefix, 0) == 0; }))
        << e->State() << " " << e->Detail();
    EXPECT_TRUE(e->waitInitialScan(ctx()));
    EXPECT_TRUE(e->Stop());
    // Stop keeps the counter's mark at the last stamp made: a room new to
    // this device stamps from the wall time in milliseconds.
    if (c.file) {
      // One file was stamped once, so the mark is one above the start time. The ten seconds
      // advanced since then do not show in it.
      EXPECT_EQ(scalar("SELECT counter FROM local_counter_marks WHERE room_id = 'room'"), startMs + 1);
    }
  }
}

// Sends a rescan event to an engine in error. With a peer row it recovers to idle. Without one it
// stays in error with its old detail, in line with the transition table, which refuses error to
// no-peer.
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
    // The row is added after the first scan has settled, so it affects the rescan and not the
    // start.
    if (c.peerRow)
      exec("INSERT INTO peer_devices (room_id, peer_device_id, last_seen_at) VALUES ('room', 'p', 1)");
    ASSERT_TRUE(e->transitionTo(ctx(), kStateError, "forced"));
    uint64_t rev = e->indexRevision();
    e->handleAggEvent(AggEvent{FolderRescan, "", 0, 1});
    EXPECT_EQ(e->State(), c.end);
    EXPECT_EQ(e->Detail(), c.detail);
    // The revision rises by one in both cases, so the index was gone through even where the state
    // did not change.
    EXPECT_EQ(e->indexRevision(), rev + 1);
    EXPECT_TRUE(e->Stop());
  }
}

// A manual scan needs a running engine, so requests before Start and after Stop are refused.
TEST_F(EngineTest, ManualScansCoalesceAndNeedARunningEngine) {
  auto e = make("manual");
  EXPECT_EQ(e->RequestScan().error().Message(), "同步尚未运行，请先恢复同步");
  ASSERT_TRUE(e->Start(ctx()));
  ASSERT_TRUE(settled(*e));
  uint64_t rev = e->indexRevision();
  ASSERT_TRUE(e->RequestScan());
  ASSERT_TRUE(e->RequestScan());
  ASSERT_TRUE(Eventually([&] { return !e->ManualScanPending(); }));
  // The pending flag can clear before the scan has raised the revision, hence a second wait.
  EXPECT_TRUE(Eventually([&] { return e->indexRevision() >= rev + 1; }));
  // Two requests give one scan if they merge, or two if the second arrives after the first scan
  // has begun. Either is accepted.
  EXPECT_LE(e->indexRevision(), rev + 2);
  EXPECT_TRUE(e->Stop());
  EXPECT_FALSE(e->RequestScan());
}

// A bound folder that went away, was replaced or emptied, at start or while
// the engine runs, is neither made again nor scanned: the engine stands in
// "error" with the folder text and the index keeps every file.
TEST_F(EngineTest, MissingFolderIsNeverTakenAsDeleted) {
  enum How { Removed, Replaced, Emptied };
  const struct Case {
    const char* name;
    bool atStart;
    How how;
  } cases[] = {
      {"removed before start", true, Removed},   {"replaced before start", true, Replaced},
      {"emptied before start", true, Emptied},   {"removed while running", false, Removed},
      {"replaced while running", false, Replaced}, {"emptied while running", false, Emptied},
  };
  // Counts rows not marked deleted. If a lost folder were scanned as an empty one, this number
  // would fall.
  const std::string liveFiles = "SELECT COUNT(*) FROM local_files WHERE device_id = 'self' AND is_deleted = 0";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM local_folders");
    exec("DELETE FROM local_files");
    const std::string dir = "gone" + std::to_string(n++);
    const auto root = tmp_ / dir;
    std::filesystem::create_directories(root / "sub");
    write(dir + "/a.txt", "hello");
    write(dir + "/sub/b.txt", "world");
    auto e = make(dir);
    ASSERT_TRUE(e->Start(ctx()));
    // Both files must be indexed before the folder is harmed, or there would be no rows to
    // protect.
    ASSERT_TRUE(clock_->WaitForTimerDueIn(kDebounce));
    clock_->Advance(kDebounce);
    ASSERT_TRUE(Eventually([&] { return e->State() == kStateNoPeer; })) << e->State() << " " << e->Detail();
    ASSERT_EQ(scalar(liveFiles), 3);  // two files and a directory
    auto change = [&] {
      if (c.how == Removed) {
        std::filesystem::remove_all(root);
      } else if (c.how == Replaced) {
        // The old folder is moved away and an empty one takes its name, so the path exists but
        // holds neither the files nor the layout marker.
        std::filesystem::rename(root, tmp_ / (dir + "-away"));
        std::filesystem::create_directories(root);
      } else {
        // The iterator also lists names that begin with a dot, so .pvsync and its marker go
        // together with the files.
        for (const auto& ent : std::filesystem::directory_iterator(root)) std::filesystem::remove_all(ent.path());
      }
    };
    if (c.atStart) {
      ASSERT_TRUE(e->Stop());
      change();
      // The folder must not be created here, or the removed case would turn into the replaced one.
      e = make(dir, nullptr, "dev-a", nullptr, false);
      // Start itself succeeds on a missing folder. The trouble shows in the state, so the engine
      // can still be stopped in the usual way.
      ASSERT_TRUE(e->Start(ctx()));
    } else {
      change();
      // While the engine runs, a scan is what finds the loss. A single path is tried first, since
      // its absence could otherwise pass for a deletion of that file.
      EXPECT_TRUE(errors::Is(e->scanner()->ScanPath(ctx(), "sub/b.txt").error(), errSyncFolderMissing));
      EXPECT_TRUE(errors::Is(e->scanner()->FullScan(ctx()).err, errSyncFolderMissing));
    }
    // Read without polling: the state must already be set when Start or the scan returns.
    EXPECT_EQ(e->State(), kStateError);
    EXPECT_EQ(e->Detail(), "同步文件夹不可访问，请检查目录是否被移动或磁盘是否已连接");
    EXPECT_TRUE(e->FolderMissing());
    EXPECT_EQ(scalar(liveFiles), 3);
    EXPECT_EQ(std::filesystem::exists(root), c.how != Removed) << "the folder is not made again";
    EXPECT_FALSE(std::filesystem::exists(root / ".pvsync")) << "nor its layout";
    EXPECT_TRUE(e->Stop());
  }
}

// The layout marker is made for a new binding, whose index holds no file of
// this device, even in a folder that has files.
TEST_F(EngineTest, NewBindingMakesTheLayout) {
  std::filesystem::create_directories(tmp_ / "bind");
  write("bind/a.txt", "hello");
  auto e = make("bind");
  ASSERT_TRUE(e->Start(ctx()));
  // The clock has not moved yet and a.txt is still in its quiet period, so the marker comes from
  // Start and not from a finished scan.
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "bind" / ".pvsync" / ".layout-v1"));
  EXPECT_NE(e->State(), kStateError);
  EXPECT_FALSE(e->FolderMissing());
  EXPECT_TRUE(e->Stop());
}

// A room whose database holds nothing of this device (a lost database)
// stamps its first scan above the values this device handed out before: an
// edit made meanwhile is newer than this device's earlier version at a peer
// and concurrent with a peer's later edit, never older.
TEST_F(EngineTest, FirstScanOfANewDatabaseNeverComparesOlder) {
  std::filesystem::create_directories(tmp_ / "fresh");
  write("fresh/a.txt", "edited while the database was lost");
  auto e = make("fresh");
  ASSERT_TRUE(e->Start(ctx()));
  ASSERT_TRUE(clock_->WaitForTimerDueIn(kDebounce));
  clock_->Advance(kDebounce);
  ASSERT_TRUE(Eventually([&] { return e->State() == kStateNoPeer; })) << e->State() << " " << e->Detail();
  Vector own;
  ASSERT_TRUE(own.UnmarshalJSON(text("SELECT version_vector FROM local_files WHERE rel_path = 'a.txt'")));
  // A value this device is taken to have sent out earlier. The new stamp starts from the wall time
  // in milliseconds, which must lie above 5000 for the comparison to hold.
  const Vector sentBefore = Vector().SetExplicit("dev-a", 5000);
  const Vector editedAtPeer = sentBefore.SetExplicit("peer-1", 3);
  // With one counter on each side, the larger dev-a value alone makes the new vector greater.
  EXPECT_EQ(own.Compare(sentBefore), Ordering::Greater) << own.MarshalJSON();
  // The local vector is ahead in dev-a but has no peer-1, while the other has peer-1 at 3. Neither
  // covers the other, so a conflict is seen and no edit is lost silently.
  EXPECT_TRUE(own.Concurrent(editedAtPeer)) << own.MarshalJSON();
  EXPECT_TRUE(e->Stop());
}

}  // namespace
}  // namespace pelorvane::folder
