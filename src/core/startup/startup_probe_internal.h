// Steps of the start-up network probe, visible to its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/startup/startup_probe.h"
#include "core/webrtc/stun_uri.h"

namespace pelorvane::core::probe_internal {

struct EndpointResult {
  std::string state;
  int64_t latencyMS = 0;
};

// Trimmed, non-empty, distinct entries in order, at most four.
std::vector<std::string> SelectEndpoints(const std::vector<std::string>& list);

// The channel state from its endpoints' results in the order they finished.
StartupNetworkChannelResult CombineEndpointResults(std::string id, const std::vector<EndpointResult>& finished);

// "timeout", "cancelled", "not_verified" or "failed" for err under ctx.
std::string ErrorState(const Context& ctx, const Error& err);

// The endpoint text as a STUN/TURN URI: defaultScheme (stun or turn) when it
// names none, "scheme://" read as "scheme:", a "?transport=" of udp or tcp
// accepted on the STUN schemes too. Refusals are ErrNetworkProbeFailed.
Result<webrtc::StunUri> ParseEndpointURI(std::string_view text, std::string_view defaultScheme);

}  // namespace pelorvane::core::probe_internal
