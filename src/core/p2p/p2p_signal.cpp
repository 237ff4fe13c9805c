/*
 * Translates between signalling payloads and WebRTC types, and assembles the ICE server list.
 * BuildWebRTCConfigurationWithPolicy takes the given TURN settings first and turns to
 * LoadTURNConfigFromEnv only when they are not configured. The payload functions check the JSON
 * kind and leave the parsing to the webrtc helpers, returning failures as results.
 */
#include "core/p2p/p2p_signal.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace pelorvane::core {

std::vector<std::string> DefaultPeerSTUNURLs() {
  return {"stun:stun.cloudflare.com:3478", "stun:stun.l.google.com:3478", "stun:stun1.l.google.com:3478",
          "stun:stun.stunprotocol.org:3478"};
}

EnvLookup ProcessEnv() {
  return [](std::string_view name) {
    // The name is copied because getenv needs a terminated string, which a string_view does not
    // promise.
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  };
}

common::TURNServerConfig LoadTURNConfigFromEnv(const EnvLookup& env) {
  auto read = [&](std::string_view primary, std::string_view fallback) {
    // Trimmed before the test, so a value of blanks alone also falls back.
    std::string v(utf8::TrimSpace(env(primary)));
    if (v.empty()) v = std::string(utf8::TrimSpace(env(fallback)));
    return v;
  };
  common::TURNServerConfig cfg;
  const std::string urls = read("PELORVANE_TURN_URLS", "TURN_URLS");
  size_t start = 0;
  // Runs one past the end so that the last piece is stored too. "a,,b" gives "a", "" and "b", and
  // an empty setting gives one empty piece; all are handed to the normalisation.
  for (size_t i = 0; i <= urls.size(); ++i) {
    if (i == urls.size() || urls[i] == ',' || urls[i] == ';' || urls[i] == '\r' || urls[i] == '\n') {
      cfg.urls.push_back(urls.substr(start, i - start));
      start = i + 1;
    }
  }
  cfg.username = read("PELORVANE_TURN_USERNAME", "TURN_USERNAME");
  cfg.credential = read("PELORVANE_TURN_CREDENTIAL", "TURN_CREDENTIAL");
  return common::NormalizeTURNServerConfig(cfg);
}

WebRTCConfiguration BuildWebRTCConfigurationWithPolicy(bool relayOnly, const common::TURNServerConfig& turn,
                                                       const std::vector<std::string>& stunURLs,
                                                       const EnvLookup& env) {
  WebRTCConfiguration out;
  if (!stunURLs.empty()) out.iceServers.push_back(webrtc::IceServer{stunURLs, "", ""});
  out.policy = relayOnly ? webrtc::IceTransportPolicy::Relay : webrtc::IceTransportPolicy::All;
  common::TURNServerConfig t = common::NormalizeTURNServerConfig(turn);
  // The environment replaces the given settings as a whole, never single fields, so a user name is
  // not paired with a credential from elsewhere. An empty env function skips this step.
  if (!t.IsConfigured() && env) t = LoadTURNConfigFromEnv(env);
  if (t.IsConfigured()) out.iceServers.push_back(webrtc::IceServer{t.urls, t.username, t.credential});
  return out;
}

Result<webrtc::IceCandidateInit> ParseICECandidatePayload(const common::JsonValue& payload) {
  const nlohmann::json& v = *payload;
  if (v.is_string()) return webrtc::ParseIceCandidateInitJson(v.get_ref<const std::string&>());
  // An object is written back to text so that both forms pass through the same parser.
  if (v.is_object()) return webrtc::ParseIceCandidateInitJson(v.dump());
  return Failf("unsupported ICE candidate payload type {}", common::GenericTypeName(v));
}

std::string SerializeICECandidatePayload(const webrtc::IceCandidateInit& c) { return webrtc::IceCandidateInitToJson(c); }

Result<webrtc::SessionDescription> ParseSessionDescriptionPayload(const common::JsonValue& payload) {
  if (!payload.IsString()) return Failf("unsupported session description payload type {}",
                                        common::GenericTypeName(*payload));
  return webrtc::ParseSessionDescriptionJson(payload->get_ref<const std::string&>());
}

}  // namespace pelorvane::core
