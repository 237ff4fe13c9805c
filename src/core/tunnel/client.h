// The client side of a tunnel relay node: the handshake, dialling a tunnel
// and probing a node.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "core/tunnel/frame.h"
#include "core/tunnel/handshake.h"
#include "core/tunnel/relay_tunnel.h"

namespace pelorvane::core::tunnel {

extern const Error ErrRelayAddrEmpty;  // "relay addr is empty"

// Sends req as the (0,0) frame and reads the reply within timeout; the
// reply's "ok" is for the caller to judge.
Result<HandshakeRsp> ClientHandshake(Underlay& conn, Duration timeout, const HandshakeReq& req);

// Connects within 5 s and hands the node req within 5 s more. A refused
// handshake fails with "relay handshake rejected: <the node's reason>".
Result<std::shared_ptr<RelayTunnel>> DialRelayNode(std::string_view address, const HandshakeReq& req);

struct ProbeOutcome {
  Duration elapsed{};
  Error error;
};

// Connects, is accepted as a probe and, for a probe size above 0, moves a
// payload of at most 1 MiB through one round trip. timeout bounds each of
// connect, handshake, payload write and acknowledgement (below 1 ns: 1.5 s).
ProbeOutcome ProbeRelayNode(std::string_view address, Duration timeout, int64_t probeBytes);

}  // namespace pelorvane::core::tunnel
