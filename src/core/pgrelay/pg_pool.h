// A small pool of PostgreSQL connections over libpq's asynchronous API:
// every wait on a socket honours the caller's context (an ended context
// cancels the running statement on the server), a pool keeps at most a
// given number of connections, retires them by age or idle time on its
// clock, and can bound every single socket wait (a watchdog that gives up
// on a connection that stopped answering).
//
// The connection string holds a password: it is kept here only to connect
// and never appears in an error text.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"

namespace pelorvane::core {

extern const Error ErrNoRows;           // "sql: no rows in result set"
extern const Error ErrPGDBClosed;       // "pg db closed"
extern const Error ErrPGConnClosed;     // "database connection closed" (no answer within the watchdog)
extern const Error ErrPGConnectTimeout; // "database connect timeout expired"

// The class of one SQLSTATE code, "SQLSTATE 42P01": a server error with that
// code wraps it, so errors::Is(err, PGStateError("42P01")) recognises it.
Error PGStateError(std::string_view code);
// The SQLSTATE code in err's chain, or "".
std::string PGErrorCode(const Error& err);

// One bound parameter, always sent in binary form with its type.
class PGParam {
 public:
  static PGParam Text(std::string_view s) { return PGParam(kTextOid, s); }
  static PGParam Bytea(ByteView b) {
    return PGParam(kByteaOid, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  static PGParam Int8(int64_t v);

  uint32_t type() const { return type_; }
  // Never null: the client library reads a null value as SQL NULL.
  const char* data() const { return inline_ ? buf_ : view_.data() ? view_.data() : ""; }
  int size() const { return inline_ ? 8 : static_cast<int>(view_.size()); }

 private:
  static constexpr uint32_t kTextOid = 25, kByteaOid = 17, kInt8Oid = 20;
  PGParam(uint32_t type, std::string_view v) : type_(type), view_(v) {}
  uint32_t type_ = 0;
  std::string_view view_;
  char buf_[8] = {};
  bool inline_ = false;
};

// The rows of one statement, in binary form.
class PGRows {
 public:
  PGRows() = default;
  ~PGRows();
  PGRows(PGRows&& o) noexcept : res_(o.res_) { o.res_ = nullptr; }
  PGRows& operator=(PGRows&& o) noexcept;
  PGRows(const PGRows&) = delete;
  PGRows& operator=(const PGRows&) = delete;

  int Rows() const;
  bool IsNull(int row, int col) const;
  // An integer column read by its type (2, 4 or 8 bytes) into 64 bits.
  Result<int64_t> Int(int row, int col) const;
  ByteView Bytes(int row, int col) const;

 private:
  friend class PGPool;
  explicit PGRows(void* res) : res_(res) {}
  void* res_ = nullptr;
};

struct PGPoolOptions {
  int maxOpen = 12;
  Duration maxLifetime{};     // retire a connection this long after it opened; 0: never
  Duration maxIdleTime{};     // close a connection idle this long; 0: never
  Duration socketWatchdog{};  // the longest single wait on a socket; 0: none
  std::shared_ptr<Clock> clock;  // none: the real clock
};

struct PGPoolStats {
  int open = 0;         // connections open or being opened
  int idle = 0;
  uint64_t opened = 0;  // connections opened over the pool's life
};

class PGPool {
 public:
  // Checks the string's syntax (ErrInvalidPGConfig) and opens nothing yet.
  static Result<std::shared_ptr<PGPool>> Open(std::string dsn, PGPoolOptions options);
  ~PGPool();
  PGPool(const PGPool&) = delete;
  PGPool& operator=(const PGPool&) = delete;

  // Runs one statement on a connection of the pool (opened when none is
  // idle and fewer than maxOpen are open; else it waits for one).
  Result<PGRows> Exec(const Context& ctx, const std::string& sql, std::span<const PGParam> params = {});
  // Takes a connection (opening one when needed) and runs an empty statement.
  Status Ping(const Context& ctx);
  // Closes the idle connections; connections in use close when released,
  // waiting and later statements fail with ErrPGDBClosed. Safe to repeat.
  Status Close();
  PGPoolStats Stats() const;

  struct Impl;

 private:
  explicit PGPool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelorvane::core
