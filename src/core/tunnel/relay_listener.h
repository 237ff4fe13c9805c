// The relay node's TCP listener: accepts tunnel and probe connections, runs
// their handshake and hands registered tunnels to the node's read loop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/task.h"
#include "core/tunnel/frame.h"
#include "core/tunnel/handshake.h"
#include "core/tunnel/relay_node.h"
#include "core/tunnel/tcp_conn.h"

namespace pelorvane::core::tunnel {

// Decides a tunnel request's relay token (probes are not checked).
using TokenValidator = std::function<bool(std::string_view token)>;
// Decides a whole tunnel request (token, its tunnel and its peer tunnel):
// none refuses it, else the key of the lease that admits it. A registered
// id is taken over only by a tunnel admitted under the same key.
using TunnelAdmitter = std::function<std::optional<std::string>(const HandshakeReq& req)>;

struct RelayListenerOptions {
  // The first frame must have arrived this long after the accept.
  Duration handshakeTimeout = std::chrono::seconds(10);
  // Connections still in their handshake (or probe exchange); one beyond
  // is closed at once.
  size_t maxPendingHandshakes = 256;
};

class RelayListener {
 public:
  // Closes the listening socket and every connection this listener still
  // handles, then waits for Serve and the connections' tasks to end.
  ~RelayListener();
  RelayListener(const RelayListener&) = delete;
  RelayListener& operator=(const RelayListener&) = delete;

  // Accepts connections until the listening socket closes (Ok) or fails
  // for good (the error), each handled on a task of its own. Failures that
  // pass, such as running out of descriptors, are waited out.
  Status Serve();
  // Closes the listening socket only: registered tunnels keep running
  // until their connections end.
  Status Close();
  // host:port of the listening socket.
  std::string Addr() const;
  const std::shared_ptr<RelayNode>& Node() const { return node_; }
  // Connections in their handshake now.
  size_t PendingHandshakes() const;
  // Connections closed at once because too many were in their handshake.
  uint64_t RefusedHandshakes() const { return refused_.load(); }
  // Connection tasks running now (each ends with its connection).
  size_t ConnectionTasks() const { return tasks_.Running(); }

 private:
  friend Result<std::unique_ptr<RelayListener>> NewRelayListener(std::string_view, std::shared_ptr<RelayNode>,
                                                                 TunnelAdmitter, RelayListenerOptions);
  RelayListener(std::unique_ptr<TcpListener> ln, std::shared_ptr<RelayNode> node, TunnelAdmitter admit,
                RelayListenerOptions options);
  void handleConn(uint64_t key, const std::shared_ptr<UnderlayTCP>& conn);
  // Ends one connection's handshake phase (once).
  void leavePending(bool& pending);

  std::unique_ptr<TcpListener> ln_;
  std::shared_ptr<RelayNode> node_;
  TunnelAdmitter admit_;
  const RelayListenerOptions options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::shared_ptr<UnderlayTCP>> conns_;  // every connection being handled
  uint64_t nextKey_ = 0;
  size_t pending_ = 0;
  int serving_ = 0;
  Signal closed_;
  std::atomic<uint64_t> refused_{0};
  TaskGroup tasks_;
};

// Listens on TCP at address (a listen failure is returned unchanged).
// Without a node: one with no rate limit and 1 slot. Without an admitter
// every request is admitted, all under one key.
Result<std::unique_ptr<RelayListener>> NewRelayListener(std::string_view address, std::shared_ptr<RelayNode> node,
                                                       TunnelAdmitter admit, RelayListenerOptions options = {});
// The same with a check of the token alone (every admitted tunnel under one key).
Result<std::unique_ptr<RelayListener>> NewRelayListener(std::string_view address, std::shared_ptr<RelayNode> node,
                                                       TokenValidator validate = nullptr,
                                                       RelayListenerOptions options = {});

}  // namespace pelorvane::core::tunnel
