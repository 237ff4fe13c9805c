// A home router for port-mapping tests: a NAT-PMP responder on UDP 5351 and
// a UPnP Internet Gateway Device (SSDP answers on 239.255.255.250:1900, a
// device description and the AddPortMapping action over HTTP), each
// optional. Start it inside the network namespace whose address is the
// client's default gateway; it serves on its own threads until destroyed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelorvane::testing {

struct GatewayFakeOptions {
  std::string address;  // the gateway's address in its namespace
  bool natpmp = true;
  int natpmpPortOffset = 10000;  // granted external port = internal + offset
  uint32_t natpmpLifetime = 3600;
  // UPnP: "" (none), "IGD1", "IGD2" or "IGD2-PPP".
  std::string upnp = "IGD1";
  int upnpErrorCode = 0;  // refuse every AddPortMapping with this UPnP error when set
  int serviceVersion = 1;  // of the connection service the description offers
  int reservedPort = 0;    // AddAnyPortMapping grants it (version 2; refused when 0)
  // The LOCATION of search answers (its own description when empty).
  std::string locationURL;
};

class GatewayFake {
 public:
  // Creates the sockets; nullptr with the reason in *why when it cannot.
  static std::unique_ptr<GatewayFake> Start(const GatewayFakeOptions& o, std::string* why);
  ~GatewayFake();
  GatewayFake(const GatewayFake&) = delete;
  GatewayFake& operator=(const GatewayFake&) = delete;

  // Bodies of the AddPortMapping requests received, oldest first.
  std::vector<std::string> AddPortMappingBodies() const;
  // The SOAP actions received, oldest first.
  std::vector<std::string> Actions() const;
  int NatPmpRequests() const { return natpmpRequests_.load(); }

 private:
  GatewayFake() = default;
  void serveNatPmp();
  void serveSSDP();
  void serveHTTP();
  std::string description() const;

  GatewayFakeOptions o_;
  int natpmpFd_ = -1, ssdpFd_ = -1, httpFd_ = -1, wakeR_ = -1, wakeW_ = -1;
  int httpPort_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> natpmpRequests_{0};
  mutable std::mutex mu_;
  std::vector<std::string> bodies_, actions_;
  std::vector<std::thread> threads_;
};

}  // namespace pelorvane::testing
