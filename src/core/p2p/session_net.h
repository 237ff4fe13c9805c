// Name resolution of a room's peer session: every lookup runs under the
// session's context, at most 3 s, and answers with an address of the
// network's family ("udp4" only IPv4, "udp6" only IPv6).
#pragma once

#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/webrtc/ice_agent.h"
#include "core/webrtc/socket_address.h"

namespace pelorvane::core {

inline constexpr Duration kSessionLookupLimit = std::chrono::seconds(3);

class SessionNet {
 public:
  // With no resolver, names go to the system resolver.
  explicit SessionNet(Context session, webrtc::HostResolver resolver = nullptr);

  // network "", "ip", "ip4" or "ip6"; an empty host has no address.
  Result<std::optional<webrtc::IpAddress>> ResolveIPAddr(std::string_view network, std::string_view host) const;
  // network "" (udp), "udp", "udp4" or "udp6"; "host:port" or "[v6]:port",
  // the port a number 0..65535 or a service name.
  Result<webrtc::SocketAddress> ResolveUDPAddr(std::string_view network, std::string_view endpoint) const;
  Result<webrtc::SocketAddress> ResolveTCPAddr(std::string_view network, std::string_view endpoint) const;
  // Host lookups of the stack (every family) under the session.
  webrtc::HostResolver Resolver() const;

 private:
  Result<std::optional<webrtc::IpAddress>> resolveHost(char family, std::string_view host) const;
  Result<webrtc::SocketAddress> resolveEndpoint(std::string_view proto, std::string_view network,
                                                std::string_view endpoint) const;

  Context session_;
  webrtc::HostResolver resolver_;
};

}  // namespace pelorvane::core
