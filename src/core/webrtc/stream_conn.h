// Byte-stream connections (TCP, TLS) to STUN/TURN servers and the dialer
// interface that makes them, so a caller can supply its own (a proxy, a TLS
// connection pinned to one certificate).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/webrtc/socket_address.h"

namespace pelorvane::core::webrtc {

class StreamConn {
 public:
  virtual ~StreamConn() = default;
  // Reads at least one byte; 0 bytes never returned (end of stream is an error).
  // Safe to call from one reader while another thread writes.
  virtual Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf) = 0;
  virtual Status WriteAll(const Context& ctx, std::span<const uint8_t> data) = 0;
  // Idempotent; wakes a blocked Read.
  virtual void Close() = 0;
  // "tcp" or "tls".
  virtual std::string Protocol() const = 0;
};

extern const Error ErrStreamQueueFull;  // "stream write queue full"

// Writes to a stream connection from one task of its own (Run), so that a
// sender (a timer callback, SCTP's threads) never waits on a slow or stalled
// stream: frames queue up to a bound and are refused beyond it, as a full
// socket buffer would refuse a datagram. A write that fails or outlasts the
// write limit closes the connection (a frame cut short leaves the stream
// unusable); so does the end of Run.
class StreamWriteQueue {
 public:
  explicit StreamWriteQueue(std::shared_ptr<StreamConn> conn, size_t maxBytes = 1 << 20,
                            Duration writeLimit = std::chrono::seconds(5));
  // Queues one frame, written whole and in order.
  Status Write(std::span<const uint8_t> frame);
  // Writes queued frames until Close (what was queued before it is still
  // written) or a failed write, then closes the connection.
  void Run();
  // Refuses further frames.
  void Close();

 private:
  std::shared_ptr<StreamConn> conn_;
  size_t maxBytes_;
  Duration writeLimit_;
  std::atomic<size_t> queued_{0};
  Chan<std::vector<uint8_t>> frames_;
};

struct DialTarget {
  std::string host;     // as written in the URL (TLS server name)
  SocketAddress address;  // resolved address to connect to
  bool tls = false;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<std::unique_ptr<StreamConn>> Dial(const Context& ctx, const DialTarget& target) = 0;
};

struct NetDialerOptions {
  // PEM file of extra trusted certificates; empty: the system store only.
  std::string caFile;
  // TLS 1.2 is the lowest accepted version; the peer certificate and its
  // name (or IP address) are always verified.
};

// Plain TCP, and TLS over it with certificate and host verification.
class NetDialer : public Dialer {
 public:
  explicit NetDialer(NetDialerOptions options = {}) : options_(std::move(options)) {}
  Result<std::unique_ptr<StreamConn>> Dial(const Context& ctx, const DialTarget& target) override;

 private:
  NetDialerOptions options_;
};

// A plain TCP connection, bounded by ctx.
Result<std::unique_ptr<StreamConn>> DialTcp(const Context& ctx, const SocketAddress& to);

// TLS 1.3 to one pinned certificate: rootPEM is the only trusted root and
// anchors a chain by itself; the server name is checked against it; the
// client certificate and key (PEM) are presented.
struct PinnedTlsOptions {
  std::string rootPEM;
  std::string certPEM;
  std::string keyPEM;
  std::string serverName;
};
Result<std::unique_ptr<StreamConn>> DialPinnedTls(const Context& ctx, const SocketAddress& to,
                                                  const PinnedTlsOptions& options);

}  // namespace pelorvane::core::webrtc
