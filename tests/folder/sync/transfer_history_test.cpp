// Transfer history: keys, the rules that fold events into one row, the
// upload queue mirror and retention, on a real database and a fake clock.
#include <gtest/gtest.h>

#include "base/json.h"
#include "folder/sync/transfer_history.h"
#include "sync_fixture.h"

namespace pelorvane::folder {
namespace {

using testing::hex64;

// Drives uploads and downloads through TransferHistory and checks the rows they leave in
// transfer_history and upload_queue. A begin call opens or reopens a row found by its transfer
// key, later events add ranges or a result, and sent and received rows are final. The fake clock
// makes time stamps exact, so they are compared as numbers. Listing and cleanup work on rows that
// have a result and leave open ones alone.
TEST(TransferHistoryKeys, Golden) {
  RequestPayload req;
  req.RelPath = "a<&>b";
  req.FileSHA256 = hex64('a');
  // Fixed keys catch a change in how the inputs are put together. Later events find their row by
  // this key, so a changed key would no longer match rows already stored. The path holds <, & and
  // >, which would show a change in how such characters are encoded.
  EXPECT_EQ(uploadHistoryKey("peer", req), "22565719f9018326833a491767ba2f287a0dbde435725adc9c9f0da80a12291a");
  // A null database is enough here, since the download key is worked out from the entry and the
  // names given to the constructor.
  TransferHistory h(nullptr, "room", "me");
  DownloadEntry row;
  row.ID = 7;
  row.DetectedAt = 1700000000000000000;
  row.RelPath = "a<&>b";
  row.ExpectedSHA256 = hex64('a');
  EXPECT_EQ(h.downloadTransferID(row), "9bca0f7a2af1892fc6b57a6c3a0238ccf9a04a9708a3e52d372015e27e1dd420");
  FileInfo f;
  f.RelPath = f.RelPathLower = "a<&>b";
  f.SHA256 = hex64('a');
  f.Size = 3;
  f.ModTime = 9;
  f.VersionVector.Counters = {{"me", 1}};
  f.Sequence = 2;
  EXPECT_EQ(recoveredTransferKey(f),
            "recovered:4fc1be9178049f609a14b82d3d4800fb008fc76b4c5623101b2bcd8306c761a1");

  JsonWriter w;
  w.BeginObject();
  // A zero queue id and an empty peer are left out of the object, so just the transfer key is
  // written.
  appendPendingIdentity(w, {"k", 0, ""});
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"history_transfer_key":"k"})");
  auto id = parsePendingIdentity(R"({"rel_path":"x","history_queue_id":4,"history_peer_device_id":"p"})");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->QueueID, 4);
  EXPECT_EQ(id->PeerDeviceID, "p");
  // A queue id given as a string is refused, not converted. The call above shows that fields
  // unrelated to the identity, such as rel_path, are passed over.
  EXPECT_FALSE(parsePendingIdentity(R"({"history_queue_id":"4"})"));
}

TEST(TransferHistoryRanges, Joins) {
  struct Case {
    const char* name;
    ByteRanges start;
    std::pair<int64_t, int64_t> add;
    const char* want;
  };
  // Ranges are a start and an end that is not included, so [0,10] and [10,20] touch and become
  // [0,20], while [0,10] and [20,30] stay apart. Adding 10 to 20 between those two closes the gap
  // and leaves the single range [0,30].
  const Case cases[] = {
      {"first block", {}, {0, 262144}, "[[0,262144]]"},
      {"same block twice", {{0, 10}}, {0, 10}, "[[0,10]]"},
      {"touching after", {{0, 10}}, {10, 20}, "[[0,20]]"},
      {"touching before", {{10, 20}}, {0, 10}, "[[0,20]]"},
      {"gap", {{0, 10}}, {20, 30}, "[[0,10],[20,30]]"},
      {"fills the gap", {{0, 10}, {20, 30}}, {10, 20}, "[[0,30]]"},
      {"inside", {{0, 30}}, {5, 6}, "[[0,30]]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rangesJSON(addRange(c.start, c.add.first, c.add.second)), c.want) << c.name;
  }
  // A pair with one number and an object in place of the list are refused.
  EXPECT_FALSE(parseRanges("[[0]]"));
  EXPECT_FALSE(parseRanges("{}"));
  EXPECT_EQ(rangesJSON(*parseRanges("[[1,2],[4,5]]")), "[[1,2],[4,5]]");
}

class HistoryTest : public testing::SyncDB {
 protected:
  void SetUp() override {
    // The base has to run first, because TransferHistory is built on the db_ it opens.
    SyncDB::SetUp();
    h_ = std::make_unique<TransferHistory>(db_, "r", "me", clock_);
  }
  // Joins the result, start, completion and sent ranges into one string, so one comparison covers
  // the row. In SQLite, joining with NULL gives NULL, hence the coalesce calls. The condition
  // should match a single row, as text reads just the first.
  std::string row(const std::string& where) {
    return text("SELECT result || '|' || coalesce(started_at_ms, 'null') || '|' || coalesce(completed_at_ms, 'null') "
                "|| '|' || sent_ranges_json FROM transfer_history WHERE " + where);
  }
  RequestPayload req(int64_t offset, const std::string& transfer = "") {
    RequestPayload r;
    // Path and digest match the own row that Uploads and RangesBounded insert; without that match
    // beginUploadHistory refuses the request.
    r.RelPath = "f.bin";
    r.FileSHA256 = hex64('a');
    r.TransferID = transfer;
    r.BlockOffset = offset;
    return r;
  }
  int64_t ms() { return clock_->UnixMilli(); }
  std::unique_ptr<TransferHistory> h_;
};

TEST_F(HistoryTest, Uploads) {
  ownRow("r", "f.bin", hex64('a'), 400, "[]");
  struct Block {
    int64_t offset, len;
    const char* wantResult;
  };
  struct Case {
    const char* name;
    std::string peer, transfer;
    std::vector<Block> blocks;
  };
  // The wanted result is the one stored after that block. With transfer id t1, block 300 to 400
  // reaches the end of the file but leaves a hole, so the row is partial; the next block puts it
  // back to open, a repeat of 200 to 300 changes nothing, and 100 to 200 fills the last hole and
  // gives sent. Without a transfer id, four blocks that together cover 400 bytes still end as
  // partial, while one block of 400 is sent at once.
  const Case cases[] = {
      {"one block, no transfer id", "p1", "", {{0, 400, "sent"}}},
      {"four blocks, no transfer id", "p2", "", {{0, 100, ""}, {100, 100, ""}, {200, 100, ""}, {300, 100, "partial"}}},
      {"out of order with a transfer id", "p3", "t1",
       {{300, 100, "partial"}, {0, 100, ""}, {200, 100, ""}, {200, 100, ""}, {100, 100, "sent"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& b : c.blocks) {
      auto size = h_->beginUploadHistory(Context(), c.peer, req(b.offset, c.transfer));
      ASSERT_TRUE(size) << size.error().Message();
      // The request carries no file size, so the 400 comes from the own index row.
      EXPECT_EQ(*size, 400);
      ASSERT_TRUE(h_->recordUploadHistory(Context(), c.peer, 400, b.len, req(b.offset, c.transfer)));
      EXPECT_EQ(text("SELECT result FROM transfer_history WHERE peer_device_id = '" + c.peer + "'"), b.wantResult);
      clock_->Advance(std::chrono::seconds(1));
    }
  }
  EXPECT_EQ(text("SELECT sent_ranges_json FROM transfer_history WHERE peer_device_id = 'p3'"), "[[0,400]]");
  // A sent row is not reopened.
  ASSERT_TRUE(h_->beginUploadHistory(Context(), "p1", req(0)));
  EXPECT_EQ(text("SELECT result FROM transfer_history WHERE peer_device_id = 'p1'"), "sent");

  // Bad ranges leave the row as it was.
  ASSERT_TRUE(h_->beginUploadHistory(Context(), "p4", req(0)));
  ASSERT_TRUE(h_->recordUploadHistory(Context(), "p4", 400, 100, req(0)));
  const std::string before = row("peer_device_id = 'p4'");
  // The file has 400 bytes: 350 + 100 ends at 450, the next two have a negative offset or length,
  // and 401 starts past the end even though its length is 0.
  const std::pair<int64_t, int64_t> bad[] = {{350, 100}, {-1, 10}, {0, -1}, {401, 0}};
  for (auto [off, len] : bad) {
    auto st = h_->recordUploadHistory(Context(), "p4", 400, len, req(off));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "invalid transfer range");
  }
  // Unreadable stored ranges must give an error and not be replaced by a fresh list, which would
  // lose what was already sent.
  exec("UPDATE transfer_history SET sent_ranges_json = 'x' WHERE peer_device_id = 'p4'");
  auto st = h_->recordUploadHistory(Context(), "p4", 400, 100, req(100));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("invalid transfer ranges: ", 0), 0u);
  // Puts back what the one good block, 0 to 100, had stored, so the comparison below covers the
  // result and both times as well.
  exec("UPDATE transfer_history SET sent_ranges_json = '[[0,100]]' WHERE peer_device_id = 'p4'");
  EXPECT_EQ(row("peer_device_id = 'p4'"), before);
  // A file not in the own index is not served.
  RequestPayload other = req(0);
  // The path is still f.bin; a different digest alone is enough for the refusal.
  other.FileSHA256 = hex64('b');
  EXPECT_FALSE(h_->beginUploadHistory(Context(), "p4", other));

  // The mirror row, then the end of the peer's session.
  h_->recordUploadActivity(Context(), "p4", req(0));
  // The call passes no byte count, so the 100 agrees with the stored range [[0,100]].
  EXPECT_EQ(text("SELECT state || '/' || progress_bytes || '/' || op || '/' || coalesce(finished_at, 'null') "
                 "FROM upload_queue"),
            "in_progress/100/serve/null");
  // Closing the session gives the unfinished history row a result and also ends its queue row.
  ASSERT_TRUE(h_->closeUploadHistory(Context(), "p4"));
  EXPECT_EQ(text("SELECT result FROM transfer_history WHERE peer_device_id = 'p4'"), "partial");
  EXPECT_EQ(text("SELECT state FROM upload_queue"), "done");

  // A failure replaces partial on p2 but not sent on p1.
  h_->failUploadHistory(Context(), "p2", req(0));
  h_->failUploadHistory(Context(), "p1", req(0));
  EXPECT_EQ(text("SELECT result FROM transfer_history WHERE peer_device_id = 'p2'"), "failed");
  EXPECT_EQ(text("SELECT result FROM transfer_history WHERE peer_device_id = 'p1'"), "sent");
}

TEST_F(HistoryTest, RangesBounded) {
  // Leaves room for one more separate byte. With a limit of 4, the ranges are 0-1, 2-3, 4-5 and
  // 6-7 and the size is 10, so the last byte, 9-10, lies inside the file and touches none of them.
  const int64_t size = 2 * static_cast<int64_t>(kMaxSentRanges) + 2;
  ownRow("r", "f.bin", hex64('a'), size, "[]");
  ByteRanges many;
  for (size_t i = 0; i < kMaxSentRanges; i++) many.emplace_back(2 * i, 2 * i + 1);
  ASSERT_TRUE(h_->beginUploadHistory(Context(), "p", req(0)));
  exec("UPDATE transfer_history SET sent_ranges_json = '" + rangesJSON(many) + "'");
  // Joining one keeps the count; one more separate range is refused.
  ASSERT_TRUE(h_->recordUploadHistory(Context(), "p", size, 1, req(1)));
  // Fills the list up to the limit again, because the join above freed a place that the next block
  // could otherwise use.
  exec("UPDATE transfer_history SET sent_ranges_json = '" + rangesJSON(many) + "'");
  auto st = h_->recordUploadHistory(Context(), "p", size, 1, req(size - 1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid transfer range");
}

TEST_F(HistoryTest, Downloads) {
  DownloadEntry e;
  e.ID = 3;
  e.RoomID = "r";
  e.RelPath = "f.bin";
  e.PeerDeviceID = "p";
  e.ExpectedSHA256 = hex64('a');
  e.FileTotalSize = 5;
  e.DetectedAt = 11;
  // The key stays the same when the peer changes: the row opened for p is found again below after
  // the entry moves to q.
  const std::string key = h_->downloadTransferID(e);
  const std::string where = "transfer_key = '" + key + "'";
  const int64_t t0 = ms();

  // The last argument tells a resume from a fresh start; a fresh one stamps the start time.
  ASSERT_TRUE(h_->beginDownloadHistory(Context(), e, false));
  EXPECT_EQ(row(where), fmt::format("|{}|null|[]", t0));
  clock_->Advance(std::chrono::seconds(2));
  h_->endDownloadHistory(Context(), e, kResultPartial);
  EXPECT_EQ(row(where), fmt::format("partial|{}|{}|[]", t0, t0 + 2000));
  clock_->Advance(std::chrono::seconds(1));
  e.PeerDeviceID = "q";
  ASSERT_TRUE(h_->beginDownloadHistory(Context(), e, true));  // start kept
  EXPECT_EQ(row(where), fmt::format("|{}|null|[]", t0));
  EXPECT_EQ(text("SELECT peer_device_id FROM transfer_history WHERE " + where), "q");

  // The install records it as received inside its transaction.
  FileInfo f;
  f.RelPath = "f.bin";
  f.SHA256 = hex64('a');
  f.Size = 5;
  JsonWriter w;
  w.BeginObject().Field("rel_path", "f.bin");
  // The FileInfo has no queue id or transfer key, so this journal entry is what ties the install
  // to the history row opened above.
  appendPendingIdentity(w, {key, e.ID, "q"});
  w.EndObject();
  exec("INSERT INTO pending_installs VALUES ('r', 'f.bin', '" + w.str() + "')");
  // This lease is held to the end of the test, so the calls below that take their own need Acquire
  // to work while one is out.
  auto lease = db_->DB().Acquire(Context());
  ASSERT_TRUE((*lease)->Transaction(Context(), [&](sqlite::Connection& c) {
    return completeReceiveHistory(Context(), c, "r", f, ms());
  }));
  EXPECT_EQ(row(where), fmt::format("received|{}|{}|[]", t0, ms()));
  // Received is final.
  ASSERT_TRUE(h_->beginDownloadHistory(Context(), e, false));
  h_->endDownloadHistory(Context(), e, kResultFailed);
  EXPECT_EQ(row(where), fmt::format("received|{}|{}|[]", t0, ms()));

  // A resumed download without a row has no start: its duration is null.
  DownloadEntry resumed = e;
  // A new queue id gives a new key, so this is a second row and the received one stays as it is.
  resumed.ID = 4;
  ASSERT_TRUE(h_->beginDownloadHistory(Context(), resumed, true));
  clock_->Advance(std::chrono::seconds(1));
  h_->endDownloadHistory(Context(), resumed, kResultFailed);
  // A journal row without an identity.
  FileInfo g = f;
  g.RelPath = "g.bin";
  // With no identity in the journal, the row gets the recovered key made from the file itself, and
  // queue id 0.
  exec("INSERT INTO pending_installs VALUES ('r', 'g.bin', '{}')");
  ASSERT_TRUE((*lease)->Transaction(Context(), [&](sqlite::Connection& c) {
    return completeReceiveHistory(Context(), c, "r", g, ms());
  }));
  EXPECT_EQ(text("SELECT transfer_key || '/' || queue_id FROM transfer_history WHERE rel_path = 'g.bin'"),
            recoveredTransferKey(g) + "/0");
  EXPECT_EQ(recoveredTransferKey(g).rfind("recovered:", 0), 0u);
  exec("INSERT INTO transfer_history (room_id, direction, transfer_key, rel_path, file_size, file_sha256, "
       "started_at_ms) VALUES ('r', 'up', 'open', 'o', 1, 'x', 1)");

  auto items = ListTransferHistory(Context(), db_.get(), "r", clock_->WallNow());
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);  // the open row is not listed
  // The newest completion comes first. g.bin and the failed download completed at the same fake
  // time, and the row inserted later, g.bin, is listed ahead.
  EXPECT_EQ((*items)[0].RelPath, "g.bin");
  EXPECT_FALSE((*items)[0].DurationMS);
  EXPECT_EQ((*items)[1].Result, "failed");
  EXPECT_FALSE((*items)[1].DurationMS);
  EXPECT_EQ((*items)[2].Result, "received");
  // Received at t0 + 3000, after steps of 2000 and 1000. The clock then moved another 1000, so
  // ms() - 1000 - t0 gives 3000.
  EXPECT_EQ(*(*items)[2].DurationMS, ms() - 1000 - t0);
  // In JSON a missing start is written as 0 but a missing duration as null, so a reader can tell
  // an unknown duration from a zero one.
  EXPECT_EQ(TransferHistoryItemToJSON((*items)[1]),
            fmt::format(R"({{"id":{},"direction":"down","rel_path":"f.bin","file_size":5,"started_at_ms":0,)"
                        R"("completed_at_ms":{},"duration_ms":null,"result":"failed","queue_id":4,)"
                        R"("peer_device_id":"q"}})",
                        (*items)[1].ID, ms()));
}

TEST_F(HistoryTest, Retention) {
  const int64_t now = ms();
  std::string sql;
  // Rows alternate between rooms B and A, 300 for each, with completion times from now - 600 to
  // now - 1.
  for (int i = 0; i < 600; i++) {
    sql += fmt::format("INSERT INTO transfer_history (room_id, direction, transfer_key, rel_path, file_size, "
                       "file_sha256, completed_at_ms, result) VALUES ('{}', 'down', 'k{}', 'p', 1, 'x', {}, 'sent');",
                       i % 2 ? "A" : "B", i, now - 600 + i);
  }
  // The old row is one millisecond past seven days. The open row has a completion time but an
  // empty result.
  sql += fmt::format("INSERT INTO transfer_history (room_id, direction, transfer_key, rel_path, file_size, file_sha256, "
                     "completed_at_ms, result) VALUES ('A', 'up', 'old', 'p', 1, 'x', {}, 'sent'), "
                     "('A', 'up', 'open', 'p', 1, 'x', 1, '');",
                     now - 7 * 24 * 3600 * 1000LL - 1);
  exec(sql);
  auto listed = ListTransferHistory(Context(), db_.get(), "A", clock_->WallNow());
  ASSERT_TRUE(listed);
  // Cleanup has not run yet, so the listing itself leaves out rows past the age limit.
  EXPECT_EQ(listed->size(), 300u);  // the old and the open row are not listed
  ASSERT_TRUE(CleanupTransferHistory(Context(), db_.get(), clock_->WallNow()));
  // The limit of 500 counts both rooms together: neither has more than 300 rows, yet 100 of the
  // 600 go. Rows 0 to 99 are the oldest, so the first one kept has i = 100 and time now - 600 +
  // 100 = now - 500.
  EXPECT_EQ(scalar("SELECT count(*) FROM transfer_history WHERE result <> ''"), 500);
  EXPECT_EQ(scalar("SELECT min(completed_at_ms) FROM transfer_history WHERE result <> ''"), now - 500);
  // An empty result protects the open row, even with a completion time of 1.
  EXPECT_EQ(scalar("SELECT count(*) FROM transfer_history WHERE transfer_key = 'open'"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM transfer_history WHERE transfer_key = 'old'"), 0);
}

}  // namespace
}  // namespace pelorvane::folder
