/*
 * Produces the forms in which a task is handed out, a detached copy and JSON, and does the byte
 * and progress arithmetic. copyTransferSnapshot copies the whole task and then clears handles that
 * belong to the running transfer. TransferTaskJson uses such a copy when a number cannot be
 * written. ProgressFromBytes builds on ConfirmedBytes, which the phase log also uses, so both
 * count bytes alike.
 */
#include "transfer/task.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"

namespace pelorvane::transfer {

namespace {

void writeRate(JsonWriter& w, std::string_view key, const std::optional<OnlineTransportRate>& r) {
  // Writes nothing, not even the key, when the reading is absent.
  if (!r) return;
  w.Key(key).BeginObject();
  w.Field("bytesPerSecond", static_cast<long long>(r->bytesPerSecond));
  w.Field("lastDataAtUnixMs", static_cast<long long>(r->lastDataAtUnixMs));
  w.EndObject();
}

}  // namespace

bool IsEndedStatus(std::string_view status) {
  return status == task_status::kCompleted || status == task_status::kFailed ||
         status == task_status::kTerminated || status == task_status::kTerminatedByPeer;
}

std::string OnlineTransportRatesJson(const OnlineTransportRates& r) {
  JsonWriter w;
  w.BeginObject();
  w.Field("taskId", r.taskId);
  w.Field("sequence", static_cast<unsigned long long>(r.sequence));
  w.Field("direction", r.direction);
  w.Field("dual", r.dual);
  if (r.closed) w.Field("closed", true);
  writeRate(w, "local", r.local);
  writeRate(w, "previous", r.previous);
  writeRate(w, "peer", r.peer);
  w.EndObject();
  return w.str();
}

TransferTask copyTransferSnapshot(const TransferTask& task) {
  // Value members (rate readings, phase log with its events) copy deeply;
  // path records are never changed once published, so sharing one is a copy.
  TransferTask c = task;
  // These resets touch only the copy: dropping its share of a pointer leaves the task's own in
  // place. Holding a snapshot therefore neither keeps the rate and adaptive state alive nor offers
  // a way to cancel the plugin transfer.
  c.onlineTransportRate.reset();
  c.pluginFileCancel = nullptr;
  c.pluginTaskCancel = CancelFunc();
  c.pluginFailureWrites.clear();
  c.pluginPendingRetry.reset();
  c.pluginSeenCapabilitiesIDs.clear();
  c.adaptiveSignals.reset();
  c.adaptiveState.reset();
  c.adaptivePastSessions.clear();
  return c;
}

std::shared_ptr<TransferTask> copyTransferSnapshot(const TransferTask* task) {
  if (!task) return nullptr;
  return std::make_shared<TransferTask>(copyTransferSnapshot(*task));
}

std::string TransferTaskJson(const TransferTask& t) {
  JsonWriter w;
  w.BeginObject();
  w.Field("id", t.ID);
  w.Field("offerId", t.OfferID);
  if (!t.PeerID.empty()) w.Field("peerId", t.PeerID);
  w.Field("fileName", t.FileName);
  w.Field("fileSize", static_cast<long long>(t.FileSize));
  w.Field("status", t.Status);
  w.Field("direction", t.Direction);
  w.Field("progress", t.Progress);
  w.Field("error", t.Error);
  w.Field("peakSpeed", t.PeakSpeed);
  w.Field("avgSpeed", t.AvgSpeed);
  w.Field("valleySpeed", t.ValleySpeed);
  w.Field("duration", t.Duration);
  w.Field("transport", t.Transport);
  if (t.TransportPath) w.Key("transportPath").Raw(TransportPathJson(*t.TransportPath));
  if (t.OnlineTransportRates) w.Key("onlineTransportRates").Raw(OnlineTransportRatesJson(*t.OnlineTransportRates));
  if (!t.RelayNodeID.empty()) w.Field("relayNodeId", t.RelayNodeID);
  w.Field("relayRecommended", t.RelayRecommended);
  if (!t.RelayCandidates.empty()) {
    w.Key("relayCandidates").BeginArray();
    for (const auto& c : t.RelayCandidates) w.String(c);
    w.EndArray();
  }
  if (!t.RelayGrants.empty()) {
    w.Key("relayGrants").BeginObject();
    // The map iterates in key order, so equal grants always give the same text.
    for (const auto& [k, v] : t.RelayGrants) w.Field(k, v);
    w.EndObject();
  }
  if (!t.QOSClass.empty()) w.Field("qosClass", t.QOSClass);
  if (!t.FileMD5.empty()) w.Field("fileMD5", t.FileMD5);
  w.Field("resumeBytes", static_cast<long long>(t.ResumeBytes));
  w.Field("fallbackToPG", t.FallbackToPG);
  w.Field("latencyMs", static_cast<long long>(t.LatencyMS));
  if (t.NetworkProbeWaiting) w.Field("networkProbeWaiting", true);
  if (t.NetworkProbeDeadlineUnixMs != 0)
    w.Field("networkProbeDeadlineUnixMs", static_cast<long long>(t.NetworkProbeDeadlineUnixMs));
  w.EndObject();
  // Doubles that are not finite are the only way to fail; the page gets 0.
  if (w.err()) {
    // The task is const here and must keep its values, so the zeros go into a copy. The five
    // members listed are all the doubles written above, so the second pass finds only finite ones
    // and the recursion stops after one level.
    TransferTask safe = copyTransferSnapshot(t);
    for (double* d : {&safe.Progress, &safe.PeakSpeed, &safe.AvgSpeed, &safe.ValleySpeed, &safe.Duration})
      if (!std::isfinite(*d)) *d = 0;
    return TransferTaskJson(safe);
  }
  return w.str();
}

int64_t ConfirmedBytes(const TransferTask& task, int64_t b) {
  // With ResumeBytes 300 and FileSize 1000, b = 200 gives 300 and b = 1200 gives 1000. A FileSize
  // of 0 or less counts as unknown and sets no upper limit.
  int64_t c = std::max(task.ResumeBytes, b);
  if (task.FileSize > 0) c = std::min(c, task.FileSize);
  return std::max<int64_t>(c, 0);
}

double ProgressFromBytes(const TransferTask& task, int64_t b) {
  // Tested before the size, so a completed empty file also shows 100.
  if (task.Status == task_status::kCompleted) return 100.0;
  if (task.FileSize <= 0) return task.Progress;
  // Converting before the division keeps the fraction that integer division would lose: 1500 of
  // 2000 bytes gives 75.0.
  double p = double(ConfirmedBytes(task, b)) / double(task.FileSize) * 100.0;
  // With every byte confirmed p is 100, yet the result stays at 99.9 until the status becomes
  // "completed".
  return std::max(0.0, std::min(p, 99.9));
}

}  // namespace pelorvane::transfer
