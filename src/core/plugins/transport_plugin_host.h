// The transport plugin host as the transfer paths use it: the plugins that
// can be offered, their status, how they performed, and the sessions they
// open (listeners, dialled streams, managed TURN relays). The App holds one
// host or none; every caller copes with none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "common/signal_payloads.h"
#include "common/transport_plugin_snapshot.h"
#include "core/plugins/private_relay_context.h"
#include "core/pluginwire/plugin_wire.h"

namespace pelorvane::core {

namespace webrtc {
class Dialer;
}

using common::TransportPluginSnapshot;

// The runtime of the built-in tailcat transport; never sent to the server.
inline constexpr std::string_view kBuiltinTransportRuntime = "pelorvane-builtin-tailcat";

// One plugin the host can offer (its node IDs sorted).
struct TransportPluginHostCapability {
  std::string ID;
  int64_t ProtocolVersion = 0;
  std::vector<std::string> NodeIDs;

  bool operator==(const TransportPluginHostCapability&) const = default;
};

// Where a listening plugin session is reached.
struct TransportPluginEndpoint {
  std::string Address;
  int64_t Port = 0;
  std::string RelayNodeID;

  bool operator==(const TransportPluginEndpoint&) const = default;
};

// A connection of a plugin session: the byte stream a plugin wire runs on.
using pluginwire::TransportPluginConn;

// A dialled plugin session used as a byte stream.
class TransportPluginStream : public TransportPluginConn, public pluginwire::GracefulCloser {
 public:
  // Waits until the session's program or built-in session has ended.
  virtual Status Wait() = 0;
  virtual TransportPluginSnapshot PathObservation() = 0;
};

// A listening plugin session; it accepts one connection.
class TransportPluginListener {
 public:
  virtual ~TransportPluginListener() = default;
  virtual Result<std::shared_ptr<TransportPluginConn>> Accept(const Context& ctx) = 0;
  virtual Status Close() = 0;
  virtual TransportPluginEndpoint Endpoint() = 0;
  virtual TransportPluginSnapshot PathObservation() = 0;
};

// A leased relay of a private node for one WebRTC path.
class ManagedTURNSession {
 public:
  virtual ~ManagedTURNSession() = default;
  // A copy for the WebRTC session's ICE servers.
  virtual common::TURNServerConfig Configuration() = 0;
  // The TCP dialler of the path's TURN client (only the leased address).
  virtual Result<std::shared_ptr<TransportPluginConn>> Dial(std::string_view network, std::string_view address) = 0;
  // The same dial as the WebRTC stack's dialler, for the path's TURN client:
  // its connections are TLS already and are not wrapped again.
  virtual std::shared_ptr<webrtc::Dialer> Dialer() = 0;
  virtual void Close() = 0;
};

// What the transfer paths call of the plugin manager. Safe from any thread;
// no call holds the host's lock across input and output.
class TransportPluginHost {
 public:
  virtual ~TransportPluginHost() = default;

  // The plugins that can be offered now, in plugin-ID order.
  virtual std::vector<TransportPluginHostCapability> Capabilities() = 0;
  // Copies of every plugin's status, in plugin-ID order.
  virtual std::vector<TransportPluginSnapshot> Snapshots() = 0;
  // The node IDs usable for managed TURN, in the host's order.
  virtual std::vector<std::string> ManagedTURNNodes() = 0;
  virtual bool UsesBuiltinTailcat() = 0;
  // How long an admission to a private relay may take (0 without relays).
  virtual Duration RelayAdmissionTimeout() = 0;

  // Marks the plugin (through the node, or none) as the selected one.
  virtual void MarkSelectedNode(std::string_view pluginID, std::string_view nodeID) = 0;
  virtual void RecordProbe(std::string_view pluginID, int64_t handshakeMs, double goodputMbps, bool success) = 0;
  virtual void RecordTransfer(std::string_view pluginID, int64_t bytes, Duration elapsed, bool finished,
                              bool success) = 0;
  virtual void ConfirmTransfer(std::string_view pluginID) = 0;

  virtual Result<std::shared_ptr<TransportPluginListener>> Listen(const Context& ctx, std::string_view pluginID) = 0;
  virtual Result<std::shared_ptr<TransportPluginStream>> Dial(const Context& ctx, std::string_view pluginID,
                                                              const TransportPluginEndpoint& endpoint) = 0;
  virtual Result<std::shared_ptr<ManagedTURNSession>> OpenManagedTURN(
      const Context& ctx, std::string_view nodeID, const common::RelayAdmissionRequest& admission) = 0;

  // The on-demand preparation of the plugin controller: installs and
  // readies the named plugins (all with none) within ctx. Hosts without a
  // controller have nothing to prepare.
  virtual bool HasDemandPreparation() { return false; }
  virtual Status PrepareForDemand(const Context&, const std::vector<std::string>& /*pluginIDs*/) { return Ok(); }
};

}  // namespace pelorvane::core

namespace pelorvane::core {

// The snapshots of a manager made without any configuration: "etcat" and
// "tailcat", both "disabled" / "configuration", path "unknown".
std::vector<TransportPluginSnapshot> FreshTransportPluginSnapshots();

}  // namespace pelorvane::core
