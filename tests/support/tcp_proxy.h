// A TCP proxy on 127.0.0.1 in front of a local port, for tests that need to
// see the bytes a client sends or to make a connection stop answering, and
// for benches that need a path with a fixed delay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelorvane::testing {

class TcpProxy {
 public:
  static std::unique_ptr<TcpProxy> Start(uint16_t targetPort, std::string* why = nullptr);
  // Listening on ipv4:listenPort instead (another loopback address, a fixed
  // port such as 443 for clients that cannot name one).
  static std::unique_ptr<TcpProxy> StartOn(const std::string& ipv4, uint16_t listenPort, uint16_t targetPort,
                                           std::string* why = nullptr);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  uint16_t port() const { return port_; }
  // While stalled nothing is forwarded either way; connections stay open
  // and new ones are accepted (and stalled too).
  void SetStalled(bool stalled);
  // Every byte is forwarded this long after it arrived, each way (0: at
  // once). At most 64 MiB wait per direction; beyond it reading pauses.
  void SetDelay(std::chrono::milliseconds d);
  uint64_t BytesToTarget() const { return toTarget_.load(); }
  uint64_t Accepted() const { return accepted_.load(); }

 private:
  TcpProxy() = default;
  void run();
  void wake();

  uint16_t port_ = 0, target_ = 0;
  int listener_ = -1, wakeFd_ = -1;
  std::atomic<bool> stalled_{false}, quit_{false};
  std::atomic<int64_t> delayMs_{0};
  std::atomic<uint64_t> toTarget_{0}, accepted_{0};
  std::thread thread_;
};

}  // namespace pelorvane::testing
