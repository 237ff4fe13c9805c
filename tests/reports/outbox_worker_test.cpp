/*
 * Drives the sending side of the outbox against a local HTTP server and a fake clock. Enqueue puts
 * a record on disk, or in a bounded memory queue when the disk refuses it. Each Step is given the
 * time as an argument, flushes waiting records, and, if the saved state says an attempt is due and
 * the worker lock is free, posts one gzip batch. Acknowledged records are deleted and the next
 * attempt time is stored. The tests call Step themselves, so schedules of many minutes run at
 * once; the last ones cover batch building, answer decoding and the paced body reader alone.
 */
#include "reports/outbox_worker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "reports/transfer_report.h"
#include "support/product_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pelorvane::reports {
namespace {

OutboxRecord Rec(int n, const std::string& server) {
  return *TransferReportRecord(server, R"({"n":)" + std::to_string(n) + R"(,"routeReport":{"version":1}})");
}

int64_t UnixMs(WallTime t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

class OutboxWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = testing::ProductServer::Start(testing::ListenMode::Http, &why);
    ASSERT_TRUE(server) << why;
    // The server must be running first, since its port is part of the origin from which the server
    // key is made.
    dest = *TransferReportDestination(server->hostPort());
    outbox = Make(tmp / "outbox");
  }

  std::unique_ptr<TransferReportOutbox> Make(fs::path dir) {
    OutboxOptions o;
    o.clock = clock;
    // The destination and the active flag are given as callbacks, so a test can change what they
    // return after the outbox has been built.
    o.destination = [this] { return TransferReportDestination(server->hostPort()); };
    o.active = [this] { return active.load(); };
    o.log = [this](std::string_view line) {
      std::lock_guard lk(logMu);
      logs.emplace_back(line);
    };
    // Step runs on the test's own thread and nothing advances the fake clock, so a paced body
    // would wait without end.
    o.uploadRate = 0;
    return std::make_unique<TransferReportOutbox>(std::move(dir), o);
  }

  // Saves n records for the server, the first one the oldest.
  std::vector<OutboxRecord> SaveRecords(int n, int first = 0) {
    std::vector<OutboxRecord> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(Rec(first + i, dest.serverKey));
      EXPECT_TRUE(outbox->Enqueue(out.back()));
      // File times rise by one second per record, so the load order equals the order of the
      // returned vector, even for records saved within one clock tick.
      fs::last_write_time(outbox->store().dir() / (out.back().id + ".json.gz"),
                          fs::file_time_type(std::chrono::seconds(1600000000 + first + i)));
    }
    return out;
  }

  std::vector<std::string> SentIDs(size_t request) {
    auto reqs = server->RequestsTo("/api/transfer-reports");
    EXPECT_GT(reqs.size(), request);
    // The expectation above does not stop the function, so this return keeps a missing request
    // from being indexed.
    if (reqs.size() <= request) return {};
    auto batch = nlohmann::json::parse(testing::DecodedBody(reqs[request]));
    EXPECT_EQ(batch["version"], 1);
    std::vector<std::string> ids;
    for (const auto& r : batch["reports"]) ids.push_back(r["id"]);
    return ids;
  }

  // An unreadable state shows up here as the default one. A check for zero failures alone can't
  // tell the two apart; the next attempt time can.
  OutboxState State() { return outbox->store().State().value_or(OutboxState{}); }
  bool Logged(std::string_view line) {
    std::lock_guard lk(logMu);
    return std::ranges::find(logs, line) != logs.end();
  }

  testing::TempDir tmp;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<testing::ProductServer> server;
  ReportDestination dest;
  std::atomic<bool> active{false};
  std::mutex logMu;
  std::vector<std::string> logs;
  // Declared after the server, flag, mutex and log that its callbacks use, so that it is destroyed
  // before them.
  std::unique_ptr<TransferReportOutbox> outbox;
  // Initialized in order of declaration: clock, then start, then due. A new outbox makes its first
  // attempt 30 seconds after the clock's time at its creation; the clock stands still, so due also
  // fits an outbox built later in a test.
  const WallTime start = clock->WallNow();
  const WallTime due = start + 30s;
};

TEST_F(OutboxWorkerTest, SeventeenRecordsSendTheSixteenOldestAsAStreamedGzipBatch) {
  auto recs = SaveRecords(17);
  outbox->Step(Context::Background(), start + 29s);  // too early
  EXPECT_TRUE(server->RequestsTo("/api/transfer-reports").empty());
  outbox->Step(Context::Background(), due);
  auto reqs = server->RequestsTo("/api/transfer-reports");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Content-Encoding"), "gzip");
  // The body is streamed and its length is not known when the headers go out, so none is
  // announced.
  EXPECT_FALSE(reqs[0].Header("Content-Length"));
  std::vector<std::string> want;
  for (int i = 0; i < 16; ++i) want.push_back(recs[i].id);
  EXPECT_EQ(SentIDs(0), want);
  auto left = outbox->store().Load(dest.serverKey, 100).records;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], recs[16]);
  // No failures, the next attempt 60 seconds later, and the time of this attempt. One record is
  // still queued, yet it has to wait for the gap as well.
  EXPECT_EQ(State(), (OutboxState{1, 0, UnixMs(due + 60s), UnixMs(due)}));
  // Within the gap nothing is sent; after it the last record goes.
  outbox->Step(Context::Background(), due + 59s);
  EXPECT_EQ(server->RequestsTo("/api/transfer-reports").size(), 1u);
  outbox->Step(Context::Background(), due + 60s);
  EXPECT_EQ(SentIDs(1), std::vector<std::string>{recs[16].id});
}

TEST_F(OutboxWorkerTest, AnswersDecideTheNextAttempt) {
  struct Case {
    std::string name;
    testing::ScriptedResponse answer;  // body "ACK" acknowledges the record
    bool transferring;
    int64_t failures;
    Duration next;
  };
  // The record's ID is not known yet, so the body is only a marker: ack(90) gives "ACK90", which
  // the loop below turns into real JSON with 90 as the hint.
  auto ack = [](int64_t hint) {
    testing::ScriptedResponse r;
    r.body = "ACK" + std::to_string(hint);
    return r;
  };
  testing::ScriptedResponse empty{.body = R"({"data":{"acknowledged":[],"retry_after_seconds":30}})"};
  // Points to another path on the same server, where a followed redirect would be recorded and
  // found by the check after the loop.
  testing::ScriptedResponse redirect{.status = 302, .headers = {{"Location", "/api/version"}}};
  testing::ScriptedResponse broken{.body = "{\"data\":"};
  // An answer that acknowledges nothing counts as a failure, and its hint of 30 s is ignored in
  // favour of the 2 minute back-off. After a success the hint is kept between 60 s and 1,800 s,
  // and the lower bound rises to 180 s while a transfer is active.
  for (const Case& c : std::vector<Case>{{"empty acknowledgement", empty, false, 1, 2min},
                                         {"redirect", redirect, false, 1, 2min},
                                         {"undecodable", broken, false, 1, 2min},
                                         {"hint 5000 s", ack(5000), false, 0, 1800s},
                                         {"hint 0 s", ack(0), false, 0, 60s},
                                         {"hint 0 s while transferring", ack(0), true, 0, 180s},
                                         {"hint 90 s", ack(90), false, 0, 90s}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // A new directory per case, so the failure count and next attempt time of one case don't carry
    // over into the next.
    outbox = Make(dir / "outbox");
    active = c.transferring;
    auto rec = SaveRecords(1);
    testing::ScriptedResponse answer = c.answer;
    if (answer.body.starts_with("ACK")) {
      // Names the ID twice and adds one that was not sent. Neither may upset the removal of the
      // record.
      answer.body = R"({"data":{"acknowledged":[")" + rec[0].id + R"(",")" + rec[0].id + R"(","x"],)" +
                    R"("retry_after_seconds":)" + answer.body.substr(3) + "}}";
    }
    server->Respond("/api/transfer-reports", answer);
    outbox->Step(Context::Background(), due);
    EXPECT_EQ(State().failures, c.failures);
    EXPECT_EQ(State().nextAttemptUnixMs, UnixMs(due + c.next));
    EXPECT_EQ(outbox->store().Load(dest.serverKey, 10).records.size(), c.failures ? 1u : 0u);
    EXPECT_EQ(Logged("Transfer reports remain queued for a later attempt"), c.failures > 0);
    server->ResetScripts();
    // Without clearing, the line logged by a failed case would still be found in the cases that
    // succeed.
    std::lock_guard lk(logMu);
    logs.clear();
  }
  EXPECT_EQ(server->RequestsTo("/api/version").size(), 0u);  // the redirect was not followed
}

TEST_F(OutboxWorkerTest, FailuresBackOffAndOneSuccessResets) {
  SaveRecords(1);
  server->Respond("/api/transfer-reports", testing::ScriptedResponse{.status = 500});
  WallTime now = due;
  // The wait grows with the failure count and stays at 30 minutes from the fourth failure on. The
  // count stops at 4 too, the highest value the state file accepts.
  for (Duration wait : std::vector<Duration>{2min, 5min, 15min, 30min, 30min}) {
    outbox->Step(Context::Background(), now);
    ASSERT_EQ(State().nextAttemptUnixMs, UnixMs(now + wait));
    outbox->Step(Context::Background(), now + wait - 1s);  // not yet due
    now += wait;
  }
  // Ten steps ran, but the five taken one second early sent nothing.
  EXPECT_EQ(server->RequestsTo("/api/transfer-reports").size(), 5u);
  EXPECT_EQ(State().failures, 4);
  server->ResetScripts();
  outbox->Step(Context::Background(), now);
  EXPECT_EQ(State().failures, 0);
  EXPECT_EQ(State().nextAttemptUnixMs, UnixMs(now + 60s));
  EXPECT_TRUE(outbox->store().Load(dest.serverKey, 10).records.empty());
}

TEST_F(OutboxWorkerTest, ReportsOfAnotherServerStayAndAnInvalidHostWaits) {
  OutboxRecord other = Rec(1, std::string(64, 'e'));
  ASSERT_TRUE(outbox->Enqueue(other));
  outbox->Step(Context::Background(), due);
  EXPECT_TRUE(server->RequestsTo("/api/transfer-reports").empty());
  EXPECT_EQ(outbox->store().Load(other.server, 10).records.size(), 1u);
  // A second process holding the worker lock keeps this one from sending.
  SaveRecords(1);
  {
    auto held = AcquireOutboxNamedLock(outbox->store().dir(), kWorkerLock);
    ASSERT_TRUE(held);
    // Uses the same time as the step before, and so does the one after the lock is dropped. That
    // last one does send, so a step with nothing to send or without the lock must leave the
    // schedule untouched.
    outbox->Step(Context::Background(), due);
    EXPECT_TRUE(server->RequestsTo("/api/transfer-reports").empty());
  }
  outbox->Step(Context::Background(), due);
  EXPECT_EQ(server->RequestsTo("/api/transfer-reports").size(), 1u);
}

TEST_F(OutboxWorkerTest, ACorruptStateIsQuarantinedAndTheSendWaits) {
  SaveRecords(1);
  // Well-formed JSON, but nine failures are out of range, so the state is unreadable.
  testing::WriteText(outbox->store().dir() / "state.json", "{\"failures\":9}");
  outbox->Step(Context::Background(), due);
  EXPECT_TRUE(Logged("Transfer report scheduling state requires recovery"));
  EXPECT_TRUE(server->RequestsTo("/api/transfer-reports").empty());
  // Recovery writes a fresh state that is due in 120 seconds instead of at once. The last attempt
  // is 0 because nothing was sent.
  EXPECT_EQ(State(), (OutboxState{1, 0, UnixMs(due + 120s), 0}));
  outbox->Step(Context::Background(), due + 120s);
  EXPECT_EQ(server->RequestsTo("/api/transfer-reports").size(), 1u);
}

TEST_F(OutboxWorkerTest, RecordsWaitInMemoryWhileTheDiskRefusesThem) {
  testing::WriteText(tmp / "blocked", "a file where a folder must be");
  outbox = Make(tmp / "blocked" / "outbox");
  // False means "not on disk", not "lost": records are kept in memory until the queue is full, and
  // the ones beyond that are dropped with a log line.
  for (int i = 0; i < 130; ++i) EXPECT_FALSE(outbox->Enqueue(Rec(i, dest.serverKey)));
  EXPECT_FALSE(outbox->Enqueue(Rec(0, dest.serverKey)));  // already waiting
  EXPECT_EQ(outbox->PendingCount(), kMaxPendingRecords);
  EXPECT_TRUE(Logged("Transfer report could not be retained: local queue capacity reached"));
  // Once the disk takes them, each step flushes 16.
  fs::remove(tmp / "blocked");
  // At start no attempt is due yet, so flushing to disk does not depend on the sending schedule.
  outbox->Step(Context::Background(), start);
  EXPECT_EQ(outbox->PendingCount(), kMaxPendingRecords - 16);
  // Stop writes out the whole remainder, not just one round of 16. The warning about records left
  // in memory must appear only when that fails.
  outbox->Stop();
  EXPECT_EQ(outbox->PendingCount(), 0u);
  EXPECT_FALSE(Logged("Some transfer reports remain only in memory; local persistence is unavailable"));
}

TEST_F(OutboxWorkerTest, AHandOverThatIsNotKeptQueuesTheDiagnosticsEvent) {
  transfer::TransferCompletionNotice n;
  n.server = "";  // invalid destination: the store refuses the record
  n.body = R"({"routeReport":{"version":1}})";
  n.group = "room-1";
  n.event.stage = "report_unconfirmed";
  std::vector<std::pair<std::string, ClientDiagnosticEvent>> queued;
  auto queue = [&](std::string_view room, const ClientDiagnosticEvent& e) { queued.emplace_back(room, e); };
  auto log = [this](std::string_view line) { logs.emplace_back(line); };
  EnqueueTransferCompletion(outbox.get(), n, start, log, queue);
  // The event goes out under the notice's group, stamped with the time passed in, so a report that
  // missed the disk still leaves a trace.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].first, "room-1");
  EXPECT_EQ(queued[0].second.observedAtUnixMs, UnixMs(start));
  EXPECT_TRUE(Logged("Transfer report is awaiting local persistence"));
  // A valid one goes to disk silently; an invalid body is dropped.
  n.server = dest.serverKey;
  EnqueueTransferCompletion(outbox.get(), n, start, log, queue);
  n.body = "{}";
  EnqueueTransferCompletion(outbox.get(), n, start, log, queue);
  // Neither later call adds an event: the second was stored, and the third has no routeReport and
  // is just logged.
  EXPECT_EQ(queued.size(), 1u);
  EXPECT_TRUE(Logged("Transfer report could not be retained"));
  EXPECT_EQ(outbox->store().Load(dest.serverKey, 10).records.size(), 1u);
}

TEST(ReportBatch, ARecordThatDoesNotFitIsSkippedAndTheNextTried) {
  std::string server(64, 'a');
  // Printable noise compresses badly: one such report takes most of a batch.
  auto noisy = [&](uint32_t seed) {
    std::string noise;
    uint32_t x = seed;
    while (noise.size() < 60000) {
      x = x * 1103515245 + 12345;
      // Gives characters from 0x23 to 0x7C, which leaves out the quote (0x22). With the backslash
      // dropped too, the text needs no JSON escaping.
      char c = static_cast<char>(0x23 + (x >> 16) % 90);
      if (c != '\\') noise.push_back(c);
    }
    return *TransferReportRecord(server, R"({"routeReport":{},"noise":")" + noise + "\"}");
  };
  // The 60,000 noisy bytes shrink to roughly 48,000, so the second does not fit beside the first.
  // The small third one does, which shows that building goes on after a miss.
  std::vector<OutboxRecord> recs{noisy(1), noisy(2), Rec(1, server)};
  auto batch = BuildTransferReportBatch(recs);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->ids, (std::vector<std::string>{recs[0].id, recs[2].id}));
  EXPECT_LE(batch->gzipBody.size(), kMaxBatchGzipBytes);
  // The first record alone takes more than half of the limit, so a second of that size can't fit.
  EXPECT_GT(batch->gzipBody.size(), kMaxBatchGzipBytes / 2);
  std::vector<OutboxRecord> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(Rec(i, server));
  // These records are tiny, so here the count sets the limit and not the size.
  EXPECT_EQ(BuildTransferReportBatch(seventeen)->ids.size(), kMaxBatchRecords);
}

TEST(ReportBatch, AcknowledgementDecoding) {
  std::vector<std::string> ids{std::string(64, 'a'), std::string(64, 'b')};
  struct Case {
    std::string body;
    bool ok;
    std::vector<std::string> acked;
    Duration retry;
  };
  // Acknowledged IDs keep the order of their first appearance, without repeats and without "zz",
  // which was not sent. Missing fields mean an empty list and 60 s, and -5 is raised to 60 s. A
  // field of the wrong type fails the whole answer, so a list that is partly readable deletes
  // nothing.
  for (const Case& c : std::vector<Case>{
           {R"({"data":{"acknowledged":[")" + ids[1] + R"(",")" + ids[0] + R"(",")" + ids[1] +
                R"(","zz"],"retry_after_seconds":120},"extra":1})",
            true, {ids[1], ids[0]}, 120s},
           {R"({"data":{}})", true, {}, 60s},
           {R"({})", true, {}, 60s},
           {R"({"data":{"acknowledged":[1]}})", false, {}, 0s},
           {R"({"data":{"retry_after_seconds":"5"}})", false, {}, 0s},
           {R"({"data":{"retry_after_seconds":-5}})", true, {}, 60s},
           {R"({"data":[]})", false, {}, 0s},
           {R"([])", false, {}, 0s},
           {"", false, {}, 0s}}) {
    auto got = DecodeBatchAck(c.body, ids);
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    if (!got) continue;
    EXPECT_EQ(got->acknowledged, c.acked) << c.body;
    EXPECT_EQ(got->retryAfter, c.retry) << c.body;
  }
  EXPECT_EQ(ClampRetryAfter(5000), 1800s);
}

TEST(PacedReader, TwoKiBEveryEighthOfASecondAtSixteenKiB) {
  auto clock = std::make_shared<FakeClock>();
  // 16,384 bytes a second over 8 slices a second gives 2,048 bytes per read. The buffer holds
  // 8,192, so the pace and not the buffer sets the size.
  PacedReader r(Context::WithClock(clock), std::string(5000, 'x'), 16384);
  std::vector<char> buf(8192);
  // The first slice comes without a wait. Later ones block on the fake clock and are therefore
  // read on another thread.
  EXPECT_EQ(r.Read(buf).value(), 2048u);
  std::atomic<int> reads{0};
  std::thread t([&] {
    while (true) {
      auto n = r.Read(buf);
      if (!n || *n == 0) break;
      ++reads;
    }
  });
  // Waits until the reader has set its timer. If the clock moved earlier, the timer would start
  // from the new time and the count below would be wrong.
  ASSERT_TRUE(clock->WaitForTimerDueIn(125ms));
  EXPECT_EQ(reads.load(), 0);
  clock->Advance(125ms);
  ASSERT_TRUE(clock->WaitForTimerDueIn(125ms));
  EXPECT_EQ(reads.load(), 1);
  clock->Advance(125ms);
  // The clock is not advanced again, so the final read, which returns 0, must come back without a
  // wait or the join would hang.
  t.join();
  EXPECT_EQ(reads.load(), 2);  // 2048 + 2048 + 904
}

}  // namespace
}  // namespace pelorvane::reports
