// Sync decisions from vectors, conflict rows and their resolution, and the
// conflict copies.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_fixture.h"

namespace pelorvane::folder {
namespace {

using testing::EngineRoom;
using testing::sha;
using testing::vec;

class Decisions : public EngineRoom {};

// Each case gets a file name of its own (f0.txt, f1.txt and so on), so one engine can run the
// whole table without rows of one case reaching another. Besides the returned outcome, each case
// checks what the decision left behind: a conflict row or none, and the own row's vector.
TEST_F(Decisions, OutcomeTable) {
  struct Case {
    const char* name;
    bool ownRow;
    Vector local;
    Vector remote;
    bool remoteDeleted;
    const char* theirs;  // the peer's content ("mine" is the own one)
    int outcome;
    bool conflictRow;
    Vector ownAfter;  // the own row's vector afterwards (empty: unchanged)
    // The default lets the cases with a live own row leave this out; the last case sets it to make
    // both sides deleted.
    bool ownDeleted = false;
  } cases[] = {
      {"equal", true, vec({{"a", 1}}), vec({{"a", 1}}), false, "theirs", kSyncNothing, false, {}},
      {"greater", true, vec({{"a", 2}}), vec({{"a", 1}}), false, "theirs", kSyncNothing, false, {}},
      {"lesser", true, vec({{"a", 1}}), vec({{"a", 2}}), false, "theirs", kSyncDownload, false, {}},
      {"lesser deleted", true, vec({{"a", 1}}), vec({{"a", 2}}), true, "", kSyncDelete, false, {}},
      {"concurrent greater", true, vec({{"a", 2}, {"b", 1}}), vec({{"a", 1}, {"b", 2}}), false, "theirs",
       kSyncConflict, true, {}},
      {"concurrent lesser", true, vec({{"a", 1}}), vec({{"b", 1}}), false, "theirs", kSyncConflict, true, {}},
      {"concurrent deleted", true, vec({{"a", 1}}), vec({{"b", 1}}), true, "", kSyncConflict, true, {}},
      {"no own row", false, {}, vec({{"b", 1}}), false, "theirs", kSyncDownload, false, {}},
      {"no own row, deleted", false, {}, vec({{"b", 1}}), true, "", kSyncNothing, false, {}},
      // The same content on both sides: nothing to fetch, no conflict; the
      // own row's vector then covers the peer's, so that the indexes agree.
      {"lesser, same content", true, vec({{"a", 1}}), vec({{"a", 2}}), false, "mine", kSyncNothing, false,
       vec({{"a", 2}})},
      {"concurrent, same content", true, vec({{"a", 2}, {"b", 1}}), vec({{"a", 1}, {"b", 3}}), false, "mine",
       kSyncNothing, false, vec({{"a", 2}, {"b", 3}})},
      {"concurrent, both deleted", true, vec({{"a", 1}}), vec({{"b", 1}}), true, "", kSyncNothing, false,
       vec({{"a", 1}, {"b", 1}}), true},
  };
  Engine& e = make();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "f" + std::to_string(n++) + ".txt";
    if (c.ownRow) own(rel, c.ownDeleted ? "" : "mine", c.local, c.ownDeleted);
    FileInfo r = peer(rel, c.theirs, c.remote, c.remoteDeleted);
    EXPECT_EQ(e.syncDecision(ctx(), "peer-1", r), c.outcome);
    // Outcomes other than a conflict must also leave no row, so the zero is checked as strictly as
    // the one.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM conflicts WHERE rel_path = '" + rel + "'"), c.conflictRow ? 1 : 0);
    if (c.conflictRow) {
      EXPECT_EQ(conflictField(rel, "status"), "open");
      // Vectors are compared as their JSON text, so a stored value must be exactly what
      // MarshalJSON gives for the case's vector.
      EXPECT_EQ(conflictField(rel, "my_vv"), c.local.MarshalJSON());
      EXPECT_EQ(conflictField(rel, "peer_vv"), c.remote.MarshalJSON());
      EXPECT_EQ(conflictField(rel, "conflict_type"), "version_concurrent");
    }
    if (c.ownRow) {
      // A decision to download or delete does not itself move the own vector: "lesser" still has
      // {a:1} afterwards. With equal content it becomes the larger counter of each device, so
      // {a:2,b:1} with {a:1,b:3} ends as {a:2,b:3}.
      EXPECT_EQ(ownVV(rel), (c.ownAfter.Counters.empty() ? c.local : c.ownAfter).MarshalJSON());
    }
  }
  // An unreadable stored vector counts as empty: the peer's version is newer.
  ownRow("room", "bad.txt", sha("x"), 1, "{not json");
  // The contents differ, so the same-content path cannot apply; with the own vector read as empty,
  // {b:1} is strictly newer and the result is a download instead of a conflict.
  EXPECT_EQ(e.syncDecision(ctx(), "peer-1", peer("bad.txt", "y", vec({{"b", 1}}))), kSyncDownload);
}

TEST_F(Decisions, RecordingAgainRefreshesAndFailsAChangedResolution) {
  Engine& e = make();
  own("a.txt", "mine", vec({{"self", 1}}));
  FileInfo r = peer("a.txt", "theirs", vec({{"p", 1}}));
  ASSERT_EQ(e.syncDecision(ctx(), "peer-1", r), kSyncConflict);
  const int64_t first = scalar("SELECT detected_at FROM conflicts");
  // detected_at is compared with a strict greater-than below, so time has to move between the two
  // recordings.
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_EQ(e.syncDecision(ctx(), "peer-1", r), kSyncConflict);
  EXPECT_GT(scalar("SELECT detected_at FROM conflicts"), first);
  EXPECT_EQ(conflictField("a.txt", "status"), "open");
  // Same values while resolving: unchanged; another digest: failed.
  exec("UPDATE conflicts SET status = 'resolving', resolve_action = 'accept_peer'");
  ASSERT_EQ(e.syncDecision(ctx(), "peer-1", r), kSyncConflict);
  EXPECT_EQ(conflictField("a.txt", "status"), "resolving");
  // The vector stays {p:1} and only the content changes, so the digest alone has to fail the
  // running resolution.
  FileInfo r2 = peer("a.txt", "theirs, edited", vec({{"p", 1}}));
  ASSERT_EQ(e.syncDecision(ctx(), "peer-1", r2), kSyncConflict);
  EXPECT_EQ(conflictField("a.txt", "status"), "failed");
  EXPECT_EQ(conflictField("a.txt", "last_error"), kTextVersionChanged);
  // Failing the row keeps the chosen action beside the error.
  EXPECT_EQ(conflictField("a.txt", "resolve_action"), "accept_peer");

  EXPECT_EQ(RecordConflict(ctx(), nullptr, nullptr).error().Message(), "RecordConflict: nil db");
  Conflict empty;
  EXPECT_EQ(RecordConflict(ctx(), db_.get(), &empty).error().Message(), "RecordConflict: empty fields");
  auto list = ListConflicts(ctx(), db_.get(), "room");
  ASSERT_TRUE(list);
  // Four decisions recorded this conflict, yet there is one row: recording again updates the
  // path's row and adds none.
  ASSERT_EQ(list->size(), 1u);
  // The row now holds the newest digest, so the recording that failed the resolution also took
  // over the peer's new version.
  EXPECT_NE(ConflictToJSON((*list)[0]).find("\"PeerSHA256\":\"" + sha("theirs, edited") + "\""), std::string::npos);
  // The row's status is "failed" at this point, so failed conflicts count too.
  EXPECT_EQ(*CountConflicts(ctx(), db_.get(), "room"), 1);
}

// The same content on both sides lets the own row take a vector covering
// the peer's; a local edit the scanner commits between that decision's read
// and its write keeps the scanner's vector, so the edit is still announced.
TEST_F(Decisions, EditCommittedDuringTheSameContentRepairKeepsItsVector) {
  struct Case {
    const char* name;
    bool concurrent;
  } cases[] = {{"peer strictly newer", false}, {"concurrent", true}};
  Engine& e = make(true);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "r" + std::to_string(n++) + ".txt";
    put(rel, "same");
    ASSERT_TRUE(e.scanner()->ScanPath(ctx(), rel));
    Vector local;
    ASSERT_TRUE(local.UnmarshalJSON(ownVV(rel)));
    // Merging the local vector with {peer-1:5} keeps every local counter and adds one, which makes
    // the peer strictly newer. {peer-1:5} alone lacks the local counter, which makes the two
    // concurrent.
    const Vector theirs = c.concurrent ? vec({{"peer-1", 5}}) : local.Merge(vec({{"peer-1", 5}}));
    FileInfo r = peer(rel, "same", theirs);
    std::string scanned;
    // The hook runs inside syncDecision, while commitMu is held, and plays the scanner's commit.
    // ASSERT_TRUE in a lambda leaves only the lambda, not the test.
    e.beforeVectorRepair = [&] {
      put(rel, "edited meanwhile");
      ASSERT_TRUE(e.scanner()->ScanPath(ctx(), rel));
      scanned = ownVV(rel);
    };
    {
      std::lock_guard commit(e.commitMu());
      // The answer is still "nothing", because it rests on the content read before the hook
      // changed the file.
      EXPECT_EQ(e.syncDecision(ctx(), "peer-1", r), kSyncNothing);
    }
    // The lambda refers to locals of this loop pass, so it must be gone before they are. The
    // second half also needs a decision without an edit.
    e.beforeVectorRepair = nullptr;
    // Shows that the edit really got a new vector; had the scan kept the old one, the next check
    // could not tell a kept vector from an untouched one.
    ASSERT_NE(scanned, local.MarshalJSON());
    EXPECT_EQ(ownVV(rel), scanned);
    EXPECT_EQ(text("SELECT sha256 FROM local_files WHERE rel_path = '" + rel + "'"), sha("edited meanwhile"));
    // Without the edit the repair goes through.
    put(rel, "same");
    ASSERT_TRUE(e.scanner()->ScanPath(ctx(), rel));
    // The edit and the rescan have moved the own vector on, so the peer's next vector has to be
    // built from the stored one, not from the earlier copy.
    ASSERT_TRUE(local.UnmarshalJSON(ownVV(rel)));
    r = peer(rel, "same", c.concurrent ? vec({{"peer-1", 6}}) : local.Merge(vec({{"peer-1", 6}})));
    {
      std::lock_guard commit(e.commitMu());
      EXPECT_EQ(e.syncDecision(ctx(), "peer-1", r), kSyncNothing);
    }
    // In the strictly newer case this merge equals the peer's vector; in the concurrent case it
    // holds the counters of both sides.
    EXPECT_EQ(ownVV(rel), local.Merge(r.VersionVector).MarshalJSON());
  }
}

TEST(ConflictCopies, Names) {
  // 2024-03-05 07:08:09.045 UTC
  const WallTime t = WallTime(std::chrono::milliseconds(1709622489045));
  // The marker goes before the last extension, so a.tar.gz becomes a.tar, marker, .gz; a name
  // without a dot gets it at the end, and .env counts as all extension. The device part is cut to
  // eight characters, devabcdefgh to devabcde, while a shorter one stays whole. Folders are kept
  // with either kind of slash.
  struct Case {
    const char* path;
    const char* device;
    const char* want;
  } cases[] = {
      {"docs/plan.txt", "devabcdefgh", "docs/plan.sync-conflict-20240305-070809-045-devabcde.txt"},
      {"docs/.env", "devabcdefgh", "docs/.sync-conflict-20240305-070809-045-devabcde.env"},
      {"Makefile", "devabcdefgh", "Makefile.sync-conflict-20240305-070809-045-devabcde"},
      {"a.tar.gz", "dev", "a.tar.sync-conflict-20240305-070809-045-dev.gz"},
      {"win\\dir\\x.doc", "d1234567", "win\\dir\\x.sync-conflict-20240305-070809-045-d1234567.doc"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConflictCopyName(c.path, c.device, t), c.want) << c.path;
}

class Copies : public EngineRoom {};

TEST_F(Copies, ThirteenCopiesLeaveTheTenNewest) {
  Engine& e = make();
  put("d/r.txt", "body");
  put("d/r.sync-conflict-dir.txt/keep", "a directory is never counted");
  // Its date is older than all the copies made below, so it would be the first to go if pruning
  // did not look at which file a copy belongs to.
  put("d/other.sync-conflict-20200101-000000-000-x.txt", "another file's copy");
  for (int i = 0; i < 13; i++) {
    auto w = WriteConflictCopy(e.FS().get(), "d/r.txt", "devabcdefgh",
                               WallTime(std::chrono::milliseconds(1709622489045 + i * 1000)));
    ASSERT_TRUE(w) << w.error().Message();
    // From the eleventh copy on, pruning has work to do; reading each copy back at once shows that
    // a new copy is not removed by its own call.
    EXPECT_EQ(get(*w), "body");
  }
  std::vector<std::string> left;
  for (const auto& d : std::filesystem::directory_iterator(root_ / "d")) {
    const std::string n = d.path().filename().string();
    // The trailing 2 matches the year of a dated copy and leaves out the directory named "dir".
    if (n.rfind("r.sync-conflict-2", 0) == 0) left.push_back(n);
  }
  // Directory iteration has no fixed order. The timestamp has a fixed width, so sorting by name
  // also sorts by time.
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 10u);
  // The copies run from 07:08:09 to 07:08:21, one a second. Dropping the three oldest, 09 to 11,
  // leaves ten, beginning at 07:08:12.
  EXPECT_EQ(left.front(), "r.sync-conflict-20240305-070812-045-devabcde.txt");
  EXPECT_TRUE(exists("d/other.sync-conflict-20200101-000000-000-x.txt"));
  EXPECT_TRUE(exists("d/r.sync-conflict-dir.txt/keep"));
  EXPECT_EQ(WriteConflictCopy(nullptr, "d/r.txt", "x", WallTime()).error().Message(), "WriteConflictCopy: nil fs");
  // Only the start of the message is compared, since the rest depends on the error from opening
  // the file.
  EXPECT_EQ(WriteConflictCopy(e.FS().get(), "d/none.txt", "x", WallTime()).error().Message().rfind(
                "WriteConflictCopy: open src: ", 0),
            0u);
}

class Resolve : public EngineRoom {
 protected:
  // A concurrent conflict on rel: own {self:3} with mine on disk, the peer's {peer-1:5}.
  FileInfo conflictOn(const std::string& rel, const std::string& mine, const std::string& theirs,
                      bool peerDeleted = false) {
    put(rel, mine);
    // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
    // function that returns a FileInfo.
    EXPECT_TRUE(engine_->scanner()->ScanPath(ctx(), rel));
    // The scan picks its own counter; a fixed 3 lets the tests name the exact vector they expect.
    // The row's device_id is "self", while the counter inside the vector is keyed "dev-self1".
    exec("UPDATE local_files SET version_vector = '" + vec({{"dev-self1", 3}}).MarshalJSON() + "' WHERE rel_path = '" +
         rel + "' AND device_id = 'self'");
    FileInfo r = peer(rel, theirs, vec({{"peer-1", 5}}), peerDeleted);
    EXPECT_EQ(engine_->syncDecision(ctx(), "peer-1", r), kSyncConflict);
    return r;
  }
  int64_t queued(const std::string& rel) {
    return scalar("SELECT COUNT(*) FROM download_queue WHERE rel_path = '" + rel + "'");
  }
};

TEST_F(Resolve, RefusalsAndTheirTexts) {
  // No conflict exists for a.txt yet, but the answer is that the engine is not ready, so readiness
  // is checked before the conflict is looked up.
  Engine& cold = make();
  EXPECT_EQ(cold.ResolveConflictAction(ctx(), "a.txt", "keep_local").error().Message(),
            "同步引擎尚未就绪,请稍后重试");
  engine_ = nullptr;
  Engine& e = make(true);
  EXPECT_EQ(e.ResolveConflictAction(ctx(), "a.txt", "keep_local").error().Message(),
            "该文件当前没有待处理的冲突:a.txt");
  conflictOn("a.txt", "mine", "theirs");
  // An unknown action does more than return an error: the row becomes "failed" with the same text
  // in last_error.
  auto bad = e.ResolveConflictAction(ctx(), "a.txt", "drop_all");
  EXPECT_EQ(bad.error().Message(), "ResolveConflictAction: unknown action \"drop_all\"");
  EXPECT_EQ(conflictField("a.txt", "status"), "failed");
  EXPECT_EQ(conflictField("a.txt", "last_error"), "ResolveConflictAction: unknown action \"drop_all\"");
  exec("UPDATE conflicts SET status = 'resolving'");
  EXPECT_EQ(e.ResolveConflictAction(ctx(), "a.txt", "keep_local").error().Message(), "该冲突正在处理中,请稍候");
  // keep_local without an own row.
  exec("UPDATE conflicts SET status = 'failed'");
  exec("DELETE FROM local_files WHERE rel_path = 'a.txt'");
  auto missing = e.ResolveConflictAction(ctx(), "a.txt", "keep_local");
  EXPECT_EQ(missing.error().Message().rfind("读取本地索引失败: ", 0), 0u) << missing.error().Message();
  EXPECT_EQ(conflictField("a.txt", "status"), "failed");
  // accept_peer while the peer's entry is gone.
  exec("DELETE FROM remote_files");
  // The own row is still missing from the step before, yet the error is about the peer's version,
  // so accept_peer reports that first.
  EXPECT_EQ(e.ResolveConflictAction(ctx(), "a.txt", "accept_peer").error().Message(),
            "对端版本不可用(设备可能离线),请稍后重试");
  EXPECT_EQ(conflictField("a.txt", "last_error"), "对端版本不可用(设备可能离线),请稍后重试");
}

TEST_F(Resolve, ActionsTable) {
  Engine& e = make(true);
  // keep_local: the own vector dominates both and the row goes.
  conflictOn("keep.txt", "mine", "theirs");
  e.counter()->RaiseTo(7);
  // Read before the action, which takes the next counter value. With the counter at 7 the result
  // is {dev-self1:8, peer-1:5}, which covers both {dev-self1:3} and {peer-1:5}.
  const uint64_t next = e.counter()->Peek() + 1;
  ASSERT_TRUE(e.ResolveConflictAction(ctx(), "keep.txt", "keep_local"));
  EXPECT_EQ(ownVV("keep.txt"), vec({{"dev-self1", next}, {"peer-1", 5}}).MarshalJSON());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conflicts WHERE rel_path = 'keep.txt'"), 0);
  EXPECT_EQ(get("keep.txt"), "mine");

  // accept_peer with the peer's content already here (the own file took it
  // after the conflict was recorded): nothing queued, the peer's vector
  // stored, the row gone.
  conflictOn("same.txt", "mine", "equal");
  // The content changes only after the conflict is recorded; equal content from the start would
  // have given no conflict. Without a scan the own vector stays {dev-self1:3}.
  put("same.txt", "equal");
  exec("UPDATE local_files SET sha256 = '" + sha("equal") + "', size = 5 WHERE rel_path = 'same.txt'");
  ASSERT_TRUE(e.ResolveConflictAction(ctx(), "same.txt", "accept_peer"));
  EXPECT_EQ(queued("same.txt"), 0);
  // The peer's vector replaces the own one instead of being merged with it, so no dev-self1
  // counter is left.
  EXPECT_EQ(ownVV("same.txt"), vec({{"peer-1", 5}}).MarshalJSON());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conflicts WHERE rel_path = 'same.txt'"), 0);

  // accept_peer of other content queues it; the row waits "resolving".
  conflictOn("take.txt", "mine", "theirs");
  ASSERT_TRUE(e.ResolveConflictAction(ctx(), "take.txt", "accept_peer"));
  EXPECT_EQ(queued("take.txt"), 1);
  EXPECT_EQ(conflictField("take.txt", "status"), "resolving");
  EXPECT_EQ(e.ResolveConflictAction(ctx(), "take.txt", "keep_both").error().Message(), "该冲突正在处理中,请稍候");
  // The own content is already kept as a version while the download is still only queued.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM local_versions WHERE rel_path = 'take.txt'"), 1);
  // Called directly here to finish the waiting resolution; it is what removes the "resolving" row.
  e.completeResolveIfPending(ctx(), "take.txt");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conflicts WHERE rel_path = 'take.txt'"), 0);

  // accept_peer of a deletion removes the file after keeping it as a version,
  // although the vectors are concurrent.
  conflictOn("gone.txt", "mine", "", true);
  ASSERT_TRUE(e.ResolveConflictAction(ctx(), "gone.txt", "accept_peer"));
  EXPECT_FALSE(exists("gone.txt"));
  // The own row stays as a deleted entry carrying the peer's vector, so both indexes agree on the
  // deletion.
  EXPECT_EQ(scalar("SELECT is_deleted FROM local_files WHERE rel_path = 'gone.txt'"), 1);
  EXPECT_EQ(ownVV("gone.txt"), vec({{"peer-1", 5}}).MarshalJSON());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM local_versions WHERE rel_path = 'gone.txt'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conflicts WHERE rel_path = 'gone.txt'"), 0);
}

TEST_F(Resolve, KeepBothTwiceWritesOneCopy) {
  Engine& e = make(true);
  conflictOn("both.txt", "mine", "theirs");
  // The first attempt fails after the copy: the peer's entry is missing.
  exec("DELETE FROM remote_files");
  ASSERT_FALSE(e.ResolveConflictAction(ctx(), "both.txt", "keep_both"));
  EXPECT_EQ(conflictField("both.txt", "status"), "failed");
  // The copy's path is stored in the conflict row even though the attempt failed, so the copy is
  // still on record for the retry.
  const std::string copy = conflictField("both.txt", "conflict_copy_path");
  ASSERT_NE(copy.find("both.sync-conflict-"), std::string::npos);
  EXPECT_EQ(get(copy), "mine");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM local_files WHERE rel_path = '" + copy + "' AND is_deleted = 0"), 1);
  peer("both.txt", "theirs", vec({{"peer-1", 5}}));
  // A second copy made now would carry a different timestamp and so show up in the count below; at
  // the same instant it could hide behind the same name.
  clock_->Advance(std::chrono::seconds(5));
  ASSERT_TRUE(e.ResolveConflictAction(ctx(), "both.txt", "keep_both"));
  EXPECT_EQ(queued("both.txt"), 1);
  int copies = 0;
  for (const auto& d : std::filesystem::directory_iterator(root_)) {
    if (d.path().filename().string().rfind("both.sync-conflict-", 0) == 0) copies++;
  }
  EXPECT_EQ(copies, 1);
}

// Eight threads ask for the same resolution. Any error other than "busy" is counted in neither
// total, so the exact 1 and 7 also rule out unexpected failures.
TEST_F(Resolve, ConcurrentRequestsRunOneResolver) {
  Engine& e = make(true);
  conflictOn("race.txt", "mine", "theirs");
  std::atomic<int> ok{0}, busy{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      auto st = e.ResolveConflictAction(ctx(), "race.txt", "keep_both");
      if (st) {
        ok++;
      } else if (st.error().Message() == "该冲突正在处理中,请稍候") {
        busy++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(busy.load(), 7);
  int copies = 0;
  for (const auto& d : std::filesystem::directory_iterator(root_)) {
    if (d.path().filename().string().rfind("race.sync-conflict-", 0) == 0) copies++;
  }
  EXPECT_EQ(copies, 1);
  // keep_both leaves the row "resolving" while its download is pending, which is why even a late
  // thread is told "busy" and not that there is no conflict.
  EXPECT_EQ(conflictField("race.txt", "status"), "resolving");
}

TEST_F(Resolve, CaseConflictRowGoesOnceTheClashIsGone) {
  Engine& e = make(true);
  put("Report.txt", "upper");
  ASSERT_TRUE(e.scanner()->ScanPath(ctx(), "Report.txt"));
  // Both names must exist side by side, so this test needs a file system that tells upper and
  // lower case apart.
  put("report.txt", "lower");
  (void)e.scanner()->ScanPath(ctx(), "report.txt");
  ASSERT_EQ(conflictField("report.txt", "conflict_type"), "case_conflict");
  for (const char* action : {"keep_local", "accept_peer", "keep_both"}) {
    SCOPED_TRACE(action);
    auto st = e.ResolveConflictAction(ctx(), "report.txt", action);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), kTextCaseConflictStays);
    // "failed" is a state from which a new attempt may start, so the next action in the loop gets
    // past the busy check.
    EXPECT_EQ(conflictField("report.txt", "status"), "failed");
    EXPECT_EQ(conflictField("report.txt", "last_error"), kTextCaseConflictStays);
    EXPECT_TRUE(exists("report.txt"));
    EXPECT_TRUE(exists("Report.txt"));
  }
  // The user renames the indexed one; any action now clears the row.
  std::filesystem::rename(root_ / "Report.txt", root_ / "Report-old.txt");
  // Nothing rescans Report.txt after the rename, so the resolution has to notice by itself that
  // the clash is gone.
  ASSERT_TRUE(e.ResolveConflictAction(ctx(), "report.txt", "keep_local"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conflicts WHERE rel_path = 'report.txt'"), 0);
  // report.txt ends up as a live own row although the test does not scan it again after the
  // rename.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM local_files WHERE rel_path = 'report.txt' AND is_deleted = 0"), 1);
}

}  // namespace
}  // namespace pelorvane::folder
