// The rules of the in-process relay listener and of relay forwards: the
// address the room is told, the forward budget, idle time-out and rate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "config/relay_settings.h"

namespace pelorvane::core::relaypath {

inline constexpr std::string_view kRelayForwardIdleTimeoutVar = "PELORVANE_RELAY_FORWARD_IDLE_TIMEOUT_SECONDS";
inline constexpr Duration kDefaultRelayForwardIdleTimeout = std::chrono::seconds(90);
inline constexpr int64_t kMaxRelayForwardIdleSeconds = 600;
// How often the listener's router mapping is asked again while it is
// current (mappings are leased for 7200 s).
inline constexpr Duration kRelayPortMappingRefresh = std::chrono::seconds(3600);
inline constexpr Duration kRelayNodeWriteTimeout = std::chrono::seconds(60);

// The address to advertise for a listener bound at listen: the preferred
// host, else the bound one, a wildcard host replaced by localIP; IPv6 in
// brackets; empty when no host is known ("unknown" in any case).
std::string RelayAddrFromListenAddr(std::string_view listen, std::string_view preferred, std::string_view localIP);
// "unknown" in any letter case (the local IP when none is known).
bool IsUnknownHost(std::string_view host);
// host:port, "[host]:port" for an IPv6 host.
std::string JoinRelayHostPort(std::string_view host, std::string_view port);
// Twice the slots, at least 4.
int32_t RelayForwardConcurrentBudget(int64_t maxSlots);
// The variable's text (none: unset) as whole seconds above 0, at most 600;
// anything else 90 s.
Duration RelayForwardIdleTimeout(std::optional<std::string_view> envText);
Duration RelayForwardIdleTimeoutFromEnv();
// The share in force (active while transferring, else idle) in bytes per
// second; 0 when that share is not positive.
int64_t RelayForwardLimitBytesPerSecond(const config::RelayContributionSettings& s, bool transferring);

}  // namespace pelorvane::core::relaypath
