// Two folder engines of one room over the in-process signalling relay and a
// real PostgreSQL chunk store: "dev-a" serves from folder a, "dev-b"
// downloads into folder b. Neither is started: the test drives the drain
// and the serving side answers each request as it arrives.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "core/pgrelay/pg_manager.h"
#include "folder/sync/chunk_relay.h"
#include "folder/sync/engine.h"
#include "support/folder_signal_relay.h"
#include "support/pg_server.h"
#include "sync_fixture.h"

namespace pelorvane::folder::testing {

// The digest that offer() writes to both databases and that requests carry as FileSHA256, so the
// two sides agree on which version is meant.
inline std::string blockSha(const std::string& body) { return Sha256Hex(ByteView(body)); }

// A transport that keeps what is sent.
class CaptureTransport : public Transport {
 public:
  Status Close() override { return Ok(); }
  Chan<EnvelopeRef>& Recv() override { return in_; }
  Status Send(const Context&, const MessageEnvelope* env) override {
    // The lock covers only the sending side. Tests read sent directly, after the handler has
    // returned.
    std::lock_guard l(mu_);
    // A copy is kept, so the envelope stays readable after the caller's own one is gone.
    sent.push_back(*env);
    return Ok();
  }
  std::vector<MessageEnvelope> sent;

 private:
  std::mutex mu_;
  Chan<EnvelopeRef> in_{1};
};

class BlockRoom : public SyncDB {
 protected:
  // The order matters: the base class supplies tmp_, db_ and clock_, the store and the folders
  // come next, and only then are the engines made from them. The relay callbacks come last because
  // they use the engines and tA_.
  void SetUp() override {
    SyncDB::SetUp();
    std::string why;
    server_ = pelorvane::testing::SharedPgServer(&why);
    ASSERT_NE(server_, nullptr) << why;
    // The table is named after the room's content group key. Without it the chunk relay reports
    // that content is not ready.
    ASSERT_TRUE(server_->CreateChunkTable(ContentGroupKey("room")));
    store_ = std::make_shared<core::PGManager>(server_->URL());
    ASSERT_TRUE(store_->Connect());
    auto dbA = OpenLocalDB(Context(), (tmp_ / "a.db").string());
    ASSERT_TRUE(dbA);
    dbA_ = std::move(*dbA);
    std::filesystem::create_directories(tmp_ / "a");
    std::filesystem::create_directories(tmp_ / "b");
    a_ = make("a", "dev-a", dbA_, 0);
    // Engine b runs on the base fixture's db_, so row() and the other query helpers read the
    // downloader's state, while a has a database of its own.
    b_ = make("b", "dev-b", db_, 1);
    tA_ = std::make_shared<WSTransport>(relay_.side(0), "room", "dev-a", 8);
    tB_ = std::make_shared<WSTransport>(relay_.side(1), "room", "dev-b", 8);
    // What b sends reaches a's block server; a's answers reach b's waiters.
    relay_.connect(1, [this](auto env) {
      // The block server runs inside the relay's delivery, with "dev-b" as the connected peer. Its
      // status is dropped here; tests that care about it call handleBlockRequest themselves.
      if (env->Type == kTypeRequest) (void)a_->handleBlockRequest(Context::Background(), *tA_, *env, "dev-b");
    });
    relay_.connect(0, [this](auto env) {
      ResponsePayload r;
      // Responses of all kinds are handed on, whether they carry an error code or not; the waiters
      // sort out which ones count.
      if (env->Type == kTypeResponse && DecodePayload(env.get(), &r)) b_->blockErrors().deliverBlockError("room", "dev-a", r);
    });
  }
  void TearDown() override {
    // The callbacks hold this and use both engines, so the relay is cut off before the store
    // closes and the members go away.
    relay_.disconnect();
    if (store_) (void)store_->Close();
  }

  std::shared_ptr<Engine> make(const std::string& dir, const std::string& self, std::shared_ptr<LocalDB> db,
                               int side) {
    EngineConfig cfg;
    cfg.RoomID = "room";
    cfg.LocalPath = (tmp_ / dir).string();
    cfg.SelfDeviceID = self;
    cfg.LocalDB = std::move(db);
    cfg.SignalSender = relay_.side(side);
    cfg.Clock = clock_;
    // The provider captures shared pointers rather than the fixture, so the store and the flag
    // live as long as the engine's config does. The flag is read at each call, which lets a test
    // switch the relay off after the engine exists.
    auto store = store_;
    auto on = relayOn_;
    cfg.RelayProvider = [store, on]() -> std::shared_ptr<ChunkRelay> {
      return *on ? std::make_shared<pgChunkRelay>(store, "room") : nullptr;
    };
    auto e = NewEngine(cfg);
    EXPECT_TRUE(e) << (e ? "" : e.error().Message());
    // A failed creation is recorded as a test failure and gives a null engine, so SetUp goes on.
    return e ? *e : nullptr;
  }
  // Waits under this context follow the test clock, so they end when a test advances it or when
  // something wakes them.
  Context ctx() { return Context::WithClock(clock_); }

  // The file on a, indexed by a, and announced to b by a (and by others).
  void offer(const std::string& rel, const std::string& body, std::vector<std::string> holders = {"dev-a"}) {
    // The file is put on disk and in a's index first, then in b's view of the holders, and is
    // queued last. Tests make a stale source by rewriting the disk file after this returns.
    std::filesystem::create_directories((tmp_ / "a" / rel).parent_path());
    std::ofstream(tmp_ / "a" / rel, std::ios::binary | std::ios::trunc) << body;
    indexOnA(rel, body);
    for (const auto& dev : holders) {
      // Every holder gets its own row with the same digest and size, and a version vector that
      // names that holder with counter 1.
      run(*db_, fmt::format("INSERT INTO remote_files (remote_sequence, room_id, peer_device_id, peer_index_id, "
                            "rel_path, rel_path_lower, type, sha256, size, mtime, version_vector, is_deleted, "
                            "received_at) VALUES (1, 'room', '{}', 1, '{}', '{}', 0, '{}', {}, 1234, '{}', 0, 1)",
                            dev, rel, rel, blockSha(body), body.size(), Vector().SetExplicit(dev, 1).MarshalJSON()));
      // Presence is stamped with the test clock, which makes the holder count as online for a
      // drain running on that same clock.
      ASSERT_TRUE(UpsertPeerOnline(Context(), db_.get(), "room", dev, "", "", clock_->WallNow()));
    }
    FileInfo f;
    f.RelPath = rel;
    f.SHA256 = blockSha(body);
    f.Size = int64_t(body.size());
    // The download is queued from dev-a alone, whoever else holds the file. Other holders matter
    // only as a source to switch to.
    ASSERT_TRUE(DiffAndEnqueueDownload(Context(), db_.get(), b_->downloadQueue(), "room", "dev-a", f));
  }
  void indexOnA(const std::string& rel, const std::string& body) {
    // Clearing the old row first lets a test offer the same path again with new content.
    run(*dbA_, fmt::format("DELETE FROM local_files WHERE rel_path = '{}'", rel));
    run(*dbA_, fmt::format("INSERT INTO local_files (room_id, device_id, rel_path, rel_path_lower, type, sha256, "
                           "size, mtime, version_vector, is_deleted) VALUES ('room', 'self', '{}', '{}', 0, '{}', "
                           "{}, 7, '[]', 0)",
                           rel, rel, blockSha(body), body.size()));
  }
  void run(LocalDB& db, const std::string& sql) {
    auto lease = db.DB().Acquire(Context());
    ASSERT_TRUE(lease);
    auto st = (*lease)->Exec(Context(), sql);
    ASSERT_TRUE(st) << st.error().Message() << "\n" << sql;
  }
  // Reads the oldest queued row only, so a test with several files in turn must delete the
  // finished row before it looks at the next one.
  std::string row(const std::string& col) {
    return text("SELECT " + col + " FROM download_queue WHERE rel_path <> '' ORDER BY id LIMIT 1");
  }
  // A missing file reads as an empty string, the same as an empty file. Where that difference
  // matters, tests check for existence as well.
  std::string fileB(const std::string& rel) {
    std::ifstream in(tmp_ / "b" / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The part files b holds (their owner records aside).
  std::vector<std::filesystem::path> partsB() {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_ / "b")) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".pvsync.part.", 0) == 0 && e.path().extension() != ".json") out.push_back(e.path());
    }
    return out;
  }
  // Runs on the calling thread until the drain ends. A test that has to move the clock or release
  // answers meanwhile starts it on another thread.
  void drain() { b_->drainDownloadsForPeer(ctx(), tB_, "dev-a"); }

  pelorvane::testing::PgServer* server_ = nullptr;
  std::shared_ptr<core::PGManager> store_;
  std::shared_ptr<bool> relayOn_ = std::make_shared<bool>(true);
  std::shared_ptr<LocalDB> dbA_;
  pelorvane::testing::FolderSignalRelay relay_;
  std::shared_ptr<Engine> a_, b_;
  std::shared_ptr<WSTransport> tA_, tB_;
};

// Content of n bytes that differs block to block.
inline std::string body(int64_t n, char seed = 'a') {
  std::string s(size_t(n), '\0');
  // The letters repeat every 23 bytes, with one extra step every 997 bytes. With seed 'a', byte 0
  // is 'a', while byte 131072, the start of the second 128 KiB block, gives (131 + 131072) % 23 =
  // 11, so 'l'. A block written at the wrong offset therefore changes the file.
  for (int64_t i = 0; i < n; i++) s[size_t(i)] = char(seed + (i / 997 + i) % 23);
  return s;
}

}  // namespace pelorvane::folder::testing
