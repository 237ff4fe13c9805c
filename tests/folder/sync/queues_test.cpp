// The download and upload queues and the peer devices on a real database,
// with time from a fake clock.
#include <gtest/gtest.h>

#include "folder/sync/queues.h"
#include "sync_fixture.h"

namespace pelorvane::folder {
namespace {

using testing::hex64;

class QueueTest : public testing::SyncDB {
 protected:
  DownloadEntry row(const std::string& rel, const std::string& peer, int64_t size) {
    DownloadEntry e;
    e.RoomID = "r";
    e.RelPath = rel;
    e.PeerDeviceID = peer;
    e.ExpectedSHA256 = hex64('a');
    e.ExpectedSize = e.FileTotalSize = size;
    e.Priority = filePriority(size);
    return e;
  }
  int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->WallNow().time_since_epoch()).count();
  }
  std::string take(DownloadQueue& q, const std::string& peer = "") {
    auto e = q.dequeueForPeer(Context(), "r", peer);
    EXPECT_TRUE(e) << (e ? "" : e.error().Message());
    return e && *e ? (*e)->RelPath : "<none>";
  }
};

TEST_F(QueueTest, OrderDueTimesAndRecovery) {
  DownloadQueue q(db_, clock_);
  ASSERT_TRUE(q.Enqueue(Context(), {row("big.iso", "p", int64_t{2} << 30)}));
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(q.Enqueue(Context(), {row("small.txt", "p", 1024), row("other.txt", "o", 10)}));
  ASSERT_TRUE(q.Enqueue(Context(), {row("small.txt", "p", 1024)}));  // kept once
  EXPECT_EQ(scalar("SELECT count(*) FROM download_queue"), 3);
  EXPECT_EQ(scalar("SELECT priority FROM download_queue WHERE rel_path = 'big.iso'"), 1);
  EXPECT_EQ(scalar("SELECT detected_at FROM download_queue WHERE rel_path = 'big.iso'"), nowNs() - 1000000000);

  struct Step {
    const char* name;
    std::function<void()> act;
    std::string peer;
    std::string want;
  };
  int64_t smallID = scalar("SELECT id FROM download_queue WHERE rel_path = 'small.txt'");
  const Step steps[] = {
      {"small before large", [] {}, "p", "small.txt"},
      {"deferred busy", [&] { ASSERT_TRUE(q.deferRetry(Context(), smallID, std::chrono::seconds(5), true)); }, "p",
       "big.iso"},
      {"not yet due", [] {}, "p", "<none>"},
      {"4.9 s later", [&] { clock_->Advance(std::chrono::milliseconds(4900)); }, "p", "<none>"},
      {"due", [&] { clock_->Advance(std::chrono::milliseconds(100)); }, "p", "small.txt"},
      {"other peer", [] {}, "", "other.txt"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(take(q, s.peer), s.want);
  }
  // The busy deferral gave its attempt back: two takes, one attempt.
  EXPECT_EQ(scalar(fmt::format("SELECT attempts FROM download_queue WHERE id = {}", smallID)), 1);
  ASSERT_TRUE(q.deferRetry(Context(), smallID, std::chrono::seconds(1), false));
  EXPECT_EQ(text(fmt::format("SELECT error_msg FROM download_queue WHERE id = {}", smallID)), "retry_pending");
  EXPECT_EQ(scalar(fmt::format("SELECT attempts FROM download_queue WHERE id = {}", smallID)), 1);

  // A crash leaves rows "in_progress"; the next start queues them again.
  auto counts = q.CountByState(Context(), "r");
  EXPECT_EQ((*counts)["in_progress"], 2);
  EXPECT_EQ((*counts)["queued"], 1);
  ASSERT_TRUE(q.RecoverInterrupted(Context(), "r"));
  EXPECT_EQ(scalar("SELECT count(*) FROM download_queue WHERE state = 'queued' AND started_at IS NULL"), 2);
  EXPECT_EQ(scalar("SELECT attempts FROM download_queue WHERE rel_path = 'big.iso'"), 0);
  EXPECT_EQ(q.RecoverInterrupted(Context(), "").error().Message(), "download_queue recovery: empty roomID");

  auto e = *q.DequeueOne(Context(), "r");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->State, "in_progress");
  EXPECT_EQ(e->Attempts, 1);
  EXPECT_EQ(*e->StartedAt, nowNs());
  ASSERT_TRUE(q.UpdateProgress(Context(), e->ID, 77));
  ASSERT_TRUE(q.MarkDone(Context(), e->ID));
  EXPECT_EQ(scalar(fmt::format("SELECT progress_bytes FROM download_queue WHERE id = {}", e->ID)), 77);
  EXPECT_EQ(*q.CleanupDone(Context(), "r", nowNs()), 0);
  clock_->Advance(std::chrono::minutes(5));
  EXPECT_EQ(*q.CleanupDone(Context(), "r", nowNs() - std::chrono::nanoseconds(std::chrono::minutes(5)).count() + 1), 1);
}

TEST_F(QueueTest, RetryClearAndList) {
  DownloadQueue q(db_, clock_);
  ASSERT_TRUE(q.Enqueue(Context(), {row("a", "p", 1), row("b", "p", 1), row("c", "p", 1)}));
  const int64_t a = scalar("SELECT id FROM download_queue WHERE rel_path = 'a'");
  const int64_t b = scalar("SELECT id FROM download_queue WHERE rel_path = 'b'");
  exec(fmt::format("UPDATE download_queue SET attempts = 4 WHERE id = {}", a));
  ASSERT_TRUE(q.MarkFailed(Context(), a, "source could not provide the file"));
  ASSERT_TRUE(q.MarkDone(Context(), b));
  struct Case {
    const char* name;
    std::function<Status()> op;
    const char* err;
  };
  const Case cases[] = {
      {"retry done", [&] { return RetryQueueItem(Context(), db_.get(), b, "down"); }, "该条目不是失败状态,无法重试"},
      {"retry queued", [&] { return RetryQueueItem(Context(), db_.get(), b + 1, "down"); }, "该条目不是失败状态,无法重试"},
      {"clear done", [&] { return ClearQueueItem(Context(), db_.get(), b, "down"); }, "该条目不是失败状态,无法清除"},
      {"wrong case", [&] { return RetryQueueItem(Context(), db_.get(), a, "Up"); }, "unknown queue direction \"Up\""},
      {"wrong table", [&] { return RetryQueueItem(Context(), db_.get(), a, "up"); }, "该条目不是失败状态,无法重试"},
      {"retry failed", [&] { return RetryQueueItem(Context(), db_.get(), a, "down"); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.op();
    if (c.err) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.err);
    } else {
      EXPECT_TRUE(st) << st.error().Message();
    }
  }
  EXPECT_EQ(text(fmt::format("SELECT state || '/' || attempts || '/' || error_msg FROM download_queue WHERE id = {}", a)),
            "queued/0/");
  EXPECT_EQ(text(fmt::format("SELECT state FROM download_queue WHERE id = {}", b)), "done");
  ASSERT_TRUE(q.MarkFailed(Context(), a, "x"));
  ASSERT_TRUE(ClearQueueItem(Context(), db_.get(), a, "down"));
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM download_queue WHERE id = {}", a)), 0);

  ownRow("r", "served.txt", hex64('b'), 9, "[]");
  const int64_t seq = scalar("SELECT sequence FROM local_files WHERE rel_path = 'served.txt'");
  exec(fmt::format("INSERT INTO upload_queue (room_id, file_sequence, block_index, op, file_size, priority, state, "
                   "progress_bytes, detected_at) VALUES ('r', {}, 0, 'serve', 9, 0, 'in_progress', 4, 5), "
                   "('r', 999, 0, 'serve', 3, 0, 'done', 3, 6)",
                   seq));
  auto items = ListQueueItems(Context(), db_.get(), "r");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ((*items)[0].Direction, "down");
  EXPECT_EQ((*items)[1].Direction, "down");
  EXPECT_EQ((*items)[2].Direction, "up");
  EXPECT_EQ((*items)[2].RelPath, "served.txt");
  EXPECT_EQ((*items)[2].ProgressBytes, 4);
  EXPECT_EQ((*items)[3].RelPath, "");  // its file is gone
  EXPECT_EQ(ListQueueItems(Context(), nullptr, "r").error().Message(), "ListQueueItems: nil db");
}

TEST_F(QueueTest, DiffAndEnqueue) {
  DownloadQueue q(db_, clock_);
  ownRow("r", "same.txt", hex64('a'), 3, "[]");
  ownRow("r", "old.txt", hex64('b'), 3, "[]");
  ownRow("r", "deleted.txt", hex64('a'), 3, "[]", true);
  struct Case {
    const char* rel;
    int type;
    bool deleted;
    int64_t size;
    bool queued;
  };
  const Case cases[] = {
      {"same.txt", 0, false, 3, false},
      {"old.txt", 0, false, 3, true},
      {"deleted.txt", 0, false, 3, true},
      {"new.bin", 0, false, (int64_t{1} << 30) + 1, true},
      {"dir", 1, false, 0, false},
      {"gone", 0, true, 0, false},
  };
  for (const auto& c : cases) {
    FileInfo f;
    f.RelPath = c.rel;
    f.Type = c.type;
    f.IsDeleted = c.deleted;
    f.SHA256 = hex64('a');
    f.Size = c.size;
    ASSERT_TRUE(DiffAndEnqueueDownload(Context(), db_.get(), q, "r", "p", f));
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM download_queue WHERE rel_path = '{}'", c.rel)), c.queued ? 1 : 0)
        << c.rel;
  }
  EXPECT_EQ(scalar("SELECT priority FROM download_queue WHERE rel_path = 'new.bin'"), 1);
  EXPECT_EQ(scalar("SELECT priority FROM download_queue WHERE rel_path = 'old.txt'"), 0);
  EXPECT_EQ(text("SELECT expected_sha256 FROM download_queue WHERE rel_path = 'old.txt'"), hex64('a'));
}

TEST_F(QueueTest, PeerDevices) {
  const WallTime t0 = clock_->WallNow();
  ASSERT_TRUE(UpsertPeerOnline(Context(), db_.get(), "r", "p", "Laptop", "host-1", t0));
  ASSERT_TRUE(UpsertPeerOnline(Context(), db_.get(), "r", "p", "", "", t0 + std::chrono::seconds(10)));
  EXPECT_EQ(text("SELECT peer_display_name || '/' || peer_hostname FROM peer_devices"), "Laptop/host-1");
  ASSERT_TRUE(UpsertPeerOnline(Context(), db_.get(), "r", "p", "Desk", "", t0 + std::chrono::seconds(10)));
  EXPECT_EQ(text("SELECT peer_display_name || '/' || peer_hostname FROM peer_devices"), "Desk/host-1");
  const std::pair<int, bool> ages[] = {{0, true}, {90, true}, {91, false}};
  for (auto [secs, online] : ages) {
    EXPECT_EQ(*PeerOnline(Context(), db_.get(), "r", "p", t0 + std::chrono::seconds(10 + secs)), online) << secs;
  }
  EXPECT_FALSE(*PeerOnline(Context(), db_.get(), "r", "unknown", t0));
  EXPECT_EQ(UpsertPeerOnline(Context(), db_.get(), "r", "self", "", "", t0).error().Message(),
            "UpsertPeerOnline: refuse to insert 'self' marker as peer");
  EXPECT_EQ(UpsertPeerOnline(Context(), db_.get(), "", "p", "", "", t0).error().Message(),
            "UpsertPeerOnline: empty roomID or peerDeviceID");
  EXPECT_EQ(UpsertPeerOnline(Context(), nullptr, "r", "p", "", "", t0).error().Message(), "UpsertPeerOnline: nil db");
}

}  // namespace
}  // namespace pelorvane::folder
