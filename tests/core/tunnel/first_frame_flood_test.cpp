// Connections that never finish their first frame (silent, one byte, a
// byte at a time) from one address, from 40 addresses and from IPv6 cannot
// keep honest probes out of the listener's handshake slots, and cost no
// task each.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tunnel_fixture.h"

namespace pelorvane::core::tunnel {
namespace {

using namespace testing;

enum class Flood { Silent, OneByte, SlowDrip };

const char* floodName(Flood f) {
  switch (f) {
    case Flood::Silent: return "silent";
    case Flood::OneByte: return "one byte";
    case Flood::SlowDrip: return "slow drip";
  }
  return "?";
}

// n connections from each source address to port, kept up for as long as
// the flood lives: one the listener closes is opened again at once. Each
// sends according to its kind: nothing, one header byte, or a handshake
// frame of 100 body bytes one byte per round (11 s for all).
class FloodConns {
 public:
  FloodConns(bool v6, uint16_t port, std::vector<int> sources, int n, Flood kind)
      : v6_(v6), port_(port), kind_(kind) {
    EncodeHeader(Header{kDripBody, kMainHandshake, kSubHandshakeReq}, frame_);
    std::fill(frame_ + kHeaderSize, frame_ + sizeof frame_, uint8_t(' '));
    for (int s : sources)
      for (int i = 0; i < n; i++) conns_.push_back(open(s));
    thread_ = std::thread([this] {
      while (!stop_) {
        for (auto& c : conns_) {
          pollfd p{c.fd, POLLIN | POLLRDHUP, 0};
          if (c.fd >= 0 && ::poll(&p, 1, 0) == 0) {
            if (kind_ == Flood::SlowDrip && c.sent < sizeof frame_ &&
                ::send(c.fd, frame_ + c.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
              c.sent++;
            continue;
          }
          const int source = c.source;
          if (c.fd >= 0) ::close(c.fd);
          c = open(source);
          ++reopened_;
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~FloodConns() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }
  size_t reopened() const { return reopened_.load(); }

 private:
  struct Conn {
    int source = 0;
    int fd = -1;
    size_t sent = 0;
  };
  Conn open(int source) {
    Conn c{source, ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), 0};
    if (c.fd < 0) return c;
    int rc;
    if (v6_) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_addr = in6addr_loopback;
      to.sin6_port = htons(port_);
      rc = ::connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } else {
      sockaddr_in from{}, to{};
      from.sin_family = to.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7f000000u | uint32_t(source));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(port_);
      rc = ::bind(c.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
      if (rc == 0) rc = ::connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    if (rc != 0) {
      ::close(c.fd);
      c.fd = -1;
      return c;
    }
    if (kind_ != Flood::Silent && ::send(c.fd, frame_, 1, MSG_NOSIGNAL) == 1) c.sent = 1;
    return c;
  }
  const bool v6_;
  const uint16_t port_;
  const Flood kind_;
  static constexpr uint32_t kDripBody = 100;
  uint8_t frame_[kHeaderSize + kDripBody] = {};
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> reopened_{0};
  std::thread thread_;
};

TEST(FirstFrameFlood, HonestProbesAreAnswered) {
  RaiseFdLimit(4096);
  struct Case {
    const char* sources;
    bool v6;
    std::vector<int> octets;  // 127.0.0.<octet>, or ::1 for each entry
    int perSource;
  };
  std::vector<int> forty;
  for (int a = 2; a <= 41; a++) forty.push_back(a);
  const std::vector<Case> cases = {
      {"one address", false, {1}, 64},
      {"40 addresses", false, forty, 8},
      {"one IPv6 /64", true, {1}, 64},
  };
  for (const Flood kind : {Flood::Silent, Flood::OneByte, Flood::SlowDrip}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(floodName(kind)) + " from " + c.sources);
      // The listener's own defaults: a 10 s handshake, 256 slots, 8 a source.
      NodeServer s(4, {}, nullptr, {}, 0, c.v6 ? "[::1]:0" : "127.0.0.1:0");
      const std::string addr = s.addr();
      const uint16_t port = uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1)));
      const size_t threadsBefore = ThreadCount();
      FloodConns flood(c.v6, port, c.octets, c.perSource, kind);
      // The flood presses before the first probe.
      std::this_thread::sleep_for(500ms);
      for (int i = 0; i < 5; i++) EXPECT_TRUE(ProbeAnswered(addr)) << "probe " << i;
      EXPECT_LE(s.listener->PendingHandshakes(), 256u);
      // One waiter for all of them, no task each.
      EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threadsBefore + 3; })) << ThreadCount();
      EXPECT_GT(flood.reopened(), 0u) << "the listener closed none of the flood";
    }
  }
}

// What counts as one source for the per-source bound.
TEST(FirstFrameFlood, SourceKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:4000", "127.0.0.1"},
      {"10.1.2.3:1", "10.1.2.3"},
      {"[::1]:4000", "::/64"},
      {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:80", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::1]:80", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::1]:80", "2001:db8:1:3::/64"},
      {"[::ffff:192.0.2.7]:80", "192.0.2.7"},
      {"[fe80::1:2:3:4]:9", "fe80::/64"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& [remote, key] : cases) EXPECT_EQ(PendingSourceKey(remote), key) << remote;
  // Two hosts of one /64 are one source, of neighbouring /64s two.
  EXPECT_EQ(PendingSourceKey("[2001:db8::1]:1"), PendingSourceKey("[2001:db8::ffff:1]:2"));
  EXPECT_NE(PendingSourceKey("[2001:db8:0:1::1]:1"), PendingSourceKey("[2001:db8:0:2::1]:1"));
}

}  // namespace
}  // namespace pelorvane::core::tunnel
