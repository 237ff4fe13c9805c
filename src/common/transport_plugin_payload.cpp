/*
 * Turns untrusted-size JSON from a peer into checked negotiation records and capability lists, and
 * builds the path keys that name a plugin with or without a node. A negotiation payload passes
 * from a size bound through decoding and the field checks to the rules of its phase, and last to
 * its two lists; the first failed step decides the error. Capability lists take a quieter way: a
 * bad list comes back empty, with no error to report. The functions share no changing state, so
 * calls do not depend on each other's order.
 */
#include "common/transport_plugin_payload.h"

#include <algorithm>
#include <set>

#include "common/json_members.h"
#include "common/record_codec.h"

namespace pelorvane::common {

const Error ErrTransportPayloadInvalid = Error::New("invalid transport negotiation payload");
const Error ErrTransportUnsupported = Error::New("unsupported transport negotiation");
const Error ErrStartupProbeWaitInvalid = Error::New("invalid startup probe wait");
const Error ErrSelectedTransportNodeInvalid = Error::New("invalid selected transport node");
const Error ErrTransportSessionParameters = Error::New("invalid transport session parameters");
const Error ErrTransportRetryInvalid = Error::New("invalid transport retry");
const Error ErrSelectedTransportInvalid = Error::New("invalid selected transport");
const Error ErrUnexpectedSessionParameters = Error::New("unexpected transport session parameters");
const Error ErrStartupProbeNotification = Error::New("invalid startup probe notification");
const Error ErrTransportPhaseUnknown = Error::New("unknown transport negotiation phase");
const Error ErrTransportCapabilityInvalid = Error::New("invalid transport capability");
const Error ErrTransportCandidateInvalid = Error::New("invalid transport candidate");
const Error ErrTransportFileNegotiationSuperseded = Error::New("transport file negotiation superseded");
const Error ErrPeerTransportFileRetry = Error::New("peer transport file retry");
const Error ErrServerRelayNodeFailed = Error::New("server relay node failed; retrying another admitted node");

PV_RECORD_CODEC_DECL(TransportPluginCapability);
PV_RECORD_CODEC_DECL(TransportPluginCandidate);

using P = TransportPluginPayload;
PV_RECORD_CODEC(TransportPluginPayload,  //
                F("version", &P::version), F("phase", &P::phase), F("target_client_id", &P::target_client_id),
                F("task_id", &P::task_id), F("offer_id", &P::offer_id), F("negotiation_id", &P::negotiation_id),
                Opt("session_id", &P::session_id), Opt("nonce", &P::nonce), Opt("selected_id", &P::selected_id),
                Opt("selected_node_id", &P::selected_node_id), Opt("wait_seconds", &P::wait_seconds),
                Opt("capabilities", &P::capabilities), Opt("candidates", &P::candidates))

namespace {

// Both bounds are inclusive and count bytes, not characters: 64 two-byte UTF-8 letters already
// fill a limit of 128.
bool lenIn(std::string_view s, size_t lo, size_t hi) { return s.size() >= lo && s.size() <= hi; }

bool validOrDirect(std::string_view id) { return id == kCapabilityDirect || ValidTransportPluginID(id); }

bool nodePlugin(std::string_view id) { return id == kPluginEtcat || id == kPluginTailcat; }

// An empty list passes. The views in both containers point into cands, so they must not outlive
// it.
bool validCandidates(const std::vector<TransportPluginCandidate>& cands) {
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  std::map<std::string_view, bool> withNode;  // id -> its candidates carry a node
  for (const auto& c : cands) {
    if (!validOrDirect(c.id)) return false;
    // The address is not part of the identity: two candidates with the same id and node are
    // refused even when their addresses differ.
    if (!pairs.emplace(c.id, c.node_id).second) return false;
    const bool hasNode = !c.node_id.empty();
    if (hasNode && (!nodePlugin(c.id) || !ValidTransportPluginID(c.node_id))) return false;
    auto [it, fresh] = withNode.emplace(c.id, hasNode);
    // The first candidate of an id settles whether that id uses nodes. A pair such as (x, "n1")
    // and (x, "") gets past the duplicate check, because the pairs differ, but fails here.
    if (!fresh && it->second != hasNode) return false;
    if (c.address.size() > kMaxTransportCandidateAddressBytes) return false;
    // The direct entry must leave address and port unset, while a plugin needs an address and a
    // port from 1 to 65535.
    if (c.id == kCapabilityDirect) {
      if (!c.address.empty() || c.port != 0) return false;
    } else if (c.address.empty() || c.port < 1 || c.port > 65535) {
      return false;
    }
  }
  return true;
}

// Relies on the caller having checked wait_seconds and selected_node_id against the phase already,
// and leaves the contents of both lists to the checks that follow it.
Status phaseRules(const P& p) {
  const std::string& ph = p.phase;
  if (ph == "offer") {
    if (p.session_id.size() != 32 || p.nonce.size() != 64) return Fail(ErrTransportSessionParameters);
  } else if (ph == "retry") {
    // Stricter than "selected" and "complete" below: a retry must not bring capabilities, whereas
    // those two may.
    if (p.session_id.size() != 32 || !p.nonce.empty() || !p.candidates.empty() || !p.capabilities.empty() ||
        !validOrDirect(p.selected_id))
      return Fail(ErrTransportRetryInvalid);
  } else if (ph == "selected" || ph == "complete") {
    if (p.session_id.size() != 32 || !p.nonce.empty() || !p.candidates.empty() || !validOrDirect(p.selected_id))
      return Fail(ErrSelectedTransportInvalid);
  } else if (ph == "capabilities" || ph == "fallback") {
    if (!p.session_id.empty() || !p.nonce.empty() || !p.candidates.empty()) return Fail(ErrUnexpectedSessionParameters);
  } else if (ph == "startup_wait" || ph == "startup_ready") {
    // "startup_ready" needs no wait test here, because the caller has already refused a nonzero
    // wait in every phase but "startup_wait". For "startup_wait" the two checks together leave 1
    // to 90 seconds.
    if (!p.session_id.empty() || !p.nonce.empty() || !p.selected_id.empty() || !p.candidates.empty() ||
        !p.capabilities.empty() || (ph == "startup_wait" && p.wait_seconds <= 0))
      return Fail(ErrStartupProbeNotification);
  } else {
    return Fail(ErrTransportPhaseUnknown);
  }
  return Ok();
}

}  // namespace

Result<TransportPluginPayload> ParseTransportPluginPayload(const JsonValue& payload) {
  const nlohmann::json& v = payload.get();
  // The size is bounded before any field is decoded, so an oversized message costs no record.
  if (!codec::checkEncodedSize(v, kMaxTransportPluginPayloadBytes, ErrTransportPayloadInvalid))
    return Fail(ErrTransportPayloadInvalid);
  // Only an object holds the record (null would decode to an empty one).
  if (!v.is_object()) return Fail(ErrTransportPayloadInvalid);
  P p;
  if (!DecodeJson(v, p)) return Fail(ErrTransportPayloadInvalid);

  // A missing required text is caught here too if it is still empty after decoding, since the
  // lower bound is 1. The entry counts are limited before the lists are walked.
  if (p.version != 1 || !lenIn(p.target_client_id, 1, 128) || !lenIn(p.task_id, 1, 128) ||
      !lenIn(p.offer_id, 1, 128) || p.negotiation_id.size() != 32 ||
      p.capabilities.size() > kMaxTransportPluginEntries || p.candidates.size() > kMaxTransportPluginEntries)
    return Fail(ErrTransportUnsupported);
  // Zero means that no wait was given, so it passes in every phase at this point; phaseRules then
  // refuses it for "startup_wait".
  if (p.wait_seconds < 0 || p.wait_seconds > kMaxStartupProbeWaitSeconds ||
      (p.wait_seconds != 0 && p.phase != "startup_wait"))
    return Fail(ErrStartupProbeWaitInvalid);
  // A node makes sense only beside a chosen plugin that works through nodes, so the phase,
  // selected_id and the node's own form must all fit. An empty node is always accepted here.
  if (!p.selected_node_id.empty() &&
      !((p.phase == "selected" || p.phase == "complete" || p.phase == "retry") && nodePlugin(p.selected_id) &&
        ValidTransportPluginID(p.selected_node_id)))
    return Fail(ErrSelectedTransportNodeInvalid);
  if (Status st = phaseRules(p); !st) return Fail(st.error());
  if (!validTransportCapabilities(p.capabilities)) return Fail(ErrTransportCapabilityInvalid);
  if (!validCandidates(p.candidates)) return Fail(ErrTransportCandidateInvalid);
  return p;
}

// The list is taken whole or not at all: one invalid entry discards the valid ones as well. A
// caller cannot tell a refused list from one that was empty.
std::vector<TransportPluginCapability> ParseTransportPluginCapabilities(const nlohmann::json& value) {
  static const Error tooLarge = Error::New("capability list too large");
  if (!codec::checkEncodedSize(value, kMaxTransportPluginCapabilityBytes, tooLarge)) return {};
  std::vector<TransportPluginCapability> caps;
  codec::DecodeState st;
  codec::readValue(value, caps, st, "");
  if (st.first || caps.size() > kMaxTransportPluginEntries || !validTransportCapabilities(caps)) return {};
  return caps;
}

std::vector<TransportPluginCapability> ParseTransportPluginCapabilities(const JsonValue& value) {
  return ParseTransportPluginCapabilities(value.get());
}

std::vector<TransportPluginCapability> ParseTransportPluginAdvertisement(const JsonValue& payload) {
  const nlohmann::json& p = payload.get();
  if (!p.is_object()) return {};
  // Static, so that the reference the lambda returns for a missing key still refers to a living
  // object.
  static const nlohmann::json null;
  auto entry = [&](std::string_view key) -> const nlohmann::json& {
    const nlohmann::json* m = jsonMember(p, key);
    return m ? *m : null;
  };
  auto caps = ParseTransportPluginCapabilities(entry("transport_plugins_extended"));
  // A refused extended list also comes back empty, so it falls through to the plain key. The two
  // lists are never merged.
  if (caps.empty()) caps = ParseTransportPluginCapabilities(entry("transport_plugins"));
  return caps;
}

std::vector<TransportPluginCapability> intersectTransportPluginCapabilities(
    const std::vector<TransportPluginCapability>& local, const std::vector<TransportPluginCapability>& peer) {
  std::vector<TransportPluginCapability> out;
  for (const auto& l : local) {
    // Only the first peer entry with this id and version is looked at; nodes of a later duplicate
    // would not count.
    auto match = std::find_if(peer.begin(), peer.end(), [&](const TransportPluginCapability& p) {
      return p.id == l.id && p.protocol_version == l.protocol_version;
    });
    if (match == peer.end() || l.protocol_version != 1) continue;
    // Without nodes on either side the plugin itself is the match. If just one side lists nodes,
    // the loop below finds none in common and the entry is dropped.
    if (l.node_ids.empty() && match->node_ids.empty()) {
      out.push_back(l);
      continue;
    }
    TransportPluginCapability c{l.id, 1, {}};
    // Walking the local nodes keeps their order: local a, b, c against peer c, a gives a, c.
    for (const auto& n : l.node_ids)
      if (std::find(match->node_ids.begin(), match->node_ids.end(), n) != match->node_ids.end())
        c.node_ids.push_back(n);
    if (!c.node_ids.empty()) out.push_back(std::move(c));
  }
  return out;
}

// An empty node adds no separator, so the key is then the bare plugin ID. For "p" and "n1" the key
// is four bytes long, with the NUL at index 1; C string functions would cut it there.
std::string TransportPluginPathKey(std::string_view pluginID, std::string_view nodeID) {
  std::string key(pluginID);
  if (!nodeID.empty()) {
    key.push_back('\0');
    key.append(nodeID);
  }
  return key;
}

// Undoes TransportPluginPathKey as long as the plugin ID holds no NUL byte. Further NUL bytes stay
// in the node part, and a key that ends in its first NUL gives an empty node.
std::pair<std::string, std::string> SplitTransportPluginPathKey(std::string_view key) {
  size_t nul = key.find('\0');
  if (nul == std::string_view::npos) return {std::string(key), {}};
  return {std::string(key.substr(0, nul)), std::string(key.substr(nul + 1))};
}

}  // namespace pelorvane::common
