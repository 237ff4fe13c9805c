// An engine over a real folder and database, with helpers for own and peer
// rows whose digests match real file contents.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "folder/sync/engine.h"
#include "support/eventually.h"
#include "sync_fixture.h"

namespace pelorvane::folder::testing {

// Builds digests, version vectors and peer rows for tests, and runs one engine over a temporary
// folder and database. A test writes files with put, plants peer rows with peer, calls the engine
// and reads the outcome back from disk or through SQL. make reads relay_ and matcher_ while it
// fills the config, so they must be set before it, though the bool behind relay_ may be flipped
// later. engine_ holds the engine made last, and that is the one TearDown stops.
inline std::string sha(const std::string& body) {
  return Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

// SetExplicit returns the changed vector, so each pair is folded in by assignment. An empty list
// gives an empty vector.
inline Vector vec(std::initializer_list<std::pair<const char*, uint64_t>> cs) {
  Vector v;
  for (const auto& [id, n] : cs) v = v.SetExplicit(id, n);
  return v;
}

// This device's vector of a file as the last scan left it, and the peer's
// strictly newer one.
inline const Vector kOwnVV = vec({{"dev-self1", 1}});
// It repeats dev-self1 at 1 and adds peer-1 at 2, so it covers kOwnVV and exceeds it. Without the
// dev-self1 entry the two would be concurrent, and a deletion would become a conflict.
inline const Vector kPeerNewerVV = vec({{"dev-self1", 1}, {"peer-1", 2}});

class EngineRoom : public SyncDB {
 protected:
  void SetUp() override {
    SyncDB::SetUp();
    root_ = tmp_ / "root";
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    // engine_ is null in a test that did not call make.
    if (engine_) (void)engine_->Stop();
  }

  // A new engine; started ones scan on demand with no quiet period.
  Engine& make(bool start = false) {
    EngineConfig cfg;
    cfg.RoomID = "room";
    cfg.LocalPath = root_.string();
    cfg.DisplayName = "Room";
    cfg.SelfDeviceID = "dev-self1";
    cfg.LocalDB = db_;
    cfg.AggConfig = DefaultAggConfig();
    cfg.AggConfig.DebounceIdle = std::chrono::milliseconds(1);
    // The fake clock moves by single milliseconds during start, so an hourly tick stays out of the
    // tests, which call the retry step themselves.
    cfg.AggConfig.TickerInterval = std::chrono::hours(1);
    cfg.Clock = clock_;
    cfg.Matcher = matcher_;
    if (relay_) {
      // The lambda shares ownership of the bool and reads it at each call, so a test can make the
      // relay appear while the engine runs.
      auto r = relay_;
      cfg.RelayProvider = [r] { return *r ? std::make_shared<ChunkRelay>() : nullptr; };
    }
    auto e = NewEngine(cfg);
    EXPECT_TRUE(e) << (e ? "" : e.error().Message());
    engine_ = *e;
    if (start) {
      EXPECT_TRUE(engine_->Start(ctx()));
      EXPECT_TRUE(pelorvane::testing::Eventually([&] {
        clock_->Advance(std::chrono::milliseconds(1));  // past the quiet period of new files
        auto s = engine_->State();
        return s == kStateIdle || s == kStateNoPeer || s == kStateError;
      }));
      // The error state also ends the wait above, so it is told apart here, with the detail as the
      // message.
      EXPECT_NE(engine_->State(), kStateError) << engine_->Detail();
      engine_->scanner()->SetQuietPeriod(Duration(0));
    }
    return *engine_;
  }
  Context ctx() { return Context::WithClock(clock_); }

  void put(const std::string& rel, const std::string& body) {
    // Parent directories are made first, because opening an ofstream does not create them.
    std::filesystem::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary | std::ios::trunc) << body;
  }
  std::string get(const std::string& rel) {
    std::ifstream in(root_ / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& rel) { return std::filesystem::exists(root_ / rel); }

  // This device's row of rel, with the digest of body.
  void own(const std::string& rel, const std::string& body, const Vector& v, bool deleted = false) {
    ownRow("room", rel, deleted ? "" : sha(body), int64_t(body.size()), v.MarshalJSON(), deleted);
  }
  // The peer's row of rel.
  FileInfo peer(const std::string& rel, const std::string& body, const Vector& v, bool deleted = false,
                const std::string& device = "peer-1") {
    // Type keeps its default, and the row is written with type 0. A test that wants a directory
    // sets Type on the returned copy, and updates the row too where the row matters.
    FileInfo f;
    f.RelPath = rel;
    f.RelPathLower = rel;
    f.SHA256 = deleted ? "" : sha(body);
    f.Size = deleted ? 0 : int64_t(body.size());
    f.ModTime = 1234;
    f.VersionVector = v;
    f.IsDeleted = deleted;
    f.Sequence = 1;
    // The old row goes first, so a second call for the same path and device replaces it.
    exec(fmt::format("DELETE FROM remote_files WHERE room_id = 'room' AND peer_device_id = '{}' AND rel_path = '{}'",
                     device, rel));
    exec(fmt::format("INSERT INTO remote_files (remote_sequence, room_id, peer_device_id, peer_index_id, rel_path, "
                     "rel_path_lower, type, sha256, size, mtime, version_vector, is_deleted, received_at) VALUES "
                     "(1, 'room', '{}', 1, '{}', '{}', 0, {}, {}, 1234, '{}', {}, 1)",
                     device, rel, rel, deleted ? "NULL" : "'" + f.SHA256 + "'", f.Size, v.MarshalJSON(),
                     deleted ? 1 : 0));
    return f;
  }
  std::string ownVV(const std::string& rel) {
    return text("SELECT version_vector FROM local_files WHERE device_id = 'self' AND rel_path = '" + rel + "'");
  }
  std::string conflictField(const std::string& rel, const std::string& col) {
    return text("SELECT " + col + " FROM conflicts WHERE rel_path = '" + rel + "'");
  }

  std::filesystem::path root_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<bool> relay_;
  // The engine's ignore rules; the default ones when absent.
  std::shared_ptr<const Matcher> matcher_;
};

}  // namespace pelorvane::folder::testing
