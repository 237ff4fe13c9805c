// A private relay gateway double on loopback: TLS 1.3 with a node
// certificate, a client certificate required (any, self-signed). It records
// each request with its Authorization header and the SHA-256 of the client
// certificate's SubjectPublicKeyInfo, answers by script (204 to POSTs and
// 101 to the etcat upgrade unless told otherwise) and splices upgraded
// streams to a loopback port, to each other two by two, or echoes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct ssl_st;

namespace pelorvane::testing {

struct RelayGatewayOptions {
  std::string certPEM, keyPEM;
  uint16_t spliceTo = 0;  // 127.0.0.1 port of upgraded streams; 0 echoes
  bool tls12Only = false;  // an outdated gateway
  // Every connection spliced to spliceTo right after the TLS handshake, no
  // HTTP: the TLS front of a relay service.
  bool rawSplice = false;
  // Joins upgraded streams two by two in the order they arrive, the way a
  // relay meets two peers (spliceTo is then unused).
  bool pairStreams = false;
};

struct RelayGatewayRequest {
  std::string method, target, authorization;
  std::string clientSPKISHA256;  // lowercase hexadecimal
};

class RelayGateway {
 public:
  static std::unique_ptr<RelayGateway> Start(RelayGatewayOptions o, std::string* why);
  ~RelayGateway();
  RelayGateway(const RelayGateway&) = delete;
  RelayGateway& operator=(const RelayGateway&) = delete;

  uint16_t Port() const { return port_; }
  // "https://127.0.0.1:PORT"
  std::string URL() const;

  // The status for a path ("/v1/lease", "/v1/derp/register", "/v1/etcat").
  void SetStatus(const std::string& path, int status);
  // The body answered for a path (none unless set).
  void SetBody(const std::string& path, std::string body);
  // Raw bytes sent right after the 101 response's headers.
  void SetUpgradeExtra(std::string bytes);
  std::vector<RelayGatewayRequest> Requests() const;
  size_t RequestsTo(const std::string& target) const;
  // Upgraded streams being carried now.
  size_t OpenStreams() const { return openStreams_.load(); }
  // Bytes read from and written to the clients of upgraded streams, after
  // the upgrade (the scripted extra bytes not counted).
  uint64_t StreamBytesIn() const { return streamBytesIn_.load(); }
  uint64_t StreamBytesOut() const { return streamBytesOut_.load(); }

  struct Impl;

 private:
  RelayGateway() = default;
  void acceptLoop();
  void serve(int fd);
  void carry(ssl_st* s, int fd, int& target, const std::string& rest);
  int statusFor(const std::string& path) const;

  RelayGatewayOptions o_;
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> openStreams_{0};
  std::atomic<uint64_t> streamBytesIn_{0}, streamBytesOut_{0};
  mutable std::mutex mu_;
  std::map<std::string, int> statuses_;
  std::map<std::string, std::string> bodies_;
  std::string upgradeExtra_;
  std::vector<RelayGatewayRequest> requests_;
  std::set<int> fds_;
  // An upgraded stream waiting for its partner: the partner's end of the
  // socket pair and the waiting stream's own end.
  int partnerFd_ = -1, waitingFd_ = -1;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

// A node certificate for localhost and 127.0.0.1, valid until validUntil
// (Unix seconds), written to certFile, and a gateway with it that joins
// upgraded streams two by two, the way a relay node meets two peers.
std::unique_ptr<RelayGateway> StartPairingRelayNode(const std::string& certFile, int64_t validUntil,
                                                    std::string* why);

}  // namespace pelorvane::testing
