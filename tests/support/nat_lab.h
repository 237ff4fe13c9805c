// A NAT of our own for tests, in network namespaces named uniquely per run:
// a "server" namespace with two public addresses, a "nat" namespace that
// forwards and masquerades (optionally with --random-fully), and a "client"
// namespace on a private subnet behind it. Everything is removed when the
// object goes, also when the test fails; namespaces that an earlier,
// crashed run left behind are removed at the next start.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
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

// Two clients behind NATs of their own on a shared "wan": namespaces wan,
// nat0, nat1, cli0, cli1, each NAT's outside address on the wan, each
// client on its own private subnet. A cone NAT masquerades (keeping the
// port), a random one masquerades with --random-fully, a linear one maps
// each destination to a fixed port stepping by 4 (the three STUN addresses
// in order, then the other NAT). Removed when the object goes.
class PunchLab {
 public:
  enum class Nat { Cone, Linear, Random };
  static std::unique_ptr<PunchLab> Create(Nat nat0, Nat nat1, std::string* why);
  ~PunchLab();
  PunchLab(const PunchLab&) = delete;
  PunchLab& operator=(const PunchLab&) = delete;

  const std::string& wanNs() const { return wan_; }
  const std::string& clientNs(int i) const { return cli_[i]; }
  // The wan addresses the STUN and TURN server listens on.
  static constexpr const char* kStunIps[3] = {"198.51.100.1", "198.51.100.3", "203.0.113.1"};
  static constexpr const char* kNatOutsideIps[2] = {"198.51.100.2", "203.0.113.2"};
  static constexpr const char* kClientIps[2] = {"10.1.0.2", "10.2.0.2"};
  static constexpr int kLinearBasePort = 40000;

 private:
  PunchLab() = default;
  std::string wan_, nat_[2], cli_[2];
};

// A "client" namespace whose only way out is its default route over a veth
// into a "capture" namespace that answers nothing and counts every frame
// arriving from the client (IPv6 is off on both ends, so the kernel itself
// sends nothing). Removed when the object goes.
class CaptureLab {
 public:
  static std::unique_ptr<CaptureLab> Create(std::string* why);
  ~CaptureLab();
  CaptureLab(const CaptureLab&) = delete;
  CaptureLab& operator=(const CaptureLab&) = delete;

  const std::string& clientNs() const { return client_; }
  static constexpr const char* kClientIp = "10.77.0.2";
  static constexpr const char* kGatewayIp = "10.77.0.1";
  // Frames from the client so far, and a line for each of the first ones.
  size_t Frames() const;
  std::string Summary() const;

 private:
  CaptureLab() = default;
  void captureLoop();
  std::string client_, capture_;
  int packetFd_ = -1, wakeR_ = -1, wakeW_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  size_t frames_ = 0;
  std::string summary_;
};

}  // namespace pelorvane::testing
