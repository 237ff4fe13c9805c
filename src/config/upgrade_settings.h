// The self-update's settings: channel, check interval, the publisher keys
// that sign update manifests and the rule for package addresses.
#pragma once

#include "config/deployment.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorvane::config {

struct AppConfig;

struct UpgradeConfig {
  std::string Channel;          // "channel": "dev" in env "dev", else "stable"
  int CheckIntervalSec = 3600;  // "checkIntervalSec": 300 in env "dev"
  bool AutoDownload = true;     // "autoDownload"
  bool RollbackOnFailure = true;  // "rollbackOnFailure"
};

// The settings of cfg's environment; a null cfg gives the "stable" values.
UpgradeConfig GetUpgradeConfig(const AppConfig* cfg);

// The update publisher key of test update hosts, "<key id>:<base64 key>";
// read in env "dev" only.
inline constexpr const char* kTestUpdatePublisherKeyVar = "PELORVANE_TEST_UPDATE_PUBLISHER_KEY";

struct UpdatePublisherKey {
  std::string keyID;
  std::vector<uint8_t> key;  // Ed25519 public key, 32 bytes
};

// "<key id>:<standard base64 of 32 bytes>", the key id a lower-case letter
// followed by at most 47 lower-case letters, digits and "-"; nullopt for
// anything else (the empty text included).
std::optional<UpdatePublisherKey> ParseUpdatePublisherKey(std::string_view text);

// The keys an update manifest may be signed with: the build's key
// (UpdatePublisherKeySetting in deployment.h), and in env "dev" also the
// key kTestUpdatePublisherKeyVar names. Empty when none is set: no update
// can then be verified.
std::vector<UpdatePublisherKey> GetUpdatePublisherKeys(const AppConfig* cfg);

// Whether a manifest without a valid signature may be taken (off; there is
// no way to turn it on from outside the program).
bool GetAllowUnsignedUpdates(const AppConfig* cfg);

// Where update packages may come from: https on the deployment's download
// host only, or in env "dev" only from this machine (loopback hosts, http or
// https). The manifest's download address is outside its signature, so no
// other host is ever asked.
struct UpdatePackageOrigin {
  bool loopbackOnly = false;
  std::string host;  // without loopbackOnly: the one authority ("host" or "host:port"), https

  static const UpdatePackageOrigin LoopbackOnly;
  static const UpdatePackageOrigin DownloadHost;  // kServiceDownloadHost
  static UpdatePackageOrigin HttpsHost(std::string host) { return {false, std::move(host)}; }
  bool operator==(const UpdatePackageOrigin&) const = default;
};
inline const UpdatePackageOrigin UpdatePackageOrigin::LoopbackOnly{true, ""};
inline const UpdatePackageOrigin UpdatePackageOrigin::DownloadHost{false, std::string(kServiceDownloadHost)};
UpdatePackageOrigin GetUpdatePackageOrigin(const AppConfig* cfg);

}  // namespace pelorvane::config
