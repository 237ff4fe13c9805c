/*
 * Builds, scores, stores and announces the profile that describes how this client can be reached
 * and whether it may relay for others. PrepareNetworkProfile measures the network and reads the
 * upload history, then ComposeNetworkProfile merges both with the detected NAT type and the host's
 * state, and either settles the relay limits or marks the profile failed. Encoding and decoding
 * share one set of JSON member names, which must stay in step between writeProfile and
 * DecodeNetworkProfile. The message builders at the end copy a finished profile into signal
 * messages and leave the profile unchanged.
 */
#include "core/netinfo/network_profile.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/time_format.h"
#include "base/utf8.h"
#include "common/record_json.h"
#include "core/netinfo/bandwidth_history.h"
#include "core/netinfo/port_mapping.h"
#include "core/netinfo/runtime_dir.h"

namespace pelorvane::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Stands for "no time" in the JSON: timeText writes it for an unset time, and MemberReader::Time
// turns it back into an unset one.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string lowerTrim(std::string_view s) {
  std::string out(utf8::TrimSpace(s));
  // The cast matters: std::tolower is undefined for negative values, and the bytes of the Chinese
  // names matched below are negative where char is signed.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string timeText(const std::optional<WallTime>& t) {
  return t ? FormatRFC3339(*t) : std::string(kZeroTime);
}

}  // namespace

bool NetworkProfile::IsReady(WallTime now) const {
  // The moment of expiry itself still counts as ready, and a ready profile without an expiry time
  // stays ready.
  return Status == kProfileReady && (!ExpiresAt || now <= *ExpiresAt);
}

bool IsProfileReady(const NetworkProfile* p, WallTime now) { return p && p->IsReady(now); }

// ---------------------------------------------------------------- names and scores

std::string NormalizeNATTypeName(std::string_view t) {
  const std::string l = lowerTrim(t);
  if (l.empty() || l == "unknown") return "Unknown";
  if (contains(l, "open internet") || contains(l, "开放")) return "Open Internet";
  if (contains(l, "symmetric") || contains(l, "对称")) return "Symmetric NAT";
  // The order of these tests carries meaning. "port restricted" also contains "restricted", and
  // "full cone" also contains "cone", so the narrower name has to come first. "Port Restricted
  // Cone" therefore ends as Port Restricted NAT and never reaches the cone tests.
  if (contains(l, "port restricted") || contains(l, "端口受限")) return "Port Restricted NAT";
  if (contains(l, "restricted") || contains(l, "受限")) return "Restricted NAT";
  if (contains(l, "full cone")) return "Full Cone NAT";
  if (contains(l, "cone nat") || contains(l, "锥型") || contains(l, "cone")) return "Cone NAT";
  // An unrecognised name comes back exactly as given, neither trimmed nor lowercased. The names
  // returned above map to themselves, so normalising twice does no harm.
  return std::string(t);
}

std::string NormalizeReachability(std::string_view r) {
  const std::string l = lowerTrim(r);
  if (l == "public") return "Public";
  if (l == "private") return "Private";
  return "Unknown";
}

std::string InferReachability(std::string_view r, std::string_view natType, std::string_view publicIP,
                              bool stunReachable) {
  // A definite report from the host wins. Only when there is none does the NAT type decide, and
  // after that a known public address together with a STUN answer, which yields "Private".
  std::string n = NormalizeReachability(r);
  if (n != "Unknown") return n;
  if (NormalizeNATTypeName(natType) == "Open Internet") return "Public";
  if (!utf8::TrimSpace(publicIP).empty() && stunReachable) return "Private";
  return "Unknown";
}

// Adds three parts: 10 to 40 for the NAT type, 5 to 30 for reachability and 0 to 30 for upload
// speed in Mbps. Restricted NAT, Private and 6 Mbps give 30 + 10 + 25 = 65. Both names are
// normalised here, so callers may pass raw text.
int64_t CalculateRelayScore(std::string_view natType, std::string_view reachability, double up) {
  const std::string t = NormalizeNATTypeName(natType);
  const std::string r = NormalizeReachability(reachability);
  // Symmetric, unknown and unrecognised NAT types keep this base value.
  int64_t score = 10;
  if (t == "Cone NAT" || t == "Full Cone NAT" || t == "Open Internet")
    score = 40;
  else if (t == "Restricted NAT")
    score = 30;
  else if (t == "Port Restricted NAT")
    score = 20;
  score += r == "Public" ? 30 : r == "Private" ? 10 : 5;
  if (up >= 10)
    score += 30;
  else if (up >= 5)
    score += 25;
  else if (up >= 2)
    score += 20;
  else if (up >= 1)
    score += 15;
  else if (up > 0)
    score += 10;
  return std::clamp<int64_t>(score, 0, 100);
}

// Keeps the first mention of each known mode in the caller's order and drops the rest. The PG
// relay mode is appended when absent, so the result is never empty: an empty list becomes just
// that mode. When it is already listed, it keeps its place.
std::vector<std::string> NormalizeTransportPriority(const std::vector<std::string>& modes) {
  std::vector<std::string> out;
  for (const auto& m : modes) {
    if (m != kModeDirectP2P && m != kModePeerRelay && m != kModePGRelay) continue;
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  }
  if (std::find(out.begin(), out.end(), kModePGRelay) == out.end()) out.emplace_back(kModePGRelay);
  return out;
}

// Waits less when peers that can relay are at hand, since there is another way to connect. Without
// a profile the wait is 5 s with such peers and 8 s without.
Duration RecommendedP2PHandshakeTimeout(const NetworkProfile* p, int relayPeers) {
  if (!p) return relayPeers > 0 ? 5s : 8s;
  const std::string t = NormalizeNATTypeName(p->Network.NATType);
  if (t == "Unknown" || t == "Symmetric NAT" || t == "Restricted NAT" || t == "Port Restricted NAT")
    return relayPeers > 0 ? 4s : 6s;
  // From here on relayPeers plays no part: a cone type or open internet gets 12 s when public and
  // 8 s otherwise.
  if (NormalizeReachability(p->Network.AutoNATReachability) == "Public") return 12s;
  return 8s;
}

// ---------------------------------------------------------------- building

namespace {

std::vector<std::string> modes(std::initializer_list<std::string_view> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace

// Gives a ready profile before any measurement is known. Reachability is "Unknown" and upload
// speed 0, so a Cone NAT starts with a score of 40 + 5 + 0 = 45. ComposeNetworkProfile later
// replaces the score, and for a profile that stays ready the slots, reservation time and transport
// order too.
NetworkProfile BuildNetworkProfile(std::string_view clientID, std::string_view natType, std::string_view server,
                                   std::string_view message, WallTime now) {
  NetworkProfile p;
  p.Status = kProfileReady;
  p.GeneratedAt = now;
  p.ExpiresAt = now + kReadyProfileValidity;
  p.Peer.ClientID = clientID;
  p.Network.NATType = NormalizeNATTypeName(natType);
  p.Network.AutoNATReachability = "Unknown";
  p.Network.STUNServer = server;
  p.Network.LastDetectionServer = server;
  p.Network.LastDetectionMessage = message;
  p.Relay.MaxSlots = 10;
  p.Relay.ReservationTTLSeconds = 600;
  p.Relay.RelayScore = CalculateRelayScore(natType, "Unknown", 0);
  p.TransportPriority = modes({kModeDirectP2P, kModePeerRelay, kModePGRelay});
  return p;
}

NetworkProfile BuildPendingNetworkProfile(std::string_view clientID, WallTime now) {
  NetworkProfile p;
  p.Status = kProfilePending;
  p.GeneratedAt = now;
  p.ExpiresAt = now + kPendingProfileValidity;
  p.Peer.ClientID = clientID;
  p.Network.NATType = "Unknown";
  p.Network.AutoNATReachability = "Unknown";
  p.Relay.MaxSlots = 10;
  p.Relay.ReservationTTLSeconds = 600;
  // Until detection has finished, only the PG relay mode is offered.
  p.TransportPriority = modes({kModePGRelay});
  return p;
}

// Keeps what was already measured, such as addresses and speeds, and changes only the status,
// message, times, transport order and two of the flags. The slots, score and CanRelay stay as they
// were. Without a profile it starts from a new one with an unknown NAT type.
NetworkProfile MarkProfileFailed(std::optional<NetworkProfile> p, std::string_view reason, WallTime now) {
  if (!p) p = BuildNetworkProfile("", "Unknown", "", reason, now);
  p->Status = kProfileFailed;
  p->Network.LastDetectionMessage = reason;
  p->GeneratedAt = now;
  // A failed profile has no expiry. IsReady is false for it anyway, because it checks the status
  // first.
  p->ExpiresAt.reset();
  p->TransportPriority = modes({kModePGRelay});
  p->Flags.DirectTransferEnabled = false;
  p->Flags.RelayEnabled = false;
  // The move is needed to avoid a copy, as returning what an optional holds does not move it by
  // itself.
  return std::move(*p);
}

// Returns the profile together with the reason text, which is the ready message, the detection
// error or the unknown-type message. The order of steps matters: NAT type, then reachability, then
// score, since each feeds the next.
std::pair<NetworkProfile, std::string> ComposeNetworkProfile(const ProfileInputs& in, const NetworkAssessment& a,
                                                             double upHistoryMbps, WallTime now) {
  NetworkProfile p = BuildNetworkProfile(in.clientID, in.natType, in.server, kProfileReadyMessage, now);
  std::string reach;
  // When the host is not ready, reach stays empty, which InferReachability treats as unknown and
  // so turns to the other evidence.
  if (in.host.ready) {
    p.Peer.PeerID = in.host.peerID;
    p.Peer.ListenAddrs = in.host.listenAddrs;
    reach = NormalizeReachability(in.host.reachability);
  }
  auto& n = p.Network;
  n.PublicIP = a.PublicIP;
  // Replaces the server that BuildNetworkProfile stored here. The one used for detection lives on
  // in LastDetectionServer.
  n.STUNServer = a.STUNServer;
  n.STUNReachable = a.STUNReachable;
  n.TURNServer = a.TURNServer;
  n.TURNReachable = a.TURNReachable;
  n.Country = a.Country;
  n.Province = a.Region;
  n.City = a.City;
  n.District = a.District;
  n.NATType = NormalizeNATTypeName(n.NATType);
  n.AutoNATReachability = InferReachability(reach, n.NATType, a.PublicIP, a.STUNReachable);
  n.DownBandwidthMbps = a.DownloadMbps;
  n.UpBandwidthActiveMbps = a.UploadMbps;
  n.UpBandwidthHistoryMbps = upHistoryMbps;
  // The better of the two figures counts, so a failed upload probe does not wipe out a good
  // history: 12 Mbps in the past and 0 now give 12.
  n.UpBandwidthMbps = std::max(upHistoryMbps, a.UploadMbps);
  const double up = n.UpBandwidthMbps;
  p.Relay.RelayScore = CalculateRelayScore(n.NATType, n.AutoNATReachability, up);

  std::string reason(kProfileReadyMessage);
  const std::string t(utf8::TrimSpace(in.natType));
  // A detection error takes precedence over a missing NAT type, so its message is the one kept and
  // returned.
  if (in.finalErr) {
    reason = in.finalErr.Message();
    p = MarkProfileFailed(std::move(p), reason, now);
  } else if (t.empty() || t == "Unknown") {
    reason = kDetectionUnknownMessage;
    p = MarkProfileFailed(std::move(p), reason, now);
  } else {
    n.LastDetectionMessage = reason;
  }

  // Only a ready profile gets relay limits worked out. A failed one keeps the starting slots but
  // has relaying switched off in its flags.
  if (p.Status == kProfileReady) {
    p.Flags.DirectTransferEnabled = in.host.ready;
    // Every condition must hold. Port Restricted NAT, Private and 2 Mbps up score 20 + 10 + 20 =
    // 50 and fail; at 5 Mbps the score is 55 and passes, provided that STUN answered, the host is
    // ready and the download reaches 3 Mbps.
    const bool eligible = in.host.ready && n.STUNReachable && NormalizeReachability(n.AutoNATReachability) != "Unknown" &&
                          up >= 1.5 && n.DownBandwidthMbps >= 3 && p.Relay.RelayScore > 54;
    p.Relay.CanRelay = p.Relay.AutoEligible = p.Flags.RelayEnabled = eligible;
    p.Relay.UsedSlots = 0;
    if (!eligible) {
      // Clears the starting values of 10 slots and 600 s, so that a client that may not relay
      // offers no capacity.
      p.Relay.MaxSlots = 0;
      p.Relay.ReservationTTLSeconds = 0;
    } else if (up >= 30) {
      // The tiers go from fast to slow and the first match wins, with each limit included: 20 Mbps
      // misses 30 but meets 15, giving 6 slots and 360 s.
      p.Relay.MaxSlots = 8;
      p.Relay.ReservationTTLSeconds = 420;
    } else if (up >= 15) {
      p.Relay.MaxSlots = 6;
      p.Relay.ReservationTTLSeconds = 360;
    } else if (up >= 8) {
      p.Relay.MaxSlots = 4;
      p.Relay.ReservationTTLSeconds = 300;
    } else {
      // Eligibility already demands 1.5 Mbps, so this tier covers 1.5 up to but not including 8.
      p.Relay.MaxSlots = 2;
      p.Relay.ReservationTTLSeconds = 240;
    }
    p.TransportPriority = eligible ? modes({kModeDirectP2P, kModePeerRelay, kModePGRelay})
                                   : modes({kModeDirectP2P, kModePGRelay});
  }
  return {std::move(p), reason};
}

std::pair<NetworkProfile, std::string> PrepareNetworkProfile(const Context& ctx, const ProfileInputs& in,
                                                             Duration budget, const ProfileMeasureOptions& o) {
  auto clock = o.clock ? o.clock : Clock::Real();
  // A budget of zero or less is replaced here, before AssessmentStepTimeout would put in its own 8
  // s.
  if (budget <= Duration::zero()) budget = kProfileAssessmentBudget;
  // The speed steps are timed by the clock inside o.assessment. The clock chosen above supplies
  // only the wall time.
  NetworkAssessment a = ProbeNetworkAssessment(ctx, budget, o.stunServer, o.turnEndpoint, o.assessment);
  const fs::path history = o.bandwidthHistoryPath.empty() ? GetRuntimeBandwidthHistoryPath() : o.bandwidthHistoryPath;
  const double upHistory = RecentAverageBandwidth(history, "upload", 5, 72h, clock->WallNow());
  // The time is read again after the probes, so the validity period runs from the end of the
  // measurement and not from its start.
  return ComposeNetworkProfile(in, a, upHistory, clock->WallNow());
}

// ---------------------------------------------------------------- the file

namespace {

// Writes one complete object and leaves the writer open, so that it can be the whole document in
// EncodeNetworkProfile or a nested member in BuildNetworkModelMessage.
void writeProfile(JsonWriter& w, const NetworkProfile& p) {
  w.BeginObject().Field("version", p.Version).Field("status", p.Status);
  w.Field("generatedAt", timeText(p.GeneratedAt)).Field("expiresAt", timeText(p.ExpiresAt));

  w.Key("peer").BeginObject().Field("clientID", p.Peer.ClientID);
  if (!p.Peer.PeerID.empty()) w.Field("peerID", p.Peer.PeerID);
  if (!p.Peer.ListenAddrs.empty()) {
    w.Key("listenAddrs").BeginArray();
    for (const auto& a : p.Peer.ListenAddrs) w.String(a);
    w.EndArray();
  }
  w.EndObject();

  const auto& n = p.Network;
  // Empty texts and zero numbers are left out through these two helpers. On reading, a missing
  // member leaves the field at its default.
  auto optText = [&w](std::string_view k, const std::string& v) {
    if (!v.empty()) w.Field(k, v);
  };
  auto optInt = [&w](std::string_view k, int64_t v) {
    if (v != 0) w.Key(k).Int(v);
  };
  w.Key("network").BeginObject().Field("natType", n.NATType).Field("autoNATReachability", n.AutoNATReachability);
  optText("publicIP", n.PublicIP);
  optText("stunServer", n.STUNServer);
  w.Field("stunReachable", n.STUNReachable);
  optText("turnServer", n.TURNServer);
  w.Field("turnReachable", n.TURNReachable);
  optText("country", n.Country);
  optText("province", n.Province);
  optText("city", n.City);
  optText("district", n.District);
  w.Field("upBandwidthMbps", n.UpBandwidthMbps)
      .Field("upBandwidthActiveMbps", n.UpBandwidthActiveMbps)
      .Field("upBandwidthHistoryMbps", n.UpBandwidthHistoryMbps)
      .Field("downBandwidthMbps", n.DownBandwidthMbps)
      .Key("latencyMs")
      .Int(n.LatencyMs);
  optText("lastDetectionServer", n.LastDetectionServer);
  optText("lastDetectionMessage", n.LastDetectionMessage);
  optText("punchNatClass", n.PunchNATClass);
  optInt("punchBasePort", n.PunchBasePort);
  optInt("punchStep", n.PunchStep);
  optInt("punchProbedAt", n.PunchProbedAt);
  optText("punchSessionId", n.PunchSessionID);
  // Does not go through optInt, because an unsigned value above 2^63 - 1 would not fit its
  // int64_t.
  if (n.PunchGeneration != 0) w.Key("punchGeneration").Uint(n.PunchGeneration);
  optInt("punchSampleCount", n.PunchSampleCount);
  optText("punchConfidence", n.PunchConfidence);
  w.EndObject();

  const auto& r = p.Relay;
  w.Key("relay").BeginObject();
  w.Field("canRelay", r.CanRelay).Field("autoEligible", r.AutoEligible);
  w.Key("relayScore").Int(r.RelayScore).Key("maxSlots").Int(r.MaxSlots).Key("usedSlots").Int(r.UsedSlots);
  w.Key("reservationTTLSeconds").Int(r.ReservationTTLSeconds).Field("shareBandwidth", r.ShareBandwidth);
  w.Key("shareBandwidthMbps").Int(r.ShareBandwidthMbps).Key("idleBandwidthMbps").Int(r.IdleBandwidthMbps);
  w.Key("activeBandwidthMbps").Int(r.ActiveBandwidthMbps).Field("alwaysRelay", r.AlwaysRelay);
  optText("windowStart", r.WindowStart);
  optText("windowEnd", r.WindowEnd);
  optText("relayType", r.RelayType);
  optText("relayListenAddr", r.RelayListenAddr);
  w.EndObject();

  w.Key("transportPriority").BeginArray();
  for (const auto& m : p.TransportPriority) w.String(m);
  w.EndArray();
  w.Key("featureFlags")
      .BeginObject()
      .Field("directTransferEnabled", p.Flags.DirectTransferEnabled)
      .Field("relayEnabled", p.Flags.RelayEnabled)
      .Field("folderSyncEnabled", p.Flags.FolderSyncEnabled)
      .Field("tunnelEnabled", p.Flags.TunnelEnabled)
      .EndObject();
  w.EndObject();
}

// Reads members of one object, keeping the first error.
class MemberReader {
 public:
  // The error is held by reference, so several readers can share one and the first failure among
  // them all is the one kept. The object must not be null and must outlive the reader.
  MemberReader(const nlohmann::json* obj, Error& err) : obj_(obj), err_(err) {}

  void Text(std::string_view k, std::string& out) { take(GetOptionalString(*obj_, k), out); }
  void Flag(std::string_view k, bool& out) { take(GetOptionalBool(*obj_, k), out); }
  void Int(std::string_view k, int64_t& out) { take(GetOptionalInt64(*obj_, k), out); }
  void Uint(std::string_view k, uint64_t& out) { take(GetOptionalUint64(*obj_, k), out); }
  void Float(std::string_view k, double& out) { take(GetOptionalDouble(*obj_, k), out); }
  void Texts(std::string_view k, std::vector<std::string>& out) {
    auto arr = GetOptionalArray(*obj_, k);
    if (!arr) return fail(arr.error());
    // Cleared only once the member is known to be an array or missing. A missing list therefore
    // empties out, unlike the single values, which keep what they had.
    out.clear();
    if (!*arr) return;
    for (const auto& e : **arr) {
      auto s = AsString(e);
      if (!s) return fail(Error::Wrap(s.error(), fmt::format("field \"{}\"", k)));
      out.push_back(std::move(*s));
    }
  }
  void Time(std::string_view k, std::optional<WallTime>& out) {
    std::string text;
    Text(k, text);
    // Reset before any check, so that a missing, empty, zero or faulty time leaves the field unset
    // and no earlier value behind.
    out.reset();
    if (text.empty() || text == kZeroTime) return;
    // Years the clock cannot hold are refused before they are converted.
    if (text.size() < 4 || text.compare(0, 4, "1678") < 0 || text.compare(0, 4, "2261") > 0)
      return fail(Error::Wrap(ErrJsonRange, fmt::format("field \"{}\": time out of range", k)));
    // Reached only when the first four characters lie between "1678" and "2261". Comparing them as
    // text works because years of equal length sort like numbers.
    auto t = ParseRFC3339(text);
    if (!t) return fail(Error::Wrap(ErrJsonType, fmt::format("field \"{}\": not an RFC 3339 time", k)));
    out = *t;
  }
  // The member object, or nullptr when missing (an error when not an object).
  const nlohmann::json* Object(std::string_view k) {
    auto o = GetOptionalObject(*obj_, k);
    if (!o) {
      fail(o.error());
      return nullptr;
    }
    return *o;
  }

 private:
  template <class R, class T>
  void take(const R& r, T& out) {
    // There are two layers to unwrap: the outer one tells whether the type was right, the inner
    // one whether the member was there. A missing member is no error and leaves out unchanged.
    if (!r) return fail(r.error());
    if (*r) out = **r;
  }
  void fail(const Error& e) {
    // Later errors are dropped and reading goes on, so callers need to check only once at the end.
    if (!err_) err_ = e;
  }
  const nlohmann::json* obj_;
  Error& err_;
};

}  // namespace

std::string EncodeNetworkProfile(const NetworkProfile& p) {
  JsonWriter w;
  writeProfile(w, p);
  return IndentJson(w.str());
}

Result<NetworkProfile> DecodeNetworkProfile(std::string_view json) {
  auto doc = ParseJson(json, kMaxNetworkProfileBytes);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error::Wrap(ErrJsonType, "network profile is not an object"));
  NetworkProfile p;
  // A document without a version then reads as 0 and does not pick up the value a new profile
  // starts with.
  p.Version = 0;
  // Shared by the top reader and the section readers below. A missing section is skipped and keeps
  // its defaults, while one of the wrong type sets this error.
  Error err;
  MemberReader top(&*doc, err);
  top.Int("version", p.Version);
  top.Text("status", p.Status);
  top.Time("generatedAt", p.GeneratedAt);
  top.Time("expiresAt", p.ExpiresAt);
  if (const auto* o = top.Object("peer")) {
    MemberReader m(o, err);
    m.Text("clientID", p.Peer.ClientID);
    m.Text("peerID", p.Peer.PeerID);
    m.Texts("listenAddrs", p.Peer.ListenAddrs);
  }
  if (const auto* o = top.Object("network")) {
    MemberReader m(o, err);
    auto& n = p.Network;
    m.Text("natType", n.NATType);
    m.Text("autoNATReachability", n.AutoNATReachability);
    m.Text("publicIP", n.PublicIP);
    m.Text("stunServer", n.STUNServer);
    m.Flag("stunReachable", n.STUNReachable);
    m.Text("turnServer", n.TURNServer);
    m.Flag("turnReachable", n.TURNReachable);
    m.Text("country", n.Country);
    m.Text("province", n.Province);
    m.Text("city", n.City);
    m.Text("district", n.District);
    m.Float("upBandwidthMbps", n.UpBandwidthMbps);
    m.Float("upBandwidthActiveMbps", n.UpBandwidthActiveMbps);
    m.Float("upBandwidthHistoryMbps", n.UpBandwidthHistoryMbps);
    m.Float("downBandwidthMbps", n.DownBandwidthMbps);
    m.Int("latencyMs", n.LatencyMs);
    m.Text("lastDetectionServer", n.LastDetectionServer);
    m.Text("lastDetectionMessage", n.LastDetectionMessage);
    m.Text("punchNatClass", n.PunchNATClass);
    m.Int("punchBasePort", n.PunchBasePort);
    m.Int("punchStep", n.PunchStep);
    m.Int("punchProbedAt", n.PunchProbedAt);
    m.Text("punchSessionId", n.PunchSessionID);
    m.Uint("punchGeneration", n.PunchGeneration);
    m.Int("punchSampleCount", n.PunchSampleCount);
    m.Text("punchConfidence", n.PunchConfidence);
  }
  if (const auto* o = top.Object("relay")) {
    MemberReader m(o, err);
    auto& r = p.Relay;
    m.Flag("canRelay", r.CanRelay);
    m.Flag("autoEligible", r.AutoEligible);
    m.Int("relayScore", r.RelayScore);
    m.Int("maxSlots", r.MaxSlots);
    m.Int("usedSlots", r.UsedSlots);
    m.Int("reservationTTLSeconds", r.ReservationTTLSeconds);
    m.Flag("shareBandwidth", r.ShareBandwidth);
    m.Int("shareBandwidthMbps", r.ShareBandwidthMbps);
    m.Int("idleBandwidthMbps", r.IdleBandwidthMbps);
    m.Int("activeBandwidthMbps", r.ActiveBandwidthMbps);
    m.Flag("alwaysRelay", r.AlwaysRelay);
    m.Text("windowStart", r.WindowStart);
    m.Text("windowEnd", r.WindowEnd);
    m.Text("relayType", r.RelayType);
    m.Text("relayListenAddr", r.RelayListenAddr);
  }
  top.Texts("transportPriority", p.TransportPriority);
  if (const auto* o = top.Object("featureFlags")) {
    MemberReader m(o, err);
    m.Flag("directTransferEnabled", p.Flags.DirectTransferEnabled);
    m.Flag("relayEnabled", p.Flags.RelayEnabled);
    m.Flag("folderSyncEnabled", p.Flags.FolderSyncEnabled);
    m.Flag("tunnelEnabled", p.Flags.TunnelEnabled);
  }
  // Must come before p is handed out, because after an error p may be only partly filled.
  if (err) return Fail(err);
  // Unknown modes in the file are dropped without an error, and a missing list becomes the PG
  // relay mode alone.
  p.TransportPriority = NormalizeTransportPriority(p.TransportPriority);
  return p;
}

fs::path GetRuntimeNetworkProfilePath() { return GetRuntimeBinDir() / kNetworkProfileFile; }

Result<NetworkProfile> LoadNetworkProfileFromPath(const fs::path& path) {
  auto text = ReadFileBounded(path, kMaxNetworkProfileBytes);
  if (!text) return Fail(text.error());
  return DecodeNetworkProfile(*text);
}

Status SaveNetworkProfileToPath(const fs::path& path, NetworkProfile* p) {
  if (!p) return Fail("network profile is nil");
  // A bare file name has no parent, so no directory is created for it.
  if (path.has_parent_path())
    if (Status st = MkdirAll(path.parent_path(), 0755); !st) return st;
  // Changes the caller's profile as well, so what is in memory matches what is written.
  p->TransportPriority = NormalizeTransportPriority(p->TransportPriority);
  return WriteRuntimeFile(path, EncodeNetworkProfile(*p), 0644);
}

Result<NetworkProfile> LoadRuntimeNetworkProfile() { return LoadNetworkProfileFromPath(GetRuntimeNetworkProfilePath()); }

// Creates the path from the directory that EnsureRuntimeBinDir returns, while loading asks
// GetRuntimeBinDir. Both must name the same directory, or a saved profile will not be found again.
Status SaveRuntimeNetworkProfile(NetworkProfile* p) {
  auto dir = EnsureRuntimeBinDir();
  if (!dir) return Fail(dir.error());
  return SaveNetworkProfileToPath(*dir / kNetworkProfileFile, p);
}

// ---------------------------------------------------------------- messages

namespace {

common::JsonValue payloadOf(const Result<std::string>& text) {
  // The builders write only well-formed records; an encoding failure would
  // be a bug here, and leaves the payload null rather than half written.
  if (!text) return common::JsonValue();
  auto v = common::JsonValue::FromText(*text);
  return v ? *v : common::JsonValue();
}

}  // namespace

// Flattens the profile into the advertised payload. The room key is sent twice, in the payload as
// group_key and in the message itself.
common::SignalMessage BuildP2PAdvertiseMessage(std::string_view roomKey, std::string_view senderID,
                                               std::string_view clientID, const NetworkProfile& p, bool relayOptIn,
                                               const std::optional<common::PortMappingPayload>& portMapping,
                                               WallTime now, std::string_view raceToken) {
  common::P2PAdvertisePayload a;
  a.peer_id = p.Peer.PeerID;
  a.addrs = p.Peer.ListenAddrs;
  // An expired or failed profile is advertised as unable to relay even if CanRelay is still set.
  // The score and slots are sent as they stand.
  a.can_relay = p.Relay.CanRelay && p.IsReady(now);
  a.relay_score = p.Relay.RelayScore;
  a.max_slots = p.Relay.MaxSlots;
  a.used_slots = p.Relay.UsedSlots;
  a.reservation_ttl_seconds = p.Relay.ReservationTTLSeconds;
  a.relay_opt_in = a.allow_relay = relayOptIn;
  a.share_bandwidth = p.Relay.ShareBandwidth;
  a.share_bandwidth_mbps = p.Relay.ShareBandwidthMbps;
  a.idle_bandwidth_mbps = p.Relay.IdleBandwidthMbps;
  a.active_bandwidth_mbps = p.Relay.ActiveBandwidthMbps;
  a.always_relay = p.Relay.AlwaysRelay;
  a.relay_window_start = p.Relay.WindowStart;
  a.relay_window_end = p.Relay.WindowEnd;
  a.relay_type = p.Relay.RelayType;
  a.relay_listen_addr = p.Relay.RelayListenAddr;
  a.nat_type = p.Network.NATType;
  a.reachable = p.Network.AutoNATReachability;
  a.client_id = clientID;
  a.group_key = roomKey;
  a.version = p.Version;
  a.advertise_at = unixSeconds(now);
  if (portMapping) a.port_mapping = *portMapping;
  a.race_token = raceToken;
  auto text = common::EncodeJson(a);
  // No listen addresses are written as null, as the peers write no list.
  if (text && a.addrs.empty()) {
    // Relies on the encoder writing no spaces here. The pattern cannot match inside a text value,
    // since quotes are escaped there, and if it is not found the text stays as it was.
    static constexpr std::string_view kEmpty = "\"addrs\":[]";
    if (auto at = text->find(kEmpty); at != std::string::npos) text->replace(at, kEmpty.size(), "\"addrs\":null");
  }
  return common::SignalMessage{"p2p_advertise", std::string(roomKey), std::string(senderID), payloadOf(text)};
}

common::SignalMessage BuildP2PAdvertiseMessageAuto(std::string_view roomKey, std::string_view senderID,
                                                   std::string_view clientID, const NetworkProfile& p,
                                                   bool relayOptIn, WallTime now) {
  // Gathers the port mapping from this same profile and sends an empty race token.
  return BuildP2PAdvertiseMessage(roomKey, senderID, clientID, p, relayOptIn, CollectPortMappingInfo(&p), now, "");
}

// Sends the whole profile and repeats some relay values beside it. The client ID serves as the
// sender too.
common::SignalMessage BuildNetworkModelMessage(std::string_view roomKey, std::string_view clientID,
                                               const NetworkProfile& p, bool relayOptIn, WallTime now) {
  JsonWriter w;
  w.BeginObject().Field("client_id", clientID).Key("at").Int(unixSeconds(now)).Key("profile");
  writeProfile(w, p);
  // Unlike in the advertisement, this is the bare flag with no check of readiness. The receiver
  // gets the status and expiry within the profile.
  w.Field("can_relay", p.Relay.CanRelay)
      .Field("relay_opt_in", relayOptIn)
      .Field("share_bandwidth", p.Relay.ShareBandwidth)
      .Key("share_bandwidth_mbps")
      .Int(p.Relay.ShareBandwidthMbps)
      .Key("max_slots")
      .Int(p.Relay.MaxSlots)
      .Key("used_slots")
      .Int(p.Relay.UsedSlots)
      .Field("relay_listen_addr", p.Relay.RelayListenAddr)
      .EndObject();
  return common::SignalMessage{"network_model", std::string(roomKey), std::string(clientID), payloadOf(w.Finish())};
}

}  // namespace pelorvane::core
