// The client's plugin host: the seam's manager, installer and controller
// over the real plugin manager, installer and controller, and the catalog
// fetch from the product server.
#pragma once

#include <memory>
#include <string>

#include "app/plugins/transport_plugin_seam.h"
#include "common/transport_plugin_catalog.h"

namespace pelorvane::config {
struct AppConfig;
}

namespace pelorvane::core {
class TransportPluginManager;
}

namespace pelorvane::app {

// Publisher key of test catalogs, "<key id>:<base64 key>"; env "dev" only.
inline constexpr const char* kTestPluginPublisherKeyVar = "PELORVANE_TEST_PLUGIN_PUBLISHER_KEY";

struct TransportPluginHostFactoryOptions {
  // Further trusted authorities for release downloads and the catalog fetch
  // (the development server's test CA); verification stays on.
  std::string extraCAFile;
  // Publisher keys trusted beside the installer's own (test catalogs).
  common::TransportPluginTrustKeys extraKeys;
};

// What this client's configuration allows: the test CA outside env "prod"
// (as for signalling), the test publisher key in env "dev" only.
TransportPluginHostFactoryOptions TransportPluginHostFactoryOptionsFor(const config::AppConfig* cfg);

std::shared_ptr<TransportPluginHostFactory> NewTransportPluginHostFactory(TransportPluginHostFactoryOptions options = {});

// The real manager behind a manager of this factory (null for another one).
std::shared_ptr<core::TransportPluginManager> CoreTransportPluginManager(
    const std::shared_ptr<TransportPluginSetupManager>& manager);

}  // namespace pelorvane::app
