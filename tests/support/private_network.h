// A private network namespace for tests and benchmarks that run a standard
// peer: the calling thread (and every thread and process it starts while
// inside) sees only loopback and one virtual interface with 10.99.0.1 (the
// default route, without which Chromium gathers no host candidate), so no
// datagram can leave the machine. The namespace has no name: nothing to
// collide with other runs, and it goes with its last thread or process. The
// thread returns to its own namespace when the object goes.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace pelorvane::testing {

class PrivateNetwork {
 public:
  static constexpr const char* kAddress = "10.99.0.1";

  // nullptr (with the reason in *why) when namespaces cannot be made here.
  static std::unique_ptr<PrivateNetwork> Enter(std::string* why) {
    int saved = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved < 0) return fail(why, "cannot open the current network namespace");
    if (::unshare(CLONE_NEWNET) != 0) {
      ::close(saved);
      return fail(why, "unshare(CLONE_NEWNET) refused (needs root)");
    }
    std::unique_ptr<PrivateNetwork> n(new PrivateNetwork(saved));
    int rc = std::system(
        "ip link set lo up && ip link add pv0 type ifb && ip addr add 10.99.0.1/24 dev pv0 && "
        "ip link set pv0 up && ip route add default dev pv0");
    if (rc != 0) return fail(why, "cannot set up the private interface (ip, ifb)");
    return n;
  }
  // Drops the given share of UDP datagrams inside the namespace (all of its
  // traffic runs over loopback). False when the filter cannot be set.
  bool DropUdp(double share) {
    std::string cmd = "iptables -w -A INPUT -i lo -p udp -m statistic --mode random --probability " +
                      std::to_string(share) + " -j DROP >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  ~PrivateNetwork() {
    (void)::setns(saved_, CLONE_NEWNET);
    ::close(saved_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

 private:
  explicit PrivateNetwork(int saved) : saved_(saved) {}
  static std::unique_ptr<PrivateNetwork> fail(std::string* why, const char* text) {
    if (why) *why = text;
    return nullptr;
  }
  int saved_;
};

}  // namespace pelorvane::testing
