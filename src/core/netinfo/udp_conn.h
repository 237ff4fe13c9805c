// A UDP socket connected to one remote address: it sends only there and
// receives only from there. Reads honour a Context; Close wakes them.
#pragma once

#include <atomic>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "core/webrtc/socket_address.h"

namespace pelorvane::core {

extern const Error ErrUdpClosed;  // "udp connection closed"

class UdpConn {
 public:
  // Opens a socket of the address's family and connects it.
  static Result<std::unique_ptr<UdpConn>> Dial(const webrtc::SocketAddress& to);
  ~UdpConn();
  UdpConn(const UdpConn&) = delete;
  UdpConn& operator=(const UdpConn&) = delete;

  // The local address the system chose for the connection.
  webrtc::SocketAddress LocalAddress() const;
  webrtc::SocketAddress RemoteAddress() const { return remote_; }
  // Points the socket at another remote address; the local port stays.
  Status Reconnect(const webrtc::SocketAddress& to);

  Status Write(std::span<const uint8_t> datagram);
  // One datagram (truncated to buf); the context's error when it ends first,
  // ErrUdpClosed after Close, the system's error otherwise (an ICMP refusal
  // shows as "Connection refused").
  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf);
  // Wakes a blocked Read; safe from any thread, more than once.
  void Close();

 private:
  UdpConn(int fd, int wake, webrtc::SocketAddress remote) : fd_(fd), wake_(wake), remote_(remote) {}
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
  webrtc::SocketAddress remote_;
};

}  // namespace pelorvane::core
