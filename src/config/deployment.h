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
// The console's login page, which sends the user on to its API-key page.
inline constexpr std::string_view kAccountConsoleLoginPath = "/login?redirect=%2Fpay%2Fapi-key";
inline constexpr std::string_view kAccountConsoleLoginURL =
    "https://console.pelorvane.com/login?redirect=%2Fpay%2Fapi-key";
// The fixed prefix of the account service's API keys.
inline constexpr std::string_view kAccountAPIKeyPrefix = "pv-";
// Path of the telemetry report endpoint on the product server.
inline constexpr std::string_view kReportPath = "/api/report";
// Static download host (HTTPS) of the client packages and the relay service
// releases; update packages come from nowhere else.
inline constexpr std::string_view kServiceDownloadHost = "download.pelorvane.com";
// Host suffix of the managed MySQL service that serves offline files: a
// download grant's endpoint must be a host name under it.
inline constexpr std::string_view kOfflineMySQLHostSuffix = ".mysql.clouddb.pelorvane.com";
// Endpoint domain of the object-storage region that offline uploads go to:
// a signed part URL's host is one bucket label, ".", then this domain (it
// lies within the online routes' bucket endpoint pattern of that provider).
inline constexpr std::string_view kOfflineObjectEndpointDomain = "oss-cn-hangzhou.aliyuncs.com";
// Version and environment of the embedded default configuration.
inline constexpr std::string_view kBuildVersion = "2.11.29";
inline constexpr std::string_view kBuildEnv = "prod";

// Publisher key of update manifests, "<key id>:<standard base64 of the
// 32-byte Ed25519 key>": the build setting PELORVANE_UPDATE_PUBLISHER_KEY
// (CMake cache variable; none built in). The launcher trusts the same key.
std::string_view UpdatePublisherKeySetting();
// Whether update manifests without a valid signature are taken.
inline constexpr bool kAllowUnsignedUpdates = false;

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
