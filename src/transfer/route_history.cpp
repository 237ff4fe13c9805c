/*
 * Records which routes carried a task's bytes and builds the report of them.
 * RecordTaskRouteEvidenceLocked decides whether file progress has advanced and hands over to
 * RecordObservedRouteLocked, which turns the active path into evidence and merges it into the
 * history. TaskRouteReportLocked later combines that history with the task's status, and
 * WriteRouteReport writes the result as JSON. The shared state is task.routes.
 */
#include "transfer/route_history.h"

#include <algorithm>
#include <array>

#include "base/json.h"
#include "transfer/task.h"

namespace pelorvane::transfer {
namespace {

// The match is exact and case-sensitive: "tcp" is kept, while "TCP" or an empty string becomes
// "unknown".
std::string KnownProtocol(std::string_view p) {
  static constexpr std::array<std::string_view, 5> kKnown{"tcp", "tls", "udp", "https", "quic"};
  return std::ranges::find(kKnown, p) != kKnown.end() ? std::string(p) : std::string("unknown");
}

// "" for a path source that proves nothing.
std::string_view EvidenceSource(std::string_view source) {
  if (source == "transport-ready") return "transport";
  if (source == "ice-selected-pair") return "ice";
  if (source == "builtin-session-status") return "builtin";
  if (source == "native-transfer-status") return "native";
  return "";
}

// The time and the byte count are left out, so the same path with more bytes is still one route.
// The generation is included, so a path with a new Sequence gets an entry of its own.
bool SameRoute(const TransferRouteEvidence& a, const TransferRouteEvidence& b) {
  return a.engine == b.engine && a.route == b.route && a.protocol == b.protocol && a.iceProtocol == b.iceProtocol &&
         a.relayProtocol == b.relayProtocol && a.nodeID == b.nodeID && a.source == b.source &&
         a.generation == b.generation;
}

int64_t NonNegative(int64_t v) { return v < 0 ? 0 : v; }

}  // namespace

std::string RouteEngine(std::string_view transport) {
  if (transport == "DirectP2P" || transport == "ServerSTUNRelay") return "pion";
  if (transport == "ts" || transport == "Tailcat" || transport == "tailcat") return "ts";
  if (transport == "TLSRelay" || transport == "CloudRelay") return "cloud";
  return "unknown";
}

void RecordTaskRouteEvidenceLocked(TransferTask& task) {
  if (task.fileObservedAt == WallTime{}) return;
  TaskRouteState& r = task.routes;
  if (task.fileProgressGeneration < r.sampleGeneration) return;
  // Within one generation only a higher byte count is a new sample. After generation 2 with 500
  // bytes, generation 2 with 500 is skipped, generation 1 with 900 is skipped above, and
  // generation 3 with 100 is taken.
  if (task.fileProgressGeneration == r.sampleGeneration && r.sampleBytes >= task.fileObservedBytes) return;
  // The sample moves on even if the path is then refused, so the same bytes are not tried again.
  r.sampleGeneration = task.fileProgressGeneration;
  r.sampleBytes = task.fileObservedBytes;
  RecordObservedRouteLocked(task, task.fileObservedAt);
}

void RecordObservedRouteLocked(TransferTask& task, WallTime at) {
  const TransportPathState* path = task.TransportPath.get();
  // The task ID is compared so that a path belonging to another task is not credited here.
  if (!path || path->TaskID != task.ID || path->Phase != "active") return;
  if (path->Route != "p2p" && path->Route != "relay") return;
  std::string_view source = EvidenceSource(path->Source);
  if (source.empty()) return;
  TransferRouteEvidence e;
  e.engine = RouteEngine(task.Transport);
  e.route = path->Route;
  e.protocol = KnownProtocol(path->Protocol);
  e.iceProtocol = KnownProtocol(path->ICEProtocol);
  e.relayProtocol = KnownProtocol(path->RelayProtocol);
  e.source = std::string(source);
  // A direct route and the "cloud" engine leave the node ID empty.
  if (e.route == "relay" && e.engine != "cloud") e.nodeID = task.RelayNodeID;
  e.generation = path->Sequence;
  e.observedAtUnixMs = UnixMs(at);
  e.confirmedBytes = NonNegative(task.ResumeBytes);

  TaskRouteState& r = task.routes;
  r.proofAt = at;
  r.final = e;
  // Only the newest entry is compared, so going from route A to B and back to A gives three
  // entries. A merged entry keeps its first observation time; only its byte count moves.
  if (!r.history.empty() && SameRoute(r.history.back(), e)) {
    r.history.back().confirmedBytes = e.confirmedBytes;
  } else if (r.history.size() >= kMaxRouteHistory) {
    // When the history is full the last slot is overwritten: the first 31 routes and the latest
    // survive, and truncated stays set.
    r.history.back() = e;
    r.truncated = true;
  } else {
    r.history.push_back(e);
  }
}

TransferRouteReport TaskRouteReportLocked(TransferTask& task, WallTime now) {
  TransferRouteReport rep;
  if (task.Status == task_status::kCompleted || task.Status == task_status::kFailed) {
    rep.outcome = task.Status;
  } else if ((task.Status == task_status::kTerminated || task.Status == task_status::kTerminatedByPeer) &&
             (task.Direction == "upload" || task.Direction == "download")) {
    // Gives "sender_terminated" or "receiver_terminated". The call can add an event to the phase
    // log. A status that matches neither branch leaves the default "ended".
    rep.outcome = TaskConnectionStateLocked(task, now).phase;
  }
  const TaskRouteState& r = task.routes;
  // A time of 0 means no route was ever recorded, and final then keeps its "unknown" defaults.
  if (r.final.observedAtUnixMs > 0) {
    rep.final = r.final;
    rep.final.confirmedBytes = NonNegative(task.ResumeBytes);
  }
  rep.paths = r.history;
  // The last path gets the same refreshed count as final, so the two agree even if bytes were
  // confirmed after the last sample.
  if (!rep.paths.empty()) rep.paths.back().confirmedBytes = rep.final.confirmedBytes;
  rep.truncated = r.truncated;
  return rep;
}

void WriteRouteEvidence(JsonWriter& w, const TransferRouteEvidence& e) {
  w.BeginObject();
  w.Field("engine", e.engine);
  w.Field("route", e.route);
  w.Field("protocol", e.protocol);
  w.Field("ice_protocol", e.iceProtocol);
  w.Field("relay_protocol", e.relayProtocol);
  w.Field("node_id", e.nodeID);
  w.Field("source", e.source);
  w.Key("observed_at").Int(e.observedAtUnixMs);
  w.Key("confirmed_bytes").Int(e.confirmedBytes);
  w.Key("generation").Uint(e.generation);
  w.EndObject();
}

void WriteRouteReport(JsonWriter& w, const TransferRouteReport& r) {
  w.BeginObject();
  w.Field("version", r.version);
  w.Field("outcome", r.outcome);
  w.Key("final");
  WriteRouteEvidence(w, r.final);
  w.Key("paths").BeginArray();
  for (const auto& p : r.paths) WriteRouteEvidence(w, p);
  w.EndArray();
  w.Field("truncated", r.truncated);
  w.EndObject();
}

}  // namespace pelorvane::transfer
