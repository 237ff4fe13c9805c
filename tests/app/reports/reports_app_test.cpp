// The App's completion reports and client diagnostics: the hand-over of a
// frozen report to the outbox, and the "client_diagnostics" send step.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/transfer/transfer_signalling.h"
#include "config/app_config.h"
#include "reports/client_diagnostics.h"
#include "reports/outbox_record.h"
#include "reports/outbox_worker.h"
#include "app/transfer/transfer_fixture.h"

namespace pelorvane::app {
namespace {

using nlohmann::json;

struct ReportsFixture : SignalFixture {
  std::shared_ptr<AppTransferServices> steps;
  explicit ReportsFixture(std::shared_ptr<AppTransferServices> s = std::make_shared<AppTransferServices>())
      : SignalFixture(0, s), steps(std::move(s)) {
    steps->Bind(app.get());
    AppTestAccess::setConn(*app, conn);
  }
  ~ReportsFixture() { steps->Bind(nullptr); }

  std::vector<reports::OutboxRecord> stored() {
    auto outbox = app->reports().EnsureTransferReportOutbox();
    if (!outbox) return {};
    auto dest = reports::TransferReportDestination(config::GetServerHost(app->appConfig().get()));
    if (!dest) return {};
    return outbox->store().Load(dest->serverKey, 16).records;
  }
  std::vector<json> payloads() {
    std::vector<json> out;
    for (auto& m : conn->sent("client_diagnostics")) out.push_back(*m.payload);
    return out;
  }
  void send() { app->reports().SendClientDiagnostics(Context::Background()); }
};

TEST(ReportsApp, AnEndedDownloadLeavesOneRecordInTheOutbox) {
  ReportsFixture f;
  auto task = makeTask("t1", "transferring");
  task->Progress = 37.5;
  AppTestAccess::setActiveTask(*f.app, task);

  std::shared_ptr<TransferTask> snap;
  TransferTestAccess::change(*f.app, [&] { snap = f.app->freezeStandaloneTransferCompletionLocked(task); });
  EXPECT_EQ(snap, nullptr) << "a running task is not frozen";

  TransferTestAccess::change(*f.app, [&] {
    task->Status = "failed";
    task->Error = "peer_cancelled";
    snap = f.app->freezeStandaloneTransferCompletionLocked(task);
  });
  ASSERT_NE(snap, nullptr);
  ASSERT_NE(snap->completionNotice, nullptr);

  // Every end path hands the report over; the same report is one record.
  f.steps->NotifyTransferComplete(*snap, "", "Unknown");
  f.steps->NotifyTransferComplete(*snap, "", "Unknown");
  auto records = f.stored();
  ASSERT_EQ(records.size(), 1u);
  json body = json::parse(records[0].payload);
  EXPECT_EQ(body.value("taskID", ""), "t1");
  EXPECT_EQ(body.value("bytesTransferred", int64_t(-1)), 375);
  EXPECT_TRUE(body.contains("routeReport"));

  // The first freeze wins.
  TransferTestAccess::change(*f.app, [&] {
    task->Status = "completed";
    snap = f.app->freezeStandaloneTransferCompletionLocked(task);
  });
  f.steps->NotifyTransferComplete(*snap, "", "Unknown");
  EXPECT_EQ(f.stored().size(), 1u);
}

TEST(ReportsApp, SendStepCarriesTheSnapshotAndSixteenEventsAtATime) {
  ReportsFixture f;
  reports::ClientDiagnosticEvent e;
  e.stage = "cancel_confirmed";
  e.actor = "system";
  for (int i = 0; i < 40; i++) f.steps->QueueClientDiagnosticEvent("room-1", e);
  f.steps->QueueClientDiagnosticEvent("room-2", e);  // not the current room
  f.steps->QueueClientDiagnosticEvent("", e);

  // A write that fails keeps the events.
  {
    std::lock_guard lk(f.conn->mu);
    f.conn->failWrites = true;
  }
  f.send();
  {
    std::lock_guard lk(f.conn->mu);
    f.conn->failWrites = false;
  }
  for (int i = 0; i < 4; i++) f.send();

  auto sent = f.payloads();
  ASSERT_EQ(sent.size(), 4u);
  std::vector<size_t> counts;
  std::set<std::string> ids;
  for (auto& p : sent) {
    EXPECT_EQ(p["version"], 1);
    counts.push_back(p.contains("events") ? p["events"].size() : 0);
    for (auto& ev : p.value("events", json::array())) ids.insert(ev.value("event_id", ""));
  }
  EXPECT_EQ(counts, (std::vector<size_t>{16, 16, 8, 0}));
  EXPECT_EQ(ids.size(), 40u);
  // The failed step counted too; the snapshot without a task is idle.
  EXPECT_EQ(sent[0]["snapshot"]["sequence"], 2);
  EXPECT_EQ(sent[0]["snapshot"]["phase"], "idle");
  EXPECT_EQ(sent[0]["snapshot"]["nat"], "unknown");
  EXPECT_EQ(sent[0]["snapshot"]["task_id"], "");
  auto msgs = f.conn->sent("client_diagnostics");
  EXPECT_EQ(msgs[0].group_key, "room-1");
  EXPECT_EQ(msgs[0].sender_id, f.app->GetClientID());

  // Outside a room nothing is sent.
  f.app->setCurrentGroup("");
  f.send();
  EXPECT_EQ(f.payloads().size(), 4u);
}

TEST(ReportsApp, TaskEventsCarryTheActiveTaskOnly) {
  ReportsFixture f;
  auto task = makeTask("t1", "transferring");
  task->ResumeBytes = 500;
  AppTestAccess::setActiveTask(*f.app, task);
  f.app->reports().RecordClientDiagnosticEvent("failed", "path_lost", task);
  f.app->reports().RecordClientDiagnosticEvent("failed", "path_lost", makeTask("t2", "transferring"));
  f.app->reports().RecordClientDiagnosticEvent("auth_expired", "auth_expired", nullptr);
  f.send();
  auto sent = f.payloads();
  ASSERT_EQ(sent.size(), 1u);
  auto events = sent[0]["events"];
  // The snapshot of the task derives an event of its own first.
  std::vector<std::string> stages;
  for (auto& ev : events) stages.push_back(ev.value("stage", "") + ":" + ev.value("task_id", ""));
  EXPECT_EQ(stages, (std::vector<std::string>{"failed:t1", "auth_expired:", sent[0]["snapshot"]["phase"].get<std::string>() + ":t1"}));
  EXPECT_EQ(events[0].value("confirmed_bytes", 0), 500);
  EXPECT_EQ(events[0].value("code", ""), "path_lost");
  EXPECT_EQ(sent[0]["snapshot"]["task_id"], "t1");
}

}  // namespace
}  // namespace pelorvane::app
