// Name resolution bounded by a Context: literals answer at once, names go to
// the system resolver on a helper thread that the caller stops waiting for
// when its context ends.
#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/webrtc/socket_address.h"

namespace pelorvane::core {

// Every distinct address of host, in the resolver's order; an error when there
// is none, or the context's error when it ends first.
Result<std::vector<webrtc::IpAddress>> ResolveHost(const Context& ctx, std::string_view host);

// Splits "host:port" / "[v6]:port"; the port must be 1..65535.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
Result<HostPort> SplitHostPort(std::string_view text);

// Resolves "host:port" and picks the first address (IPv4 first when preferV4).
Result<webrtc::SocketAddress> ResolveHostPort(const Context& ctx, std::string_view text, bool preferV4 = true);

}  // namespace pelorvane::core
