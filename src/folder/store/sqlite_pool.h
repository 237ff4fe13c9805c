// A small SQLite binding: one connection, prepared statements with bound
// values, and a pool of connections over one database file. Every statement
// ends with the caller's Context: a cancelled context interrupts it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pelorvane::folder::sqlite {

struct ConnectionState;
struct CachedStatement;

// A prepared statement of one connection. Values are always bound, never
// written into the statement text.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Parameters count from 1.
  Status Bind(int index, int64_t value);
  Status Bind(int index, std::string_view value);
  Status BindNull(int index);
  // True while a row is available; false once the statement is done.
  Result<bool> Step(const Context& ctx);
  // Runs the statement to its end (for statements without rows).
  Status Run(const Context& ctx);
  Status Reset();

  int64_t Int(int column) const;
  std::string Text(int column) const;
  bool IsNull(int column) const;

 private:
  friend class Connection;
  Statement(std::shared_ptr<ConnectionState> conn, sqlite3_stmt* stmt, CachedStatement* cached = nullptr)
      : conn_(std::move(conn)), stmt_(stmt), cached_(cached) {}
  // Finalizes the statement, or hands a kept one back to its connection.
  void release();
  std::shared_ptr<ConnectionState> conn_;
  sqlite3_stmt* stmt_ = nullptr;
  CachedStatement* cached_ = nullptr;
};

// One open connection. Not for two threads at once.
class Connection {
 public:
  // The connection keeps what it prepared for the next call with the same
  // text, which gets it back reset, with its values unbound. While one is in
  // use, or once the connection keeps its most, a fresh statement is
  // prepared (and finalised after use).
  Result<Statement> Prepare(std::string_view sql);
  // Runs the whole text (several statements allowed).
  Status Exec(const Context& ctx, std::string_view sql);
  // Rows changed by the last statement.
  int64_t Changes() const;
  // BEGIN IMMEDIATE (the write lock is taken at once, so a writer waits in the
  // busy handler instead of failing on a lock upgrade), fn, COMMIT; any
  // failure rolls back and is returned. Inside an open transaction it is a
  // savepoint: a failure undoes fn's writes alone.
  Status Transaction(const Context& ctx, const std::function<Status(Connection&)>& fn);
  // Whether a transaction is open on this connection.
  bool InTransaction() const;
  // Transactions of the pool's connections waiting to begin (a writer that
  // keeps the lock long lets them in between its transactions).
  int WritersWaiting() const;

 private:
  Result<Statement> prepareFresh(std::string_view sql);
  friend class Pool;
  explicit Connection(std::shared_ptr<ConnectionState> s) : s_(std::move(s)) {}
  std::shared_ptr<ConnectionState> s_;
};

struct PoolOptions {
  int maxOpen = 8;
  int maxIdle = 4;
  int busyTimeoutMs = 5000;
  // Statements run on every new connection (pragmas).
  std::string setup;
};

class Pool;

// A connection taken from the pool; goes back when destroyed.
class Lease {
 public:
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> c) : pool_(std::move(pool)), conn_(std::move(c)) {}
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens nothing yet: connections open on demand (the path is a plain file
  // name, never a URI).
  static std::shared_ptr<Pool> New(std::string path, PoolOptions opts);
  ~Pool();
  // Waits while maxOpen connections are in use; fails once ctx is done or
  // the pool is closed.
  Result<Lease> Acquire(const Context& ctx);
  // Closes idle connections; leased ones close when they come back.
  void Close();
  const std::string& path() const { return path_; }

  struct Shared;

 private:
  Pool(std::string path, PoolOptions opts);
  friend class Lease;
  void release(std::unique_ptr<Connection> c);
  Result<std::unique_ptr<Connection>> open();
  std::string path_;
  PoolOptions opts_;
  std::unique_ptr<Shared> sh_;
};

}  // namespace pelorvane::folder::sqlite
