/*
 * Tests what the App shows of a transfer task: its snapshot, update events, byte progress,
 * connection stages and diagnostics. Each test plants an active task or a kept last snapshot
 * straight into the App through the access structs, calls App methods, then drains the recorded
 * events and compares them. Draining empties the record, so a check covers the events since the
 * previous drain. The interval between progress events is measured on a fake clock that the test
 * advances.
 */
#include "app/transfer/transfer_fixture.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;

TEST(TaskSnapshot, NothingGivesNull) {
  TransferFixture f;
  EXPECT_EQ(f.app->GetTransferSnapshot(), nullptr);
  EXPECT_EQ(f.app->Call("GetTransferSnapshot", "[]"), std::string("null"));
  f.app->emitTaskUpdated();
  auto ev = f.events.take();
  ASSERT_EQ(ev.size(), 1u);
  // Event data is an array of arguments, so having no task is still one argument, null, and not an
  // empty list.
  EXPECT_EQ(ev[0], (std::pair<std::string, std::string>{"task_updated", "[null]"}));
}

TEST(TaskSnapshot, ActiveTaskElseTheLastOneAPeerEnded) {
  TransferFixture f;
  TransferTestAccess::setLastSnapshot(*f.app, makeTask("t_old", "terminated_by_peer"));
  EXPECT_EQ(f.app->GetTransferSnapshot()->ID, "t_old");
  auto active = makeTask("t_new", "transferring");
  // Planted so that the checks below would find the local path if the bound JSON carried it.
  active->Path = "/home/user/secret.bin";
  AppTestAccess::setActiveTask(*f.app, active);
  auto snap = f.app->GetTransferSnapshot();
  EXPECT_EQ(snap->ID, "t_new");
  // Compares pointers: the snapshot must be a separate object, so a caller holding it does not
  // share the live task.
  EXPECT_NE(snap, active);
  auto bound = json::parse(*f.app->Call("GetTransferSnapshot", "[]"));
  EXPECT_EQ(bound["id"], "t_new");
  EXPECT_FALSE(bound.contains("path"));
  EXPECT_EQ(bound.dump().find("secret"), std::string::npos);
}

TEST(TaskDismissal, Errors) {
  TransferFixture f;
  AppTestAccess::setActiveTask(*f.app, makeTask("t_active", "completed"));
  TransferTestAccess::setLastSnapshot(*f.app, makeTask("t_kept", "failed"));
  struct Case {
    const char* id;
    const char* err;
  };
  // One case per rule: a blank ID counts as missing; the active task is refused even though its
  // status is completed; the kept one is refused because it failed and was not ended by the peer;
  // an unknown ID succeeds without an event.
  const Case cases[] = {
      {" \t", "task ID is required"},
      {"t_active", "cannot dismiss an active transfer"},
      {"t_kept", "only a terminated transfer can be dismissed"},
      {"t_other", nullptr},
  };
  for (const auto& c : cases) {
    Status st = f.app->DismissTransferTask(c.id);
    if (c.err) {
      ASSERT_FALSE(st) << c.id;
      EXPECT_EQ(st.error().Message(), c.err);
    } else {
      EXPECT_TRUE(st) << c.id;
    }
  }
  EXPECT_TRUE(f.events.take().empty());
  // The number is rejected while the binding reads its arguments, so the error names the method
  // and the argument position.
  EXPECT_EQ(f.app->Call("DismissTransferTask", "[1]").error().Message(),
            "DismissTransferTask: argument 1 must be a string");
}

TEST(TaskDismissal, ShowsTheActiveTaskOrNullAndNeverTheDismissedOneAgain) {
  for (bool withActive : {true, false}) {
    TransferFixture f;
    TransferTestAccess::setLastSnapshot(*f.app, makeTask("t_peer", "terminated_by_peer"));
    if (withActive) AppTestAccess::setActiveTask(*f.app, makeTask("t_active", "pending"));
    ASSERT_TRUE(f.app->Call("DismissTransferTask", R"(["t_peer"])"));
    // Draining here also leaves the record empty for the last check of the loop.
    auto updates = f.take("task_updated");
    ASSERT_EQ(updates.size(), 1u);
    if (withActive) {
      EXPECT_EQ(updates[0]["id"], "t_active");
    } else {
      EXPECT_TRUE(updates[0].is_null());
    }
    // Dismissing clears the kept snapshot and also remembers the ID, since a late report could
    // otherwise bring the task back.
    EXPECT_TRUE(TransferTestAccess::removed(*f.app, "t_peer"));
    EXPECT_EQ(TransferTestAccess::lastSnapshot(*f.app), nullptr);
    // A worker still reporting it is not heard.
    f.app->emitTaskUpdated(*makeTask("t_peer", "transferring"));
    EXPECT_TRUE(f.events.take().empty());
  }
}

TEST(TaskUpdated, ALateWorkerUpdateNeverOverwritesATaskThePeerEnded) {
  TransferFixture f;
  auto ended = makeTask("t1", "terminated_by_peer");
  ended->Error = "peer_cancelled";
  TransferTestAccess::setLastSnapshot(*f.app, ended);
  // Same ID as the kept snapshot, so the event carries the kept record: the status and error below
  // are those of the ended task, not of this argument.
  f.app->emitTaskUpdated(*makeTask("t1", "transferring"));
  auto ev = f.events.take();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].first, "task_updated");
  auto rec = json::parse(ev[0].second)[0];
  EXPECT_EQ(rec["status"], "terminated_by_peer");
  EXPECT_EQ(rec["error"], "peer_cancelled");
  EXPECT_EQ(ev[1].first, "task_connection_updated");
  // makeTask defaults to a download, so the peer that ended it is the sender.
  EXPECT_EQ(json::parse(ev[1].second)[0]["phase"], "sender_terminated");
  EXPECT_TRUE(f.transfer->rec.has("capture t1"));
}

struct ProgressCase : TransferFixture {
  // 1000 bytes with 100 already confirmed, so the tests start at 10 percent. The base is
  // constructed first, so app exists when the constructor body uses it.
  std::shared_ptr<TransferTask> task = makeTask("t1", "transferring", "download", 1000);
  ProgressCase() {
    task->ResumeBytes = 100;
    AppTestAccess::setActiveTask(*app, task);
  }
  double progress() {
    return TransferTestAccess::read(*app, [&] { return task->Progress; });
  }
  // Drains every event, also those of other names, so a bare call resets the count.
  size_t progressEvents() { return take("task_connection_updated").size(); }
};

TEST(TaskProgress, AcceptsOnlyGrowingCountsWithinTheSizeAndCapsAt999) {
  ProgressCase f;
  auto fp = f.app->beginTaskFileProgress(Context::Background(), f.task);
  EXPECT_EQ(f.progressEvents(), 1u);
  EXPECT_DOUBLE_EQ(f.progress(), 10);
  // Below the current count, equal to it, negative, and one past the size of 1000.
  for (int64_t ignored : {int64_t(50), int64_t(100), int64_t(-1), int64_t(1001)}) {
    fp.observe(ignored);
    EXPECT_DOUBLE_EQ(f.progress(), 10) << ignored;
  }
  EXPECT_EQ(f.progressEvents(), 0u);
  fp.observe(300);
  EXPECT_DOUBLE_EQ(f.progress(), 30);
  EXPECT_TRUE(f.transfer->rec.has("evidence t1 300"));
  fp.observe(1000);
  // 1000 of 1000 would be 100 percent; the cap holds it at 99.9, and even a successful finish
  // leaves it there.
  EXPECT_DOUBLE_EQ(f.progress(), 99.9);
  auto snaps = f.take("task_connection_updated");
  // The clock has not moved: 300 is sent as the first accepted report of this observation, 1000
  // because it completes the file.
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[1]["processedBytes"], 1000);
  EXPECT_EQ(snaps[1]["phase"], "transferring");
  fp.finish(true);
  EXPECT_DOUBLE_EQ(f.progress(), 99.9);
}

TEST(TaskProgress, OneEventPer250msPlusTheLastByte) {
  ProgressCase f;
  auto fp = f.app->beginTaskFileProgress(Context::Background(), f.task);
  f.progressEvents();
  // 799 growing reports at one instant of the fake clock give a single event.
  for (int64_t b = 101; b < 900; ++b) fp.observe(b);
  EXPECT_EQ(f.progressEvents(), 1u);
  f.clock->Advance(249ms);
  // 249 ms after that event, one short of the interval; the next millisecond completes it.
  fp.observe(901);
  EXPECT_EQ(f.progressEvents(), 0u);
  f.clock->Advance(1ms);
  fp.observe(902);
  EXPECT_EQ(f.progressEvents(), 1u);
  // No time has passed since 902, but a count equal to the size is sent regardless of the
  // interval.
  fp.observe(1000);
  EXPECT_EQ(f.progressEvents(), 1u);
}

TEST(TaskProgress, AFailedRouteRollsBackAndStaleObservationsDoNothing) {
  ProgressCase f;
  auto first = f.app->beginTaskFileProgress(Context::Background(), f.task);
  first.observe(700);
  first.finish(false);
  // Back to ResumeBytes, 100 of 1000, and not left at the 70 percent that was observed.
  EXPECT_DOUBLE_EQ(f.progress(), 10);
  EXPECT_EQ(TransferTestAccess::read(*f.app, [&] { return f.task->fileObservedBytes; }), 100);
  first.observe(800);
  EXPECT_DOUBLE_EQ(f.progress(), 10);

  auto second = f.app->beginTaskFileProgress(Context::Background(), f.task);
  // Beginning again replaces the second observation: neither its count nor its failed finish may
  // touch the third, whose 600 still gets through.
  auto third = f.app->beginTaskFileProgress(Context::Background(), f.task);
  second.observe(500);
  second.finish(false);
  EXPECT_DOUBLE_EQ(f.progress(), 10);
  third.observe(600);
  EXPECT_DOUBLE_EQ(f.progress(), 60);

  // An ended task or a cancelled context stops counting.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto fourth = f.app->beginTaskFileProgress(ctx, f.task);
  cancel();
  fourth.observe(700);
  // A new observation starts again from the confirmed bytes.
  EXPECT_DOUBLE_EQ(f.progress(), 10);
  auto fifth = f.app->beginTaskFileProgress(Context::Background(), f.task);
  AppTestAccess::setTaskStatus(*f.app, "completed");
  fifth.observe(900);
  EXPECT_EQ(TransferTestAccess::read(*f.app, [&] { return f.task->fileObservedBytes; }), 100);
}

TEST(TaskProgress, ASizeOfZeroAcceptsNoReport) {
  TransferFixture f;
  auto task = makeTask("t0", "transferring", "download", 0);
  // 42 is planted so that a reset to 0 or a division by the size of zero would show.
  task->Progress = 42;
  AppTestAccess::setActiveTask(*f.app, task);
  auto fp = f.app->beginTaskFileProgress(Context::Background(), task);
  fp.observe(1);
  fp.finish(false);
  EXPECT_DOUBLE_EQ(task->Progress, 42);
  // Not the active task: nothing at all.
  auto other = makeTask("t9", "transferring");
  // Drops what the first half emitted, so the last check sees this observation alone.
  f.events.take();
  auto none = f.app->beginTaskFileProgress(Context::Background(), other);
  none.observe(5);
  none.finish(true);
  EXPECT_TRUE(f.events.take().empty());
}

TEST(TaskStages, OneLogLineAndEventPerStageAndNothingAfterTheEnd) {
  TransferFixture f;
  auto task = makeTask("t1", "transferring");
  AppTestAccess::setActiveTask(*f.app, task);
  f.app->setTaskConnectionStage(task, "attempt", 1);
  f.app->setTaskConnectionStage(task, "retrying", 5, 5s);
  auto snaps = f.take("task_connection_updated");
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[1]["phase"], "retrying");
  EXPECT_EQ(snaps[1]["phaseText"], "暂时未能连接，5 秒后重试");
  std::string log = f.logText();
  // The text says that attempt 1 begins, the number being the third argument. The bracket and the
  // line break pin it as the whole message of its log line.
  EXPECT_NE(log.find("] 开始第 1 次尝试\n"), std::string::npos);
  EXPECT_NE(log.find("] 暂时未能连接，5 秒后重试\n"), std::string::npos);

  AppTestAccess::setTaskStatus(*f.app, "completed");
  f.app->setTaskConnectionStage(task, "saving");
  EXPECT_TRUE(f.events.take().empty());
  EXPECT_EQ(f.logText().find("正在保存文件"), std::string::npos);
  // Another task than the active one is not recorded either.
  f.app->setTaskConnectionStage(makeTask("t2", "transferring"), "saving");
  EXPECT_TRUE(f.events.take().empty());
}

TEST(TaskDiagnostics, ActiveOrLastTaskElseEnded) {
  TransferFixture f;
  TransferTestAccess::setLastSnapshot(*f.app, makeTask("t_peer", "terminated_by_peer", "upload"));
  // An upload this time, so the peer is the receiver and the phase names that side.
  EXPECT_EQ(f.app->GetTaskConnectionDiagnostics("t_peer").Phase, "receiver_terminated");
  auto unknown = json::parse(*f.app->Call("GetTaskConnectionDiagnostics", R"(["nope"])"));
  EXPECT_EQ(unknown["phase"], "ended");
  EXPECT_EQ(unknown["ended"], true);
  EXPECT_EQ(unknown["safeLines"], json::array());
  // Sequence grows from one call to the next, even across IDs that match no task, so a later
  // answer can be told from an earlier one.
  EXPECT_GT(f.app->GetTaskConnectionDiagnostics("").Sequence, unknown["sequence"].get<uint64_t>());
  // Emitting for an empty id does nothing.
  f.app->emitTaskConnectionUpdated("");
  EXPECT_TRUE(f.events.take().empty());
}

}  // namespace
}  // namespace pelorvane::app
