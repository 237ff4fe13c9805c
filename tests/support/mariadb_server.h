// A real MariaDB server for tests (Debian's mariadbd): a data folder made
// by mariadb-install-db (kept as a template between runs and copied), the
// server on 127.0.0.1 and ::1 on a free port with its socket in the folder,
// TLS from a test CA (a certificate for 127.0.0.1 and localhost) and secure
// transport required. A guardian process in its own session starts the
// server and stops it, and removes the folder, when the test process ends in
// any way (also a crash or a kill).
//
// Per attempt it sets up what the transfer service would: a database, a
// sender ("pvow_") and a receiver ("pvor_") user that must use TLS, the five
// part procedures and the rights on them (sender: put, status; receiver:
// get, ack, complete).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorvane::testing {

struct MariaDbAttempt {
  std::string attemptID;  // 32 lower-case hexadecimal characters
  std::string database;
  std::string senderUser, senderPassword;
  std::string receiverUser, receiverPassword;
};

class MariaDbServer {
 public:
  // At most this many parts wait in an attempt's store; put answers 0 while
  // it is full.
  static constexpr int kStoreWindow = 8;

  // True when mariadbd and mariadb-install-db are installed.
  static bool Available();
  // extraDNSNames: further names the server's certificate holds (a test
  // endpoint that a private /etc/hosts maps to 127.0.0.1).
  static std::unique_ptr<MariaDbServer> Start(std::string* why = nullptr,
                                              const std::vector<std::string>& extraDNSNames = {});
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  uint16_t port() const { return port_; }
  // PEM text of the test CA that issued the server's certificate.
  const std::string& caPEM() const { return caPEM_; }

  // Statements as the server's administrator (over the socket); the error
  // carries the server's message.
  Status Exec(std::string_view sql) const;
  // The first column of the first row ("" for NULL).
  Result<std::string> Scalar(std::string_view sql) const;

  Result<MariaDbAttempt> CreateAttempt() const;
  // While held, get answers NULL whatever is stored.
  Status HoldGets(const MariaDbAttempt& a, bool hold) const;
  // Ends every connection of the user (KILL CONNECTION); how many it ended.
  Result<int> KillConnections(std::string_view user) const;
  // The server's count of connection attempts so far (the session asking
  // is made once and counts once).
  Result<int64_t> Connections() const;
  // Parts stored and not yet acknowledged.
  Result<int64_t> StoredParts(const MariaDbAttempt& a) const;

 private:
  MariaDbServer() = default;
  std::string dir_, socket_, caPEM_;
  uint16_t port_ = 0;
  int guardian_ = -1;  // write end of the guardian's pipe
  int guardianPid_ = -1;
  mutable std::mutex statusMu_;
  mutable std::shared_ptr<void> statusConn_;
};

// The binary's one server (started on first call, stopped at exit); nullptr
// with the reason in *why when it cannot start.
MariaDbServer* SharedMariaDbServer(std::string* why = nullptr);

}  // namespace pelorvane::testing
