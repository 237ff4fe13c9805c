// A NAT of our own for tests, in network namespaces named uniquely per run:
// a "server" namespace with two public addresses, a "nat" namespace that
// forwards and masquerades (optionally with --random-fully), and a "client"
// namespace on a private subnet behind it. Everything is removed when the
// object goes, also when the test fails; namespaces that an earlier,
// crashed run left behind are removed at the next start.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace pelorvane::testing {

class NatLab {
 public:
  enum class Mapping { Masquerade, RandomFully };

  // nullptr with the reason in *why where namespaces or the NAT cannot be
  // made (no privileges, no iptables).
  static std::unique_ptr<NatLab> Create(Mapping mapping, std::string* why);
  ~NatLab();
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  const std::string& serverNs() const { return server_; }
  const std::string& clientNs() const { return client_; }
  // The NAT's namespace; its inside address is the client's default gateway.
  const std::string& natNs() const { return nat_; }
  static constexpr const char* kServerIp1 = "198.51.100.1";
  static constexpr const char* kServerIp2 = "198.51.100.2";
  static constexpr const char* kNatOutsideIp = "198.51.100.254";
  static constexpr const char* kClientIp = "192.168.77.2";
  static constexpr const char* kNatInsideIp = "192.168.77.1";

  // Runs fn on a thread that has entered the namespace; false when it could
  // not enter it.
  static bool RunIn(const std::string& netns, const std::function<void()>& fn);

 private:
  NatLab() = default;
  std::string server_, nat_, client_;
};

}  // namespace pelorvane::testing
