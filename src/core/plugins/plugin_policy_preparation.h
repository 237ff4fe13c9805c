// Turns one catalog policy into the configuration the plugin manager takes:
// the release for this platform, every relay node's certificate pinned and
// stored, the runtime resolved, the server-relay requirement enforced and
// the descriptor registered; then the package installed (full preparation)
// or only the release's metadata recorded.
//
// Relay certificates are kept in "certificates" beside the plugin state
// file, one file per certificate named by its SHA-256, written once.
// Everything here is fixed at construction, so the operations may run with
// or without the controller's lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "common/transport_plugin_catalog.h"
#include "core/plugins/plugin_installer.h"
#include "core/plugins/transport_plugin_config.h"
#include "platform/file_trust.h"

namespace pelorvane::core {

class TransportPluginManager;

extern const Error ErrPrivateRelayPolicyUntrusted;     // "private relay policy is untrusted or expired"
extern const Error ErrPrivateRelayCertificateStore;    // "private relay certificate cannot be persisted"
extern const Error ErrPrivateRelayCertificateChanged;  // "private relay cached certificate was changed"
extern const Error ErrExternalPluginsUnavailable;      // "external transport components are unavailable on this platform"
extern const Error ErrPluginPlatformUnavailable;       // "transport plugin package platform is unavailable"
extern const Error ErrServerRelayRequired;             // "server-authenticated relay policy is required"
extern const Error ErrPluginPackageTrustUnavailable;   // "transport plugin package trust is unavailable"
extern const Error ErrPluginMetadataUntrusted;         // "transport plugin package metadata is untrusted"
extern const Error ErrPluginPackageNotConfigured;      // "transport plugin package is not configured"

inline constexpr std::string_view kRelayCertificateFolder = "certificates";

struct TransportPluginPreparationOptions {
  TransportPluginManager* manager = nullptr;  // required; outlives this
  std::optional<TransportPluginInstaller> installer;
  std::string statePath;  // the plugin state file; its folder holds the certificates
  std::map<std::string, TransportPluginConfig, std::less<>> base;  // local base configurations by ID
  bool requireServerRelay = false;
  // The platform pair releases are picked for.
  std::string os = std::string(transportPluginHostOS());
  std::string arch = std::string(transportPluginHostArch());
  std::shared_ptr<platform::FileTrust> fileTrust;  // the system's when null
};

// A metadata preparation's outcome: on some failures a partial
// configuration (ID and relays) comes with the error.
struct PreparedTransportPlugin {
  TransportPluginConfig config;
  Error error;
};

class TransportPluginPolicyPreparation {
 public:
  explicit TransportPluginPolicyPreparation(TransportPluginPreparationOptions options);

  const std::optional<TransportPluginInstaller>& Installer() const { return opts_.installer; }
  std::filesystem::path CertificateFolder() const;

  // Full preparation: the package is installed and checked. installer may
  // be null (then a release cannot be prepared).
  Result<TransportPluginConfig> prepareWithInstaller(const Context& ctx, const TransportPluginInstaller* installer,
                                                     const common::TransportPluginPolicy& policy) const;
  // No download and no program.
  PreparedTransportPlugin prepareMetadata(const Context& ctx, const common::TransportPluginPolicy& policy) const;
  // One relay node, its certificate stored and checked.
  Result<TransportPluginRelayConfig> prepareRelay(const common::TransportPluginRelayPolicy& relay) const;

 private:
  // The release for this platform; nullptr when there is none.
  const common::TransportPluginRelease* selectRelease(const common::TransportPluginPolicy& policy) const;
  const TransportPluginConfig* baseConfig(std::string_view id) const;
  Status checkServerRelay(const TransportPluginConfig& cfg, size_t relays) const;

  TransportPluginPreparationOptions opts_;
};

}  // namespace pelorvane::core
