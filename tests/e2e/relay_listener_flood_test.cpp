// Idle TCP connections to contributing members' relay ports: 300 from one
// address at one relay, 300 from 30 addresses at the other. The relays'
// listeners still answer the honest probes of sender and receiver, a file
// goes through their tunnels, and the silent connections hold no thread each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "relay_room.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Silent connections to a port, kept up for as long as the flood lives:
// n from each of the given loopback addresses (127.0.0.<octet>); one that the
// listener closes is opened again at once.
class SilentFlood {
 public:
  SilentFlood(uint16_t port, std::vector<int> octets, int n) : port_(port) {
    for (int o : octets)
      for (int i = 0; i < n; i++) conns_.push_back({o, open(o)});
    thread_ = std::thread([this] {
      while (!stop_) {
        for (auto& [octet, fd] : conns_) {
          pollfd p{fd, POLLIN | POLLRDHUP, 0};
          if (fd >= 0 && ::poll(&p, 1, 0) == 0) continue;
          if (fd >= 0) ::close(fd);
          fd = open(octet);
          if (fd >= 0) ++reopened_;
        }
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  ~SilentFlood() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_)
      if (c.second >= 0) ::close(c.second);
  }
  // Connections the listener closed and the flood opened again.
  size_t reopened() const { return reopened_.load(); }

 private:
  int open(int octet) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000000u | uint32_t(octet));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  const uint16_t port_;
  std::vector<std::pair<int, int>> conns_;  // source octet, descriptor
  std::atomic<bool> stop_{false};
  std::atomic<size_t> reopened_{0};
  std::thread thread_;
};

uint16_t portOf(const std::string& hostPort) {
  const size_t colon = hostPort.rfind(':');
  return colon == std::string::npos ? 0 : uint16_t(std::stoi(hostPort.substr(colon + 1)));
}

TEST(RelayListenerFlood, IdleConnectionsLeaveHonestProbesAnswered) {
  PV_RELAY_ROOM_RELEASE_ONLY();
  e2e::RelayRoom f("e2e-relay-listener-flood");
  ASSERT_TRUE(f.ready()) << f.why;
  ASSERT_TRUE(f.join()) << f.why;
  const uint16_t port1 = portOf(f.relayAddr(e2e::kRelay1)), port2 = portOf(f.relayAddr(e2e::kRelay2));
  ASSERT_TRUE(port1 && port2);
  const e2e::ProcessStats base1 = e2e::StatsOf(f.at(e2e::kRelay1).pid()), base2 = e2e::StatsOf(f.at(e2e::kRelay2).pid());

  // The listeners bind every address; the floods come through loopback and
  // stay for the whole transfer.
  std::vector<int> thirty;
  for (int a = 2; a <= 31; a++) thirty.push_back(a);
  SilentFlood oneAddress(port1, {1}, 300), thirtyAddresses(port2, thirty, 10);

  const auto src = f.room->dir.path() / "through-the-flood.bin";
  e2e::writeRandomFile(src, size_t(1) << 20);
  const std::string taskID = f.deliver(src, 300s);
  ASSERT_FALSE(taskID.empty()) << f.why;
  EXPECT_EQ(f.status(f.at(e2e::kReceiver), taskID).value("transport", ""), "TunnelPeerRelay");
  // Both ends reached both relays in their probes.
  for (size_t end : {e2e::kSender, e2e::kReceiver}) {
    std::set<std::string> reached;
    for (const auto& m : f.room->written(f.id(end), "relay_probe_result")) {
      if ((*m.payload).value("task_id", "") != taskID) continue;
      for (const auto& r : (*m.payload).value("results", json::array()))
        if (r.value("reachable", false)) reached.insert(r.value("relay_client_id", ""));
    }
    EXPECT_EQ(reached, (std::set<std::string>{f.id(e2e::kRelay1), f.id(e2e::kRelay2)})) << "member " << end;
  }
  // 300 silent connections each cost no thread.
  const e2e::ProcessStats now1 = e2e::StatsOf(f.at(e2e::kRelay1).pid()), now2 = e2e::StatsOf(f.at(e2e::kRelay2).pid());
  EXPECT_LE(now1.threads, base1.threads + 32) << base1.threads << " -> " << now1.threads;
  EXPECT_LE(now2.threads, base2.threads + 32) << base2.threads << " -> " << now2.threads;
  // The floods were pressing all along: the listeners kept closing them.
  EXPECT_GT(oneAddress.reopened(), 0u);
  EXPECT_GT(thirtyAddresses.reopened(), 0u);
}

}  // namespace
}  // namespace pelorvane
