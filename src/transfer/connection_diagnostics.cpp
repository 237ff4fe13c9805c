/*
 * Keeps the phase log of a task's connection and turns it into snapshots and JSON for the page.
 * Stages reported through RecordConnectionStage and phases derived by TaskConnectionStateLocked
 * both enter the log through enterPhase. ConnectionSnapshotLocked runs the same derivation before
 * it reads, so taking a snapshot can itself change the log. Sequence numbers come from one counter
 * shared by all tasks.
 */
#include "transfer/connection_diagnostics.h"

#include <fmt/format.h>

#include <atomic>
#include <ctime>

#include "base/json.h"
#include "transfer/task.h"

namespace pelorvane::transfer {

namespace {

// Atomic because NextDiagnosticsSequence takes no task and asks for no lock.
std::atomic<uint64_t> diagnosticsSequence{0};

// The two texts serve different places: user fills the dated event lines, headline fills the
// snapshot's PhaseText. The two retry phases have an empty headline because ConnectionPhaseText
// builds theirs from the time left.
struct PhaseTexts {
  std::string_view phase;
  std::string_view user;  // "{}" takes the value
  std::string_view headline;
};

// "…" is U+2026.
constexpr PhaseTexts kPhases[] = {
    {"pending", "等待传输开始", "等待传输开始…"},
    {"attempt", "开始第 {} 次尝试", "正在查找可用线路…"},
    {"retrying", "暂时未能连接，{} 秒后重试", ""},
    {"resuming", "传输暂时中断，{} 秒后重试", ""},
    {"network_probe", "正在检查连接条件", "正在检查连接条件…"},
    {"candidate_check", "正在查找可用线路", "正在查找可用线路…"},
    {"server_unavailable", "备用线路暂不可用，正在尝试其他线路", "正在查找可用线路…"},
    {"direct_connect", "正在尝试连接对方", "正在尝试连接对方…"},
    {"shared_connect", "正在尝试其他可用线路", "正在尝试其他可用线路…"},
    {"server_connect", "正在尝试备用线路", "正在尝试备用线路…"},
    {"preparing_alternatives", "正在准备备用线路", "正在准备备用线路…"},
    {"path_failed", "当前线路未连通，正在查找其他可用线路", "正在查找可用线路…"},
    {"connected", "已连接，等待文件数据", "已连接，等待文件数据…"},
    {"transferring", "已经开始传输文件", "正在传输文件…"},
    {"verifying", "正在校验文件", "正在校验文件…"},
    {"confirming", "等待对方确认接收", "等待对方确认接收…"},
    {"saving", "正在保存文件", "正在保存文件…"},
    {"save_blocked", "文件已收齐，保存受阻", "文件已收齐，保存受阻"},
    {"completed", "传输完成", "传输完成"},
    {"failed", "暂时无法传输，请稍后重试", "暂时无法传输，请稍后重试"},
    {"sender_offline", "发送方已离开房间，等待对方回来", "发送方已离开房间，等待对方回来…"},
    {"sender_terminated", "发送方终止", "发送方终止"},
    {"receiver_terminated", "接收方终止", "接收方终止"},
    {"ended", "该任务已结束或已切换", "该任务已结束或已切换"},
};

constexpr std::string_view kDefaultUserText = "等待传输开始";
constexpr std::string_view kSearchingText = "正在查找可用线路…";
constexpr std::string_view kActivityRunning = "后台正在响应";
constexpr std::string_view kActivityEnded = "这项任务已结束";
constexpr std::string_view kActivitySaveBlocked = "请关闭占用文件的程序，或检查接收目录的权限和空间";

const PhaseTexts* findPhase(std::string_view phase) {
  for (const auto& p : kPhases)
    if (p.phase == phase) return &p;
  return nullptr;
}

// Seconds until t, rounded up; 0 for a time passed or unset.
int64_t secondsUntil(WallTime t, WallTime now) {
  if (t == WallTime{} || t <= now) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - now).count();
  // Adding one nanosecond less than a second before dividing rounds up: 4.2 s left gives 5, and a
  // single nanosecond gives 1. The countdown therefore never shows 0 while time remains.
  return (ns + 999'999'999) / 1'000'000'000;
}

// The one place where a phase changes. It stamps the log, takes a new sequence number and appends
// an event, even when the phase is the same as before.
void enterPhase(TaskConnectionLog& log, std::string_view phase, int value, WallTime t) {
  log.updatedAt = t;
  log.sequence = NextDiagnosticsSequence();
  // A repeated phase keeps its first start time, so its age goes on counting. "attempt" is the
  // exception: each try starts its own clock.
  if (log.phase != phase || phase == "attempt") {
    log.phase = std::string(phase);
    log.phaseStartedAt = t;
  }
  // Once 64 events are held, the oldest goes out for each new one.
  log.events.push_back(TaskConnectionEvent{t, std::string(phase), value});
  while (log.events.size() > kMaxConnectionEvents) log.events.pop_front();
}

// The phase a task's status settles, or "".
std::string_view terminalPhase(const TransferTask& task) {
  if (task.Status == task_status::kFailed) return "failed";
  if (task.Status == task_status::kCompleted) return "completed";
  if (task.Status == task_status::kTerminated || task.Status == task_status::kTerminatedByPeer) {
    // "terminated" is read as ended on this side and "terminated_by_peer" as ended on the other. A
    // download ended here and an upload ended by the peer both mean the receiver stopped. Any
    // other combination, an empty Direction included, counts as the sender.
    const bool receiverEnded = (task.Status == task_status::kTerminated && task.Direction == "download") ||
                               (task.Status == task_status::kTerminatedByPeer && task.Direction == "upload");
    return receiverEnded ? "receiver_terminated" : "sender_terminated";
  }
  return {};
}

}  // namespace

// fetch_add returns the old value, so adding 1 makes the first number 1 and leaves 0 for a log
// that has none yet.
uint64_t NextDiagnosticsSequence() { return diagnosticsSequence.fetch_add(1) + 1; }

int64_t UnixMs(WallTime t) {
  // The unset time is tested by itself so that it gives 0, the page's value for no time, whatever
  // epoch the clock uses.
  if (t == WallTime{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string ConnectionProductText(std::string_view phase, int value) {
  const PhaseTexts* p = findPhase(phase);
  if (!p) return std::string(kDefaultUserText);
  if (p->user.find("{}") == std::string_view::npos) return std::string(p->user);
  // The pattern comes from the table at run time, so it has to be wrapped in fmt::runtime to pass
  // fmt's compile-time format check.
  return fmt::format(fmt::runtime(p->user), value);
}

std::string ConnectionPhaseText(const TaskConnectionLog& log, WallTime now) {
  if (log.phase == "retrying" || log.phase == "resuming") {
    // The seconds are counted from retryAt at each call rather than taken from the recorded value,
    // so the headline counts down between snapshots. Once the time has passed, the searching text
    // stands in until a new stage is reported.
    int64_t s = secondsUntil(log.retryAt, now);
    if (s <= 0) return std::string(kSearchingText);
    return ConnectionProductText(log.phase, static_cast<int>(std::min<int64_t>(s, INT32_MAX)));
  }
  const PhaseTexts* p = findPhase(log.phase);
  if (!p) return ConnectionProductText(log.phase, 0) + "…";
  return std::string(p->headline);
}

std::string SafeLine(WallTime at, std::string_view text) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
  std::tm tm{};
  localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as 2025-01.
  return fmt::format("[{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}] {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, text);
}

// The order of the steps matters: byte progress first, then the terminal phase, then the probe
// flag and the path. With an unchanged task a second call adds no event. The returned reference
// points into the task's own log and is valid only while that log is in place.
TaskConnectionLog& TaskConnectionStateLocked(TransferTask& task, WallTime now) {
  if (!task.connectionDiagnostics) {
    TaskConnectionLog log;
    log.phase = "pending";
    log.phaseStartedAt = log.updatedAt = now;
    // Starting from ResumeBytes keeps the bytes of an earlier run from looking like new progress.
    log.confirmedBytes = task.ResumeBytes;
    log.sequence = NextDiagnosticsSequence();
    task.connectionDiagnostics = std::move(log);
  }
  TaskConnectionLog& log = *task.connectionDiagnostics;
  const std::string_view terminal = terminalPhase(task);

  const int64_t c = ConfirmedBytes(task, task.fileObservedBytes);
  // The count may also fall. Going from 100 to 150 records progress and may enter "transferring";
  // going from 150 back to 100 only stores the count and takes a new sequence number.
  if (c != log.confirmedBytes) {
    const bool grew = c > log.confirmedBytes;
    log.confirmedBytes = c;
    if (grew) log.lastFileProgress = task.fileObservedAt != WallTime{} ? task.fileObservedAt : now;
    log.sequence = NextDiagnosticsSequence();
    // An ended task must not go back to "transferring" because its last bytes are noticed late,
    // hence the test on terminal.
    if (grew && terminal.empty() && log.phase != "transferring") enterPhase(log, "transferring", 0, now);
  }

  // Returns early so that a probe flag or an active path left on an ended task cannot move it out
  // of its final phase. Clearing retryAt removes a countdown that no longer applies.
  if (!terminal.empty()) {
    if (log.phase != terminal) enterPhase(log, terminal, 0, now);
    log.retryAt = WallTime{};
    return log;
  }
  if (task.NetworkProbeWaiting && log.phase != "network_probe") enterPhase(log, "network_probe", 0, now);
  // Only the three connect phases may become "connected". Without this test an active path would
  // pull a task back from "transferring" or "verifying".
  if (task.TransportPath && task.TransportPath->Phase == "active" &&
      (log.phase == "direct_connect" || log.phase == "shared_connect" || log.phase == "server_connect")) {
    enterPhase(log, "connected", 0, now);
  }
  return log;
}

std::string RecordConnectionStage(TransferTask& task, std::string_view phase, int value, Duration wait,
                                  WallTime now) {
  // The derivation runs first so that confirmedBytes is current when the choice between "retrying"
  // and "resuming" is made below.
  TaskConnectionLog& log = TaskConnectionStateLocked(task, now);
  std::string stored(phase);
  if (phase == "attempt") log.attempt = value;
  if (phase == "retrying" && log.confirmedBytes > 0) stored = "resuming";
  // Each stage drops the previous retry time, so a countdown lasts only as long as the stage that
  // set it.
  log.retryAt = WallTime{};
  if (wait > Duration::zero()) log.retryAt = now + std::chrono::duration_cast<WallTime::duration>(wait);
  enterPhase(log, stored, value, now);
  return stored;
}

TaskConnectionDiagnostics ConnectionSnapshotLocked(TransferTask& task, WallTime now) {
  const TaskConnectionLog& log = TaskConnectionStateLocked(task, now);
  TaskConnectionDiagnostics d;
  d.TaskID = task.ID;
  d.Sequence = log.sequence;
  d.ObservedAtUnixMs = UnixMs(now);
  d.UpdatedAtUnixMs = UnixMs(log.updatedAt);
  d.Phase = log.phase;
  d.PhaseStartedAtUnixMs = UnixMs(log.phaseStartedAt);
  d.RetryAtUnixMs = UnixMs(log.retryAt);
  d.LastProgressAtUnixMs = UnixMs(log.lastFileProgress);
  d.Attempt = log.attempt;
  d.FileBytes = task.FileSize;
  d.ProcessedBytes = log.confirmedBytes;
  d.PhaseText = ConnectionPhaseText(log, now);
  d.Ended = IsEndedStatus(task.Status);
  // The blocked-save advice is chosen before the ended text, since it tells the user what to do.
  d.ActivityText = std::string(log.phase == "save_blocked" ? kActivitySaveBlocked
                               : d.Ended                   ? kActivityEnded
                                                           : kActivityRunning);
  d.SafeLines.reserve(log.events.size());
  // Each line is built from the event's own value, so a past "retrying" line keeps its original
  // seconds while PhaseText counts down.
  for (const auto& e : log.events) d.SafeLines.push_back(SafeLine(e.at, ConnectionProductText(e.phase, e.value)));
  return d;
}

TaskConnectionDiagnostics EndedConnectionSnapshot(std::string_view taskID, WallTime now) {
  TaskConnectionDiagnostics d;
  d.TaskID = std::string(taskID);
  // A fresh number places this answer after every snapshot numbered earlier. The byte counts and
  // the other times stay 0 because no task is at hand.
  d.Sequence = NextDiagnosticsSequence();
  d.ObservedAtUnixMs = UnixMs(now);
  d.Phase = "ended";
  d.PhaseText = ConnectionProductText("ended", 0);
  d.ActivityText = std::string(kActivityEnded);
  d.Ended = true;
  return d;
}

std::string TaskConnectionDiagnosticsJson(const TaskConnectionDiagnostics& d) {
  JsonWriter w;
  w.BeginObject();
  w.Field("taskId", d.TaskID);
  w.Field("sequence", static_cast<unsigned long long>(d.Sequence));
  w.Field("observedAtUnixMs", static_cast<long long>(d.ObservedAtUnixMs));
  w.Field("updatedAtUnixMs", static_cast<long long>(d.UpdatedAtUnixMs));
  w.Field("phase", d.Phase);
  w.Field("phaseStartedAtUnixMs", static_cast<long long>(d.PhaseStartedAtUnixMs));
  w.Field("retryAtUnixMs", static_cast<long long>(d.RetryAtUnixMs));
  w.Field("lastProgressAtUnixMs", static_cast<long long>(d.LastProgressAtUnixMs));
  w.Field("attempt", d.Attempt);
  w.Field("fileBytes", static_cast<long long>(d.FileBytes));
  w.Field("processedBytes", static_cast<long long>(d.ProcessedBytes));
  w.Field("phaseText", d.PhaseText);
  w.Field("activityText", d.ActivityText);
  w.Key("safeLines").BeginArray();
  for (const auto& l : d.SafeLines) w.String(l);
  w.EndArray();
  w.Field("ended", d.Ended);
  w.EndObject();
  return w.str();
}

}  // namespace pelorvane::transfer
