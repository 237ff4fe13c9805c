// Opening a signalling socket: which endpoints to try and in which order,
// the upgrade, and the join as its first message (with the key offer of the
// sealed configuration and the route-device proof on a verified TLS socket).
// Also the generic reconnect loop and two payload helpers of the read loop.
//
// core/signal: the signalling dial and the sealed configuration session.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/websocket_client.h"
#include "common/signal_message.h"
#include "common/signal_payloads.h"
#include "config/app_config.h"
#include "core/signal/ptcp_config_session.h"

namespace pelorvane::core {

// Upgrade request header asking for (and response header carrying) the
// server's route-device challenge.
inline constexpr std::string_view kRouteDeviceHeader = "X-Pelorvane-Route-Device";
inline constexpr std::string_view kRouteDeviceHeaderValue = "v1";
inline constexpr std::string_view kRouteDeviceKeyMember = "online_route_device_key";
inline constexpr std::string_view kRouteDeviceProofMember = "online_route_device_proof";
// Path of the account console's room endpoint.
inline constexpr std::string_view kConsoleRoomPath = "/api/pv/offline/ws";

inline constexpr Duration kConsoleHandshakeTimeout = std::chrono::seconds(3);
inline constexpr Duration kJoinWriteTimeout = std::chrono::seconds(5);

// How sockets are opened. Certificate verification is always on.
struct SignalDialer {
  Duration handshakeTimeout = websocket::kDefaultHandshakeTimeout;
  // The proxy for a URL; the environment's when unset.
  std::function<std::optional<std::string>(const websocket::URL&)> proxy;
  // PEM file of further trusted CAs besides the system's.
  std::string extraCAFile;
  // Incoming messages larger than the frame decoder accepts are read to
  // their end and dropped (Read: ErrMessageTooLarge, the socket stays open).
  size_t maxMessageBytes = common::kMaxSignalFrameBytes;
};

// (endpoint text, challenge, room key, sender id) -> (public key, signature);
// both empty means no proof.
using RouteDeviceSigner = std::function<std::pair<std::string, std::string>(
    std::string_view endpoint, std::string_view challenge, std::string_view roomKey, std::string_view senderID)>;

using SignalSocket = websocket::Conn;

// The console room endpoint applies: env "prod", the default signalling
// address as host (letter case ignored), the console's origin as account API
// base URL (one trailing "/" ignored, with or without ":443").
bool ConsoleRoomEndpointApplies(const config::AppConfig* cfg, std::string_view host);
std::string ConsoleRoomURL();

// The endpoints in the order they are tried.
std::vector<std::string> SignalingEndpoints(bool console, std::string_view host, bool sessionSupplied);

// Opens a socket and writes the join. The caller owns (and closes) the
// socket. Errors: "empty signaling host", "connect failed: %w", "connect
// failed: unknown error", "send join failed: %w", or ctx's own error.
Result<std::unique_ptr<SignalSocket>> DialOnlineRoomSignaling(const Context& ctx, const config::AppConfig* cfg,
                                                              std::string_view host, const SignalDialer* dialer,
                                                              PTCPConfigSession* session,
                                                              const RouteDeviceSigner& signer,
                                                              const common::SignalMessage& join);
Result<std::unique_ptr<SignalSocket>> dialSignaling(const Context& ctx, bool console, std::string_view host,
                                                    const SignalDialer* dialer, PTCPConfigSession* session,
                                                    const RouteDeviceSigner& signer, const common::SignalMessage& join);

// The socket runs over TLS, the URL is "wss" with a host, and the server's
// own certificate is valid for that host.
bool verifiedPTCPTarget(const SignalSocket& socket, std::string_view url, std::string_view extraCAFile = {});

// What the signer is told about the server: lower-case host without one
// trailing ".", ":" and the port ("443" when none); IPv6 hosts bracketed.
std::string RouteDeviceEndpoint(const websocket::URL& url);
// 43 characters of unpadded base64url decoding strictly to 32 bytes.
bool ValidRouteDeviceChallenge(std::string_view challenge);
common::SignalMessage offerRouteDevice(const common::SignalMessage& join, const RouteDeviceSigner& signer,
                                       std::string_view url, std::string_view challenge);

// Retries connect every interval (5 s when below 1 ns) while keepGoing gives
// a non-empty text. True once a connect succeeded, false when told to stop.
struct ReconnectHooks {
  std::function<std::string()> keepGoing;
  Duration interval{0};
  std::function<void(Duration)> sleep;
  std::function<Status()> connect;
  std::function<void(std::string_view)> status;
  std::function<void(const Error&)> onError;
  std::function<void()> afterFailure;
  std::function<void()> onSuccess;
};
inline constexpr std::string_view kReconnectingStatus = "🟡 正在重连...";
inline constexpr std::string_view kNotConnectedStatus = "🔴 未连接";
bool ReconnectUntilSuccess(const ReconnectHooks& hooks);

// Never fail: what decodes is kept; absent addrs is an empty list.
common::P2PAdvertisePayload ParseP2PAdvertisePayload(const common::JsonValue& payload);
// An object payload as it is, anything else an empty object.
common::JsonValue ParseRelayPayload(const common::JsonValue& payload);

}  // namespace pelorvane::core
