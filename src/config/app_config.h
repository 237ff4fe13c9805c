// The process configuration: parsed once from the embedded default JSON,
// then amended by conf.ini. Getters let environment variables override the
// record (read at every call, never cached) and fall back to built-in
// defaults that differ between env "dev" and "prod".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorvane::config {

// Environment variables read by the getters.
inline constexpr const char* kEnvVar = "PELORVANE_ENV";
inline constexpr const char* kServerHostVar = "PELORVANE_SERVER_HOST";
inline constexpr const char* kAccountAPIBaseURLVar = "PELORVANE_ACCOUNT_API_BASE_URL";
inline constexpr const char* kAccountConsoleLoginURLVar = "PELORVANE_ACCOUNT_CONSOLE_LOGIN_URL";
inline constexpr const char* kReportURLVar = "PELORVANE_REPORT_URL";
inline constexpr const char* kRelayProbeFailThresholdVar = "PELORVANE_RELAY_PROBE_FAIL_THRESHOLD";
inline constexpr const char* kRelayProbeBlockSecondsVar = "PELORVANE_RELAY_PROBE_BLOCK_SECONDS";
// Public services of the network checks; lists are separated by commas or
// blanks. Set to "none" for no service.
inline constexpr const char* kPublicSTUNServersVar = "PELORVANE_PUBLIC_STUN_SERVERS";
inline constexpr const char* kGeolocationHostVar = "PELORVANE_GEOLOCATION_HOST";
inline constexpr const char* kSpeedTestHostVar = "PELORVANE_SPEEDTEST_HOST";
inline constexpr const char* kPublicTURNEndpointVar = "PELORVANE_PUBLIC_TURN_ENDPOINT";
// The router that port mapping asks (an IPv4 address), or "none".
inline constexpr const char* kPortMappingGatewayVar = "PELORVANE_PORT_MAPPING_GATEWAY";
// A PEM file of CAs trusted besides the system's roots: the development
// servers' test CA (never read in env "prod").
inline constexpr const char* kSignalingCAFileVar = "PELORVANE_SIGNALING_CA_FILE";

inline constexpr int kDefaultRelayProbeFailThreshold = 3;
inline constexpr int kDefaultRelayProbeBlockSeconds = 60;

// Largest configuration document Load accepts.
inline constexpr size_t kMaxConfigBytes = 64 * 1024;

struct AppConfig {
  std::string Version;                   // "version"
  std::string Env;                       // "env"
  std::string ServerHost;                // "serverHost"
  std::string AccountAPIBaseURL;         // "accountAPIBaseURL"
  std::string ReportURL;                 // "reportUrl"
  std::vector<std::string> TurnURLs;     // "turnUrls"
  std::string TurnUsername;              // "turnUsername"
  std::string TurnCredential;            // "turnCredential" (never logged)
  std::vector<std::string> StunServers;  // "stunServers"
};

// Parses a JSON object; unknown keys are ignored, a key of the wrong type is
// an error, as is malformed JSON or a document over kMaxConfigBytes.
Result<std::shared_ptr<AppConfig>> Load(std::string_view json);

// The record itself, or a new empty record when cfg is null.
std::shared_ptr<AppConfig> WithDefaults(std::shared_ptr<AppConfig> cfg);

// Every getter accepts a null record (no configuration).
// The effective environment, lower-cased ("" without a record).
std::string Env(const AppConfig* cfg);
bool IsDev(const AppConfig* cfg);
bool IsProd(const AppConfig* cfg);
// Host and port of the product server.
std::string GetServerHost(const AppConfig* cfg);
// Base URL of the account console's API; "" when none applies.
std::string GetAccountAPIBaseURL(const AppConfig* cfg);
// The account console's login page that "get a login key" opens: the
// variable, else the built-in page; in env "dev" the login page of the
// loopback account service (the development server's double), "" when the
// account service is not on this machine.
std::string GetAccountConsoleLoginURL(const AppConfig* cfg);
// Telemetry report URL.
std::string GetReportURL(const AppConfig* cfg);
int GetRelayProbeFailThreshold(const AppConfig* cfg);
int GetRelayProbeBlockSeconds(const AppConfig* cfg);
// The public STUN servers ("host:port") that NAT type detection appends to
// the configured ones and the start-up probe falls back to; the geolocation
// and speed-test hosts and the public TURN endpoint of the network
// assessment. The variables above override them; env "dev" has none unless
// a variable names them, so development runs never reach public servers.
std::vector<std::string> GetPublicSTUNServers(const AppConfig* cfg);
std::string GetGeolocationHost(const AppConfig* cfg);
std::string GetSpeedTestHost(const AppConfig* cfg);
std::string GetPublicTURNEndpoint(const AppConfig* cfg);
// Router port mapping: nullopt when it is off ("none", and env "dev" unless
// the variable names a gateway, so development runs never open ports on a
// real router); "" to ask the default route's gateway; else the gateway
// the variable names (an IPv4 address; the UPnP search then goes to it
// alone). A variable that is not an IPv4 address turns it off.
std::optional<std::string> GetPortMappingGateway(const AppConfig* cfg);
// The punch profile's probe servers: the same variable when it is set,
// none in env "dev", else the three built-in servers on port 3478.
std::vector<std::string> GetPunchProbeSTUNServers(const AppConfig* cfg);

// The embedded default configuration document (JSON, four keys).
std::string_view EmbeddedDefaultConfig();

}  // namespace pelorvane::config
