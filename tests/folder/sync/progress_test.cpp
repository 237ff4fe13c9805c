// Per-peer sync progress from a running session, on a fake clock.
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
using pelorvane::testing::FolderSignalRelay;
using testing::SyncDB;

class ProgressTest : public SyncDB {
 protected:
  void SetUp() override {
    SyncDB::SetUp();
    std::filesystem::create_directories(tmp_ / "f");
    EngineConfig cfg;
    cfg.RoomID = "room";
    cfg.LocalPath = (tmp_ / "f").string();
    cfg.SelfDeviceID = "dev-a";
    cfg.LocalDB = db_;
    cfg.AggConfig = DefaultAggConfig();
    cfg.AggConfig.TickerInterval = std::chrono::seconds(3600);
    cfg.SignalSender = relay_.side(0);
    cfg.Clock = clock_;
    engine_ = *NewEngine(cfg);
    ASSERT_TRUE(engine_->Start(Context::WithClock(clock_)));
    ASSERT_TRUE(Eventually([&] { return engine_->State() == kStateNoPeer; }));
  }
  void TearDown() override { (void)engine_->Stop(); }
  void hello(uint64_t id) {
    ClusterConfigPayload cc;
    cc.Folders.push_back(FolderState{"room", {DeviceState{"p", id, 0}}});
    engine_->DispatchEnvelope(std::make_shared<MessageEnvelope>(*NewEnvelope(kTypeClusterConfig, "room", "p", "dev-a", cc)));
  }
  void index(const std::string& type, uint64_t id) {
    IndexPayload p;
    p.RoomID = "room";
    p.IndexID = id;
    engine_->DispatchEnvelope(std::make_shared<MessageEnvelope>(*NewEnvelope(type, "room", "p", "dev-a", p)));
  }
  PeerSyncProgress peer() {
    auto p = engine_->SyncPeerProgress(Context());
    EXPECT_TRUE(p);
    EXPECT_EQ(p->Peers.size(), 1u);
    return p->Peers.empty() ? PeerSyncProgress{} : p->Peers[0];
  }

  FolderSignalRelay relay_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(ProgressTest, EvidenceThroughASession) {
  auto none = engine_->SyncPeerProgress(Context());
  ASSERT_TRUE(none);
  EXPECT_EQ(SyncProgressToJSON(*none),
            "{\"scan_pending\":false,\"scan_failures\":0,\"manual_scan_pending\":false,\"peers\":[]}");

  hello(7);
  ASSERT_TRUE(Eventually([&] { return relay_.sentOfType(0, "index") == 1; }));
  index("index", 7);
  ASSERT_TRUE(Eventually([&] { return peer().IndexReceivedAtMS > 0; }));

  struct Step {
    const char* name;
    std::function<void()> act;
    bool connected;
    bool matched;
    bool scanPending;
  } steps[] = {
      {"matched empty indexes", [] {}, true, true, false},
      {"local row makes it unmatched",
       [&] { ownRow("room", "x.txt", testing::hex64('a'), 1, "[]"); }, true, false, false},
      {"row gone again", [&] { exec("DELETE FROM local_files"); }, true, true, false},
      {"index update with a new id clears the index time", [&] {
         index("index_update", 8);
         ASSERT_TRUE(Eventually([&] { return peer().IndexReceivedAtMS == 0; }));
       }, true, false, false},
      {"full index again", [&] {
         index("index", 8);
         ASSERT_TRUE(Eventually([&] { return peer().IndexReceivedAtMS > 0; }));
       }, true, true, false},
      {"89 s after the last contact", [&] { clock_->Advance(std::chrono::seconds(89)); }, true, true, false},
      {"90 s", [&] { clock_->Advance(std::chrono::seconds(1)); }, false, false, false},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    auto x = peer();
    EXPECT_EQ(x.Connected, s.connected);
    EXPECT_EQ(x.IndexMatched, s.matched);
    EXPECT_EQ(engine_->SyncPeerProgress(Context())->ScanPending, s.scanPending);
  }
}

// A room that was alone after its scan says so no longer once a peer's
// session runs: the state moves from "no-peer" to "idle".
TEST_F(ProgressTest, APeerSessionEndsNoPeer) {
  EXPECT_EQ(engine_->State(), kStateNoPeer);
  hello(7);
  ASSERT_TRUE(Eventually([&] { return relay_.sentOfType(0, "index") == 1; }));
  EXPECT_TRUE(Eventually([&] { return engine_->State() == kStateIdle; })) << engine_->State();
  EXPECT_EQ(engine_->Detail(), "peer connected");
}

TEST_F(ProgressTest, PausedBusyScanAndDroppedSocket) {
  hello(7);
  ASSERT_TRUE(Eventually([&] { return relay_.sentOfType(0, "index") == 1; }));
  index("index", 7);
  ASSERT_TRUE(Eventually([&] { return peer().IndexMatched; }));
  {
    std::lock_guard busy(engine_->scanner()->scanMu());
    auto p = engine_->SyncPeerProgress(Context());
    EXPECT_TRUE(p->ScanPending);
    EXPECT_EQ(p->ScanFailures, 0);
    EXPECT_FALSE(p->Peers[0].IndexMatched);
    EXPECT_TRUE(p->Peers[0].Connected);
  }
  engine_->scanner()->observeChange("new.txt");
  EXPECT_TRUE(engine_->SyncPeerProgress(Context())->ScanPending);

  engine_->InvalidatePeerProgress();
  auto x = peer();
  EXPECT_FALSE(x.Connected);
  EXPECT_EQ(x.IndexReceivedAtMS, 0);
  EXPECT_GT(x.LastSeenAtMS, 0);

  ASSERT_TRUE(engine_->transitionTo(Context(), kStatePaused, "user stop"));
  EXPECT_FALSE(peer().Connected);
}

// A change the watcher reports while a scan holds the scan lock leaves the
// folder pending once the scan is over: the next scan has not seen it.
TEST_F(ProgressTest, AWatcherEventDuringAScanKeepsItPending) {
  hello(7);
  ASSERT_TRUE(Eventually([&] { return relay_.sentOfType(0, "index") == 1; }));
  index("index", 7);
  ASSERT_TRUE(Eventually([&] { return peer().IndexMatched; }));
  const uint64_t before = engine_->scanner()->observationNumber();
  {
    std::lock_guard scanning(engine_->scanner()->scanMu());
    std::ofstream(tmp_ / "f" / "during.txt") << "written during the scan";
    ASSERT_TRUE(Eventually([&] { return engine_->scanner()->observationNumber() > before; }));
  }
  auto p = engine_->SyncPeerProgress(Context());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->ScanPending);
  ASSERT_EQ(p->Peers.size(), 1u);
  EXPECT_FALSE(p->Peers[0].IndexMatched);
  EXPECT_TRUE(p->Peers[0].Connected);
}

TEST(ProgressMatch, Table) {
  auto entry = [](int type, const std::string& sha, int64_t size, uint64_t c, bool del) {
    progressEntry e;
    e.Type = type;
    e.SHA256 = sha;
    e.Size = size;
    e.VV = Vector().setOrInsert("d", c);
    e.Deleted = del;
    return e;
  };
  progressFileMap base{{"a", entry(0, "x", 1, 1, false)}, {"d", entry(1, "", 0, 2, false)},
                       {"gone", entry(0, "x", 5, 3, true)}};
  struct Case {
    const char* name;
    std::function<void(progressFileMap&)> edit;
    bool match;
  } cases[] = {
      {"same", [](auto&) {}, true},
      {"extra path", [&](auto& m) { m["b"] = entry(0, "x", 1, 1, false); }, false},
      {"other vector", [&](auto& m) { m["a"] = entry(0, "x", 1, 9, false); }, false},
      {"other size of a live file", [&](auto& m) { m["a"] = entry(0, "x", 2, 1, false); }, false},
      {"deleted file ignores size and digest", [&](auto& m) { m["gone"] = entry(0, "y", 9, 3, true); }, true},
      {"directory ignores size", [&](auto& m) { m["d"] = entry(1, "", 4, 2, false); }, true},
      {"deleted flag differs", [&](auto& m) { m["d"] = entry(1, "", 0, 2, true); }, false},
  };
  for (const auto& c : cases) {
    auto peer = base;
    c.edit(peer);
    EXPECT_EQ(progressFilesMatch(base, peer), c.match) << c.name;
  }
}

}  // namespace
}  // namespace pelorvane::folder
