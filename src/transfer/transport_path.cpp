/*
 * Turns what is known about a transfer's route into path records and their JSON. A path starts as
 * the connecting default, a declared relay protocol or a plugin snapshot, and NewTransportPath
 * then stamps it with a task and a sequence number. ManagerPathIsNewer orders paths by generation
 * and revision, not by that number. Apart from the sequence counter, results depend on the
 * arguments alone.
 */
#include "transfer/transport_path.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "base/json.h"

namespace pelorvane::transfer {

namespace {

std::atomic<uint64_t> pathSequence{0};

// The result points into s, so s must outlive it. For " udp\n" the first kept index is 1 and the
// last 3, which gives length 3.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Leaves the key out when the value is empty.
void optField(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Field(key, v);
}

}  // namespace

uint64_t NextTransportPathSequence() { return pathSequence.fetch_add(1) + 1; }

TransportPathState NewTransportPath(const P2PPathState& path, std::string_view taskID) {
  TransportPathState s;
  // Assigns just the base part; the task and the number are added below.
  static_cast<P2PPathState&>(s) = path;
  s.TaskID = std::string(taskID);
  s.Sequence = NextTransportPathSequence();
  return s;
}

P2PPathState ConnectingPath() {
  P2PPathState p;
  p.Route = "unknown";
  p.Phase = "connecting";
  return p;
}

bool ManagerPathIsNewer(const TransportPathState* current, const P2PPathState& path) {
  if (!current) return true;
  // Revisions count only within one generation. Against generation 2, revision 9, a path 3/1 is
  // newer, while 1/20 and a repeated 2/9 are not.
  if (path.Generation != current->Generation) return path.Generation > current->Generation;
  return path.Revision > current->Revision;
}

std::string RelayPathProtocol(std::string_view text) {
  std::string p(trimSpace(text));
  // The unsigned char parameter matters: std::tolower is undefined for negative char values.
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (std::string_view known : {"udp", "tcp", "quic", "tls", "https"})
    if (p == known) return p;
  return {};
}

P2PPathState DeclaredRelayPath(std::string_view protocol) {
  P2PPathState p;
  p.Route = "relay";
  // An unknown protocol still yields an active relay path; its Protocol is empty, so
  // TransportPathJson omits it.
  p.Protocol = RelayPathProtocol(protocol);
  p.Phase = "active";
  p.Source = "transport-ready";
  return p;
}

std::string FinishedPathPhase(std::string_view status, std::string_view error) {
  // Tested before the error, so a terminated task that also carries an error text ends as
  // "closed".
  if (status == "terminated" || status == "terminated_by_peer") return "closed";
  if (status == "failed" || !error.empty()) return "failed";
  return "completed";
}

std::optional<std::string> ConfirmedPathTransport(const P2PPathState& path) {
  if (path.Phase != "active") return std::nullopt;
  if (path.Route == "p2p") return "DirectP2P";
  if (path.Route == "relay") return "ServerSTUNRelay";
  return std::nullopt;
}

std::pair<P2PPathState, bool> pluginObservedPath(WallTime start, WallTime now, const TransportPluginSnapshot& snap) {
  // Every condition must hold. The bounds on ObservedAt keep out observations from before this
  // start or later than now; one exactly 10 seconds old still counts, one of 12 seconds does not.
  // Some traffic must also have been seen in either direction.
  const bool current = start != WallTime{} && snap.Selected && snap.ActiveSessions == 1 && snap.Stage == "transfer" &&
                       (snap.ActualPathSource == "native-transfer-status" ||
                        snap.ActualPathSource == "builtin-session-status") &&
                       snap.ObservedAt >= start && snap.ObservedAt <= now &&
                       now - snap.ObservedAt <= kPluginObservationWindow &&
                       (snap.ObservedRxBytes != 0 || snap.ObservedTxBytes != 0);
  // Both relay kinds become "relay". Any other path name leaves the route empty, which rejects
  // even a current snapshot.
  std::string route;
  if (snap.ActualPath == "direct") route = "p2p";
  if (snap.ActualPath == "relay" || snap.ActualPath == "peer-relay") route = "relay";
  if (!current || route.empty()) return {ConnectingPath(), false};
  P2PPathState p;
  p.Route = route;
  p.Phase = "active";
  p.Source = snap.ActualPathSource;
  return {p, true};
}

std::string TransportPathJson(const TransportPathState& p) {
  JsonWriter w;
  w.BeginObject();
  w.Field("generation", static_cast<unsigned long long>(p.Generation));
  w.Field("revision", static_cast<unsigned long long>(p.Revision));
  w.Field("route", p.Route);
  optField(w, "protocol", p.Protocol);
  optField(w, "iceProtocol", p.ICEProtocol);
  optField(w, "relayProtocol", p.RelayProtocol);
  w.Field("phase", p.Phase);
  optField(w, "localCandidateType", p.LocalCandidateType);
  optField(w, "remoteCandidateType", p.RemoteCandidateType);
  optField(w, "source", p.Source);
  w.Field("taskId", p.TaskID);
  w.Field("sequence", static_cast<unsigned long long>(p.Sequence));
  w.EndObject();
  return w.str();
}

}  // namespace pelorvane::transfer
