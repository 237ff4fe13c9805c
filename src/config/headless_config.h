// The background relay service's configuration file (config.yaml): its
// record, the loader the service and the client share, the relay part that
// the client rewrites and pushes over the service's pipe, and its checks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "config/app_config.h"

#include <nlohmann/json_fwd.hpp>

namespace pelorvane {
class JsonWriter;
}

namespace pelorvane::config {

// Largest config.yaml the loader reads; a larger file is refused unread.
inline constexpr size_t kMaxHeadlessConfigBytes = 64 * 1024;
// config.yaml is read by its owner and by the service user: its folder
// (0770, the owner's with the service user's group) keeps everyone else out.
inline constexpr unsigned kHeadlessConfigMode = 0644;
// Largest JSON text of a relay record accepted by its decoder.
inline constexpr size_t kMaxHeadlessRelayConfigJSONBytes = 32 * 1024;

struct HeadlessRelayConfig {
  std::string GroupKey;                  // "group_key"
  bool RelayEnabled = false;             // "relay_enabled"
  int64_t RelayMaxSlots = 0;             // "relay_max_slots"
  bool RelayAlwaysRelay = false;         // "relay_always_relay"
  std::string RelayWindowStart;          // "relay_window_start"
  std::string RelayWindowEnd;            // "relay_window_end"
  int64_t RelayIdleBandwidthMbps = 0;    // "relay_idle_bandwidth_mbps"
  int64_t RelayActiveBandwidthMbps = 0;  // "relay_active_bandwidth_mbps"

  bool operator==(const HeadlessRelayConfig&) const = default;
  // The first failed check, nothing when valid.
  Status Validate() const;
};

struct HeadlessConfig {
  std::string Version;                    // "version"
  std::string Env;                        // "env"
  std::string ServerHost;                 // "server_host"
  std::string ReportURL;                  // "report_url"
  std::vector<std::string> TurnURLs;      // "turn_urls"
  std::string TurnUsername;               // "turn_username"
  std::string TurnCredential;             // "turn_credential" (never logged)
  std::string OwnerSID;                   // "owner_sid"
  std::string GroupKey;                   // "group_key"
  std::string StoragePath;                // "storage_path"
  bool RelayEnabled = false;              // "relay_enabled"
  int64_t RelayMaxSlots = 0;              // "relay_max_slots"
  std::optional<bool> RelayAlwaysRelay;   // "relay_always_relay" (absent stays absent)
  std::string RelayWindowStart;           // "relay_window_start"
  std::string RelayWindowEnd;             // "relay_window_end"
  int64_t RelayIdleBandwidthMbps = 0;     // "relay_idle_bandwidth_mbps"
  int64_t RelayActiveBandwidthMbps = 0;   // "relay_active_bandwidth_mbps"

  bool operator==(const HeadlessConfig&) const = default;
  HeadlessRelayConfig RelayConfig() const;
  // Takes the relay part over, its group key trimmed.
  void SetRelayConfig(const HeadlessRelayConfig& relay);
  AppConfig ToAppConfig() const;
};

// The messages of the checks, in their order.
extern const Error ErrHeadlessConfigPathRequired;  // "config path required"
extern const Error ErrRelayGroupKeyRequired;       // "group_key is required when relay_enabled is true: ..."
extern const Error ErrRelayMaxSlots;               // "relay_max_slots must be between 1 and 16"
extern const Error ErrRelayWindow;                 // "relay window must use HH:mm in the 00:00-23:59 range"
extern const Error ErrRelayBandwidthPositive;      // "relay bandwidth limits must be positive"
extern const Error ErrRelayIdleBelowActive;        // "relay_idle_bandwidth_mbps must be greater than or equal to ..."

// Decodes the YAML text of config.yaml (at most kMaxHeadlessConfigBytes),
// trims, applies the defaults and validates, as the load does after reading.
Result<HeadlessConfig> DecodeHeadlessConfig(std::string_view yaml);
// Reads path (restoring "<path>.old" when path is missing) and decodes it.
Result<HeadlessConfig> LoadHeadlessConfig(const std::filesystem::path& path);
// The two halves of a load for a process that drops its rights in between:
// the open (path, else "<path>.old" when path is missing; nothing renamed),
// then the read and decode of what it opened.
Result<UniqueFd> OpenHeadlessConfig(const std::filesystem::path& path);
Result<HeadlessConfig> ReadHeadlessConfig(int fd, const std::filesystem::path& path);
// The YAML text of the record, keys in the file's order.
Result<std::string> EncodeHeadlessConfig(const HeadlessConfig& cfg);
// Validates relay, loads path, sets its room and relay keys and writes the
// whole record back (0600); the other keys keep their loaded values.
Status UpdateHeadlessRelayConfig(const std::filesystem::path& path, const HeadlessRelayConfig& relay);
// Writes the record as a new or replacing file (0600).
Status WriteHeadlessConfig(const std::filesystem::path& path, const HeadlessConfig& cfg);
// Temporary file ".headless-config-<random>.tmp" beside path, flushed, then
// renamed over it with the previous file kept as "<path>.old" until the switch.
Status replaceFileAtomically(const std::filesystem::path& path, std::string_view content, mode_t perm);

// The compact JSON of a relay record (keys in the record's order), and its
// bounded decoder (unknown keys ignored, a wrong type an error).
std::string EncodeHeadlessRelayConfigJSON(const HeadlessRelayConfig& relay);
Result<HeadlessRelayConfig> DecodeHeadlessRelayConfigJSON(std::string_view json);
// The relay record's fields in that order into an open object, and back from
// a parsed object (absent keys keep their values, a wrong type an error):
// for the records that carry them among fields of their own.
void WriteHeadlessRelayFields(JsonWriter& w, const HeadlessRelayConfig& relay);
Status ReadHeadlessRelayFields(const nlohmann::json& object, HeadlessRelayConfig& relay);

}  // namespace pelorvane::config
