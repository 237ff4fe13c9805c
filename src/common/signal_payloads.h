// Payload records of the signalling vocabulary and their parsers. Fields are
// spelled as the wire spells them; EncodeJson/DecodeJson (record_json.h)
// write and read every record here.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "common/json_value.h"
#include "common/record_json.h"
#include "common/transfer_policy.h"

namespace pelorvane::common {

// ---------------------------------------------------------------- device profile

inline constexpr size_t kMaxHostnameChars = 255;
inline constexpr size_t kMaxDisplayNameChars = 128;

extern const Error ErrNameInvalidUTF8;     // "名称格式无效"
extern const Error ErrNameControlChar;     // "名称不能包含控制字符"
extern const Error ErrNameTooLong;         // "名称过长"
extern const Error ErrMissingDeviceProfile;  // "缺少设备资料"
extern const Error ErrInvalidHostname;     // "计算机名称格式无效"
extern const Error ErrInvalidDisplayName;  // "展示名称格式无效"

// Payload of "device_profile" and the `device_profile` member of "join".
struct DeviceProfilePayload {
  std::string hostname;
  std::string display_name;

  bool operator==(const DeviceProfilePayload&) const = default;
};

// Refuses invalid UTF-8 and control characters (checked before trimming),
// trims Unicode white space and refuses more than maxChars code points.
Result<std::string> NormalizeDeviceName(std::string_view name, size_t maxChars);
Result<DeviceProfilePayload> ParseDeviceProfile(const JsonValue& payload);

// ---------------------------------------------------------------- server configuration

// The sealed database configuration (opened by PTCPConfigSession).
struct PTCPConfigEnvelope {
  int64_t v = 0;
  Bytes key;         // the server's X25519 public key, 32 bytes
  Bytes salt;        // HKDF salt, 32 bytes
  Bytes ciphertext;  // 12-byte nonce, AES-256-GCM ciphertext, 16-byte tag

  bool operator==(const PTCPConfigEnvelope&) const = default;
};

// The credential is a secret: never log it.
struct TURNServerConfig {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  bool operator==(const TURNServerConfig&) const = default;

  // At least one URL remains after normalising, and user name and
  // credential are non-empty.
  bool IsConfigured() const;
};

TURNServerConfig NormalizeTURNServerConfig(const TURNServerConfig& cfg);
bool EqualTURNServerConfig(const TURNServerConfig& a, const TURNServerConfig& b);

// Payload of "config", accepted only from the sender "server".
struct SignalConfigPayload {
  int64_t adaptive_path_version = 0;
  // Never on the wire: filled by unsealing ptcp_config. A secret.
  std::string pg_dsn;
  std::optional<PTCPConfigEnvelope> ptcp_config;
  // Left out when its three fields are all empty.
  TURNServerConfig turn;
  // The plugin catalog as received (null when absent); decoded by the
  // plugin host.
  JsonValue transport_plugins;
  std::optional<TransferPolicy> transfer_policy;
  bool transfer_policy_only = false;
  int64_t file_route_version = 0;

  bool operator==(const SignalConfigPayload&) const = default;
};

// No payload or a text: an empty configuration. An object: decoded; a
// malformed ptcp_config is left absent without an error; turn normalised.
// Anything else: "unsupported signal config payload type %T".
Result<SignalConfigPayload> ParseSignalConfigPayload(const JsonValue& payload);

// ---------------------------------------------------------------- task termination

inline constexpr size_t kMaxTaskTerminationBytes = 4096;

extern const Error ErrInvalidTaskTermination;         // "invalid task termination"
extern const Error ErrInvalidTaskTerminationReceipt;  // "invalid task termination receipt"
extern const Error ErrTaskTerminationNeedsIdentity;   // "task termination receipt requires an identity"

// Payload of "task_term".
struct TaskTerminationPayload {
  std::string task_id;
  std::string offer_id;
  std::string target_client_id;
  std::string reason;
  std::string notification_id;
  bool ack = false;

  bool operator==(const TaskTerminationPayload&) const = default;
};

Result<TaskTerminationPayload> ParseTaskTerminationPayload(const JsonValue& payload);

// ---------------------------------------------------------------- NAT profile

extern const Error ErrNilNATProfile;  // "nil nat profile payload"

// Largest JSON text ParseNATProfilePayload reads.
inline constexpr size_t kMaxNATProfileTextBytes = 32768;

// Payload of "nat_profile_exchange" and the `profile` of an adaptive path payload.
struct NATProfilePayload {
  std::string sender_id;
  std::string nat_type;
  int64_t base_port = 0;
  int64_t step = 0;
  std::string public_ip;
  int64_t probed_at = 0;
  std::string target_client_id;
  std::string session_id;
  std::string target_session_id;
  uint64_t generation = 0;
  int64_t sample_count = 0;
  std::string confidence;
  int64_t local_port = 0;

  bool operator==(const NATProfilePayload&) const = default;
};

// A record is copied; a generic object is decoded; a text is decoded as JSON
// text; null fails with "nil nat profile payload"; anything else with
// "unsupported nat profile payload type %T". No field is validated here.
Result<NATProfilePayload> ParseNATProfilePayload(const NATProfilePayload& record);
Result<NATProfilePayload> ParseNATProfilePayload(const JsonValue& value);

// ---------------------------------------------------------------- peer advertisement

struct PortMappingPayload {
  bool enabled = false;
  std::vector<std::string> protocols;
  std::string note;

  bool operator==(const PortMappingPayload&) const = default;
};

// Payload of "p2p_advertise": a member's reachability and relay offer.
struct P2PAdvertisePayload {
  std::string peer_id;
  std::vector<std::string> addrs;
  bool can_relay = false;
  int64_t relay_score = 0;
  int64_t max_slots = 0;
  int64_t used_slots = 0;
  int64_t reservation_ttl_seconds = 0;
  bool relay_opt_in = false;
  bool allow_relay = false;
  bool share_bandwidth = false;
  int64_t share_bandwidth_mbps = 0;
  int64_t idle_bandwidth_mbps = 0;
  int64_t active_bandwidth_mbps = 0;
  bool always_relay = false;
  std::string relay_window_start;
  std::string relay_window_end;
  std::string relay_type;
  std::string relay_listen_addr;
  std::string nat_type;
  std::string reachable;
  std::string client_id;
  std::string group_key;
  int64_t version = 0;
  int64_t advertise_at = 0;
  PortMappingPayload port_mapping;  // always written
  std::string race_token;

  bool operator==(const P2PAdvertisePayload&) const = default;
};

// ---------------------------------------------------------------- private relay admission

struct RelayAdmissionRequest {
  std::string request_id;
  std::string node_id;
  std::string plugin_id;
  std::string session_id;
  std::string device_key;
  std::string node_public;
  std::string task_id;
  std::string offer_id;
  std::string peer_id;
  bool probe = false;

  bool operator==(const RelayAdmissionRequest&) const = default;
};

// The ticket is a secret: never log it.
struct RelayAdmissionResponse {
  std::string request_id;
  std::string node_id;
  std::string plugin_id;
  std::string client_id;
  std::string ticket;
  int64_t expires_at = 0;
  std::string error;

  bool operator==(const RelayAdmissionResponse&) const = default;
};

}  // namespace pelorvane::common
