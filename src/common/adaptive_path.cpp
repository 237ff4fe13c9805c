/*
 * Decides whether an adaptive path payload is well formed. ParseAdaptivePathPayload bounds the
 * encoded size, decodes strictly through the codec table and then calls Validate, which runs the
 * rule helpers and folds any broken rule into one error. Code that fills in a payload itself can
 * call Validate directly, but that leaves out the limit on the whole encoded size. The phase
 * decides which of the optional fields must be present.
 */
#include "common/adaptive_path.h"

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "base/utf8.h"
#include "common/record_codec.h"

namespace pelorvane::common {

const Error ErrAdaptiveTooLarge = Error::New("adaptive signaling exceeds limits");
const Error ErrAdaptiveInvalid = Error::New("invalid adaptive signaling");

PV_RECORD_CODEC_DECL(NATProfilePayload);
PV_RECORD_CODEC_DECL(TransportPluginCapability);
PV_RECORD_CODEC_DECL(TransportPluginCandidate);

using P = AdaptivePathPayload;
// The table ties JSON keys to members. Decoding is strict, so a member added to the struct but not
// here would have its key refused as unknown.
PV_RECORD_CODEC(AdaptivePathPayload,  //
                F("version", &P::version), F("phase", &P::phase), F("target_client", &P::target_client),
                F("task_id", &P::task_id), F("offer_id", &P::offer_id), F("session_id", &P::session_id),
                Opt("path_id", &P::path_id), Opt("kind", &P::kind), Opt("node_id", &P::node_id),
                Opt("epoch", &P::epoch), Opt("nonce", &P::nonce), Opt("description", &P::description),
                Opt("candidate", &P::candidate), Opt("nodes", &P::nodes), Opt("capabilities", &P::capabilities),
                Opt("endpoint", &P::endpoint), Opt("offset", &P::offset), Opt("quality_ms", &P::quality_ms),
                Opt("profile", &P::profile))

namespace {

// The array sizes must match the number of names: a spare slot would hold an empty view, and oneOf
// would then accept an empty phase or kind.
constexpr std::array<std::string_view, 4> kTaskPhases = {"hello", "accept", "complete", "fallback"};
constexpr std::array<std::string_view, 9> kPathPhases = {"path",   "offer",    "answer", "candidate", "ready",
                                                         "select", "selected", "failed", "profile"};
constexpr std::array<std::string_view, 4> kKinds = {"turn", "direct", "etcat", "tailcat"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Hexadecimal (either letter case) of exactly n bytes.
bool hexOfBytes(std::string_view s, size_t n) { return s.size() == 2 * n && HexDecode(s).has_value(); }

bool lenIn(std::string_view s, size_t lo, size_t hi) { return s.size() >= lo && s.size() <= hi; }

bool inRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// Lengths are in bytes, and empty texts pass. The step may be negative; its range is that of the
// difference between two port numbers.
bool validProfile(const NATProfilePayload& p) {
  return p.sender_id.size() <= 128 && p.target_client_id.size() <= 128 && p.public_ip.size() <= 64 &&
         p.session_id.size() <= 256 && p.target_session_id.size() <= 256 && p.nat_type.size() <= 64 &&
         p.confidence.size() <= 32 && inRange(p.base_port, 0, 65535) && inRange(p.local_port, 0, 65535) &&
         inRange(p.step, -65535, 65535) && inRange(p.sample_count, 0, 1024);
}

// Every id must be valid and appear once. Each one is searched for among those before it: in {a,
// b, a} the third is found at index 0 and the list is refused. The work grows with the square of
// the count, which valid() bounds before it calls this.
bool validNodes(const std::vector<std::string>& nodes) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!ValidTransportPluginID(nodes[i])) return false;
    if (std::find(nodes.begin(), nodes.begin() + i, nodes[i]) != nodes.begin() + i) return false;
  }
  return true;
}

// An endpoint is optional, but when present it must repeat the payload's own kind and node_id, so
// it cannot describe another plugin or node than the message around it.
bool validEndpoint(const AdaptivePathPayload& p) {
  if (!p.endpoint) return true;
  const auto& e = *p.endpoint;
  return (p.kind == kPluginEtcat || p.kind == kPluginTailcat) && e.id == p.kind && e.node_id == p.node_id &&
         lenIn(e.address, 1, 2048) && inRange(e.port, 1, 65535);
}

bool valid(const AdaptivePathPayload& p) {
  if (p.version != 1) return false;
  // Surrounding white space is refused, not removed, so the id that was checked is exactly the id
  // that is used later.
  if (!lenIn(p.target_client, 1, 128) || utf8::TrimSpace(p.target_client) != p.target_client) return false;
  if (!lenIn(p.task_id, 1, 128) || !lenIn(p.offer_id, 1, 128)) return false;
  if (!hexOfBytes(p.session_id, 16)) return false;
  if (p.offset < 0 || p.epoch > kMaxAdaptiveEpoch || !inRange(p.quality_ms, 0, 60000)) return false;
  // A path phase has to name its path, as 16 bytes in 32 hexadecimal digits. A task phase may
  // leave path_id empty, but one that is given must have the same form. A phase in neither table
  // is refused.
  if (IsAdaptivePathPhase(p.phase)) {
    if (!hexOfBytes(p.path_id, 16)) return false;
  } else if (IsAdaptiveTaskPhase(p.phase)) {
    if (!p.path_id.empty() && !hexOfBytes(p.path_id, 16)) return false;
  } else {
    return false;
  }
  if (!p.nonce.empty() && !hexOfBytes(p.nonce, 32)) return false;
  if (!p.kind.empty() && !oneOf(kKinds, p.kind)) return false;
  if (!p.node_id.empty() && !ValidTransportPluginID(p.node_id)) return false;
  // These counts are checked before the calls below walk through the lists.
  if (p.description.size() > 20480 || p.candidate.size() > 4096 || p.nodes.size() > kMaxTransportNodes ||
      p.capabilities.size() > 16)
    return false;
  if (!validNodes(p.nodes) || !validTransportCapabilities(p.capabilities) || !validEndpoint(p)) return false;
  // The profile and its phase belong together in both directions: "profile" needs one, and every
  // other phase must come without one.
  if (p.phase == "profile") {
    if (!p.profile || p.kind != kCapabilityDirect) return false;
  } else if (p.profile) {
    return false;
  }
  if (p.profile && !validProfile(*p.profile)) return false;
  if ((p.phase == "offer" || p.phase == "answer") && p.description.empty()) return false;
  if (p.phase == "candidate" && p.candidate.empty()) return false;
  // Epoch 0 is left out when the payload is written, so it cannot be told from a missing epoch;
  // these two phases need a real one.
  if ((p.phase == "select" || p.phase == "selected") && p.epoch == 0) return false;
  return true;
}

}  // namespace

bool IsAdaptiveTaskPhase(std::string_view phase) { return oneOf(kTaskPhases, phase); }
bool IsAdaptivePathPhase(std::string_view phase) { return oneOf(kPathPhases, phase); }

Status AdaptivePathPayload::Validate() const {
  if (!valid(*this)) return Fail(ErrAdaptiveInvalid);
  return Ok();
}

Result<AdaptivePathPayload> ParseAdaptivePathPayload(const JsonValue& payload) {
  const nlohmann::json& v = payload.get();
  // The size is that of the value encoded again as compact JSON, so white space in the received
  // text does not count. It comes first, so an oversized payload is not decoded into a record.
  if (auto st = codec::checkEncodedSize(v, kMaxAdaptivePathBytes, ErrAdaptiveTooLarge); !st) return Fail(st.error());
  // Only an object can hold the record; null would decode to an empty one.
  if (!v.is_object()) return Fail(ErrAdaptiveInvalid);
  AdaptivePathPayload rec;
  if (!DecodeJson(v, rec, /*strict=*/true)) return Fail(ErrAdaptiveInvalid);
  // Decoding only settles keys and types; an empty object, for instance, could still fail here
  // because version must be 1.
  if (!rec.Validate()) return Fail(ErrAdaptiveInvalid);
  return rec;
}

}  // namespace pelorvane::common
