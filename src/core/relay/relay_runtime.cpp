#include "core/relay/relay_runtime.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/tunnel/tcp_conn.h"

namespace pelorvane::core::relaypath {

bool IsUnknownHost(std::string_view h) {
  if (h.size() != 7) return false;
  for (size_t i = 0; i < 7; i++)
    if (std::tolower(static_cast<unsigned char>(h[i])) != "unknown"[i]) return false;
  return true;
}

std::string JoinRelayHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string RelayAddrFromListenAddr(std::string_view listen, std::string_view preferred, std::string_view localIP) {
  std::string host, port;
  if (!tunnel::SplitHostPort(utf8::TrimSpace(listen), host, port) || port.empty()) return "";
  std::erase(host, '[');
  std::erase(host, ']');
  std::string candidate = preferred.empty() ? host : std::string(preferred);
  if (candidate.empty() || candidate == "0.0.0.0" || candidate == "::" || candidate == "[::]")
    candidate = std::string(localIP);
  if (candidate.empty() || IsUnknownHost(candidate)) return "";
  return JoinRelayHostPort(candidate, port);
}

int32_t RelayForwardConcurrentBudget(int64_t maxSlots) {
  const int64_t b = std::clamp<int64_t>(maxSlots, 0, 1 << 20) * 2;
  return int32_t(std::max<int64_t>(b, 4));
}

Duration RelayForwardIdleTimeout(std::optional<std::string_view> envText) {
  if (!envText) return kDefaultRelayForwardIdleTimeout;
  std::string_view t = utf8::TrimSpace(*envText);
  if (t.empty() || t.size() > 18) return kDefaultRelayForwardIdleTimeout;
  int64_t v = 0;
  for (size_t i = 0; i < t.size(); i++) {
    const char c = t[i];
    if (c == '+' && i == 0 && t.size() > 1) continue;
    if (c < '0' || c > '9') return kDefaultRelayForwardIdleTimeout;
    v = v * 10 + (c - '0');
  }
  if (v <= 0) return kDefaultRelayForwardIdleTimeout;
  return std::chrono::seconds(std::min(v, kMaxRelayForwardIdleSeconds));
}

Duration RelayForwardIdleTimeoutFromEnv() {
  const char* v = std::getenv(std::string(kRelayForwardIdleTimeoutVar).c_str());
  return RelayForwardIdleTimeout(v ? std::optional<std::string_view>(v) : std::nullopt);
}

int64_t RelayForwardLimitBytesPerSecond(const config::RelayContributionSettings& s, bool transferring) {
  const int64_t mbps = transferring ? s.ActiveBandwidthMbps : s.IdleBandwidthMbps;
  if (mbps <= 0) return 0;
  return std::min<int64_t>(mbps, int64_t(1) << 40) * 1000000 / 8;
}

}  // namespace pelorvane::core::relaypath
