// IP addresses and transport endpoints as plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sockaddr;
struct sockaddr_storage;

namespace pelorvane::core::webrtc {

class IpAddress {
 public:
  enum class Family : uint8_t { None, V4, V6 };

  IpAddress() = default;
  static IpAddress V4(std::array<uint8_t, 4> b);
  static IpAddress V6(std::array<uint8_t, 16> b);
  // Literal IPv4 or IPv6 text (an IPv6 zone suffix is dropped); nullopt otherwise.
  static std::optional<IpAddress> Parse(std::string_view text);

  Family family() const { return family_; }
  bool IsV4() const { return family_ == Family::V4; }
  bool IsV6() const { return family_ == Family::V6; }
  bool Valid() const { return family_ != Family::None; }
  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsLinkLocal() const;
  bool IsMulticast() const;
  // An IPv4-mapped IPv6 address as IPv4; others unchanged.
  IpAddress Unmapped() const;
  // 4 or 16 bytes in network order.
  const uint8_t* bytes() const { return bytes_.data(); }
  size_t size() const { return family_ == Family::V4 ? 4 : family_ == Family::V6 ? 16 : 0; }
  std::string ToString() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;

 private:
  Family family_ = Family::None;
  std::array<uint8_t, 16> bytes_{};
};

struct SocketAddress {
  IpAddress ip;
  uint16_t port = 0;

  bool Valid() const { return ip.Valid(); }
  // "1.2.3.4:5" or "[::1]:5".
  std::string ToString() const;
  // Parses "ip:port" / "[ip]:port".
  static std::optional<SocketAddress> Parse(std::string_view text);
  // Fills a sockaddr_in / sockaddr_in6; returns its length.
  unsigned ToSockaddr(sockaddr_storage* out) const;
  static std::optional<SocketAddress> FromSockaddr(const sockaddr* sa);

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

// Every distinct address of host from the system resolver, in its order;
// blocks for as long as the resolver takes.
Result<std::vector<IpAddress>> SystemLookup(const std::string& host);

}  // namespace pelorvane::core::webrtc
