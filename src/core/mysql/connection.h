// One MariaDB Connector/C connection over TCP and verified TLS: the settings
// it is made with, the failures worth a new connection, and the hook that
// ends a blocked call when its context ends.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"

struct st_mysql;

namespace pelorvane::core {

struct MySQLSettings {
  std::string host;
  unsigned int port = 0;
  std::string user;
  std::string password;  // wiped with the link; only ever given to the login
  std::string database;
  std::string caFile;    // the trust (MySQLTrust::caFile)
  Duration connectTimeout = std::chrono::seconds(8);
  Duration readTimeout = std::chrono::seconds(45);
  Duration writeTimeout = std::chrono::seconds(45);
  unsigned long maxPacket = 0;
};

// A failed connect or call: the client library's code and whether the
// connection went away (worth one more try on a new one).
struct MySQLFailure {
  unsigned int code = 0;
  bool connection = false;
};

// Failures that mean the connection is gone (or never came). Refusals of the
// server (syntax, rights, login) and a failed TLS handshake or verification
// are not; on an established connection a TLS error is the connection ending
// under it.
bool MySQLConnectionLevel(unsigned int code, bool established);

// The connection of one caller at a time: TLS 1.2 or 1.3 required, the
// server's certificate and name verified against caFile and host, time
// values in UTC, no option files, no LOCAL INFILE, no reconnect.
class MySQLLink {
 public:
  explicit MySQLLink(MySQLSettings settings);
  ~MySQLLink();
  MySQLLink(const MySQLLink&) = delete;
  MySQLLink& operator=(const MySQLLink&) = delete;

  // Connects when there is no connection.
  std::expected<void, MySQLFailure> Connect();
  st_mysql* conn() const { return conn_; }
  // The failure of the last call on the connection.
  MySQLFailure LastFailure(unsigned int stmtCode = 0) const;
  // Closes the connection; closeStatements runs first, under the lock the
  // cancel hook takes.
  void Drop(const std::function<void()>& closeStatements = {});

  // While it lives, the end of ctx shuts the connection's socket down, so
  // that a blocked call returns at once.
  class CallGuard {
   public:
    CallGuard(const Context& ctx, MySQLLink& link);
    ~CallGuard();
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

   private:
    const Context& ctx_;
    MySQLLink& link_;
    uint64_t id_ = 0;
  };

 private:
  // The connection as the cancelling thread sees it. Shared, so that a late
  // cancellation never touches a closed link.
  struct Shared {
    std::mutex mu;
    st_mysql* conn = nullptr;
    bool busy = false;
  };
  MySQLSettings settings_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  st_mysql* conn_ = nullptr;  // the calling thread's view of shared_->conn
};

}  // namespace pelorvane::core
