// This client's addresses: the public IP as the product server sees it
// (GET "/api/myip", cached for an hour) and the first non-loopback IPv4
// address of the interfaces.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"

namespace pelorvane::core {

inline constexpr auto kPublicIPFresh = std::chrono::hours(1);
inline constexpr auto kPublicIPRequestTimeout = std::chrono::seconds(5);
inline constexpr size_t kMaxPublicIPBody = 4096;

struct PublicIPOptions {
  std::shared_ptr<Clock> clock;  // Clock::Real() when null
  // PEM file of further CAs for the https request (tests, "dev").
  std::string extraCAFile;
};

class PublicIPCache {
 public:
  explicit PublicIPCache(PublicIPOptions options = {});

  // The public IP: the fresh cached one, else "http://<host>/api/myip" then
  // "https://<host>/api/myip" (JSON {"ip": text}); "" when neither tells.
  // host is "host:port"; an empty host asks nothing.
  std::string Query(const Context& ctx, std::string_view host);
  // The cached IP while younger than an hour, else "".
  std::string Cached() const;
  // Cached(), else GetLocalIP().
  std::string Prefer() const;

 private:
  PublicIPOptions opts_;
  mutable std::shared_mutex mu_;
  std::string ip_;
  TimePoint at_{};
};

// The trimmed "ip" of an /api/myip answer; "" when the body tells none.
std::string DecodePublicIPAnswer(std::string_view body);

// The first interface address that has a mask, is not loopback and is IPv4
// (also in the IPv4-mapped form), as dotted text; "Unknown" when none.
std::string GetLocalIP();

}  // namespace pelorvane::core
