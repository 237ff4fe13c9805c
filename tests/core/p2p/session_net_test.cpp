#include "core/p2p/session_net.h"

#include <gtest/gtest.h>

#include <atomic>

namespace pelorvane::core {
namespace {

using webrtc::IpAddress;

// Answers every name with one IPv6 and one IPv4 address, in that order.
webrtc::HostResolver twoFamilies(std::atomic<int>* calls) {
  return [calls](const Context& ctx, const std::string&) -> Result<std::vector<IpAddress>> {
    calls->fetch_add(1);
    EXPECT_TRUE(ctx.Deadline().has_value());
    return std::vector<IpAddress>{*IpAddress::Parse("2001:db8::1"), *IpAddress::Parse("192.0.2.7")};
  };
}

TEST(SessionNet, EndpointsByNetwork) {
  std::atomic<int> calls{0};
  SessionNet net(Context::Background(), twoFamilies(&calls));
  struct Case {
    const char* proto;
    const char* network;
    const char* endpoint;
    const char* want;  // the address, or the error text
  } cases[] = {
      {"udp", "", "stun.example:3478", "[2001:db8::1]:3478"},
      {"udp", "udp4", "stun.example:3478", "192.0.2.7:3478"},
      {"udp", "udp6", "stun.example:3478", "[2001:db8::1]:3478"},
      {"udp", "udp4", "[::1]:3478", "resolve UDP endpoint: address ::1: no suitable address"},
      {"udp", "udp6", "[::ffff:192.0.2.1]:9", "resolve UDP endpoint: address ::ffff:192.0.2.1: no suitable address"},
      {"udp", "udp", "1.2.3.4:70000", "resolve UDP endpoint: address 70000: invalid port"},
      {"udp", "udp", "1.2.3.4:0", "1.2.3.4:0"},
      {"udp", "udp", "1.2.3.4:domain", "1.2.3.4:53"},
      {"tcp", "tcp4", "1.2.3.4:http", "1.2.3.4:80"},
      {"udp", "udp", "1.2.3.4:no-such-service", "resolve UDP endpoint: lookup udp/no-such-service: unknown port"},
      {"udp", "tcp", "1.2.3.4:1", "resolve UDP endpoint: unknown network tcp"},
      {"tcp", "tcp5", "1.2.3.4:1", "resolve TCP endpoint: unknown network tcp5"},
      {"tcp", "", "1.2.3.4", "resolve TCP endpoint: address 1.2.3.4: missing port in address"},
      {"udp", "", "::1:5", "resolve UDP endpoint: address ::1:5: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto got = std::string_view(c.proto) == "udp" ? net.ResolveUDPAddr(c.network, c.endpoint)
                                                  : net.ResolveTCPAddr(c.network, c.endpoint);
    EXPECT_EQ(got ? got->ToString() : got.error().Message(), c.want) << c.network << " " << c.endpoint;
  }
  // Literals never reach the resolver.
  EXPECT_EQ(calls.load(), 3);
}

TEST(SessionNet, HostsAndTheSessionContext) {
  std::atomic<int> calls{0};
  SessionNet net(Context::Background(), twoFamilies(&calls));
  auto empty = net.ResolveIPAddr("ip", "");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
  EXPECT_EQ(net.ResolveIPAddr("ip4", "a.example").value()->ToString(), "192.0.2.7");
  EXPECT_EQ(net.ResolveIPAddr("ip5", "a.example").error().Message(), "unknown network ip5");

  // An ended session fails every lookup of a name with its error.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  SessionNet ended(ctx, twoFamilies(&calls));
  EXPECT_TRUE(errors::Is(ended.ResolveIPAddr("", "a.example").error(), ErrCanceled));
  EXPECT_TRUE(errors::Is(ended.Resolver()(Context::Background(), "a.example").error(), ErrCanceled));
  EXPECT_EQ(ended.Resolver()(Context::Background(), "10.0.0.1").value().size(), 1u);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace pelorvane::core
