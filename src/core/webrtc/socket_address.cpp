#include "core/webrtc/socket_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace pelorvane::core::webrtc {

IpAddress IpAddress::V4(std::array<uint8_t, 4> b) {
  IpAddress a;
  a.family_ = Family::V4;
  std::memcpy(a.bytes_.data(), b.data(), 4);
  return a;
}

IpAddress IpAddress::V6(std::array<uint8_t, 16> b) {
  IpAddress a;
  a.family_ = Family::V6;
  a.bytes_ = b;
  return a;
}

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  std::array<uint8_t, 16> buf{};
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf.data()) != 1) return std::nullopt;
    return V4({buf[0], buf[1], buf[2], buf[3]});
  }
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) != 1) return std::nullopt;
  return V6(buf);
}

bool IpAddress::IsUnspecified() const {
  for (size_t i = 0; i < size(); i++)
    if (bytes_[i]) return false;
  return Valid();
}

bool IpAddress::IsLoopback() const {
  IpAddress u = Unmapped();
  if (u.IsV4()) return u.bytes_[0] == 127;
  if (!u.IsV6()) return false;
  for (int i = 0; i < 15; i++)
    if (u.bytes_[i]) return false;
  return u.bytes_[15] == 1;
}

bool IpAddress::IsLinkLocal() const {
  IpAddress u = Unmapped();
  if (u.IsV4()) return u.bytes_[0] == 169 && u.bytes_[1] == 254;
  return u.IsV6() && u.bytes_[0] == 0xfe && (u.bytes_[1] & 0xc0) == 0x80;
}

bool IpAddress::IsMulticast() const {
  IpAddress u = Unmapped();
  if (u.IsV4()) return (u.bytes_[0] & 0xf0) == 224;
  return u.IsV6() && u.bytes_[0] == 0xff;
}

IpAddress IpAddress::Unmapped() const {
  if (!IsV6()) return *this;
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes_.data(), prefix, 12) != 0) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

std::string IpAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (IsV4()) inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
  else if (IsV6()) inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddress::ToString() const {
  if (ip.IsV6()) return "[" + ip.ToString() + "]:" + std::to_string(port);
  return ip.ToString() + ":" + std::to_string(port);
}

std::optional<SocketAddress> SocketAddress::Parse(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto ip = IpAddress::Parse(host);
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (!ip || port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p > 65535) return std::nullopt;
  return SocketAddress{*ip, static_cast<uint16_t>(p)};
}

unsigned SocketAddress::ToSockaddr(sockaddr_storage* out) const {
  std::memset(out, 0, sizeof *out);
  if (ip.IsV4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(out);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, ip.bytes(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(out);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port);
  std::memcpy(&s->sin6_addr, ip.bytes(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<SocketAddress> SocketAddress::FromSockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &s->sin_addr, 4);
    return SocketAddress{IpAddress::V4(b), ntohs(s->sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &s->sin6_addr, 16);
    return SocketAddress{IpAddress::V6(b).Unmapped(), ntohs(s->sin6_port)};
  }
  return std::nullopt;
}

Result<std::vector<IpAddress>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Failf("resolve {}: {}", host, gai_strerror(rc));
  std::vector<IpAddress> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (auto sa = SocketAddress::FromSockaddr(a->ai_addr)) {
      if (std::find(out.begin(), out.end(), sa->ip) == out.end()) out.push_back(sa->ip);
    }
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Failf("resolve {}: no addresses", host);
  return out;
}

}  // namespace pelorvane::core::webrtc
