// The deletion guard and the application of a peer's index entries.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "folder/store/file_holder.h"

namespace pelorvane::folder {
namespace {

using pelorvane::testing::Eventually;
using testing::EngineRoom;
using testing::kOwnVV;
using testing::kPeerNewerVV;
using testing::sha;
using testing::vec;

class Deletions : public EngineRoom {
 protected:
  void SetUp() override {
    EngineRoom::SetUp();
    relay_ = std::make_shared<bool>(true);
  }
  // rel as the last scan saw it: body on disk and its own row at {self:1}.
  void scanned(const std::string& rel, const std::string& body) {
    put(rel, body);
    ASSERT_TRUE(engine_->scanner()->ScanPath(ctx(), rel));
    exec("UPDATE local_files SET version_vector = '" + kOwnVV.MarshalJSON() + "' WHERE rel_path = '" + rel + "'");
  }
  bool pending(const std::string& rel) {
    for (const auto& d : engine_->pendingDeletionsOf("peer-1"))
      if (d.path == rel) return true;
    return false;
  }
  int64_t deleted(const std::string& rel) {
    return scalar("SELECT is_deleted FROM local_files WHERE device_id = 'self' AND rel_path = '" + rel + "'");
  }
};

TEST_F(Deletions, GuardTable) {
  Engine& e = make(true);
  struct Case {
    const char* name;
    std::function<void(const std::string& rel)> setup;  // after the last scan
    bool removed;        // removed here (kept as a version first)
    bool rowTakesPeer;   // the own row is deleted with the peer's vector
    bool stillPending;
    bool conflict;
  } cases[] = {
      {"unchanged file", [](const std::string&) {}, true, true, false, false},
      {"edited after the last scan",
       [&](const std::string& rel) {
         put(rel, "edited after the scan");
         EXPECT_TRUE(exists(rel));
       },
       false, false, false, true},
      // The rescan records the local deletion, concurrent with the peer's: both
      // deleted, no conflict (the own row's vector covers both).
      {"absent, own row live", [&](const std::string& rel) { std::filesystem::remove(root_ / rel); }, false, false,
       false, false},
      {"absent, own row deleted",
       [&](const std::string& rel) {
         std::filesystem::remove(root_ / rel);
         exec("UPDATE local_files SET is_deleted = 1, sha256 = NULL WHERE rel_path = '" + rel + "'");
       },
       false, true, false, false},
      {"the peer brings the file back", [&](const std::string& rel) { peer(rel, "back again", kPeerNewerVV); }, false,
       false, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "d" + std::to_string(n++) + ".txt";
    scanned(rel, "content");
    FileInfo del = peer(rel, "", kPeerNewerVV, true);
    c.setup(rel);
    e.applyRemoteDeletion(ctx(), "peer-1", del);
    // A busy file was rescanned at once; the next tick decides again.
    e.retryRemoteDeletions(ctx(), "peer-1");
    if (c.removed) {
      EXPECT_FALSE(exists(rel));
    }
    if (c.rowTakesPeer) {
      EXPECT_EQ(deleted(rel), 1);
      EXPECT_EQ(ownVV(rel), kPeerNewerVV.MarshalJSON());
      EXPECT_EQ(text("SELECT sha256 FROM local_files WHERE rel_path = '" + rel + "'"), "<null>");
    } else {
      EXPECT_NE(ownVV(rel), kPeerNewerVV.MarshalJSON());
    }
    EXPECT_EQ(pending(rel), c.stillPending);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM conflicts WHERE rel_path = '" + rel + "'"), c.conflict ? 1 : 0);
    if (c.removed) {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM local_versions WHERE rel_path = '" + rel + "'"), 1);
    }
  }
}

TEST_F(Deletions, WaitForARelayAndForABusyFile) {
  *relay_ = false;
  Engine& e = make(true);
  scanned("w.txt", "content");
  e.applyRemoteDeletion(ctx(), "peer-1", peer("w.txt", "", kPeerNewerVV, true));
  e.retryRemoteDeletions(ctx(), "peer-1");
  EXPECT_TRUE(exists("w.txt"));
  EXPECT_TRUE(pending("w.txt"));
  *relay_ = true;
  e.retryRemoteDeletions(ctx(), "peer-1");
  EXPECT_FALSE(exists("w.txt"));
  EXPECT_FALSE(pending("w.txt"));

  // Held open for writing by another process: file and own row stay.
  scanned("h.txt", "content");
  testing::FileHolder holder(root_ / "h.txt", ">>", tmp_ / "holder.log");
  ASSERT_TRUE(holder.Started());
  ASSERT_TRUE(Eventually([&] { return holder.Ready(); }));
  auto st = e.tryRemoteDeletion(ctx(), "peer-1", "h.txt");
  e.rememberRemoteDeletion("peer-1", "h.txt");
  peer("h.txt", "", kPeerNewerVV, true);
  st = e.tryRemoteDeletion(ctx(), "peer-1", "h.txt");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), errFileInUse)) << st.error().Message();
  holder.Release();
  EXPECT_EQ(get("h.txt"), "content");
  EXPECT_EQ(deleted("h.txt"), 0);
  EXPECT_TRUE(pending("h.txt"));
  // A directory entry or a non-deletion is refused by the locked step.
  FileInfo dir = peer("x", "", kPeerNewerVV, true);
  dir.Type = 1;
  EXPECT_EQ(e.applyDeletionLocked(ctx(), dir).error().Message(), "invalid remote file deletion");
  EXPECT_EQ(e.applyDeletionCore(ctx(), FileInfo{}).error().Message(), "内部同步目录不参与传输");
}

// A peer's directory entry at a path that is a file here (or became one
// since the last scan) never removes the file outright: a deletion goes
// through the guard, anything else leaves the file as it is.
TEST_F(Deletions, DirectoryEntriesOverAFile) {
  Engine& e = make(true);
  struct Case {
    const char* name;
    bool indexedAsDir;  // the own row is a directory the user replaced by a file since
    bool peerDeleted;
    Vector peerVV;
    const char* edit;   // written after the last scan (empty: none)
    bool removed;       // and kept as a version first
    bool conflict;
  } cases[] = {
      {"deleted, newer, file unchanged", false, true, kPeerNewerVV, "", true, false},
      {"deleted, newer, file edited since the scan", false, true, kPeerNewerVV, "edited after the scan", false, true},
      {"deleted, concurrent", false, true, vec({{"peer-1", 2}}), "", false, true},
      {"live directory, newer", false, false, kPeerNewerVV, "", false, false},
      {"deleted, newer, own row a directory now a file", true, true, kPeerNewerVV, "", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "t" + std::to_string(n++);
    const std::string body = *c.edit ? c.edit : "content";
    if (c.indexedAsDir) {
      std::filesystem::create_directories(root_ / rel);
      ASSERT_TRUE(e.scanner()->ScanPath(ctx(), rel));
      exec("UPDATE local_files SET version_vector = '" + kOwnVV.MarshalJSON() + "' WHERE rel_path = '" + rel + "'");
      std::filesystem::remove(root_ / rel);
      put(rel, body);
    } else {
      scanned(rel, "content");
      if (*c.edit) put(rel, c.edit);
    }
    FileInfo d = peer(rel, "", c.peerVV, c.peerDeleted);
    d.Type = 1;
    exec("UPDATE remote_files SET type = 1 WHERE rel_path = '" + rel + "'");
    e.applyRemoteDirectory(ctx(), "peer-1", d);
    // A busy file was rescanned at once; the next tick decides again.
    e.retryRemoteDeletions(ctx(), "peer-1");
    e.retryRemoteDeletions(ctx(), "peer-1");
    if (c.removed) {
      EXPECT_FALSE(exists(rel));
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM local_versions WHERE rel_path = '" + rel + "'"), 1);
      EXPECT_EQ(deleted(rel), 1);
      EXPECT_EQ(ownVV(rel), c.peerVV.MarshalJSON());
    } else {
      EXPECT_EQ(get(rel), body);
      EXPECT_EQ(deleted(rel), 0);
      EXPECT_EQ(scalar("SELECT type FROM local_files WHERE device_id = 'self' AND rel_path = '" + rel + "'"), 0);
    }
    EXPECT_FALSE(pending(rel));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM conflicts WHERE rel_path = '" + rel + "'"), c.conflict ? 1 : 0);
  }
}

class ApplyIndex : public EngineRoom {
 protected:
  void SetUp() override {
    EngineRoom::SetUp();
    relay_ = std::make_shared<bool>(false);
  }
  IndexPayload index(std::vector<FileInfo> files) {
    IndexPayload p;
    p.RoomID = "room";
    p.Files = std::move(files);
    return p;
  }
  void queueRow(const std::string& rel, const std::string& digest, int64_t size, const char* state, int64_t id) {
    exec(fmt::format("INSERT INTO download_queue (id, room_id, rel_path, peer_device_id, expected_sha256, block_index, "
                     "offset, expected_size, file_total_size, priority, state, detected_at, attempts, error_msg) "
                     "VALUES ({}, 'room', '{}', 'peer-1', '{}', 0, 0, {}, {}, 0, '{}', 1, 3, 'boom')",
                     id, rel, digest, size, size, state));
  }
};

TEST_F(ApplyIndex, DownloadRowsFollowThePeersVersion) {
  Engine& e = make(true);
  // A failed row for version A, then the peer announces B.
  queueRow("a.txt", sha("A"), 1, "failed", 10);
  exec("INSERT INTO transfer_history (room_id, direction, transfer_key, rel_path, file_size, file_sha256, "
       "peer_device_id, queue_id) VALUES ('room', 'down', 'k', 'a.txt', 1, '" + sha("A") + "', 'peer-1', 10)");
  // A failed row for the version announced again.
  queueRow("b.txt", sha("BB"), 2, "failed", 11);
  FileInfo a = peer("a.txt", "B", vec({{"peer-1", 2}}));
  FileInfo b = peer("b.txt", "BB", vec({{"peer-1", 2}}));
  e.enqueueAndDownload(ctx(), nullptr, "peer-1", index({a, b}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM download_queue WHERE id = 10"), 0);
  EXPECT_EQ(text("SELECT result FROM transfer_history WHERE queue_id = 10"), "partial");
  EXPECT_EQ(text("SELECT state FROM download_queue WHERE rel_path = 'a.txt'"), "queued");
  EXPECT_EQ(text("SELECT expected_sha256 FROM download_queue WHERE rel_path = 'a.txt'"), sha("B"));
  EXPECT_EQ(text("SELECT state || ',' || attempts || ',' || error_msg FROM download_queue WHERE id = 11"),
            "queued,0,");
}

TEST_F(ApplyIndex, DirectoriesAndSettledConflicts) {
  Engine& e = make(true);
  // Unknown and live: created with the peer's vector.
  FileInfo d = peer("newdir/sub", "", vec({{"peer-1", 4}}));
  d.Type = 1;
  // A newer deletion of a directory that still holds files: left as it is.
  put("full/keep.txt", "x");
  ASSERT_TRUE(e.scanner()->ScanPath(ctx(), "full"));
  const std::string fullVV = ownVV("full");
  FileInfo gone = peer("full", "", vec({{"dev-self1", 99}, {"peer-1", 9}}), true);
  gone.Type = 1;
  // A file whose vectors are equal clears its open conflict.
  put("c.txt", "same");
  ASSERT_TRUE(e.scanner()->ScanPath(ctx(), "c.txt"));
  Vector cv;
  ASSERT_TRUE(cv.UnmarshalJSON(ownVV("c.txt")));
  FileInfo c = peer("c.txt", "same", cv);
  exec("INSERT INTO conflicts (room_id, rel_path, detected_at, my_vv, peer_vv, peer_device_id, conflict_type) "
       "VALUES ('room', 'c.txt', 1, '[]', '[]', 'peer-1', 'version_concurrent')");
  // A live directory here and there with concurrent vectors: the merged one.
  std::filesystem::create_directories(root_ / "both");
  ASSERT_TRUE(e.scanner()->ScanPath(ctx(), "both"));
  Vector bothVV;
  ASSERT_TRUE(bothVV.UnmarshalJSON(ownVV("both")));
  FileInfo both = peer("both", "", vec({{"peer-1", 6}}));
  both.Type = 1;
  // An internal path is never applied.
  FileInfo internal = peer(".pvsync/x", "", vec({{"peer-1", 1}}));
  internal.Type = 1;
  e.enqueueAndDownload(ctx(), nullptr, "peer-1", index({d, gone, c, both, internal}));
  EXPECT_EQ(ownVV("both"), bothVV.Merge(vec({{"peer-1", 6}})).MarshalJSON());
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "both"));
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "newdir/sub"));
  EXPECT_EQ(scalar("SELECT type FROM local_files WHERE rel_path = 'newdir/sub'"), 1);
  EXPECT_EQ(ownVV("newdir/sub"), vec({{"peer-1", 4}}).MarshalJSON());
  EXPECT_TRUE(exists("full/keep.txt"));
  EXPECT_EQ(ownVV("full"), fullVV);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conflicts"), 0);
  EXPECT_FALSE(exists(".pvsync/x"));
}

// A folder removed with its files: its entry comes first in the index, and
// still goes once the files below it are gone.
TEST_F(ApplyIndex, ADeletedDirectoryGoesAfterItsFiles) {
  *relay_ = true;
  Engine& e = make(true);
  put("moved/a.txt", "a");
  put("moved/sub/b.txt", "b");
  ASSERT_TRUE(e.scanner()->ScanPath(ctx(), "moved"));
  // Newer than every own row the scan wrote.
  Vector newer = vec({{"peer-1", 9}});
  for (const char* rel : {"moved", "moved/sub", "moved/a.txt", "moved/sub/b.txt"}) {
    Vector own;
    ASSERT_TRUE(own.UnmarshalJSON(ownVV(rel))) << rel;
    newer = newer.Merge(own);
  }
  FileInfo dir = peer("moved", "", newer, true);
  dir.Type = 1;
  FileInfo sub = peer("moved/sub", "", newer, true);
  sub.Type = 1;
  e.enqueueAndDownload(ctx(), nullptr, "peer-1",
                       index({dir, sub, peer("moved/a.txt", "", newer, true), peer("moved/sub/b.txt", "", newer, true)}));
  EXPECT_FALSE(std::filesystem::exists(root_ / "moved"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM local_files WHERE rel_path LIKE 'moved%' AND is_deleted = 0"), 0);
  EXPECT_EQ(ownVV("moved"), newer.MarshalJSON());
}

}  // namespace
}  // namespace pelorvane::folder
