// Mesh nodes reached through one relay: a Server listens on mesh ports of
// its node, a Client dials them. Each node keeps one TLS connection to the
// relay node of its region and speaks the framing of relay_frame.h over it;
// every stream runs TLS 1.3 end to end over the relayed packets, keyed by
// the listening node's pre-shared key, so the relay sees only ciphertext.
// Streams are ordered and reliable, with half-close, and their buffers are
// bounded: a reader that falls behind slows the relay connection down.
//
// Not offered: direct paths between nodes, any relay that does not speak
// this framing, and any outside mesh network.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "core/mesh/node_address.h"
#include "core/mesh/node_key.h"
#include "core/mesh/relay_map.h"

namespace pelorvane::core::mesh {

// Where a node writes its log lines (never a key).
using LogSink = std::function<void(std::string_view)>;
LogSink DiscardLog();

extern const Error ErrClosed;        // "use of closed network connection"
extern const Error ErrTimeout;       // "i/o timeout"
extern const Error ErrStreamReset;   // "mesh stream reset by peer"
extern const Error ErrPortRefused;   // "mesh port refused the connection"
extern const Error ErrPeerGone;      // "mesh peer is not on the relay"
extern const Error ErrRelayLost;     // "mesh relay connection lost"
extern const Error ErrRelayRefused;  // "mesh relay refused the node"
extern const Error ErrTooManyStreams;  // "too many mesh streams"

struct StreamShared;
class Node;

// One stream. One reader and one writer may run at once; Close and
// CloseWrite from any thread.
class Conn {
 public:
  ~Conn();  // Close()
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // At least one byte; 0 once the peer ended its side.
  Result<size_t> Read(std::span<uint8_t> buf);
  // All of data.
  Status Write(ByteView data);
  // Ends this side (the peer reads the end of the stream); reads go on.
  Status CloseWrite();
  Status Close();
  // For reads that wait from now on; nullopt: none. ErrTimeout after it.
  void SetReadDeadline(std::optional<TimePoint> deadline);
  uint16_t Port() const;
  NodePublic Peer() const;

  explicit Conn(std::shared_ptr<StreamShared> s);

 private:
  std::shared_ptr<StreamShared> s_;
};

class Listener {
 public:
  ~Listener();  // Close()
  // The next stream whose handshake has completed; ErrClosed after Close.
  Result<std::unique_ptr<Conn>> Accept();
  Status Close();
  uint16_t Port() const { return port_; }

  struct State;
  Listener(std::shared_ptr<Node> node, std::shared_ptr<State> st, uint16_t port);

 private:
  std::shared_ptr<Node> node_;
  std::shared_ptr<State> st_;
  uint16_t port_;
};

struct ServerConfig {
  NodePrivate Key;
  PreSharedKey PSK;
  RelayRegion Region;  // one node
  LogSink Log;
};

struct PeerStatus {
  NodePublic Node;
  bool Active = false;     // a stream is open
  std::string CurAddr;     // direct address: always empty
  std::string Relay;       // the relay region's name
  std::string PeerRelay;   // always empty
  uint64_t RxBytes = 0, TxBytes = 0;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> New(ServerConfig config);
  ~Server();  // Close()

  // address ":PORT", ":0" for a free mesh port. The first listen connects
  // to the relay within ctx.
  Result<std::unique_ptr<Listener>> Listen(const Context& ctx, std::string_view address);
  // This node's address text (node key, discovery key, pre-shared key, region).
  const std::string& Address() const { return address_; }
  std::vector<PeerStatus> Status() const;
  // Waits until every stream has ended both ways or was closed; ctx's error
  // when it ends first.
  pelorvane::Status Drain(const Context& ctx);
  pelorvane::Status Close();

 private:
  Server(std::shared_ptr<Node> node, std::string address);
  std::shared_ptr<Node> node_;
  std::string address_;
};

struct ClientConfig {
  NodeAddress Peer;
  NodePrivate Key;
  LogSink Log;
};

class Client {
 public:
  static Result<std::unique_ptr<Client>> New(ClientConfig config);
  ~Client();  // Close()

  // A stream to the peer's mesh port, its handshake done within ctx.
  Result<std::unique_ptr<Conn>> Dial(const Context& ctx, uint16_t port);
  pelorvane::Status Drain(const Context& ctx);
  pelorvane::Status Close();

 private:
  explicit Client(std::shared_ptr<Node> node, NodeAddress peer);
  std::shared_ptr<Node> node_;
  NodeAddress peer_;
};

}  // namespace pelorvane::core::mesh
