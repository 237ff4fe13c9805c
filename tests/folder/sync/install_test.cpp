// The receive guard, the install journal and its replay, and a process
// killed at each step of an install.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "engine_fixture.h"
#include "folder/store/file_holder.h"
#include "folder/store/part_file.h"
#include "support/child_process.h"

namespace pelorvane::folder {
namespace {

using pelorvane::testing::Eventually;
using testing::EngineRoom;
using testing::kOwnVV;
using testing::kPeerNewerVV;
using testing::sha;
using testing::vec;

// Shared fixture for the install tests. A test calls make() first, then offer() to put both sides
// in place and get the dequeued row, then finish() to run the end of a download through
// finishDownload(). Whatever a test does between offer() and finish() counts as happening after
// the download began, which is how the guard cases are set up.
class Install : public EngineRoom {
 protected:
  // The peer offers body for rel; old (when given) is on disk and indexed.
  DownloadEntry offer(const std::string& rel, const std::optional<std::string>& old, const std::string& body) {
    // Disk and index are given the same content, so the local file starts out unchanged from what
    // is indexed. Without old there is neither a file nor an index row, and the install has to
    // create the name.
    if (old) {
      put(rel, *old);
      own(rel, *old, kOwnVV);
    }
    FileInfo f = peer(rel, body, kPeerNewerVV);
    DownloadQueue q(db_, clock_);
    DownloadEntry e;
    e.RoomID = "room";
    e.RelPath = rel;
    e.PeerDeviceID = "peer-1";
    e.ExpectedSHA256 = f.SHA256;
    e.ExpectedSize = f.Size;
    e.FileTotalSize = f.Size;
    EXPECT_TRUE(q.Enqueue(ctx(), {e}));
    // The row goes through the queue instead of being returned as built, so finishDownload() gets
    // what the store hands out. Dequeuing also moves the row out of 'queued', which the crash test
    // has to undo.
    auto row = q.dequeueForPeer(ctx(), "room", "peer-1");
    EXPECT_TRUE(row && *row);
    return **row;
  }
  // The downloaded part file of rel, holding body.
  std::unique_ptr<partFile> part(const std::string& rel, const std::string& body) {
    auto p = engine_->FS()->OpenPart(rel, "dl000001");
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    EXPECT_TRUE((*p)->WriteAt(body.data(), body.size(), 0));
    return std::move(*p);
  }
  // The snapshot is taken here, before the part is written, so a peer change made between offer()
  // and finish() is already in it. A test that needs the peer to change after the snapshot has to
  // run these steps itself, as the moved.txt block does. The part is aborted only on failure; on
  // success its content has become the installed file.
  Status finish(const DownloadEntry& row, const std::string& body) {
    auto snap = engine_->remoteDownloadSnapshot(ctx(), "peer-1", row);
    if (!snap) return Fail(snap.error());
    auto p = part(row.RelPath, body);
    auto st = engine_->finishDownload(ctx(), "peer-1", row, *snap, *p);
    if (!st) (void)p->Abort();
    return st;
  }
  // rel is pasted into the SQL text, so test paths must not contain a single quote.
  std::string queueState(const std::string& rel) {
    return text("SELECT state FROM download_queue WHERE rel_path = '" + rel + "'");
  }
  // Counts the rows of the whole table. Zero after finish() means the install, successful or
  // refused, left nothing for a later replay.
  int64_t journalRows() { return scalar("SELECT COUNT(*) FROM pending_installs"); }
};

TEST_F(Install, ReplacesOrCreatesAndRecordsThePeersVersion) {
  Engine& e = make();
  struct Case {
    const char* rel;
    std::optional<std::string> old;
  } cases[] = {{"dir/replace.txt", std::string("old content")}, {"new/created.txt", std::nullopt}};
  // Both cases take the same route through finish() and differ only in whether an old file
  // existed. That shows in local_versions: one kept version after a replacement, none after a
  // creation.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string body = std::string("new content of ") + c.rel;
    auto row = offer(c.rel, c.old, body);
    ASSERT_TRUE(finish(row, body));
    EXPECT_EQ(get(c.rel), body);
    EXPECT_EQ(text(std::string("SELECT sha256 FROM local_files WHERE rel_path = '") + c.rel + "'"), sha(body));
    EXPECT_EQ(ownVV(c.rel), kPeerNewerVV.MarshalJSON());
    EXPECT_EQ(queueState(c.rel), "done");
    EXPECT_EQ(journalRows(), 0);
    // Blocks hang on the sequence of the file row, so the join finds only blocks stored under the
    // current sequence. The bodies are tiny ("new content of dir/replace.txt" is 30 bytes), hence
    // exactly one block.
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM blocks b JOIN local_files f ON f.sequence = b.file_sequence "
                                 "WHERE f.rel_path = '") + c.rel + "'"),
              1);
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM local_versions WHERE rel_path = '") + c.rel + "'"),
              c.old ? 1 : 0);
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM transfer_history WHERE result = 'received' AND rel_path = '") +
                     c.rel + "'"),
              1);
  }
  // A part whose content is not the announced version is never installed.
  auto row = offer("wrong.txt", std::string("old"), "announced");
  // "something else" is 14 bytes and "announced" is 9, so size and digest are both wrong here. The
  // checks below require that the refusal comes without touching the file or leaving a journal
  // row.
  auto st = finish(row, "something else");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("differs from the announced version"), std::string::npos);
  EXPECT_EQ(get("wrong.txt"), "old");
  EXPECT_EQ(journalRows(), 0);
  (void)e;
}

TEST_F(Install, UnderARunningScannerTheInstalledFileIsNoLocalChange) {
  Engine& e = make(true);
  auto row = offer("s.txt", std::string("old"), "peer body");
  ASSERT_TRUE(e.scanner()->ScanPath(ctx(), "s.txt"));
  // Puts the vector back to kOwnVV whatever ScanPath() stored, so the peer's version is still the
  // newer one when the install runs.
  exec("UPDATE local_files SET version_vector = '" + kOwnVV.MarshalJSON() + "' WHERE rel_path = 's.txt'");
  ASSERT_TRUE(finish(row, "peer body"));
  // If the scan took the installed file for a local edit, the row's vector would move away from
  // kPeerNewerVV, and the check below would fail.
  auto full = e.scanner()->FullScan(ctx());
  ASSERT_FALSE(full.err) << full.err.Message();
  EXPECT_EQ(ownVV("s.txt"), kPeerNewerVV.MarshalJSON());
  EXPECT_EQ(get("s.txt"), "peer body");
}

// Each block changes something between the start of the download and the install. The install must
// then give up with an error, leave the path as the other party left it and leave the index alone.
TEST_F(Install, TheGuardDefersAndKeepsTheLocalFile) {
  Engine& e = make();
  struct Case {
    const char* name;
    std::function<void(const std::string& rel)> before;  // after the download began
    std::optional<std::string> old;
    std::string kept;  // what the path holds afterwards ("" = nothing)
  } cases[] = {
      {"edited after the download began", [&](const std::string& rel) { put(rel, "edited by the user"); },
       std::string("old"), "edited by the user"},
      {"indexed but missing on disk", [&](const std::string& rel) { std::filesystem::remove(root_ / rel); },
       std::string("old"), ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own name (g0.txt, g1.txt), so rows and files of the one before cannot
    // affect it.
    const std::string rel = "g" + std::to_string(n++) + ".txt";
    auto row = offer(rel, c.old, "peer body");
    c.before(rel);
    auto st = finish(row, "peer body");
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), errFileInUse)) << st.error().Message();
    EXPECT_EQ(exists(rel) ? get(rel) : "", c.kept);
    // The index must still carry our own version: recording the peer's vector without its content
    // would make this device claim a version it does not hold.
    EXPECT_EQ(ownVV(rel), kOwnVV.MarshalJSON());
    EXPECT_EQ(journalRows(), 0);
  }

  // Another program creates the name just before a new file is moved in.
  {
    auto row = offer("late.txt", std::nullopt, "peer body");
    // The barrier is called at named points inside finishDownload(). Acting only at
    // kBarrierAfterJournal places the foreign file after the journal row is written but before the
    // move, a gap that a check made earlier cannot cover. The move itself must refuse to
    // overwrite.
    e.installBarrier = [&](std::string_view at) {
      if (at == kBarrierAfterJournal) put("late.txt", "made by another program");
    };
    auto st = finish(row, "peer body");
    // Cleared because the blocks below install through the same engine, and the callback would
    // write late.txt again each time.
    e.installBarrier = nullptr;
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), errFileInUse)) << st.error().Message();
    EXPECT_EQ(get("late.txt"), "made by another program");
    // The journal row had been written when the move was refused, so zero shows that this failure
    // path removes it again.
    EXPECT_EQ(journalRows(), 0);
    EXPECT_EQ(text("SELECT COUNT(*) FROM local_files WHERE rel_path = 'late.txt'"), "0");
  }

  // A file another process holds open for writing.
  {
    auto row = offer("held.txt", std::string("old"), "peer body");
    // Opened for appending, so holding the file does not truncate it and the content can still be
    // compared with "old" afterwards.
    testing::FileHolder holder(root_ / "held.txt", ">>", tmp_ / "holder.log");
    ASSERT_TRUE(holder.Started());
    // A started process has not necessarily opened the file yet. Without this wait the install
    // could run before the file is held, and succeed.
    ASSERT_TRUE(Eventually([&] { return holder.Ready(); }));
    auto st = finish(row, "peer body");
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), errFileInUse)) << st.error().Message();
    holder.Release();
    EXPECT_EQ(get("held.txt"), "old");
    EXPECT_EQ(ownVV("held.txt"), kOwnVV.MarshalJSON());
  }

  // The peer moved on after the download began.
  {
    auto row = offer("moved.txt", std::string("old"), "peer body");
    auto snap = e.remoteDownloadSnapshot(ctx(), "peer-1", row);
    ASSERT_TRUE(snap);
    // Must come after the snapshot, or there would be no difference to notice. The body stays the
    // same and only a new vector is given, so the content check cannot be what rejects the
    // install.
    peer("moved.txt", "peer body", vec({{"dev-self1", 1}, {"peer-1", 3}}));
    auto p = part("moved.txt", "peer body");
    auto st = e.finishDownload(ctx(), "peer-1", row, *snap, *p);
    (void)p->Abort();
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), errDownloadSuperseded)) << st.error().Message();
    EXPECT_EQ(get("moved.txt"), "old");
  }
}

// The user accepted the peer's side of a conflict, but the conflict row remembers a local vector
// (dev-self1 at 9) other than the indexed kOwnVV. The choice was thus made against another local
// version, and the install must fail the conflict instead of overwriting the file.
TEST_F(Install, AResolutionWhoseLocalVersionChangedFails) {
  Engine& e = make();
  auto row = offer("c.txt", std::string("old"), "peer body");
  exec("INSERT INTO conflicts (room_id, rel_path, detected_at, my_vv, peer_vv, peer_device_id, peer_sha256, "
       "conflict_type, status, resolve_action) VALUES ('room', 'c.txt', 1, '" +
       vec({{"dev-self1", 9}}).MarshalJSON() + "', '[]', 'peer-1', '" + sha("peer body") +
       "', 'version_concurrent', 'resolving', 'accept_peer')");
  auto st = finish(row, "peer body");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), errDownloadSuperseded));
  EXPECT_EQ(conflictField("c.txt", "status"), "failed");
  EXPECT_EQ(conflictField("c.txt", "last_error"), kTextLocalChangedAgain);
  EXPECT_EQ(get("c.txt"), "old");
  (void)e;
}

// Adds nothing to Install; it gives the journal tests a suite name of their own, which gtest takes
// from the class.
class Journal : public Install {};

FileInfo journalEntry(const std::string& rel, const std::string& body) {
  FileInfo f;
  f.RelPath = rel;
  // Copied without lowering, so callers must pass a path that is already lower case.
  f.RelPathLower = rel;
  f.SHA256 = sha(body);
  f.Size = int64_t(body.size());
  f.ModTime = 5;
  f.VersionVector = kPeerNewerVV;
  return f;
}

// The limit is inclusive: kMaxIndexedFileSize itself is accepted, one byte more is refused. The
// size is only a number in the entry, so no large file is needed.
TEST_F(Journal, RowsAbove16GiBAreRefusedOnWriteAndFailRecovery) {
  make();
  FileInfo big = journalEntry("big.bin", "x");
  big.Size = kMaxIndexedFileSize + 1;
  auto st = savePendingInstall(ctx(), *db_, "room", big, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), errInvalidPendingInstall));
  EXPECT_EQ(journalRows(), 0);
  big.Size = kMaxIndexedFileSize;
  ASSERT_TRUE(savePendingInstall(ctx(), *db_, "room", big, nullptr));
  EXPECT_EQ(journalRows(), 1);

  // One stored by an earlier version: recovery keeps failing, the row stays.
  big.Size = kMaxIndexedFileSize + 1;
  // encodePendingInstall() does not check the size, which lets the test build a row that
  // savePendingInstall() refuses, and store it with plain SQL.
  auto text = encodePendingInstall(big, nullptr);
  ASSERT_TRUE(text);
  exec("UPDATE pending_installs SET file_info_json = '" + *text + "'");
  // Run twice because the first failure must not consume the row; the second attempt has to meet
  // it again and fail alike.
  for (int i = 0; i < 2; i++) {
    auto r = recoverPendingInstalls(ctx(), *engine_->FS(), *db_, "room", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "待恢复的同步记录无效，请重试");
  }
  EXPECT_EQ(journalRows(), 1);
}

TEST_F(Journal, AnInvalidRowStopsTheEnginesStart) {
  // The JSON lacks its closing brace. The row is stored before the engine is built, as if left
  // behind by an earlier run.
  exec("INSERT INTO pending_installs VALUES ('room', 'a.txt', '{\"rel_path\":\"a.txt\"')");
  Engine& e = make();
  auto st = e.Start(ctx());
  ASSERT_FALSE(st);
  // The text says that the sync record to be recovered is invalid and asks for a retry. It is
  // searched for, not compared whole, so Start() may add words around it.
  EXPECT_NE(st.error().Message().find("待恢复的同步记录无效，请重试"), std::string::npos) << st.error().Message();
  EXPECT_EQ(journalRows(), 1);
}

TEST_F(Journal, DamagedRowsFailWithTheTextAndInstallNothing) {
  make();
  put("a.txt", "live content");
  own("a.txt", "live content", kOwnVV);
  // This entry matches the live file and would be a valid journal row. Each damaged case below
  // breaks one thing, so a replay that overlooked the damage would find matching content and move
  // the vector to kPeerNewerVV, which the last check of the loop catches.
  FileInfo ok = journalEntry("a.txt", "live content");
  auto good = encodePendingInstall(ok, nullptr);
  ASSERT_TRUE(good);
  FileInfo other = ok;
  // The JSON will name b.txt while the row is stored under a.txt; the two must agree.
  other.RelPath = "b.txt";
  FileInfo dir = ok;
  dir.Type = 1;
  FileInfo deleted = ok;
  deleted.IsDeleted = true;
  FileInfo shortDigest = ok;
  shortDigest.SHA256.pop_back();
  struct Case {
    const char* name;
    std::string json;
  } cases[] = {
      {"truncated", good->substr(0, good->size() / 2)},
      {"other path", *encodePendingInstall(other, nullptr)},
      {"directory", *encodePendingInstall(dir, nullptr)},
      {"deleted", *encodePendingInstall(deleted, nullptr)},
      {"short digest", *encodePendingInstall(shortDigest, nullptr)},
      {"not an object", "[1,2]"},
      {"wrong type", "{\"rel_path\":\"a.txt\",\"size\":\"12\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM pending_installs");
    auto lease = db_->DB().Acquire(ctx());
    // The JSON is bound as a parameter, so even the broken texts reach the table exactly as
    // written.
    auto q = (*lease)->Prepare("INSERT INTO pending_installs VALUES ('room', 'a.txt', ?)");
    ASSERT_TRUE(q);
    (void)q->Bind(1, std::string_view(c.json));
    ASSERT_TRUE(q->Run(ctx()));
    for (const char* path : {"", "a.txt"}) {
      auto r = recoverPendingInstalls(ctx(), *engine_->FS(), *db_, "room", path);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "待恢复的同步记录无效，请重试");
    }
    // A damaged row is kept, unlike a readable one whose content is not on disk, which the replay
    // drops.
    EXPECT_EQ(journalRows(), 1);
    EXPECT_EQ(get("a.txt"), "live content");
    EXPECT_EQ(ownVV("a.txt"), kOwnVV.MarshalJSON());
  }
}

// The replay decides by what is on disk, not by the row alone. "peer body" and "peer bodY" are
// both 9 bytes, so that case can only be told apart by content; "old" already differs in size. In
// all four cases the row is settled and removed, but the index and the history change only for the
// first.
TEST_F(Journal, ReplayRecordsOnlyTheJournalsContent) {
  make();
  struct Case {
    const char* name;
    std::optional<std::string> onDisk;
    bool recorded;
  } cases[] = {
      {"installed", std::string("peer body"), true},
      {"other content, same size", std::string("peer bodY"), false},
      {"other size", std::string("old"), false},
      {"no file", std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "r" + std::to_string(n++) + ".txt";
    own(rel, "old", kOwnVV);
    if (c.onDisk) put(rel, *c.onDisk);
    // The key contains the path, so the history count below sees this case's transfer alone.
    pendingTransferIdentity id{"key-" + rel, 0, "peer-1"};
    ASSERT_TRUE(savePendingInstall(ctx(), *db_, "room", journalEntry(rel, "peer body"), &id));
    ASSERT_TRUE(recoverPendingInstalls(ctx(), *engine_->FS(), *db_, "room", ""));
    EXPECT_EQ(journalRows(), 0);
    EXPECT_EQ(ownVV(rel), (c.recorded ? kPeerNewerVV : kOwnVV).MarshalJSON());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transfer_history WHERE transfer_key = 'key-" + rel + "'"),
              c.recorded ? 1 : 0);
  }
}

// ---- a process killed at each step of an install

const char* env(const char* name) {
  // getenv() returns null for an unset name, and building a std::string from null is undefined, so
  // unset becomes empty.
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Offered by the parent and written by the child. Both must use the same bytes, or the part would
// not match the announced version.
constexpr const char* kCrashBody = "the peer's new version of the file";

// The crash tests' child: installs crash.txt and dies at the named point.
TEST(InstallCrashChild, Run) {
  const std::string at = env("PV_INSTALL_BARRIER");
  // In a normal run the variable is unset and this test skips itself; only the parent's spawn sets
  // it.
  if (at.empty()) GTEST_SKIP() << "only as the crash tests' child";
  auto db = OpenLocalDB(Context(), env("PV_INSTALL_DB"));
  // Each failing step has its own exit code, and _Exit() leaves at once without destructors or
  // gtest's report. The parent prints the raw wait status, where the code sits in the second byte:
  // 3 shows up as 768.
  if (!db) std::_Exit(2);
  std::shared_ptr<LocalDB> ldb = std::move(*db);
  EngineConfig cfg;
  cfg.RoomID = "room";
  cfg.LocalPath = env("PV_INSTALL_ROOT");
  cfg.SelfDeviceID = "dev-self1";
  cfg.LocalDB = ldb;
  auto e = NewEngine(cfg);
  if (!e) std::_Exit(3);
  DownloadQueue q(ldb);
  auto row = q.dequeueForPeer(Context(), "room", "peer-1");
  if (!row || !*row) std::_Exit(4);
  auto snap = (*e)->remoteDownloadSnapshot(Context(), "peer-1", **row);
  if (!snap) std::_Exit(5);
  auto p = (*e)->FS()->OpenPart("crash.txt", "dl000001");
  if (!p || !(*p)->WriteAt(kCrashBody, std::strlen(kCrashBody), 0)) std::_Exit(6);
  (*e)->installBarrier = [&](std::string_view name) {
    // SIGKILL cannot be caught, so no destructor, rollback or cleanup of the engine runs. What was
    // already written to files stays, as after a real kill.
    if (name == at) ::raise(SIGKILL);
  };
  auto st = (*e)->finishDownload(Context(), "peer-1", **row, *snap, **p);
  // Reached only if the barrier never fired: 7 when the install succeeded, 8 when it failed. The
  // parent treats both as a test failure.
  std::_Exit(st ? 7 : 8);
}

class InstallCrash : public Install {};

// For each barrier the parent prepares a database and a folder, lets a copy of this binary install
// until it is killed, then starts an engine on what is left. File, index and queue must agree
// afterwards, either all on the old version or all on the new one.
TEST_F(InstallCrash, EachStepLeavesTheOldOrTheRecordedNewFile) {
  char self[4096];
  // The child is this same executable. readlink() adds no terminating null, so the path is later
  // built from len.
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  struct Case {
    const char* barrier;
    // After kBarrierAfterJournal a row exists but the disk still holds "old", so the replay drops
    // it. After kBarrierAfterInstall the new file is in place and the replay has to complete the
    // record.
    bool installed;
  } cases[] = {
      {kBarrierBeforeJournal, false},
      {kBarrierAfterJournal, false},
      {kBarrierAfterInstall, true},
      {kBarrierAfterRecord, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.barrier);
    // From the second round on, the engine started at the end of the previous round is still
    // running. It has to stop before its tables and folder are cleared, or it could write into the
    // new round.
    if (engine_) (void)engine_->Stop();
    engine_ = nullptr;
    for (const char* t : {"local_files", "remote_files", "download_queue", "pending_installs", "transfer_history",
                          "blocks", "local_versions", "local_folders"}) {
      exec(std::string("DELETE FROM ") + t);
    }
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    make();
    offer("crash.txt", std::string("old"), kCrashBody);
    // offer() has already dequeued the row. Without this reset the child's dequeueForPeer() would
    // find nothing and exit with 4.
    exec("UPDATE download_queue SET state = 'queued'");
    // Drops the parent's engine so that the child is the only one working on this folder and
    // database.
    engine_ = nullptr;
    const std::string log = (tmp_ / (std::string(c.barrier) + ".log")).string();
    pid_t pid = pelorvane::testing::SpawnLogged(
        {"/usr/bin/env", std::string("PV_INSTALL_BARRIER=") + c.barrier, "PV_INSTALL_DB=" + db_->Path(),
         "PV_INSTALL_ROOT=" + root_.string(), std::string(self, size_t(len)),
         "--gtest_filter=InstallCrashChild.Run"},
        log);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Only death by SIGKILL proves that the named point was reached; a normal exit means the child
    // failed earlier or ran past it.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << "\n"
                                                                     << pelorvane::testing::ReadText(log);
    // The restart replays the journal, puts the queue back and scans.
    make(true);
    EXPECT_EQ(journalRows(), 0);
    EXPECT_EQ(get("crash.txt"), c.installed ? kCrashBody : "old");
    // The restart also scans, so this shows too that the replayed file is not taken for a local
    // edit.
    EXPECT_EQ(ownVV("crash.txt"), (c.installed ? kPeerNewerVV : kOwnVV).MarshalJSON());
    EXPECT_EQ(text("SELECT sha256 FROM local_files WHERE rel_path = 'crash.txt'"),
              sha(c.installed ? kCrashBody : "old"));
    // With the old file kept, the row is back at 'queued' and the download can be made again; with
    // the new file recorded, it must not be.
    EXPECT_EQ(queueState("crash.txt"), c.installed ? "done" : "queued");
  }
}

}  // namespace
}  // namespace pelorvane::folder
