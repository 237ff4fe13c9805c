// Private relay sessions: the node checks, the node's pinned trust
// certificate, the admission through the signalling server, the gateway
// requests, the files a plugin program reads and the etcat forwarder.
// Tickets and keys never reach a log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "common/signal_payloads.h"
#include "core/plugins/private_relay_context.h"
#include "core/plugins/transport_plugin_config.h"

namespace pelorvane::http {
class Client;
struct Response;
}

namespace pelorvane::core {

extern const Error ErrPrivateRelayNotCandidate;       // "private relay node is not an allowed candidate"
extern const Error ErrPrivateRelayNodeMismatch;       // "private relay node does not match the session"
extern const Error ErrPrivateRelayUntrusted;          // "private relay configuration unavailable or untrusted"
extern const Error ErrPrivateRelayNoAuthorizer;       // "private relay authorizer unavailable"
extern const Error ErrPrivateRelayUnbound;            // "private relay requires a bound transfer or startup probe"
extern const Error ErrPrivateRelayIdentity;           // "private relay identity unavailable"
extern const Error ErrPrivateRelayCertUnavailable;    // "private relay trust certificate unavailable"
extern const Error ErrPrivateRelayCertInvalid;        // "invalid private relay trust certificate"
extern const Error ErrPrivateRelayCertExpired;        // "invalid or expired private relay trust certificate"
extern const Error ErrPrivateRelayPolicyExpired;      // "private relay policy has expired"
extern const Error ErrPrivateRelayConfigInvalid;      // "invalid private relay configuration"
extern const Error ErrPrivateRelayEndpointMismatch;   // "private relay certificate does not match its configured endpoint"
extern const Error ErrPrivateRelayTrustChanged;       // "private relay certificate trust changed"
extern const Error ErrPrivateRelayDERPInvalid;        // "invalid private DERP endpoint"
extern const Error ErrPrivateRelayDirectory;          // "private relay runtime directory unavailable"
extern const Error ErrPrivateRelayAdmission;          // "private relay admission failed"
extern const Error ErrPrivateRelayLeaseUnavailable;   // "private relay lease unavailable"
extern const Error ErrPrivateRelayLeaseRejected;      // "private relay lease rejected"

inline constexpr size_t kMaxPrivateRelayCertificateBytes = 8192;
inline constexpr size_t kMaxPrivateRelayForwards = 8;
inline constexpr Duration kPrivateRelayRenewInterval = std::chrono::seconds(20);
inline constexpr Duration kPrivateRelayRequestTimeout = std::chrono::seconds(4);

// A node's trust certificate, parsed and checked for the present.
struct PrivateRelayCertificate {
  std::string pem;  // the one PEM block as read
  std::string der;

  // Lowercase hexadecimal SHA-256 of the DER encoding.
  std::string SHA256Hex() const;
  // Valid for the host name (an IP literal is checked as an address).
  bool ValidForHost(std::string_view host) const;
};

// Reads an absolute regular file of at most 8,192 bytes holding one
// certificate PEM block followed by nothing but white space.
Result<PrivateRelayCertificate> privateRelayCertificate(const std::string& path, int64_t nowUnix);
Result<PrivateRelayCertificate> privateRelayCertificate(const std::string& path);
// The same checks on text already read.
Result<PrivateRelayCertificate> parsePrivateRelayCertificate(std::string_view text, int64_t nowUnix);

// The parts of a gateway URL: an https URL with a host, no user, query or
// fragment, and an empty path or "/".
struct PrivateRelayGateway {
  std::string host;  // without brackets
  uint16_t port = 443;
  std::string base;  // the URL without trailing "/"

  // host:port, an IPv6 literal in brackets.
  std::string DialAddress() const;
};
std::optional<PrivateRelayGateway> parsePrivateRelayGateway(std::string_view url);

// "host:port" with the port 1 to 65535; an IPv6 host in brackets.
struct PrivateRelayHostPort {
  std::string host;  // without brackets, not empty
  uint16_t port = 0;
};
std::optional<PrivateRelayHostPort> splitPrivateRelayHostPort(std::string_view address);

// A DERP address "IP:port" (an IPv6 literal in brackets).
struct PrivateRelayDERPEndpoint {
  std::string host;
  uint16_t port = 0;
};
std::optional<PrivateRelayDERPEndpoint> parsePrivateRelayDERP(std::string_view address);

bool validPrivateRelayNodeID(std::string_view id);

// The node checks for a plugin ID ("turn" for managed TURN); the first
// failure wins. The checked form returns the certificate the checks read.
Result<PrivateRelayCertificate> checkedPrivateRelayCertificate(std::string_view pluginID,
                                                               const TransportPluginRelayConfig& node,
                                                               int64_t nowUnix);
Status validatePrivateRelayConfig(std::string_view pluginID, const TransportPluginRelayConfig& node,
                                  int64_t nowUnix);
Status validatePrivateRelayConfig(std::string_view pluginID, const TransportPluginRelayConfig& node);

// Narrows the configuration to the node attached to the context.
Result<TransportPluginConfig> transportPluginSessionConfig(const Context& ctx, TransportPluginConfig cfg);

// Makes "pelorvane-relay-" + 32 hexadecimal characters under the temporary
// folder, owner-only (0700); it must not exist yet.
Result<std::string> newPrivateRelayDirectory();

class EtcatForwarder;

// One admitted use of a private relay node. Made by the plugin manager;
// closed by its owner (or by a renewal that can no longer keep a ticket).
class PrivateRelaySession {
 public:
  struct Options {
    Context ctx;  // the caller's
    std::shared_ptr<Clock> clock;
    PrivateRelayAuthorizer authorize;
    TransportPluginRelayConfig config;
    std::string pluginID;
    PrivateRelayCertificate certificate;
    common::RelayAdmissionRequest request;  // scope filled, session ID set
  };
  // Makes the ephemeral identity and fills node, plugin and device key.
  static Result<std::shared_ptr<PrivateRelaySession>> Open(Options o);
  ~PrivateRelaySession();
  PrivateRelaySession(const PrivateRelaySession&) = delete;
  PrivateRelaySession& operator=(const PrivateRelaySession&) = delete;

  Status admit();
  Result<std::vector<std::string>> tailcatArgs(const PrivateRelayCertificate& trust);
  Result<std::vector<std::string>> etcatArgs();
  Result<std::string> writeFile(std::string_view name, std::string_view data);
  Status updateLease(std::string_view path);
  // POST to the gateway with the present ticket and no body; the reply body
  // is read up to maxBodyBytes (more fails).
  Result<http::Response> postWithTicket(std::string_view path, size_t maxBodyBytes);
  Status updateTicket(std::string_view path, std::string_view ticket);
  // Runs once; never call it from the session's own tasks (they use
  // closeOnce) - it waits for them.
  void Close();

  void setDirectory(std::string dir);
  // The node key ("nodekey:" + hex) the admission names; set before admit.
  void setNodePublic(std::string nodePublic);
  const TransportPluginRelayConfig& config() const { return config_; }
  const std::string& directory() const { return directory_; }
  const std::string& pluginID() const { return pluginID_; }
  const PrivateRelayCertificate& certificate() const { return certificate_; }
  common::RelayAdmissionRequest request();
  common::RelayAdmissionResponse grant();
  std::vector<std::string> files();
  // The ephemeral client certificate (PEM), as presented to the gateway.
  const std::string& clientCertificatePEM() const { return certPEM_; }
  const std::string& clientKeyPEM() const { return keyPEM_; }
  // Ended by Close or by renewal.
  bool closed() const { return ctx_.Done(); }
  const Context& context() const { return ctx_; }
  size_t forwardedConnections();

 private:
  explicit PrivateRelaySession(Options& o);
  void renew();
  // Cancels and removes what the session made; safe from any task.
  void closeOnce();
  std::string presentTicket();

  Context ctx_;
  CancelFunc cancel_;
  std::once_flag once_;
  std::mutex mu_;  // guards grant_, files_, request_
  common::RelayAdmissionRequest request_;
  common::RelayAdmissionResponse grant_;
  const PrivateRelayAuthorizer authorize_;
  const TransportPluginRelayConfig config_;
  const std::string pluginID_;
  const PrivateRelayCertificate certificate_;
  const std::shared_ptr<Clock> clock_;
  PrivateRelayGateway gateway_;
  std::string certPEM_;
  std::string keyPEM_;
  std::unique_ptr<http::Client> httpClient_;
  std::unique_ptr<EtcatForwarder> forwarder_;
  std::vector<std::string> files_;
  std::string directory_;
  std::mutex threadsMu_;
  std::thread renewal_;
  bool joined_ = false;
};

}  // namespace pelorvane::core
