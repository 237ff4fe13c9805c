// Deployment settings of this build: where the product server and the
// account console live. Kept here, and only here.
#pragma once

#include <string_view>

namespace pelorvane::config {

// Host name of the product server (HTTP API and signalling).
inline constexpr std::string_view kProductServerHostName = "api.pelorvane.com";
// The product server's port, fixed for every deployment.
inline constexpr std::string_view kProductServerPort = "50010";
// HTTPS origin of the account console's API.
inline constexpr std::string_view kAccountConsoleOrigin = "https://console.pelorvane.com";
// Path of the telemetry report endpoint on the product server.
inline constexpr std::string_view kReportPath = "/api/report";
// Static download host of the relay service releases (HTTPS).
inline constexpr std::string_view kServiceDownloadHost = "download.pelorvane.com";
// Host suffix of the managed MySQL service that serves offline files: a
// download grant's endpoint must be a host name under it.
inline constexpr std::string_view kOfflineMySQLHostSuffix = ".mysql.clouddb.pelorvane.com";
// Version and environment of the embedded default configuration.
inline constexpr std::string_view kBuildVersion = "2.11.29";
inline constexpr std::string_view kBuildEnv = "prod";

// Public services of the network checks (never used in env "dev").
// STUN servers of NAT type detection and the start-up probe: two answering
// on port 3478, then two on port 19302.
inline constexpr std::string_view kPublicSTUNServers[] = {
    "stun.cloudflare.com:3478",
    "stun.stunprotocol.org:3478",
    "stun.l.google.com:19302",
    "stun1.l.google.com:19302",
};
// STUN servers of the punch profile's probe: three answering on port 3478.
inline constexpr std::string_view kPunchProbeSTUNServers[] = {
    "stun.cloudflare.com:3478",
    "stun.stunprotocol.org:3478",
    "stun.l.google.com:3478",
};
// IP geolocation over plain HTTP ("/json/?fields=...").
inline constexpr std::string_view kGeolocationHost = "ip-api.com";
// Speed test over HTTPS ("/__down", "/__up").
inline constexpr std::string_view kSpeedTestHost = "speed.cloudflare.com";
// A TURN server whose TCP port 3478 the network assessment connects to.
inline constexpr std::string_view kPublicTURNEndpoint = "turn.cloudflare.com:3478";

}  // namespace pelorvane::config
