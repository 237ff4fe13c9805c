// The transport plugin catalog the server sends: its records, decoding with
// bounds, structural validation, the bytes a publisher signs and the check of
// a release or relay node against trusted publisher keys. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorvane::common {

inline constexpr size_t kMaxTransportPluginCatalogBytes = 262144;
inline constexpr uint64_t kMaxTransportPluginCatalogRevision = 9007199254740991ULL;  // 2^53 - 1
inline constexpr size_t kMaxTransportPluginPolicies = 16;
inline constexpr size_t kMaxTransportPluginReleases = 8;
inline constexpr size_t kMaxTransportPluginRelays = 8;
inline constexpr std::string_view kRelayPolicySigningPrefix = "pelorvane-relay-policy-v1\n";

extern const Error ErrPluginCatalogTooLarge;       // "transport plugin catalog exceeds limits"
extern const Error ErrPluginCatalogInvalid;        // "invalid transport plugin catalog"
extern const Error ErrPluginCatalogUnsupported;    // "unsupported transport plugin catalog"
extern const Error ErrPluginPolicyInvalid;         // "invalid or duplicate transport plugin policy"
extern const Error ErrPluginNodePoolRequired;      // "enabled server relay requires a signed node pool"
extern const Error ErrPluginPolicyAmbiguous;       // "ambiguous or excessive transport plugin policy"
extern const Error ErrPluginRelayInvalid;          // "invalid transport plugin relay policy"
extern const Error ErrPluginReleaseInvalid;        // "invalid transport plugin release"
extern const Error ErrPluginRuntimeMismatch;       // "transport plugin relay runtime mismatch"
extern const Error ErrPluginDigestInvalid;         // "invalid transport plugin digest"
extern const Error ErrPluginDownloadHostInvalid;   // "invalid transport plugin download host"
extern const Error ErrPluginSourceNotAllowed;      // "transport plugin source is not allowed"
extern const Error ErrPluginRelayPortInvalid;      // "invalid transport plugin relay port"
extern const Error ErrPluginDerpInvalid;           // "invalid transport plugin DERP policy"
extern const Error ErrSignedRelayIdentity;         // "invalid signed relay identity"
extern const Error ErrSignedRelayCertificate;      // "invalid signed relay certificate"
extern const Error ErrSignedRelayEndpoint;         // "signed relay certificate does not match endpoint"
extern const Error ErrSignedRelayDerpEndpoint;     // "signed relay certificate does not match DERP endpoint"
extern const Error ErrRelayUntrusted;              // "relay identity is untrusted or expired"
extern const Error ErrReleaseUntrusted;            // "transport plugin release is untrusted or expired"

// Key identifier to 32-byte Ed25519 public key.
using TransportPluginTrustKeys = std::map<std::string, std::vector<uint8_t>>;

struct TransportPluginRelease {
  int64_t schema_version = 0;
  std::string id;
  std::string version;
  std::string runtime;
  std::string os;
  std::string arch;
  int64_t control_api = 0;
  int64_t wire_protocol = 0;
  std::string url;
  std::vector<std::string> download_hosts;
  std::string archive_sha256;
  std::string program_sha256;
  std::string program;
  int64_t archive_bytes = 0;
  int64_t unpacked_bytes = 0;
  int64_t expires_at = 0;
  std::string key_id;
  std::string signature;

  bool operator==(const TransportPluginRelease&) const = default;

  Status Validate() const;
  Result<std::string> SigningBytes() const;
  Status Verify(const TransportPluginTrustKeys& keys, int64_t nowUnix) const;
};

struct TransportPluginRelayPolicy {
  std::string node_id;
  std::string gateway_url;
  std::string certificate_sha256;
  std::string derp_address;
  std::string certificate_pem;
  int64_t expires_at = 0;
  std::string key_id;
  std::string signature;

  bool operator==(const TransportPluginRelayPolicy&) const = default;

  bool SignedMetadata() const;
  Status Validate() const;
  Result<std::string> SigningBytes() const;
  Status Verify(const TransportPluginTrustKeys& keys, int64_t nowUnix) const;
};

struct TransportPluginPolicy {
  std::string id;
  bool enabled = false;
  uint64_t stop_revision = 0;
  std::optional<TransportPluginRelease> release;
  std::optional<TransportPluginRelayPolicy> relay;
  std::vector<TransportPluginRelease> releases;
  std::vector<TransportPluginRelayPolicy> relays;

  bool operator==(const TransportPluginPolicy&) const = default;
};

struct TransportPluginCatalog {
  int64_t schema_version = 0;
  uint64_t revision = 0;
  std::vector<TransportPluginPolicy> plugins;

  bool operator==(const TransportPluginCatalog&) const = default;

  Status Validate() const;
  TransportPluginCatalog ForSchema(int n) const;
};

// A catalog decoded from its JSON text and the result of its Validate. A
// catalog is returned only when the text decodes; discard it when `error`
// is set.
struct DecodedTransportPluginCatalog {
  TransportPluginCatalog catalog;
  Error error;
};
Result<DecodedTransportPluginCatalog> DecodeTransportPluginCatalog(std::string_view bytes);

// The parts of an absolute URL. `host` is the authority without user
// information (brackets and port kept); `hostname` drops the port and the
// brackets of an IPv6 literal.
struct ParsedURL {
  std::string scheme;  // lower case
  bool hasUserInfo = false;
  std::string host;
  std::string hostname;
  std::string port;  // digits only, may be empty
  std::string path;
  bool hasQuery = false;
  bool hasFragment = false;
};
// Fails on a missing scheme or authority, control bytes or blanks, a port
// that is not all digits, or an unbalanced IPv6 bracket.
Result<ParsedURL> ParseURL(std::string_view text);

// The build's publisher key setting, "<key id>:<base64 key>" (the CMake
// cache variable PELORVANE_PLUGIN_PUBLISHER_KEY); empty when none is built in.
std::string_view TransportPluginPublisherKeySetting();

// A new map holding the one publisher key, or empty when the key text does
// not decode to 32 bytes or the identifier fails the ID syntax.
TransportPluginTrustKeys DefaultTransportPluginTrustKeys(std::string_view keyID, std::string_view keyBase64);
// The same for a "<key id>:<base64 key>" setting; empty without the colon.
TransportPluginTrustKeys TransportPluginTrustKeysFromSetting(std::string_view setting);
// The keys of the build's setting: empty when none is built in, so nothing
// verifies.
TransportPluginTrustKeys DefaultTransportPluginTrustKeys();

}  // namespace pelorvane::common
