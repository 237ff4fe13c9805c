// The built-in tailcat transport: every listen or dial of the built-in
// tailcat configuration is a mesh node of its own with a fresh node key,
// whose only relay is the private relay node negotiated for the transfer
// (its DERP address, admitted through the node's private relay session). A
// listening session accepts one connection; a dialling session makes one,
// after checking that the peer's address names the same relay node.
//
// Locks: a session's mu and the manager's lock are never held together.
// Listening and dialling hold mu while the mesh node connects (15 s at
// most) and Drain holds it while it drains, so Close waits for them; Close
// first cancels the session context, which ends both.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "core/mesh/node_address.h"
#include "core/mesh/node_key.h"
#include "core/mesh/relay_map.h"
#include "core/plugins/transport_plugin_manager.h"

namespace pelorvane::core {

namespace mesh {
class Server;
class Client;
class Listener;
class Conn;
}  // namespace mesh

struct PrivateRelayCertificate;

extern const Error ErrBuiltinTailcatUnavailable;      // "transport component is unavailable"
extern const Error ErrBuiltinTailcatRelayIdentity;    // "transport relay identity unavailable"
extern const Error ErrBuiltinTailcatSessionIdentity;  // "transport session identity unavailable"
extern const Error ErrBuiltinTailcatConfigChanged;    // "transport component configuration changed"
extern const Error ErrBuiltinTailcatAuthorization;    // "transport session authorization unavailable"
extern const Error ErrBuiltinTailcatListener;         // "transport session listener unavailable"
extern const Error ErrBuiltinTailcatPeerIdentity;     // "transport peer identity unavailable"
extern const Error ErrBuiltinTailcatPeerRelay;        // "transport peer relay identity differs"
extern const Error ErrBuiltinTailcatConnection;       // "transport session connection unavailable"
extern const Error ErrBuiltinTailcatShutdown;         // "transport completion shutdown was not confirmed"
extern const Error ErrBuiltinTailcatCleanup;          // "transport session cleanup unavailable"

inline constexpr int kBuiltinTailcatRegionID = 901;
inline constexpr std::string_view kBuiltinTailcatRegionCode = "pelorvane";
inline constexpr std::string_view kBuiltinTailcatNodeName = "pelorvane-1";
// Listening or dialling, from the session context.
inline constexpr Duration kBuiltinTailcatSetupLimit = std::chrono::seconds(15);
// The peer's half-close after a received file, then the drain.
inline constexpr Duration kBuiltinTailcatFinishLimit = std::chrono::seconds(6);
inline constexpr size_t kMinBuiltinTailcatPeerAddress = 24;
inline constexpr size_t kMaxBuiltinTailcatPeerAddress = 8192;

// A fresh X25519 node key, read back from its "privkey:" text.
Result<mesh::NodePrivate> newBuiltinTailcatKey();
// The one relay region a session's node knows: region 901 "pelorvane",
// named by the node ID, with the node "pelorvane-1" at the DERP address
// (an IP literal; IPv4 and IPv4-mapped hosts fill IPv4, others IPv6), no
// STUN, pinned to the SHA-256 of the trust certificate.
Result<mesh::RelayRegion> builtinTailcatRegion(const TransportPluginRelayConfig& node,
                                               const PrivateRelayCertificate& trust);
Result<mesh::RelayRegion> builtinTailcatRegion(const PrivateRelaySession& relay);
// Reads a peer's address (24 to 8,192 bytes, the mesh layer's strict
// parser): non-zero keys, one region with one node that is ours in every
// checked field and not insecure. The result carries our own region.
Result<mesh::NodeAddress> builtinTailcatPeer(std::string_view address, const mesh::RelayRegion& own);

class BuiltinTailcatSession;
struct BuiltinTailcatStart {
  std::shared_ptr<BuiltinTailcatSession> session;
  mesh::RelayRegion region;
  mesh::NodePrivate key;
};
// The common start of a listen and a dial: the private relay session on a
// context of the session's own, the region, the node key (its public text
// goes into the admission), the live-session slot, and the admission.
Result<BuiltinTailcatStart> newBuiltinTailcatSession(TransportPluginManager& manager, const Context& ctx,
                                                     const TransportPluginConfig& cfg, std::shared_ptr<Clock> clock);

// One listen or dial of the built-in transport, registered with the
// manager from its start until Close.
class BuiltinTailcatSession final : public TransportPluginLiveSession,
                                    public std::enable_shared_from_this<BuiltinTailcatSession> {
 public:
  ~BuiltinTailcatSession() override;
  BuiltinTailcatSession(const BuiltinTailcatSession&) = delete;
  BuiltinTailcatSession& operator=(const BuiltinTailcatSession&) = delete;

  // Ends the sending side and waits until the node's streams have ended,
  // within ctx and the session.
  Status Drain(const Context& ctx);
  // Once, from any task: the context, the mesh node, the relay session and
  // the live-session slot; later calls return the first result.
  Status Close() override;
  void Cancel() override { cancel_(); }
  std::string Version() override { return version_; }
  bool StartupProbe() override { return startupHealth_; }
  // The observed path of a listening session that is not a probe's; only
  // ID, runtime, version and "unknown" otherwise.
  TransportPluginSnapshot PathObservation();
  // Still the record's session: its generation, enabled, not stopped, and
  // the session context alive.
  bool current();
  // Until Close has finished.
  void Wait() const;
  const Context& context() const { return ctx_; }
  const std::string& NodeID() const { return nodeID_; }

  enum class Setup { Ready, Closed, Failed };
  // Under mu: the server and its listener on a free mesh port, or the
  // client and its one connection, within 15 s of the session context.
  Setup listen(mesh::NodePrivate key, const mesh::PreSharedKey& psk, const mesh::RelayRegion& region);
  Setup dial(mesh::NodePrivate key, mesh::NodeAddress peer, uint16_t port);
  // The listening server's address and port (empty and 0 before).
  std::string address();
  uint16_t port();
  // The listener's next connection; a second one is closed and refused.
  Result<std::shared_ptr<mesh::Conn>> accept();
  std::shared_ptr<mesh::Conn> connection();

 private:
  friend Result<BuiltinTailcatStart> newBuiltinTailcatSession(TransportPluginManager&, const Context&,
                                                              const TransportPluginConfig&, std::shared_ptr<Clock>);
  BuiltinTailcatSession() = default;
  // The end of the relay session's context (which ends with this session's
  // context) closes the session on a task of its own.
  void watchRelay();

  TransportPluginManager* manager_ = nullptr;
  std::string id_;
  std::string version_, runtime_;
  std::string nodeID_;
  uint64_t generation_ = 0;
  bool startupHealth_ = false;
  std::shared_ptr<Clock> clock_;
  Context ctx_;
  CancelFunc cancel_;
  Signal done_;
  std::shared_ptr<PrivateRelaySession> relay_;
  uint64_t relayWatch_ = 0;

  std::mutex mu_;  // guards everything below
  std::unique_ptr<mesh::Server> server_;
  std::unique_ptr<mesh::Client> client_;
  std::unique_ptr<mesh::Listener> listener_;
  std::shared_ptr<mesh::Conn> conn_;
  bool closed_ = false;
  bool ready_ = false;

  std::once_flag closeOnce_;
  Status closeErr_;
};

// A connection accepted by a listening session. The plugin wire's receiver
// calls FinishReceive after a file's final frame.
class BuiltinTailcatConn final : public pluginwire::TransportPluginConn, public pluginwire::ReceiveFinisher {
 public:
  BuiltinTailcatConn(std::shared_ptr<mesh::Conn> conn, std::shared_ptr<BuiltinTailcatSession> session)
      : conn_(std::move(conn)), session_(std::move(session)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> buf) override;
  Status Close() override;
  // Within 6 s of ctx: the peer's half-close with no byte before it, then
  // our half-close and the session's drain.
  Status FinishReceive(const Context& ctx) override;

 private:
  std::shared_ptr<mesh::Conn> conn_;
  std::shared_ptr<BuiltinTailcatSession> session_;
};

// The mesh listener of a listening session.
class BuiltinTailcatListener {
 public:
  explicit BuiltinTailcatListener(std::shared_ptr<BuiltinTailcatSession> session) : session_(std::move(session)) {}
  // The one connection; "use of closed network connection" after it.
  Result<std::shared_ptr<BuiltinTailcatConn>> Accept();
  const std::shared_ptr<BuiltinTailcatSession>& session() const { return session_; }

 private:
  std::shared_ptr<BuiltinTailcatSession> session_;
};

}  // namespace pelorvane::core
