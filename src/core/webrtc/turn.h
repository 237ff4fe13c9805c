// TURN client (RFC 8656) with long-term credentials: Allocate, Refresh,
// CreatePermission, ChannelBind, Send/Data indications and ChannelData. The
// client writes through a writer function and is fed every message the
// server sends, so it runs over a shared UDP socket or over a TCP/TLS stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/webrtc/socket_address.h"
#include "core/webrtc/stream_conn.h"

namespace pelorvane::core::webrtc {

extern const Error ErrTurnClosed;     // "turn client closed"
extern const Error ErrTurnTimeout;    // "turn request timed out"
extern const Error ErrTurnRejected;   // "turn request rejected"
extern const Error ErrTurnIntegrity;  // "turn response failed integrity check"

struct TurnAllocation {
  SocketAddress relayed;
  SocketAddress mapped;
  Duration lifetime{};
};

struct TurnClientConfig {
  std::string username;
  std::string password;
  // Over TCP/TLS: no retransmissions and ChannelData padded to 4 bytes.
  bool stream = false;
  std::shared_ptr<Clock> clock;  // absent: Clock::Real()
  Duration requestTimeout = std::chrono::seconds(5);
  Duration firstRetransmit = std::chrono::milliseconds(250);
  // Keeps the allocation, permissions and channels alive once allocated.
  bool autoRefresh = true;
};

class TurnClient {
 public:
  using Writer = std::function<Status(std::span<const uint8_t>)>;
  using DataHandler = std::function<void(const SocketAddress& peer, std::span<const uint8_t> data)>;

  TurnClient(TurnClientConfig config, Writer writer);
  ~TurnClient();
  TurnClient(const TurnClient&) = delete;
  TurnClient& operator=(const TurnClient&) = delete;

  // Runs the 401 challenge, then the authenticated Allocate for a UDP relay.
  // A success is accepted only with a valid MESSAGE-INTEGRITY.
  Result<TurnAllocation> Allocate(const Context& ctx);
  Status Refresh(const Context& ctx, Duration lifetime);
  Status CreatePermission(const Context& ctx, const std::vector<IpAddress>& peers);
  Status ChannelBind(const Context& ctx, const SocketAddress& peer);
  // ChannelData when a channel is bound to the peer, else a Send indication.
  Status SendTo(const SocketAddress& peer, std::span<const uint8_t> data);
  bool HasPermission(const IpAddress& peer) const;
  bool HasChannel(const SocketAddress& peer) const;

  // Data from peers (Data indications and ChannelData). Runs on the thread
  // that calls HandleInbound.
  void OnData(DataHandler h);
  // One message from the server: a STUN message or one ChannelData frame.
  Status HandleInbound(std::span<const uint8_t> message);

  // Sends a Refresh with lifetime 0 without waiting, then closes.
  void Release();
  // Fails pending requests; later calls fail with ErrTurnClosed.
  void Close();
  std::optional<TurnAllocation> allocation() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Splits a TCP/TLS byte stream into STUN messages and ChannelData frames
// (with their padding).
class TurnStreamFramer {
 public:
  // Appends bytes; false when the stream holds something that is neither.
  bool Append(std::span<const uint8_t> bytes);
  std::optional<std::vector<uint8_t>> Next();

 private:
  std::vector<uint8_t> buf_;
  bool bad_ = false;
};

// Reads frames from conn and hands each to handle until the stream ends,
// ctx ends, or handle fails.
Status PumpTurnStream(const Context& ctx, StreamConn& conn, const std::function<Status(std::span<const uint8_t>)>& handle);

}  // namespace pelorvane::core::webrtc
