// The etcat forwarder of a private relay session: a loopback listener whose
// connections are each carried to the gateway over a TLS connection upgraded
// with GET "/v1/etcat". At most 8 are forwarded at once; more are closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorvane::core {

inline constexpr size_t kMaxEtcatUpgradeReplyBytes = 4096;

// The TLS client settings for a gateway: the node certificate as the only
// root (anchoring itself), the ephemeral client identity, TLS 1.3 at least.
struct PrivateRelayTLS {
  std::string rootPEM;
  std::string certPEM;
  std::string keyPEM;
  std::string serverHost;  // checked against the gateway's certificate
};

// The gateway's answer to the upgrade: its status and the length of the
// status line and headers (the bytes after it are already the stream's).
struct EtcatUpgradeReply {
  int status = 0;
  size_t headerBytes = 0;
};
// Nothing yet while the header block has not ended; an error when it is
// malformed or does not end within kMaxEtcatUpgradeReplyBytes.
Result<std::optional<EtcatUpgradeReply>> parseEtcatUpgradeReply(std::string_view buffered);

class EtcatForwarder {
 public:
  struct Options {
    PrivateRelayTLS tls;
    std::string dialHost;  // without brackets
    uint16_t dialPort = 443;
    std::function<std::string()> ticket;  // the present ticket
    std::function<bool()> active;         // false once the session has ended
    size_t maxConnections = 8;
  };
  // Listens on 127.0.0.1 on a free port and starts accepting.
  static Result<std::unique_ptr<EtcatForwarder>> Listen(Options o);
  // Close().
  ~EtcatForwarder();
  EtcatForwarder(const EtcatForwarder&) = delete;
  EtcatForwarder& operator=(const EtcatForwarder&) = delete;

  uint16_t Port() const;
  size_t Connections() const;
  // Closes the listener and every forwarded connection and waits for the
  // forwarder's task. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit EtcatForwarder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelorvane::core
