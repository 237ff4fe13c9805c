// A real PostgreSQL 15 server for tests: a cluster in a temporary folder
// owned by the postgres user (initdb and pg_ctl under runuser), listening on
// 127.0.0.1 on a free port with password logins, over TLS with a server
// certificate of a test CA of its own (plain connections are accepted too). A guardian process in its
// own session stops the server and removes the folder when the test process
// ends in any way (also a crash or a kill), so nothing is left behind.
//
// SharedPgServer() gives one server per test binary, started on first use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorvane::testing {

struct PgServerOptions {
  bool fsync = false;  // durability off by default: tests do not need it
};

// One superuser session over the server's local socket.
class PgSession {
 public:
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;
  // Runs one or more statements; the error carries the server's message.
  Status Exec(std::string_view sql);
  // The rows of one query as texts (NULL as "").
  Result<std::vector<std::vector<std::string>>> Query(std::string_view sql);
  // The first column of the first row.
  Result<std::string> Scalar(std::string_view sql);

 private:
  friend class PgServer;
  explicit PgSession(void* conn) : conn_(conn) {}
  void* conn_;
};

class PgServer {
 public:
  static constexpr std::string_view kUser = "pvuser";
  static constexpr std::string_view kDatabase = "pelorvane";

  // True when the PostgreSQL 15 programs and runuser are installed.
  static bool Available();
  static std::unique_ptr<PgServer> Start(PgServerOptions options = {}, std::string* why = nullptr);
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& password() const { return password_; }
  // The test CA's certificate (PEM), which verifies the server.
  const std::string& caFile() const { return caFile_; }
  // "postgres://pvuser:<password>@127.0.0.1:<port>/pelorvane?sslmode=verify-full&sslrootcert=<caFile>"
  std::string URL() const;
  // The same for another port (a proxy in front of the server) and,
  // when given, another root certificate.
  std::string URLForPort(uint16_t port, std::string_view caFile = {}) const;
  // "host=127.0.0.1 port=<port> user=pvuser password=<password> dbname=pelorvane sslmode=verify-full
  // sslrootcert='<caFile>'"
  std::string KeywordDSN() const;

  // A superuser session on the test database.
  Result<std::unique_ptr<PgSession>> Session() const;
  // Runs statements in a short superuser session.
  Status Exec(std::string_view sql) const;
  Result<std::string> Scalar(std::string_view sql) const;

  // Creates "transfer_<key>" as the server side does: file_name, chunk_idx
  // (of the given integer type), data and a unique index on (file_name,
  // chunk_idx), with row rights for the client's user. Drops an older one.
  Status CreateChunkTable(std::string_view key, std::string_view chunkIndexType = "integer") const;
  Status DropChunkTable(std::string_view key) const;
  // The rows of one stream as (chunk_idx, length(data)), in index order.
  Result<std::vector<std::pair<int64_t, int64_t>>> ChunkRows(std::string_view key, std::string_view name) const;

 private:
  PgServer() = default;
  std::string dir_, data_, pgctl_, caFile_;
  std::string password_;
  uint16_t port_ = 0;
  int guardian_ = -1;     // write end of the guardian's pipe
  pid_t guardianPid_ = -1;
};

// The binary's one server (started on first call, stopped at exit); nullptr
// with the reason in *why when it cannot start.
PgServer* SharedPgServer(std::string* why = nullptr);

}  // namespace pelorvane::testing
