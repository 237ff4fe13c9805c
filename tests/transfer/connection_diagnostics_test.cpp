/*
 * Records connection stages on a TransferTask at chosen times and reads them back as snapshots,
 * which combine the stored phase with the task's status, path and byte counts. Times are passed
 * in, so countdowns and log lines can be checked exactly. A snapshot can itself settle a new phase
 * on the task, so the order of calls within a test matters. Sequence numbers come from one counter
 * shared by all tasks, and the tests compare their order and not their values.
 */
#include "transfer/connection_diagnostics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "transfer/task.h"

namespace pelorvane::transfer {
namespace {

using namespace std::chrono_literals;

// 2023-11-14 22:13:20 in UTC, the time seen in the expected log lines.
const WallTime kT0 = WallTime(std::chrono::seconds(1700000000));

// A running task of 1000 bytes with no stage recorded yet; the size is what the byte counts are
// capped to.
TransferTask runningTask(std::string direction = "download") {
  TransferTask t;
  t.ID = "task_1";
  t.Status = std::string(task_status::kTransferring);
  t.Direction = std::move(direction);
  t.FileSize = 1000;
  return t;
}

// Safe lines are in local time; these tests read them in UTC.
class PhaseLog : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new zone; without it, local times could still follow the one
    // read before.
    tzset();
  }
};

TEST_F(PhaseLog, EveryPhaseHasItsUserAndHeadlineTexts) {
  struct Case {
    const char* phase;
    int value;
    const char* user;
    const char* headline;
  };
  const Case cases[] = {
      {"pending", 0, "等待传输开始", "等待传输开始…"},
      {"attempt", 3, "开始第 3 次尝试", "正在查找可用线路…"},
      {"network_probe", 0, "正在检查连接条件", "正在检查连接条件…"},
      {"candidate_check", 0, "正在查找可用线路", "正在查找可用线路…"},
      {"server_unavailable", 0, "备用线路暂不可用，正在尝试其他线路", "正在查找可用线路…"},
      {"direct_connect", 0, "正在尝试连接对方", "正在尝试连接对方…"},
      {"shared_connect", 0, "正在尝试其他可用线路", "正在尝试其他可用线路…"},
      {"server_connect", 0, "正在尝试备用线路", "正在尝试备用线路…"},
      {"preparing_alternatives", 0, "正在准备备用线路", "正在准备备用线路…"},
      {"path_failed", 0, "当前线路未连通，正在查找其他可用线路", "正在查找可用线路…"},
      {"connected", 0, "已连接，等待文件数据", "已连接，等待文件数据…"},
      {"transferring", 0, "已经开始传输文件", "正在传输文件…"},
      {"verifying", 0, "正在校验文件", "正在校验文件…"},
      {"confirming", 0, "等待对方确认接收", "等待对方确认接收…"},
      {"saving", 0, "正在保存文件", "正在保存文件…"},
      {"save_blocked", 0, "文件已收齐，保存受阻", "文件已收齐，保存受阻"},
      {"completed", 0, "传输完成", "传输完成"},
      {"failed", 0, "暂时无法传输，请稍后重试", "暂时无法传输，请稍后重试"},
      {"sender_terminated", 0, "发送方终止", "发送方终止"},
      {"receiver_terminated", 0, "接收方终止", "接收方终止"},
      {"ended", 0, "该任务已结束或已切换", "该任务已结束或已切换"},
      {"something_new", 0, "等待传输开始", "等待传输开始…"},
  };
  // A phase has two texts: one for the log line and one for the headline, which often ends in an
  // ellipsis and may be more general. An unknown phase reads like pending.
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionProductText(c.phase, c.value), c.user) << c.phase;
    TaskConnectionLog log;
    log.phase = c.phase;
    EXPECT_EQ(ConnectionPhaseText(log, kT0), c.headline) << c.phase;
  }
  // These two carry the wait in seconds, and their headline depends on the time left, so they
  // stand outside the table.
  EXPECT_EQ(ConnectionProductText("retrying", 5), "暂时未能连接，5 秒后重试");
  EXPECT_EQ(ConnectionProductText("resuming", 5), "传输暂时中断，5 秒后重试");
}

TEST_F(PhaseLog, RetryingBecomesResumingOnceBytesAreConfirmedAndCountsDownRoundedUp) {
  TransferTask t = runningTask();
  // The return value is the phase actually stored, which may differ from the one passed in, as the
  // second task below shows.
  EXPECT_EQ(RecordConnectionStage(t, "retrying", 5, 5s, kT0), "retrying");
  ASSERT_TRUE(t.connectionDiagnostics);
  EXPECT_EQ(t.connectionDiagnostics->retryAt, kT0 + 5s);
  EXPECT_EQ(t.connectionDiagnostics->events.back().value, 5);
  // 2.2 s before the try: 3 seconds.
  auto snap = ConnectionSnapshotLocked(t, kT0 + 2800ms);
  EXPECT_EQ(snap.PhaseText, "暂时未能连接，3 秒后重试");
  EXPECT_EQ(snap.RetryAtUnixMs, 1700000005000);
  // At the retry time itself the countdown is over, and the headline turns to searching instead of
  // showing 0 seconds.
  EXPECT_EQ(ConnectionSnapshotLocked(t, kT0 + 5s).PhaseText, "正在查找可用线路…");
  EXPECT_EQ(ConnectionSnapshotLocked(t, kT0 + 9s).PhaseText, "正在查找可用线路…");
  // A log line keeps the wait as it was recorded, while the headline counts down.
  EXPECT_EQ(snap.SafeLines.back(), "[2023-11-14 22:13:20] 暂时未能连接，5 秒后重试");

  TransferTask r = runningTask();
  // Bytes from an earlier run are enough to turn retrying into resuming.
  r.ResumeBytes = 400;
  EXPECT_EQ(RecordConnectionStage(r, "retrying", 5, 5s, kT0), "resuming");
  EXPECT_EQ(ConnectionSnapshotLocked(r, kT0 + 1s).PhaseText, "传输暂时中断，4 秒后重试");
  EXPECT_EQ(ConnectionSnapshotLocked(r, kT0 + 1s).SafeLines.back(), "[2023-11-14 22:13:20] 传输暂时中断，5 秒后重试");
  // A stage without a wait clears the countdown.
  RecordConnectionStage(r, "attempt", 2, 0s, kT0 + 1s);
  // The zero time means that no retry is planned; a snapshot gives it as 0.
  EXPECT_EQ(r.connectionDiagnostics->retryAt, WallTime{});
  EXPECT_EQ(r.connectionDiagnostics->attempt, 2);
}

TEST_F(PhaseLog, AttemptRestartsItsPhaseOthersKeepTheirStart) {
  TransferTask t = runningTask();
  RecordConnectionStage(t, "attempt", 1, 0s, kT0);
  RecordConnectionStage(t, "attempt", 2, 0s, kT0 + 1s);
  // Each attempt is a new start, even though the phase name stays the same.
  EXPECT_EQ(t.connectionDiagnostics->phaseStartedAt, kT0 + 1s);
  RecordConnectionStage(t, "saving", 0, 0s, kT0 + 2s);
  RecordConnectionStage(t, "saving", 0, 0s, kT0 + 3s);
  // Repeating another stage moves only updatedAt. It is still logged, so two attempts and two
  // savings make four events.
  EXPECT_EQ(t.connectionDiagnostics->phaseStartedAt, kT0 + 2s);
  EXPECT_EQ(t.connectionDiagnostics->updatedAt, kT0 + 3s);
  EXPECT_EQ(t.connectionDiagnostics->events.size(), 4u);
}

TEST_F(PhaseLog, KeepsTheNewest64Events) {
  TransferTask t = runningTask();
  for (int i = 1; i <= 70; ++i) RecordConnectionStage(t, "attempt", i, 0s, kT0 + std::chrono::seconds(i));
  auto snap = ConnectionSnapshotLocked(t, kT0 + 80s);
  // 70 events less the oldest 6 leave 64, so the first line is attempt 7 at 22:13:27 and the last
  // is attempt 70 at 22:14:30.
  ASSERT_EQ(snap.SafeLines.size(), 64u);
  EXPECT_EQ(snap.SafeLines.front(), "[2023-11-14 22:13:27] 开始第 7 次尝试");
  EXPECT_EQ(snap.SafeLines.back(), "[2023-11-14 22:14:30] 开始第 70 次尝试");
  EXPECT_EQ(snap.Attempt, 70);
}

TEST_F(PhaseLog, TerminalPhasesFollowStatusAndDirection) {
  struct Case {
    std::string_view status;
    const char* direction;
    const char* phase;
  };
  const Case cases[] = {
      {task_status::kCompleted, "download", "completed"},
      {task_status::kFailed, "upload", "failed"},
      {task_status::kTerminated, "download", "receiver_terminated"},
      {task_status::kTerminatedByPeer, "upload", "receiver_terminated"},
      {task_status::kTerminated, "upload", "sender_terminated"},
      {task_status::kTerminatedByPeer, "download", "sender_terminated"},
  };
  // Direction tells which side this is: a download is the receiver, an upload the sender. A plain
  // termination names this side and one by the peer names the other, so a download ended by its
  // peer gives sender_terminated.
  for (const auto& c : cases) {
    TransferTask t = runningTask(c.direction);
    // Leaves a countdown running, to show that the end of the task clears it.
    RecordConnectionStage(t, "retrying", 5, 5s, kT0);
    t.Status = std::string(c.status);
    auto snap = ConnectionSnapshotLocked(t, kT0 + 1s);
    EXPECT_EQ(snap.Phase, c.phase) << c.status << " " << c.direction;
    EXPECT_TRUE(snap.Ended);
    EXPECT_EQ(snap.RetryAtUnixMs, 0);
    EXPECT_EQ(snap.ActivityText, "这项任务已结束");
    // Settled once: a second snapshot adds no event.
    size_t events = t.connectionDiagnostics->events.size();
    ConnectionSnapshotLocked(t, kT0 + 2s);
    EXPECT_EQ(t.connectionDiagnostics->events.size(), events);
  }
}

TEST_F(PhaseLog, DerivesTransferringProbeAndConnected) {
  TransferTask t = runningTask();
  // Counts even with no stage recorded.
  t.NetworkProbeWaiting = true;
  EXPECT_EQ(ConnectionSnapshotLocked(t, kT0).Phase, "network_probe");
  t.NetworkProbeWaiting = false;

  // An active path while a mode connects: connected.
  RecordConnectionStage(t, "server_connect", 0, 0s, kT0);
  TransportPathState path;
  path.Route = "relay";
  path.Phase = "active";
  // The path is handed over as a shared constant object, so a change of path means setting a new
  // one.
  t.TransportPath = std::make_shared<const TransportPathState>(path);
  EXPECT_EQ(ConnectionSnapshotLocked(t, kT0 + 1s).Phase, "connected");

  // Bytes growing: transferring, with the observation's time.
  t.fileObservedBytes = 300;
  t.fileObservedAt = kT0 + 2s;
  auto snap = ConnectionSnapshotLocked(t, kT0 + 3s);
  EXPECT_EQ(snap.Phase, "transferring");
  EXPECT_EQ(snap.ProcessedBytes, 300);
  // Gives the time the bytes were seen, kT0 + 2 s, and not that of the snapshot, kT0 + 3 s.
  EXPECT_EQ(snap.LastProgressAtUnixMs, 1700000002000);
  // An active path no longer changes a transferring phase.
  EXPECT_EQ(ConnectionSnapshotLocked(t, kT0 + 4s).Phase, "transferring");
  // Bytes above the size are capped; a file of size 0 never is.
  t.fileObservedBytes = 5000;
  EXPECT_EQ(ConnectionSnapshotLocked(t, kT0 + 5s).ProcessedBytes, 1000);
  TransferTask empty = runningTask();
  // With a size of 0 there is nothing to cap to, so the observed count passes through unchanged.
  empty.FileSize = 0;
  empty.fileObservedBytes = 5000;
  EXPECT_EQ(ConnectionSnapshotLocked(empty, kT0).ProcessedBytes, 5000);
}

TEST_F(PhaseLog, SaveBlockedAlwaysAsksToFreeTheFile) {
  TransferTask t = runningTask();
  RecordConnectionStage(t, "save_blocked", 0, 0s, kT0);
  EXPECT_EQ(ConnectionSnapshotLocked(t, kT0).ActivityText, "请关闭占用文件的程序，或检查接收目录的权限和空间");
  TransferTask u = runningTask();
  // For comparison, a running task that is not blocked gets the ordinary activity text.
  EXPECT_EQ(ConnectionSnapshotLocked(u, kT0).ActivityText, "后台正在响应");
}

TEST_F(PhaseLog, SequencesGrowAcrossTasksAndUnknownTasksAnswerEnded) {
  TransferTask a = runningTask(), b = runningTask();
  // Taking a snapshot draws a number even when no stage was recorded, and b's falls between the
  // two of a.
  uint64_t s1 = ConnectionSnapshotLocked(a, kT0).Sequence;
  uint64_t s2 = ConnectionSnapshotLocked(b, kT0).Sequence;
  RecordConnectionStage(a, "attempt", 1, 0s, kT0);
  uint64_t s3 = a.connectionDiagnostics->sequence;
  EXPECT_LT(s1, s2);
  EXPECT_LT(s2, s3);
  auto ended = EndedConnectionSnapshot("", kT0);
  // A snapshot for a task that is not known draws from the same counter, so it ranks as newer than
  // those before it.
  EXPECT_GT(ended.Sequence, s3);
  EXPECT_EQ(TaskConnectionDiagnosticsJson(ended),
            R"({"taskId":"","sequence":)" + std::to_string(ended.Sequence) +
                R"(,"observedAtUnixMs":1700000000000,"updatedAtUnixMs":0,"phase":"ended","phaseStartedAtUnixMs":0,)"
                R"("retryAtUnixMs":0,"lastProgressAtUnixMs":0,"attempt":0,"fileBytes":0,"processedBytes":0,)"
                R"("phaseText":"该任务已结束或已切换","activityText":"这项任务已结束","safeLines":[],"ended":true})");
}

TEST_F(PhaseLog, SnapshotGoldenJson) {
  TransferTask t = runningTask();
  t.ResumeBytes = 250;
  RecordConnectionStage(t, "attempt", 1, 0s, kT0);
  // Stored as resuming because of the 250 resumed bytes. The retry is due at kT0 + 1 s + 5 s, so 4
  // seconds are left at the snapshot, and its value of 5 leaves the attempt at 1.
  RecordConnectionStage(t, "retrying", 5, 5s, kT0 + 1s);
  auto snap = ConnectionSnapshotLocked(t, kT0 + 2s);
  EXPECT_EQ(TaskConnectionDiagnosticsJson(snap),
            R"({"taskId":"task_1","sequence":)" + std::to_string(snap.Sequence) +
                R"(,"observedAtUnixMs":1700000002000,"updatedAtUnixMs":1700000001000,"phase":"resuming",)"
                R"("phaseStartedAtUnixMs":1700000001000,"retryAtUnixMs":1700000006000,"lastProgressAtUnixMs":0,)"
                R"("attempt":1,"fileBytes":1000,"processedBytes":250,"phaseText":"传输暂时中断，4 秒后重试",)"
                R"("activityText":"后台正在响应","safeLines":["[2023-11-14 22:13:20] 开始第 1 次尝试",)"
                R"("[2023-11-14 22:13:21] 传输暂时中断，5 秒后重试"],"ended":false})");
}

}  // namespace
}  // namespace pelorvane::transfer
