// Peer sessions: two engines over an in-process relay, the session loop's
// back-off and the index push on a fake clock, and refused peer input.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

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

constexpr Duration kDebounce = std::chrono::seconds(10);
constexpr Duration kTick = std::chrono::seconds(3600);

// The engines of a test run until the fixture's TearDown: a relay filter
// that writes to a test's locals is taken away before they go (the relay
// calls its filter under its own lock, so none runs after this).
struct FilterGone {
  pelorvane::testing::FolderSignalRelay& relay;
  ~FilterGone() { relay.setFilter(nullptr); }
};

class SessionTest : public SyncDB {
 protected:
  void SetUp() override {
    SyncDB::SetUp();
    auto db = OpenLocalDB(Context(), (tmp_ / "b.db").string());
    ASSERT_TRUE(db);
    dbB_ = std::move(*db);
  }
  void TearDown() override {
    relay_.disconnect();
    for (auto& e : engines_) (void)e->Stop();
  }
  std::shared_ptr<Engine> make(const std::string& dir, int side, const std::string& self,
                               std::shared_ptr<LocalDB> db, std::shared_ptr<FakeClock> clock = nullptr,
                               IndexSendBounds bounds = {}, std::shared_ptr<const Matcher> matcher = nullptr) {
    if (!clock) clock = clock_;
    std::filesystem::create_directories(tmp_ / dir);
    EngineConfig cfg;
    cfg.RoomID = "room";
    cfg.LocalPath = (tmp_ / dir).string();
    cfg.SelfDeviceID = self;
    cfg.LocalDB = db;
    cfg.AggConfig = DefaultAggConfig();
    cfg.AggConfig.DebounceIdle = kDebounce;
    cfg.AggConfig.TickerInterval = kTick;
    cfg.SignalSender = relay_.side(side);
    cfg.Clock = clock;
    cfg.IndexBounds = bounds;
    cfg.Matcher = std::move(matcher);
    auto e = NewEngine(cfg);
    EXPECT_TRUE(e);
    engines_.push_back(*e);
    return *e;
  }
  Context ctx() { return Context::WithClock(clock_); }
  static std::shared_ptr<const MessageEnvelope> envelope(const std::string& type, const std::string& from,
                                                         const std::string& to, std::string payload,
                                                         uint16_t ver = kProtocolVersion) {
    auto e = std::make_shared<MessageEnvelope>();
    e->ProtocolVer = ver;
    e->Type = type;
    e->RoomID = "room";
    e->FromDevice = from;
    e->ToDevice = to;
    e->Payload = std::move(payload);
    return e;
  }
  // An addressed cluster configuration from peer announcing id.
  static std::shared_ptr<const MessageEnvelope> hello(const std::string& peer, uint64_t id) {
    ClusterConfigPayload cc;
    cc.Folders.push_back(FolderState{"room", {DeviceState{peer, id, 0}}});
    return std::make_shared<MessageEnvelope>(*NewEnvelope(kTypeClusterConfig, "room", peer, "dev-a", cc));
  }
  int64_t count(LocalDB& db, const std::string& sql) { return scalarIn(db, sql); }
  // a on side 0 and the fixture's clock, b on side 1 and clockB.
  void connectAndStart(const std::shared_ptr<Engine>& a, const std::shared_ptr<Engine>& b,
                       const std::shared_ptr<FakeClock>& clockB) {
    relay_.connect(0, [b](auto env) { b->DispatchEnvelope(env); });
    relay_.connect(1, [a](auto env) { a->DispatchEnvelope(env); });
    ASSERT_TRUE(a->Start(ctx()));
    ASSERT_TRUE(b->Start(Context::WithClock(clockB)));
  }

  FolderSignalRelay relay_;
  std::shared_ptr<LocalDB> dbB_;
  std::vector<std::shared_ptr<Engine>> engines_;
};

TEST_F(SessionTest, TwoEnginesExchangeIndexesAndSurviveBadInput) {
  std::filesystem::create_directories(tmp_ / "a");
  std::filesystem::create_directories(tmp_ / "b");
  std::ofstream(tmp_ / "a/one.txt") << "one";
  std::ofstream(tmp_ / "b/two.txt") << "two";
  auto clockB = std::make_shared<FakeClock>();
  auto a = make("a", 0, "dev-a", db_);
  auto b = make("b", 1, "dev-b", dbB_, clockB);
  ASSERT_NO_FATAL_FAILURE(connectAndStart(a, b, clockB));
  // Each first pass defers its new file; the second pass follows DebounceIdle.
  ASSERT_TRUE(clock_->WaitForTimerDueIn(kDebounce));
  ASSERT_TRUE(clockB->WaitForTimerDueIn(kDebounce));
  clock_->Advance(kDebounce);
  clockB->Advance(kDebounce);
  const std::string rowA = "SELECT COUNT(*) FROM remote_files WHERE peer_device_id = 'dev-b' AND rel_path = 'two.txt'";
  const std::string rowB = "SELECT COUNT(*) FROM remote_files WHERE peer_device_id = 'dev-a' AND rel_path = 'one.txt'";
  ASSERT_TRUE(Eventually([&] { return count(*db_, rowA) == 1 && count(*dbB_, rowB) == 1; }));

  // Each bad envelope ends the session; the rows stay and the next session
  // exchanges again.
  struct Case {
    const char* name;
    std::shared_ptr<const MessageEnvelope> env;
  } cases[] = {
      {"truncated index", envelope("index", "dev-b", "dev-a", "{\"room_id\":\"room\",\"files\":[")},
      {"protocol version 3", envelope("index", "dev-b", "dev-a", "{\"room_id\":\"room\",\"files\":null}", 3)},
      {"unknown type", envelope("gossip", "dev-b", "dev-a", "{}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = relay_.sentOfType(0, "index");
    a->DispatchEnvelope(c.env);
    // The loop waits its back-off before the next session.
    ASSERT_TRUE(Eventually([&] { return a->sessionManager()->peerCount() == 1 && clock_->PendingTimers() > 0; }));
    EXPECT_EQ(count(*db_, rowA), 1);
    ASSERT_TRUE(Eventually([&] {
      if (relay_.sentOfType(0, "index") > before) return true;
      clock_->Advance(std::chrono::seconds(1));
      return false;
    }));
    EXPECT_EQ(count(*db_, rowA), 1);
  }
}

// Two devices with different ignore rules: what a takes for ignored is
// neither fetched nor created there, whatever b announces, so no scan of a
// reports it deleted back to b; a's own ignored file stays.
TEST_F(SessionTest, PathsIgnoredOnOneDeviceStayOutOfIt) {
  std::filesystem::create_directories(tmp_ / "a");
  std::filesystem::create_directories(tmp_ / "b/cache/deep");
  std::filesystem::create_directories(tmp_ / "b/emptycache");
  auto write = [&](const std::string& rel, const std::string& body) { std::ofstream(tmp_ / rel) << body; };
  write("a/app.log", "a's own log");
  write("b/app.log", "b's log");
  write("b/cache/deep/x.bin", "cached");
  write("b/doc.txt", "doc");
  auto rulesA = NewDefaultMatcher({"*.log", "cache/", "emptycache/"});
  ASSERT_TRUE(rulesA);
  auto clockB = std::make_shared<FakeClock>();
  auto a = make("a", 0, "dev-a", db_, nullptr, {}, std::make_shared<const Matcher>(std::move(*rulesA)));
  auto b = make("b", 1, "dev-b", dbB_, clockB);
  ASSERT_NO_FATAL_FAILURE(connectAndStart(a, b, clockB));
  // a holds nothing it indexes; b's first pass defers its new files.
  ASSERT_TRUE(clockB->WaitForTimerDueIn(kDebounce));
  clock_->Advance(kDebounce);
  clockB->Advance(kDebounce);
  // a has b's whole index, ignored paths included, and queued doc.txt.
  for (const char* rel : {"doc.txt", "app.log", "cache", "cache/deep", "cache/deep/x.bin", "emptycache"}) {
    SCOPED_TRACE(rel);
    ASSERT_TRUE(Eventually([&] {
      return count(*db_, fmt::format("SELECT COUNT(*) FROM remote_files WHERE peer_device_id = 'dev-b' AND "
                                     "rel_path = '{}'",
                                     rel)) == 1;
    }));
  }
  ASSERT_TRUE(Eventually(
      [&] { return count(*db_, "SELECT COUNT(*) FROM download_queue WHERE rel_path = 'doc.txt'") == 1; }));
  // Every index task has ended once the engine stopped.
  ASSERT_TRUE(a->Stop());
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM download_queue WHERE rel_path <> 'doc.txt'"), 0);
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM local_files WHERE device_id = 'self'"), 0);
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "a/cache"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "a/emptycache"));
  std::ifstream in(tmp_ / "a/app.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a's own log");
  EXPECT_EQ(count(*dbB_, "SELECT COUNT(*) FROM remote_files WHERE peer_device_id = 'dev-a'"), 0);
}

TEST_F(SessionTest, HeldAndReorderedMessagesStillExchange) {
  std::filesystem::create_directories(tmp_ / "a");
  std::filesystem::create_directories(tmp_ / "b");
  auto clockB = std::make_shared<FakeClock>();
  auto a = make("a", 0, "dev-a", db_);
  auto b = make("b", 1, "dev-b", dbB_, clockB);
  relay_.connect(0, [b](auto env) { b->DispatchEnvelope(env); });
  relay_.connect(1, [a](auto env) { a->DispatchEnvelope(env); });
  // Everything B sends is held until both have scanned and B has answered.
  relay_.setFilter([](int side, const MessageEnvelope&) {
    return side == 1 ? FolderSignalRelay::Verdict::Hold : FolderSignalRelay::Verdict::Deliver;
  });
  std::ofstream(tmp_ / "b/two.txt") << "two";
  // B first, so that A's beacon finds B's session manager.
  ASSERT_TRUE(b->Start(Context::WithClock(clockB)));
  ASSERT_TRUE(a->Start(ctx()));
  ASSERT_TRUE(clockB->WaitForTimerDueIn(kDebounce));
  clockB->Advance(kDebounce);
  ASSERT_TRUE(Eventually([&] { return relay_.sentOfType(1, "index") >= 1; }));
  relay_.setFilter(nullptr);
  relay_.releaseHeld();  // newest first: the index before the configurations
  const std::string rowA = "SELECT COUNT(*) FROM remote_files WHERE peer_device_id = 'dev-b' AND rel_path = 'two.txt'";
  // The index that arrived before the session's exchange is lost; B's next
  // push (after a local change) carries it.
  ASSERT_TRUE(Eventually([&] { return a->sessionManager()->peerCount() == 1 && relay_.sentOfType(0, "index") >= 1; }));
  b->sessionManager()->ScheduleIndexPush();
  ASSERT_TRUE(clockB->WaitForTimerDueIn(kIndexPushDelay));
  clockB->Advance(kIndexPushDelay);
  EXPECT_TRUE(Eventually([&] { return count(*db_, rowA) == 1; }));
}

// An index above both bounds of one message goes as the complete "index" of
// its first part and "index_update" messages of the rest, each within both.
TEST_F(SessionTest, AnIndexAboveTheBoundsGoesInParts) {
  constexpr size_t kEntries = 7, kFrame = 3000, kFiles = 60;
  // Mostly short entries, so that the entry bound decides; a few long ones
  // (about 1 KiB each) that the byte bound cuts around.
  const std::filesystem::path longDir = tmp_ / "a" / std::string(200, 'd');
  std::filesystem::create_directories(longDir);
  for (size_t i = 0; i < kFiles; i++) {
    if (i % 20 == 0) {
      std::ofstream(longDir / fmt::format("{}-{}.txt", std::string(190, 'n'), i)) << i;
    } else {
      std::ofstream(tmp_ / "a" / fmt::format("short-{}.txt", i)) << i;
    }
  }
  auto clockB = std::make_shared<FakeClock>();
  auto a = make("a", 0, "dev-a", db_, nullptr, IndexSendBounds{kEntries, kFrame});
  auto b = make("b", 1, "dev-b", dbB_, clockB);
  std::mutex mu;
  std::vector<std::pair<std::string, size_t>> sent;  // type, entries
  size_t largest = 0;
  relay_.setFilter([&](int side, const MessageEnvelope& env) {
    IndexPayload p;
    if (side == 0 && (env.Type == kTypeIndex || env.Type == kTypeIndexUpdate) && DecodePayload(&env, &p)) {
      std::lock_guard l(mu);
      sent.emplace_back(env.Type, p.Files.size());
      largest = std::max(largest, MarshalEnvelope(env)->size());
    }
    return pelorvane::testing::FolderSignalRelay::Verdict::Deliver;
  });
  const FilterGone filterGone{relay_};
  relay_.connect(0, [b](auto env) { b->DispatchEnvelope(env); });
  relay_.connect(1, [a](auto env) { a->DispatchEnvelope(env); });
  ASSERT_TRUE(a->Start(ctx()));
  ASSERT_TRUE(b->Start(Context::WithClock(clockB)));
  ASSERT_TRUE(clock_->WaitForTimerDueIn(kDebounce));
  clock_->Advance(kDebounce);
  const std::string rows = "SELECT COUNT(*) FROM remote_files WHERE peer_device_id = 'dev-a' AND type = 0";
  ASSERT_TRUE(Eventually([&] { return count(*dbB_, rows) == int64_t(kFiles); })) << count(*dbB_, rows);

  std::lock_guard l(mu);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().first, kTypeIndex);
  size_t updates = 0, fullParts = 0, cutBySize = 0;
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_LE(sent[i].second, kEntries);
    if (sent[i].first == kTypeIndexUpdate) updates++;
    if (sent[i].second == kEntries) fullParts++;
    const bool last = i + 1 == sent.size() || sent[i + 1].first == kTypeIndex;
    if (!last && sent[i].second < kEntries) cutBySize++;
  }
  EXPECT_GT(updates, 0u);
  EXPECT_GT(fullParts, 0u);  // the entry bound decided some parts
  EXPECT_GT(cutBySize, 0u);  // and the byte bound others
  EXPECT_LE(largest, kFrame - 256);
}

class SessionLoopTest : public SessionTest {
 protected:
  std::shared_ptr<Engine> started() {
    auto e = make("solo", 0, "dev-a", db_);
    EXPECT_TRUE(e->Start(ctx()));
    EXPECT_TRUE(Eventually([&] { return e->State() == kStateNoPeer; }));
    return e;
  }
  // A field of /proc/self/status ("Threads:", "VmRSS:" in KiB).
  static int64_t status(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size()));
    return -1;
  }
  static int64_t threads() { return status("Threads:"); }
  std::shared_ptr<const MessageEnvelope> badConfig(const std::string& from) {
    return envelope("cluster_config", from, "", "{\"folders\":[]}", 3);
  }
};

TEST_F(SessionLoopTest, BackoffAndTheFifthShortSession) {
  auto e = started();
  auto* sm = e->sessionManager();
  for (int i = 0; i < 5; i++) e->DispatchEnvelope(badConfig("p"));
  for (int secs : {1, 2, 4, 8}) {
    ASSERT_TRUE(clock_->WaitForTimerDueIn(std::chrono::seconds(secs))) << secs;
    clock_->Advance(std::chrono::seconds(secs));
  }
  ASSERT_TRUE(Eventually([&] { return sm->peerCount() == 0; }));
  EXPECT_EQ(relay_.sentOfType(0, "cluster_config") - 1 /* beacon */, 5u);
  // The next envelope starts a new loop with the back-off back at 1 s.
  e->DispatchEnvelope(badConfig("p"));
  EXPECT_TRUE(clock_->WaitForTimerDueIn(std::chrono::seconds(1)));
}

TEST_F(SessionLoopTest, ALongSessionResetsTheBackoff) {
  auto e = started();
  for (int i = 0; i < 4; i++) e->DispatchEnvelope(badConfig("p"));
  for (int secs : {1, 2, 4, 8}) {
    ASSERT_TRUE(clock_->WaitForTimerDueIn(std::chrono::seconds(secs))) << secs;
    clock_->Advance(std::chrono::seconds(secs));
  }
  // The fifth session waits for the peer; it fails only after 10 s.
  ASSERT_TRUE(Eventually([&] { return relay_.sentOfType(0, "cluster_config") == 6; }));
  clock_->Advance(std::chrono::seconds(10));
  e->DispatchEnvelope(badConfig("p"));
  EXPECT_TRUE(clock_->WaitForTimerDueIn(std::chrono::seconds(1)));
  EXPECT_EQ(e->sessionManager()->peerCount(), 1u);
}

// After a session's complete index, a push sends the entries changed since
// it (again with the next push, so a lost one is carried again; nothing when
// none changed); a complete index again when the peer announces itself anew
// (the new base) or the changes since the base are over a quarter of the
// index (the base stays: the push after it is complete too).
TEST_F(SessionLoopTest, TenChangesOnePushAndNothingAfterStop) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> indexes;  // type, paths
  relay_.setFilter([&](int side, const MessageEnvelope& env) {
    IndexPayload p;
    if (side == 0 && (env.Type == kTypeIndex || env.Type == kTypeIndexUpdate) && DecodePayload(&env, &p)) {
      std::vector<std::string> paths;
      for (const auto& f : p.Files) paths.push_back(f.RelPath);
      std::lock_guard l(mu);
      indexes.emplace_back(env.Type, paths);
    }
    return pelorvane::testing::FolderSignalRelay::Verdict::Deliver;
  });
  const FilterGone filterGone{relay_};
  auto sentNow = [&] {
    std::lock_guard l(mu);
    return indexes;
  };
  // Deleted entries, which no scan of the empty folder changes.
  for (int i = 0; i < 20; i++) ownRow("room", fmt::format("k{:02}", i), "", 0, "[]", true);
  auto e = started();
  auto* sm = e->sessionManager();
  e->DispatchEnvelope(hello("p", 7));
  ASSERT_TRUE(Eventually([&] { return relay_.sentOfType(0, "index") == 1; }));
  auto push = [&] {
    for (int i = 0; i < 10; i++) sm->ScheduleIndexPush();
    ASSERT_TRUE(clock_->WaitForTimerDueIn(kIndexPushDelay));
    clock_->Advance(kIndexPushDelay);
    ASSERT_TRUE(Eventually([&] { return !sm->pushPending(); }));
  };
  auto touch = [&](int i) { exec(fmt::format("UPDATE local_files SET deleted_at = 3 WHERE rel_path = 'k{:02}'", i)); };
  const std::string full(kTypeIndex), update(kTypeIndexUpdate);
  using Sent = std::vector<std::pair<std::string, std::vector<std::string>>>;

  ownRow("room", "new", "", 0, "[]", true);
  touch(0);
  ASSERT_NO_FATAL_FAILURE(push());
  ASSERT_TRUE(Eventually([&] { return sentNow().size() == 2; }));
  ASSERT_NO_FATAL_FAILURE(push());  // nothing changed: nothing sent
  touch(1);
  ASSERT_NO_FATAL_FAILURE(push());
  ASSERT_TRUE(Eventually([&] { return sentNow().size() == 3; }));
  e->DispatchEnvelope(hello("p", 7));
  ASSERT_TRUE(Eventually([&] { return relay_.sentOfType(0, "index") == 2; }));
  for (int i = 2; i < 7; i++) touch(i);  // 5 of 21: an update
  ASSERT_NO_FATAL_FAILURE(push());
  ASSERT_TRUE(Eventually([&] { return sentNow().size() == 5; }));
  touch(7);  // 6 of 21 since the complete index: a complete one
  ASSERT_NO_FATAL_FAILURE(push());
  ASSERT_TRUE(Eventually([&] { return sentNow().size() == 6; }));
  touch(8);  // still measured from the base: complete again
  ASSERT_NO_FATAL_FAILURE(push());
  ASSERT_TRUE(Eventually([&] { return sentNow().size() == 7; }));
  Sent got = sentNow();
  for (size_t i : {0, 3, 5, 6}) {
    EXPECT_EQ(got[i].first, full) << i;
    EXPECT_EQ(got[i].second.size(), i == 0 ? 20u : 21u) << i;
    got[i].second.clear();
  }
  EXPECT_EQ(got, (Sent{{full, {}},
                       {update, {"new", "k00"}},
                       {update, {"new", "k00", "k01"}},
                       {full, {}},
                       {update, {"k02", "k03", "k04", "k05", "k06"}},
                       {full, {}},
                       {full, {}}}));

  ASSERT_TRUE(e->Stop());
  size_t sent = relay_.sent(0);
  e->DispatchEnvelope(badConfig("q"));
  sm->ScheduleIndexPush();
  EXPECT_FALSE(sm->pushPending());
  EXPECT_EQ(sm->peerCount(), 0u);
  EXPECT_EQ(relay_.sent(0), sent);
}

TEST_F(SessionLoopTest, AddressedConfigAnsweredBeaconIgnored) {
  auto e = started();
  auto addressed = hello("p", 7);
  e->DispatchEnvelope(addressed);
  ASSERT_TRUE(Eventually([&] { return relay_.sentOfType(0, "index") == 1; }));
  size_t configs = relay_.sentOfType(0, "cluster_config");
  // A beacon, even one that would not decode, changes nothing.
  e->DispatchEnvelope(envelope("cluster_config", "p", "", "{not json"));
  e->DispatchEnvelope(addressed);
  ASSERT_TRUE(Eventually([&] { return relay_.sentOfType(0, "index") == 2; }));
  EXPECT_EQ(relay_.sentOfType(0, "cluster_config"), configs + 1);
  EXPECT_EQ(e->sessionManager()->peerCount(), 1u);
}

TEST_F(SessionLoopTest, IndexRowsNewIndexIdAndInternalEntries) {
  auto e = started();
  e->DispatchEnvelope(hello("p", 7));
  ASSERT_TRUE(Eventually([&] { return relay_.sentOfType(0, "index") == 1; }));

  auto index = [&](uint64_t id, std::vector<std::pair<std::string, int64_t>> files) {
    IndexPayload p;
    p.RoomID = "room";
    p.IndexID = id;
    for (auto& [path, seq] : files) {
      FileInfo f;
      f.RelPath = path;
      f.RelPathLower = path;
      f.SHA256 = std::string(64, 'a');
      f.Sequence = seq;
      f.ModTime = 1;
      p.Files.push_back(f);
    }
    auto env = NewEnvelope(kTypeIndex, "room", "p", "dev-a", p);
    return std::make_shared<MessageEnvelope>(*env);
  };
  e->DispatchEnvelope(index(7, {{"x.txt", 3}, {".pvsync/meta", 9}}));
  const std::string rows = "SELECT COUNT(*) FROM remote_files WHERE peer_device_id = 'p'";
  ASSERT_TRUE(Eventually([&] { return count(*db_, rows) == 1; }));
  ASSERT_TRUE(Eventually([&] {
    return count(*db_, "SELECT last_seen_remote_sequence FROM index_ids WHERE device_id = 'p'") == 9;
  }));

  // The peer restarts with a new index id: its rows go before the new index.
  e->DispatchEnvelope(envelope("gossip", "p", "dev-a", "{}"));  // ends the session
  ASSERT_TRUE(clock_->WaitForTimerDueIn(std::chrono::seconds(1)));
  clock_->Advance(std::chrono::seconds(1));
  e->DispatchEnvelope(hello("p", 8));
  ASSERT_TRUE(Eventually([&] { return count(*db_, rows) == 0; }));
  e->DispatchEnvelope(index(8, {{"y.txt", 1}}));
  ASSERT_TRUE(Eventually([&] { return count(*db_, rows) == 1; }));
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM remote_files WHERE rel_path = 'y.txt'"), 1);
}

TEST_F(SessionLoopTest, FloodOfForgedDevicesIsBounded) {
  auto e = started();
  auto* sm = e->sessionManager();
  e->DispatchEnvelope(hello("real", 7));
  ASSERT_TRUE(Eventually([&] { return relay_.sentOfType(0, "index") == 1; }));

  const int64_t baseline = threads();
  const int64_t rssBefore = status("VmRSS:");
  for (int i = 0; i < 10000; i++) e->DispatchEnvelope(badConfig("forged-" + std::to_string(i)));
  EXPECT_LE(sm->peerCount(), kMaxPeerSessions);
  EXPECT_EQ(sm->droppedEnvelopes(), 10000u - (kMaxPeerSessions - 1));
  EXPECT_LE(e->progressRecordCount(), kMaxProgressRecords);

  IndexPayload p;
  p.RoomID = "room";
  p.IndexID = 7;
  FileInfo f;
  f.RelPath = f.RelPathLower = "kept.txt";
  f.SHA256 = std::string(64, 'a');
  f.Sequence = 1;
  p.Files.push_back(f);
  auto idx = NewEnvelope(kTypeIndex, "room", "real", "dev-a", p);
  e->DispatchEnvelope(std::make_shared<MessageEnvelope>(*idx));
  EXPECT_TRUE(Eventually([&] {
    return count(*db_, "SELECT COUNT(*) FROM remote_files WHERE peer_device_id = 'real'") == 1;
  }));
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM remote_files WHERE peer_device_id LIKE 'forged-%'"), 0);
  EXPECT_TRUE(e->Stop());
  EXPECT_EQ(sm->peerCount(), 0u);
  EXPECT_TRUE(Eventually([&] { return threads() <= baseline; })) << threads() << " > " << baseline;
  // What the flood made is gone with its sessions: resident memory stays
  // within a generous 32 MiB of where it began (the envelopes alone are
  // about 1 MiB; a leak of 4 KiB per envelope would exceed it).
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine keeps freed memory resident
  EXPECT_LE(status("VmRSS:") - rssBefore, 32 * 1024) << "KiB more than before the flood";
#else
  (void)rssBefore;
#endif
}

// Envelopes that arrive while the engine starts are ignored until its
// sessions run, then served.
TEST_F(SessionLoopTest, EnvelopesWhileStartingAreIgnoredThenServed) {
  auto e = make("solo", 0, "dev-a", db_);
  std::atomic<bool> starting{true};
  std::thread peer([&] {
    while (starting) e->DispatchEnvelope(badConfig("early"));
  });
  EXPECT_TRUE(e->Start(ctx()));
  starting = false;
  peer.join();
  e->DispatchEnvelope(hello("real", 7));
  EXPECT_TRUE(Eventually([&] { return relay_.sentOfType(0, "index") >= 1; }));
}

TEST_F(SessionLoopTest, FullIndexStoredInOneTransactionAndRefusedWhole) {
  auto e = started();
  IndexPayload p;
  p.RoomID = "room";
  p.IndexID = 5;
  for (int i = 0; i < 20000; i++) {
    FileInfo f;
    f.RelPath = f.RelPathLower = "dir/file-" + std::to_string(i);
    f.Sequence = i + 1;
    f.Size = i;
    f.VersionVector = Vector().setOrInsert("dev-a", 40 + (i % 7));
    p.Files.push_back(std::move(f));
  }
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(e->writeRemoteFiles(ctx(), "p", p, true));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  std::printf("20000 index entries stored in %lld ms\n", static_cast<long long>(ms.count()));
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM remote_files WHERE peer_device_id = 'p'"), 20000);
  // Our own counter seen in the peer's vectors raises the local counter.
  EXPECT_GE(e->counter()->Peek(), 46u);

  // A failing row rolls the whole index back: the earlier rows stay.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON remote_files WHEN NEW.rel_path = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  IndexPayload q;
  q.RoomID = "room";
  q.IndexID = 5;
  FileInfo good, bad;
  good.RelPath = good.RelPathLower = "good";
  bad.RelPath = bad.RelPathLower = "bad";
  q.Files = {good, bad};
  auto st = e->writeRemoteFiles(ctx(), "p", q, true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("upsert remote_files[\"bad\"]"), std::string::npos) << st.error().Message();
  EXPECT_EQ(count(*db_, "SELECT COUNT(*) FROM remote_files WHERE peer_device_id = 'p'"), 20000);
}

}  // namespace
}  // namespace pelorvane::folder
