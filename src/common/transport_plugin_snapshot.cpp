/*
 * Writes plugin status snapshots as JSON text, one object or an array of them. Both encoders
 * create their own writer and pass it to the same helper, so an object looks the same alone and
 * inside a list. Finish comes last and hands back the text or an error.
 */
#include "common/transport_plugin_snapshot.h"

#include "base/json.h"
#include "base/time_format.h"

namespace pelorvane::common {

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

void opt(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Field(key, v);
}

// WallTime{} serves as the mark for "never set", so a real time equal to it cannot be told apart.
void time(JsonWriter& w, std::string_view key, WallTime t) {
  if (t == WallTime{})
    w.Field(key, kZeroTime);
  else
    w.Field(key, FormatRFC3339(t));
}

// The order of the calls is the order of the keys, so a new field belongs at its struct position.
// The writer is left unfinished because the list encoder goes on using it.
void write(JsonWriter& w, const TransportPluginSnapshot& s) {
  w.BeginObject();
  w.Field("id", s.ID);
  w.Field("enabled", s.Enabled);
  w.Field("version", s.Version);
  w.Key("protocolVersion").Int(s.ProtocolVersion);
  w.Field("state", s.State);
  w.Field("stage", s.Stage);
  opt(w, "error", s.Error);
  opt(w, "relayId", s.RelayID);
  opt(w, "relayRegion", s.RelayRegion);
  opt(w, "relaySource", s.RelaySource);
  opt(w, "actualPath", s.ActualPath);
  opt(w, "actualRelay", s.ActualRelay);
  opt(w, "actualPathSource", s.ActualPathSource);
  time(w, "observedAt", s.ObservedAt);
  w.Key("observedRxBytes").Uint(s.ObservedRxBytes);
  w.Key("observedTxBytes").Uint(s.ObservedTxBytes);
  w.Key("activeSessions").Int(s.ActiveSessions);
  // The key disappears for an empty list, whereas activeSessions above is written even when 0.
  if (!s.ActiveVersions.empty()) {
    w.Key("activeVersions").BeginArray();
    for (const auto& v : s.ActiveVersions) w.String(v);
    w.EndArray();
  }
  w.Field("selected", s.Selected);
  w.Key("handshakeMs").Int(s.HandshakeMs);
  w.Key("goodputMbps").Double(s.GoodputMbps);
  w.Key("probeGoodputMbps").Double(s.ProbeGoodputMbps);
  time(w, "probeAt", s.ProbeAt);
  w.Field("probeSuccess", s.ProbeSuccess);
  opt(w, "runtime", s.Runtime);
  if (s.ControlAPI != 0) w.Key("controlApi").Int(s.ControlAPI);
  if (s.DesiredRevision != 0) w.Key("desiredRevision").Uint(s.DesiredRevision);
  if (s.AppliedRevision != 0) w.Key("appliedRevision").Uint(s.AppliedRevision);
  w.Field("localDisabled", s.LocalDisabled);
  opt(w, "nodeId", s.NodeID);
  w.EndObject();
}

}  // namespace

Result<std::string> EncodeTransportPluginSnapshot(const TransportPluginSnapshot& s) {
  JsonWriter w;
  write(w, s);
  return w.Finish();
}

// An empty list still gives an array, not an empty text.
Result<std::string> EncodeTransportPluginSnapshots(const std::vector<TransportPluginSnapshot>& list) {
  JsonWriter w;
  w.BeginArray();
  for (const auto& s : list) write(w, s);
  w.EndArray();
  return w.Finish();
}

}  // namespace pelorvane::common
