// The start-up network probe: can a STUN Binding through this machine's
// network come back with a mapped address, and will the configured TURN
// server grant an authenticated allocation? Both channels are probed at the
// same time against up to four endpoints each; every problem is a state.
//
// core/startup: the start-up network probe and the gate of large transfers
// (built into the netinfo library).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelorvane::core {

// The endpoint is unusable or answered wrongly.
extern const Error ErrNetworkProbeFailed;       // "network probe failed"
// The endpoint needs a transport the probe does not check (DTLS, IPv6 TURN).
extern const Error ErrNetworkProbeNotVerified;  // "network probe transport not verified"

struct StartupNetworkChannelResult {
  std::string ID;          // "stun" or "turn"
  bool Configured = false;
  // "not_configured", "ready", "failed", "timeout", "cancelled", "not_verified"
  std::string State;
  bool Verified = false;
  int64_t LatencyMS = 0;   // fastest correct endpoint
};

struct StartupNetworkProbeResult {
  std::string State;  // "ready", "partial", "timeout", "failed", "cancelled"
  std::vector<StartupNetworkChannelResult> Channels;  // "stun" then "turn"
};

inline constexpr size_t kMaxProbeEndpoints = 4;
inline constexpr std::chrono::seconds kProbeEndpointTimeout{8};

struct StartupProbeOptions {
  // Probed when no STUN server is given: NAT type detection's public list.
  std::vector<std::string> defaultStunServers;
  // Limit of each endpoint's check.
  Duration endpointTimeout = kProbeEndpointTimeout;
  // PEM file of further CAs trusted for "stuns:" and "turns:" (tests, "dev");
  // the server certificate is always verified.
  std::string extraCAFile;
};

// Never fails. ctx bounds the whole probe; its clock times the endpoints.
// The credential is never logged.
StartupNetworkProbeResult ProbeStartupNetwork(const Context& ctx, const std::vector<std::string>& stunServers,
                                              const std::vector<std::string>& turnURLs, std::string_view turnUsername,
                                              std::string_view turnCredential, const StartupProbeOptions& options = {});

// {"state":...,"channels":[{"id","configured","state","verified","latency_ms"}]},
// "latency_ms" left out when 0.
std::string StartupNetworkProbeResultJson(const StartupNetworkProbeResult& result);

// One STUN Binding over UDP to server ("host:port"), bounded by ctx: Ok for a
// Binding success carrying the request's transaction ID and a usable
// XOR-MAPPED-ADDRESS; ErrNetworkProbeFailed for any other answer, the I/O
// error as it is.
Status CheckStunBindingUdp(const Context& ctx, std::string_view server);

}  // namespace pelorvane::core
