// A managed TURN relay on loopback: coturn behind a TLS 1.3 front that
// presents the node certificate (coturn here speaks TLS 1.2 only, while the
// relay leg of a lease is TLS 1.3), and the node's gateway double answering
// "/v1/turn/register" with a lease of a user coturn knows. Open gives real
// managed TURN sessions: admitted and registered at the gateway, their
// dialler pinned to the node certificate, at most 4 connections each.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "common/signal_payloads.h"
#include "support/coturn_server.h"
#include "support/relay_gateway.h"
#include "support/temp_dir.h"
#include "support/transport_plugin_host_fake.h"

namespace pelorvane::core {
class ManagedTURNSessionImpl;
}

namespace pelorvane::testing {

// coturn's TCP port behind a TLS 1.3 front with the node's certificate.
std::unique_ptr<RelayGateway> StartTURNFront(const CoturnServer& turn, const std::string& certPEM,
                                             const std::string& keyPEM, std::string* why);
// The gateway's registration reply: a lease of coturn's user through the
// front on frontPort until expiresAt.
std::string TURNLeaseReply(const CoturnServer& turn, uint16_t frontPort, int64_t expiresAt);

class ManagedTURNRelay {
 public:
  // Nullptr (with the reason) when coturn is missing or a double fails.
  static std::unique_ptr<ManagedTURNRelay> Start(std::string* why);
  ~ManagedTURNRelay();

  // A session for the node, for the request's task, offer, peer and
  // session (all required, as the plugin manager requires them). The
  // session ends with ctx.
  Result<std::shared_ptr<core::ManagedTURNSessionImpl>> Open(const Context& ctx, std::string_view node,
                                                              const common::RelayAdmissionRequest& req);

  // Open as a fake plugin host's OpenManagedTURN.
  FakeTransportPluginHost::ManagedTURNOpener Opener();

  // Every admission request the relay was asked for, in order.
  std::vector<common::RelayAdmissionRequest> Admissions();
  // Sessions opened, and those of them not closed yet.
  size_t Opened();
  size_t OpenSessions();

  const CoturnServer& turn() const { return *turn_; }
  const RelayGateway& front() const { return *front_; }

 private:
  ManagedTURNRelay() = default;

  TempDir dir_;
  std::string certFile_, digest_;
  std::unique_ptr<CoturnServer> turn_;
  std::unique_ptr<RelayGateway> front_, gateway_;
  std::mutex mu_;
  std::vector<common::RelayAdmissionRequest> admissions_;
  std::vector<std::weak_ptr<core::ManagedTURNSessionImpl>> sessions_;
};

}  // namespace pelorvane::testing
