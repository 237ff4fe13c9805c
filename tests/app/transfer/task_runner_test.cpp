// The task runner with scripted modes.
#include <future>
#include <stdexcept>

#include "app/transfer/transfer_fixture.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;

struct RunnerCase : TransferFixture {
  std::shared_ptr<TransferTask> task = makeTask("t1", "pending");
  RunnerCase() { AppTestAccess::setActiveTask(*app, task); }
  // Reads through the access helper instead of touching the field, since a runner on another
  // thread may be changing it.
  std::string status() {
    return TransferTestAccess::read(*app, [&] { return task->Status; });
  }
};

TEST(TaskRunner, TwoRunnersRaceForOneTaskAndOneCompletesIt) {
  RunnerCase f;
  f.transfer->onMode = [](const std::string&, const TaskRef&) { return Status(Ok()); };
  auto a = std::async(std::launch::async, [&] { f.app->processQueue(); });
  auto b = std::async(std::launch::async, [&] { f.app->processQueue(); });
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  // Both calls may find the same pending task, but just one may claim it. The other returns
  // without running a mode, which shows as a single entry here.
  EXPECT_EQ(f.transfer->modes(), (std::vector<std::string>{"PGRelay"}));
  EXPECT_EQ(f.status(), "completed");
  EXPECT_DOUBLE_EQ(f.task->Progress, 100.0);
  EXPECT_TRUE(f.task->queueDone->Fired());
  EXPECT_FALSE(TransferTestAccess::isTransferring(*f.app));
  EXPECT_EQ(TransferTestAccess::transferStatus(*f.app), "传输完成");
  // The text ends in a space because the error part after "true" is empty; a failure puts its
  // message there. The record may be made after processQueue returns, hence the polling.
  EXPECT_TRUE(eventuallyTrue([&] { return f.transfer->rec.has("relayExec t1 Unknown true "); }));
  EXPECT_TRUE(f.transfer->rec.has("complete t1 completed Unknown"));
  // Announced in order: the status line, then the task; the first update showed "transferring".
  std::vector<std::string> tail;
  std::vector<json> updates;
  for (auto& [n, d] : f.events.take()) {
    if (n == "transfer_status" || n == "task_updated") tail.push_back(n);
    if (n == "task_updated") updates.push_back(json::parse(d)[0]);
  }
  ASSERT_GE(tail.size(), 3u);
  // Just the last two are compared, as the number of updates before them is not fixed.
  EXPECT_EQ(std::vector<std::string>(tail.end() - 2, tail.end()),
            (std::vector<std::string>{"transfer_status", "task_updated"}));
  EXPECT_EQ(updates.front()["status"], "transferring");
  EXPECT_EQ(updates.back()["status"], "completed");
  EXPECT_EQ(updates.back()["progress"], 100);
  EXPECT_EQ(f.take("error").size(), 0u);
}

TEST(TaskRunner, FailuresReportTelemetryExceptForReasonCodes) {
  struct Case {
    const char* modeError;
    const char* shown;
    bool telemetry;
  };
  // A reason code is shown unchanged and sends no telemetry. Other text is replaced: "boom" is
  // shown as the general failure message, and the telemetry line carries that message too, not
  // "boom".
  const Case cases[] = {{"peer_offline", "peer_offline", false}, {"boom", "传输失败，请稍后重试", true}};
  for (const auto& c : cases) {
    RunnerCase f;
    f.transfer->onMode = [&f, &c](const std::string&, const TaskRef&) -> Status {
      // The server says the sender is gone: the loop stops with this error.
      f.app->handleRelayExhausted(common::RelayExhaustedPayload{.task_id = "t1", .reason = "sender offline"});
      return Fail(c.modeError);
    };
    f.app->processQueue();
    EXPECT_EQ(f.status(), "failed") << c.modeError;
    EXPECT_FALSE(TransferTestAccess::relayMarked(*f.app, "t1")) << "an ended task leaves no mark behind";
    EXPECT_EQ(f.task->Error, c.shown);
    auto errors = f.take("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], c.shown);
    EXPECT_EQ(TransferTestAccess::transferStatus(*f.app), "传输失败");
    EXPECT_TRUE(eventuallyTrue([&] { return f.transfer->rec.has(fmt::format("relayExec t1 Unknown false {}", c.shown)); }));
    std::vector<std::string> want;
    if (c.telemetry) want.push_back(fmt::format("{} | transport=Unknown file=file.bin size=1000 | t1 | peer-b", c.shown));
    EXPECT_EQ(f.transfer->telemetry, want) << c.modeError;
  }
}

TEST(TaskRunner, RelayNoticesMarkOnlyTasksThatHaveNotEnded) {
  RunnerCase f;
  auto notice = [&](std::string id) {
    f.app->handleRelayExhausted(common::RelayExhaustedPayload{.task_id = std::move(id), .reason = "sender offline"});
  };
  // t_last is known here as the last task, and its status is final, so the notice must leave it
  // unmarked, whereas t1 is active and still pending.
  TransferTestAccess::setLastSnapshot(*f.app, makeTask("t_last", "terminated_by_peer"));
  notice("t1");
  notice("t_last");
  EXPECT_TRUE(TransferTestAccess::relayMarked(*f.app, "t1"));
  EXPECT_FALSE(TransferTestAccess::relayMarked(*f.app, "t_last"));
  // Tasks not known here are marked up to a bound; the active task always is.
  for (int i = 0; i < 1000; ++i) notice("other_" + std::to_string(i));
  // Adds one for each id still marked. The bounds below accept 1 to 256 of the 1000, so the marks
  // must be capped, but the test does not fix which ids keep theirs.
  size_t others = 0;
  for (int i = 0; i < 1000; ++i) others += TransferTestAccess::relayMarked(*f.app, "other_" + std::to_string(i));
  EXPECT_GT(others, 0u);
  EXPECT_LE(others, 256u);
  // t1 was marked before the flood, so this also shows that filling the bound does not push out
  // the active task's mark.
  EXPECT_TRUE(TransferTestAccess::relayMarked(*f.app, "t1"));
  // An active task that already ended gets no mark: its runner, which would
  // remove it, is gone.
  auto ended = makeTask("t2", "failed");
  AppTestAccess::setActiveTask(*f.app, ended);
  notice("t2");
  EXPECT_FALSE(TransferTestAccess::relayMarked(*f.app, "t2"));
}

TEST(TaskRunner, LeavingTheRoomReleasesTheRunnersTask) {
  RunnerCase f;
  // Makes the task look held by a runner without starting one, so that finalizeTransferTask can be
  // called by hand after the room is left.
  TransferTestAccess::setRunner(*f.app, f.task);
  f.app->LeaveGroup();
  EXPECT_FALSE(TransferTestAccess::isTransferring(*f.app));
  EXPECT_TRUE(TransferTestAccess::runnerHolds(*f.app, nullptr));
  // The runner that held it finds the task gone and changes nothing.
  EXPECT_EQ(f.app->finalizeTransferTask(f.task, Ok()), nullptr);
  EXPECT_EQ(f.status(), "pending");
}

TEST(TaskRunner, ATaskTerminatedMidTransferIsNotAnnouncedAndTheNextRequestStarts) {
  RunnerCase f;
  const std::string me = f.app->GetClientID();
  f.task->Direction = "upload";
  AppTestAccess::addOffer(*f.app, FileOffer{0, "offer_x", "next.bin", 5, "", me, "available", "/tmp/next.bin"});
  TransferTestAccess::queueRequest(*f.app, QueuedFileReq{"offer_x", "peer-c", "task_c", common::JsonValue(json::object()), {}});
  Signal entered, release;
  // Shared with the callback because the next task's runner may call it while this test is
  // unwinding. entered and release are destroyed before f; once the flag is false, a call touches
  // just the flag, which the callback co-owns.
  auto first = std::make_shared<std::atomic<bool>>(true);
  f.transfer->onMode = [&, first](const std::string&, const TaskRef&) -> Status {
    if (first->exchange(false)) {
      entered.Fire();
      release.WaitFor(10s);
    }
    return Fail("pg stopped");
  };
  auto run = std::async(std::launch::async, [&] { f.app->processQueue(); });
  ASSERT_TRUE(entered.WaitFor(10s));
  // Termination lands while the mode is held in release.WaitFor, so the failure it returns later
  // belongs to a task that has already ended.
  ASSERT_TRUE(f.app->TerminateTask());
  EXPECT_EQ(f.app->GetTransferSnapshot(), nullptr);
  release.Fire();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.status(), "terminated");
  EXPECT_TRUE(f.task->queueDone->Fired());
  // One removal with one reason: TerminateTask and the returning runner must not both announce the
  // end.
  EXPECT_EQ(f.count("task_removed", R"("taskId":"t1")"), 1u);
  EXPECT_EQ(f.count("task_removed", R"("reason":"local_termination")"), 1u);
  EXPECT_EQ(f.count("error"), 0u);
  // The next queued receiver is served.
  auto next = AppTestAccess::activeTask(*f.app);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ID, "task_c");
  EXPECT_EQ(next->PeerID, "peer-c");
  // No completion from the runner: no error, no status line of its own.
  EXPECT_NE(TransferTestAccess::transferStatus(*f.app), "传输失败");
  EXPECT_FALSE(f.transfer->rec.has("relayExec t1 Unknown false pg stopped"));
  auto calls = f.transfer->rec.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "complete t1 terminated Unknown"), 1);
  // The peer is told (the writer lock is polled on the App's clock while the
  // next task's runner writes too). The clock moves at a quarter of real
  // pace: the notice's six seconds must not pass before its thread runs.
  EXPECT_TRUE(advanceUntil(*f.clock, [&] { return !f.peer->sent("task_term").empty(); }, 10ms, 60s, 40ms));
}

TEST(TaskRunner, AFaultIsCaughtAndReleasesTheWorkingFlags) {
  RunnerCase f;
  f.transfer->onMode = [](const std::string&, const TaskRef&) -> Status { throw std::runtime_error("boom"); };
  f.app->processQueue();
  EXPECT_TRUE(f.sawStdErr("[processQueue] recovered from panic: boom"));
  EXPECT_FALSE(TransferTestAccess::isTransferring(*f.app));
  // Catching the fault ends the run, not the task: the status stays where the run had set it,
  // while queueDone still fires, so whoever waits on it is let go.
  EXPECT_EQ(f.status(), "transferring");
  EXPECT_TRUE(f.task->queueDone->Fired());
}

TEST(TaskRunner, AFailedProbeWaitLeavesTheTaskPending) {
  RunnerCase f;
  f.transfer->probe = Fail("probe failed");
  f.app->processQueue();
  EXPECT_EQ(f.status(), "pending");
  EXPECT_TRUE(f.transfer->modes().empty());
  // Null, not merely unfired: the run stops at the probe before it gives the task a queueDone.
  EXPECT_FALSE(f.task->queueDone);
}

}  // namespace
}  // namespace pelorvane::app
