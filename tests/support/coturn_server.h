// A real coturn TURN/STUN server for tests: started on 127.0.0.1 on free
// ports with long-term credentials, UDP, TCP and TLS (a self-signed
// certificate made with openssl), stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelorvane::testing {

struct CoturnOptions {
  std::string user = "pvuser";
  std::string password = "pvsecret";
  std::string realm = "pelorvane.test";
  // Anonymous access (--no-auth): allocations granted without a challenge.
  bool noAuth = false;
  // Addresses to listen and relay on; two of one family turn on the RFC 5780
  // behaviour discovery (OTHER-ADDRESS, the alternative port is port + 1).
  std::vector<std::string> listeningIps = {"127.0.0.1"};
  // Runs the server inside this network namespace ("ip netns exec").
  std::string netns;
};

class CoturnServer {
 public:
  // True when the turnserver and openssl programs are installed.
  static bool Available();
  // Starts and waits until UDP, TCP and TLS answer; nullptr (with the reason
  // in *why) when it cannot.
  static std::unique_ptr<CoturnServer> Start(CoturnOptions options = {}, std::string* why = nullptr);
  ~CoturnServer();
  CoturnServer(const CoturnServer&) = delete;
  CoturnServer& operator=(const CoturnServer&) = delete;

  uint16_t port() const { return port_; }        // UDP and TCP
  uint16_t tlsPort() const { return tlsPort_; }  // TLS
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  const std::string& realm() const { return options_.realm; }
  // PEM certificate the TLS listener presents (for 127.0.0.1); trust it as a CA.
  const std::string& certFile() const { return cert_; }

  const std::string& host() const { return options_.listeningIps.front(); }
  std::string UdpUrl() const;  // "turn:127.0.0.1:<port>?transport=udp"
  std::string TcpUrl() const;  // "turn:127.0.0.1:<port>?transport=tcp"
  std::string TlsUrl() const;  // "turns:127.0.0.1:<tlsPort>?transport=tcp"
  std::string StunUrl() const; // "stun:127.0.0.1:<port>"

 private:
  CoturnServer() = default;
  void stop();
  CoturnOptions options_;
  std::string dir_, cert_, key_;
  uint16_t port_ = 0, tlsPort_ = 0;
  pid_t pid_ = -1;
};

}  // namespace pelorvane::testing
