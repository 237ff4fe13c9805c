// Signed relay nodes for the plugin tests: a self-signed node certificate
// and a relay policy signed with the test key.
#pragma once

#include <ctime>
#include <string>

#include "common/transport_plugin_catalog.h"
#include "core/plugins/plugin_installer_fixture.h"
#include "core/plugins/private_relay.h"
#include "support/test_certs.h"

namespace pelorvane::core::testing {

inline const int64_t kNow = int64_t(std::time(nullptr));

struct NodeCertificate {
  std::string pem, sha256;
};
inline NodeCertificate nodeCertificate() {
  NodeCertificate c;
  c.pem = *pelorvane::testing::MakeSelfSignedCertificate({"relay.example.test"}, {"10.1.2.3"}, kNow - 3600,
                                                         kNow + 30 * 86400);
  c.sha256 = parsePrivateRelayCertificate(c.pem, kNow)->SHA256Hex();
  return c;
}

inline common::TransportPluginRelayPolicy relayPolicy(const std::string& node, const NodeCertificate& cert,
                                                      int64_t expiresAt = kNow + 86400) {
  common::TransportPluginRelayPolicy r;
  r.node_id = node;
  r.gateway_url = "https://relay.example.test:8443";
  r.certificate_sha256 = cert.sha256;
  r.derp_address = "10.1.2.3:3478";
  r.certificate_pem = cert.pem;
  r.expires_at = expiresAt;
  r.key_id = "test-key";
  r.signature = testSign(*r.SigningBytes());
  return r;
}

}  // namespace pelorvane::core::testing
