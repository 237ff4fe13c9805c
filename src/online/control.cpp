/*
 * Converts the online policy control message to compact JSON and back, and refuses a received
 * message that breaks its rules. DecodeControl re-encodes the parsed payload and passes the text
 * to DecodeControlText, which bounds its length and parses it again; decodeObject then copies the
 * members out and tests the session, phase and route attempt together. EncodeControl makes none of
 * these tests, so its caller must supply values that the peer's decoder will accept. Nothing is
 * kept between calls.
 */
#include "online/control.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/json.h"
#include "common/record_json.h"
#include "online/json_members.h"

namespace pelorvane::online {

using nlohmann::json;

const Error ErrControlTooLarge = Error::New("online policy control too large");
const Error ErrControlInvalid = Error::New("invalid online policy control");

namespace {

// IsControlPhase searches this list, so a new phase constant must be added here too or its
// messages are refused on decoding.
constexpr std::string_view kPhases[] = {kPhaseHello,       kPhaseReady,       kPhaseRouteQuery,  kPhaseRouteState,
                                        kPhasePGReady,     kPhasePGProgress,  kPhasePGCommitted, kPhasePGConfirmed,
                                        kPhasePGComplete,  kPhasePGClosed,    kPhasePGFailed};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

using namespace json_members;

// An absent or null rate passes and leaves out unset; any other value that is not an object fails.
// The sample is built aside and stored last, so a failure leaves no half-read sample in out.
bool readRate(const json& o, std::optional<RateSample>& out) {
  auto it = o.find("rate");
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  RateSample r;
  if (auto s = it->find("sequence"); s != it->end() && !s->is_null()) {
    auto v = AsUint64(*s);
    if (!v) return false;
    r.sequence = *v;
  }
  if (!readInt(*it, "bytesPerSecond", r.bytesPerSecond)) return false;
  out = r;
  return true;
}

// Follows readRate: true with out unset means that the peer sent no policy, while a policy that
// does not decode fails the whole message.
bool readPolicy(const json& o, std::optional<common::TransferPolicy>& out) {
  auto it = o.find("transfer_policy");
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  common::TransferPolicy p;
  if (!common::DecodeJson(*it, p)) return false;
  out = std::move(p);
  return true;
}

bool routePhase(std::string_view phase) { return phase == kPhaseRouteQuery || phase == kPhaseRouteState; }

Result<OnlinePolicyControl> decodeObject(const json& o) {
  if (!o.is_object()) return Fail(ErrControlInvalid);
  OnlinePolicyControl c;
  int64_t routeStage = 0;
  std::optional<int64_t> resume;
  // Read apart from the other integers because presence counts here: a resume point of 0 must stay
  // distinct from none.
  if (auto it = o.find("peer_relay_resume"); it != o.end() && !it->is_null()) {
    auto v = AsInt64(*it);
    if (!v) return Fail(ErrControlInvalid);
    resume = *v;
  }
  // The chain stops at the first member that cannot be read; c is then partly filled, but it is
  // dropped with the failure.
  const bool ok = readText(o, "online_policy_control", c.phase) && readText(o, "online_session_id", c.sessionID) &&
                  readText(o, "task_id", c.taskID) && readText(o, "offer_id", c.offerID) &&
                  readText(o, "target_client_id", c.targetClientID) && readInt(o, "file_size", c.fileSize) &&
                  readText(o, "file_md5", c.fileMD5) && readText(o, "policy_digest", c.policyDigest) &&
                  readInt(o, "bytes", c.bytes) && readPolicy(o, c.transferPolicy) &&
                  readText(o, "resource_identity", c.resourceIdentity) &&
                  readText(o, "route_attempt", c.routeAttempt) && readText(o, "route_channel", c.routeChannel) &&
                  readInt(o, "route_stage", routeStage) && readText(o, "route_state", c.routeState) &&
                  readText(o, "route_outcome", c.routeOutcome) &&
                  readBool(o, "route_available", c.routeAvailable) &&
                  readInt(o, "file_route_version", c.fileRouteVersion) && readRate(o, c.rate);
  if (!ok) return Fail(ErrControlInvalid);
  c.routeStage = routeStage;
  c.peerRelayResume = resume;
  if (!ValidOnlineSession(c.sessionID) || !IsControlPhase(c.phase)) return Fail(ErrControlInvalid);
  // Only the two route phases need an attempt identifier. In the other phases a malformed one is
  // passed on as received, so later code must not take its form for granted.
  if (routePhase(c.phase) && !ValidOnlineSession(c.routeAttempt)) return Fail(ErrControlInvalid);
  return c;
}

}  // namespace

bool ValidOnlineSession(std::string_view id) { return id.size() == 32 && std::all_of(id.begin(), id.end(), isHex); }

bool IsControlPhase(std::string_view phase) {
  return std::find(std::begin(kPhases), std::end(kPhases), phase) != std::end(kPhases);
}

Result<std::string> EncodeControl(const OnlinePolicyControl& c) {
  JsonWriter w;
  w.BeginObject();
  w.Field("online_policy_control", c.phase);
  w.Field("online_session_id", c.sessionID);
  w.Field("task_id", c.taskID);
  w.Field("offer_id", c.offerID);
  w.Field("target_client_id", c.targetClientID);
  w.Key("file_size").Int(c.fileSize);
  w.Field("file_md5", c.fileMD5);
  if (!c.policyDigest.empty()) w.Field("policy_digest", c.policyDigest);
  if (c.bytes != 0) w.Key("bytes").Int(c.bytes);
  // The policy has its own encoder and goes in as ready JSON text; if it cannot be encoded, the
  // whole message fails rather than going out without its policy.
  if (c.transferPolicy) {
    auto p = common::EncodeJson(*c.transferPolicy);
    if (!p) return Fail(p.error());
    w.Key("transfer_policy").Raw(*p);
  }
  if (!c.resourceIdentity.empty()) w.Field("resource_identity", c.resourceIdentity);
  if (!c.routeAttempt.empty()) w.Field("route_attempt", c.routeAttempt);
  if (!c.routeChannel.empty()) w.Field("route_channel", c.routeChannel);
  if (c.routeStage != 0) w.Key("route_stage").Int(c.routeStage);
  if (!c.routeState.empty()) w.Field("route_state", c.routeState);
  if (!c.routeOutcome.empty()) w.Field("route_outcome", c.routeOutcome);
  if (c.routeAvailable) w.Field("route_available", true);
  // Tests the optional and not the number, so a resume point of 0 is sent, whereas bytes or
  // routeStage of 0 are left out.
  if (c.peerRelayResume) w.Key("peer_relay_resume").Int(*c.peerRelayResume);
  if (c.fileRouteVersion != 0) w.Key("file_route_version").Int(c.fileRouteVersion);
  if (c.rate) {
    w.Key("rate").BeginObject();
    w.Key("sequence").Uint(c.rate->sequence);
    w.Key("bytesPerSecond").Int(c.rate->bytesPerSecond);
    w.EndObject();
  }
  w.EndObject();
  return w.Finish();
}

Result<OnlinePolicyControl> DecodeControlText(std::string_view text) {
  // Tested before parsing, so that an oversized text is told apart from a malformed one: 16384
  // bytes are still parsed, 16385 give ErrControlTooLarge.
  if (text.size() > kMaxControlBytes) return Fail(ErrControlTooLarge);
  auto v = ParseJson(text, kMaxControlBytes);
  if (!v) return Fail(ErrControlInvalid);
  return decodeObject(*v);
}

Result<OnlinePolicyControl> DecodeControl(const json& payload) {
  if (!payload.is_object()) return Fail(ErrControlInvalid);
  // The peer's text may differ from ours (white space, number forms): the
  // bound and the decoding apply to the compact form of the value.
  auto text = EncodeCompact(payload);
  if (!text) return Fail(ErrControlInvalid);
  return DecodeControlText(*text);
}

}  // namespace pelorvane::online
