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
#include <set>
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
  // Writes of the handshake phase, and the wait for its reply.
  Duration handshakeTimeout = std::chrono::seconds(10);
  // A connection whose whole first frame has not arrived this long after
  // the accept is closed. Until its first frame is whole it holds no task:
  // one waiter watches them all and reads what they send.
  Duration firstFrameTimeout = std::chrono::seconds(3);
  // Connections still in their handshake (or probe exchange), in all and
  // from one source (an IPv6 source by its /64). A new one that finds no
  // slot takes the one of the oldest connection whose first frame is not
  // whole yet, silent or partial (of its source, else of any); with none
  // such it is closed at once.
  size_t maxPendingHandshakes = 256;
  size_t maxPendingPerSource = 8;
  // While connections are refused or pushed out: one log line per interval.
  Duration pressureLogInterval = std::chrono::seconds(60);
};

// What a remote "host:port" counts under for the per-source bound: an IPv4
// address as it is (also one mapped into IPv6), an IPv6 address by its /64.
std::string PendingSourceKey(std::string_view remote);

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
  // Connections whose first frame was not whole, closed to make room for a
  // new one.
  uint64_t DroppedIdleHandshakes() const { return droppedIdle_.load(); }
  // Connection tasks running now (each ends with its connection).
  size_t ConnectionTasks() const { return tasks_.Running(); }

 private:
  friend Result<std::unique_ptr<RelayListener>> NewRelayListener(std::string_view, std::shared_ptr<RelayNode>,
                                                                 TunnelAdmitter, RelayListenerOptions);
  RelayListener(std::unique_ptr<TcpListener> ln, std::shared_ptr<RelayNode> node, TunnelAdmitter admit,
                RelayListenerOptions options);
  // One accepted connection whose first frame is not whole yet.
  struct Waiting {
    std::unique_ptr<TcpConn> conn;
    std::string source;
    TimePoint deadline;
    FrameReader reader;
  };
  using WaitingMap = std::map<uint64_t, Waiting>;
  // A connection whose first frame is whole, on its way to a task (its slot
  // still held).
  struct Ready {
    uint64_t key;
    std::unique_ptr<TcpConn> conn;
    std::string source;
    Frame first;
  };
  enum class FirstFrame { Whole, Partial, Failed };
  // Reads what has arrived of a waiting connection's first frame, without
  // waiting; a whole one goes to ready.
  FirstFrame readFirstLocked(WaitingMap::iterator it, std::vector<Ready>& ready);
  // Takes a slot for a connection from source, pushing out the oldest
  // waiting one when needed (returned, to be closed without the lock); one
  // whose whole first frame has arrived meanwhile goes to ready instead.
  // False when no slot can be had.
  bool takeSlotLocked(const std::string& source, std::unique_ptr<TcpConn>& pushedOut, std::vector<Ready>& ready);
  // Hands each to a task of its own (without the lock).
  void startConns(std::vector<Ready>& ready);
  // Takes a connection out of the waiter's watch (its slot is kept).
  std::unique_ptr<TcpConn> unwatchLocked(WaitingMap::iterator it);
  std::unique_ptr<TcpConn> removeWaitingLocked(WaitingMap::iterator it);
  void releaseSlotLocked(const std::string& source);
  // The waiter: reads the first frames of the connections it watches, hands
  // each connection whose frame is whole to a task of its own, and closes
  // those that end, fail or pass their deadline first.
  void waitFirstFrames();
  void wakeWaiter();
  void notePressure(bool refused);
  void handleConn(uint64_t key, const std::shared_ptr<UnderlayTCP>& conn, const std::string& source, Frame first);
  // Ends one connection's handshake phase (once).
  void leavePending(bool& pending, const std::string& source);

  std::unique_ptr<TcpListener> ln_;
  std::shared_ptr<RelayNode> node_;
  TunnelAdmitter admit_;
  const RelayListenerOptions options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::shared_ptr<UnderlayTCP>> conns_;  // every connection being handled
  uint64_t nextKey_ = 0;
  size_t pending_ = 0;
  std::map<std::string, size_t> pendingBySource_;
  WaitingMap waiting_;  // oldest first
  std::map<std::string, std::set<uint64_t>> waitingBySource_;
  bool waiterStarted_ = false;
  int wakeFd_ = -1;
  int epollFd_ = -1;  // the waiter's watch: the wake descriptor and every waiting connection
  int serving_ = 0;
  Signal closed_;
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> droppedIdle_{0};
  // Refusals and push-outs since the last pressure line.
  uint64_t pressureRefused_ = 0, pressureDropped_ = 0;
  std::optional<TimePoint> pressureLoggedAt_;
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
