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
// Version and environment of the embedded default configuration.
inline constexpr std::string_view kBuildVersion = "2.11.29";
inline constexpr std::string_view kBuildEnv = "prod";

}  // namespace pelorvane::config
