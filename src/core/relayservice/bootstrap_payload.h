// The install settings the client hands the relay service's bootstrap
// "install" on its command line: the record, its checks and its encoding
// (padded Base64 of compact JSON), and the service's decoder of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/headless_config.h"

namespace pelorvane::core::relayservice {

// Largest JSON text of the payload; its Base64 is at most 43,692 characters.
inline constexpr size_t kMaxBootstrapPayloadJSONBytes = 32 * 1024;
inline constexpr size_t kMaxBootstrapPayloadTextBytes = 43692;

extern const Error ErrBootstrapRelayNotEnabled;  // "relay must be explicitly enabled before installing ..."
extern const Error ErrBootstrapGroupKey;         // "group_key must contain 1-128 letters or digits"
extern const Error ErrBootstrapOwnerSID;         // "owner_sid is required"
extern const Error ErrBootstrapTooLong;          // "bootstrap environment configuration is too long"
extern const Error ErrBootstrapTooLarge;         // "bootstrap payload is too large"

struct BootstrapPayload {
  std::string GroupKey;                  // "group_key"
  bool RelayEnabled = false;             // "relay_enabled"
  int64_t RelayMaxSlots = 0;             // "relay_max_slots"
  bool RelayAlwaysRelay = false;         // "relay_always_relay"
  std::string RelayWindowStart;          // "relay_window_start"
  std::string RelayWindowEnd;            // "relay_window_end"
  int64_t RelayIdleBandwidthMbps = 0;    // "relay_idle_bandwidth_mbps"
  int64_t RelayActiveBandwidthMbps = 0;  // "relay_active_bandwidth_mbps"
  std::string OwnerSID;                  // "owner_sid"
  std::string Environment;               // "environment", omitted when empty
  std::string ServerHost;                // "server_host", omitted when empty
  std::string ReportURL;                 // "report_url", omitted when empty

  bool operator==(const BootstrapPayload&) const = default;
  // Every text field trimmed.
  BootstrapPayload normalized() const;
  // The checks on the normalised copy, the first failure returned.
  Status Validate() const;
  // The relay part, as the service's file and its pipe carry it.
  config::HeadlessRelayConfig RelayConfig() const;
  void SetRelayConfig(const config::HeadlessRelayConfig& relay);
};

// The argument that follows "-service-bootstrap-payload".
Result<std::string> EncodeBootstrapPayload(const BootstrapPayload& payload);
// The service's side: Base64 (at most kMaxBootstrapPayloadTextBytes) of one
// JSON object, unknown keys ignored, normalised and validated.
Result<BootstrapPayload> DecodeBootstrapPayload(std::string_view text);

}  // namespace pelorvane::core::relayservice
