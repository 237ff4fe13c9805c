/*
 * Opens a MariaDB connection, sorts failures by whether a new connection is worth trying, and lets
 * the end of a Context break off a blocked call. A caller connects, holds a CallGuard around
 * blocking calls, asks LastFailure after an error, and must Drop the old connection before Connect
 * will make another. The link and the guard's hook share a block with a mutex, so closing the
 * connection and shutting down its socket never overlap.
 */
#include "core/mysql/connection.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <sys/socket.h>

#include "base/crypto.h"

namespace pelorvane::core {

namespace {

// Whole seconds, rounded down but at least 1: 2500 ms gives 2 and 300 ms gives 1, so a short
// timeout never becomes 0.
unsigned int seconds(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return static_cast<unsigned int>(s < 1 ? 1 : s);
}

// Runs the library's global setup once, before any mysql_init, even when several links connect at
// the same time.
void libraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

}  // namespace

bool MySQLConnectionLevel(unsigned int code, bool established) {
  // During connect this code means a failed handshake or verification, which a retry would not
  // cure.
  if (code == CR_SSL_CONNECTION_ERROR) return established;
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_IPSOCK_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_HANDSHAKE_ERR:
    case CR_NET_PACKET_TOO_LARGE:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
      return true;
    default:
      return false;
  }
}

MySQLLink::MySQLLink(MySQLSettings settings) : settings_(std::move(settings)) {}

MySQLLink::~MySQLLink() {
  Drop();
  SecureWipe(settings_.password);
}

std::expected<void, MySQLFailure> MySQLLink::Connect() {
  if (conn_) return {};
  libraryInit();
  MYSQL* m = mysql_init(nullptr);
  if (!m) return std::unexpected(MySQLFailure{0, false});
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  unsigned int connectTimeout = seconds(settings_.connectTimeout);
  unsigned int readTimeout = seconds(settings_.readTimeout);
  unsigned int writeTimeout = seconds(settings_.writeTimeout);
  unsigned long maxPacket = settings_.maxPacket;
  my_bool on = 1, off = 0;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
  // Zero leaves the library's own limit in place.
  if (maxPacket) mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &maxPacket);
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &off);
  mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
  mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
  mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  mysql_optionsv(m, MYSQL_OPT_SSL_CA, settings_.caFile.c_str());
  mysql_optionsv(m, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
  // No option files: the connection is exactly what the settings say.
  if (!mysql_real_connect(m, settings_.host.c_str(), settings_.user.c_str(), settings_.password.c_str(),
                          settings_.database.c_str(), settings_.port, nullptr, CLIENT_MULTI_RESULTS)) {
    // The code is read first, because mysql_close frees the handle that holds it.
    unsigned int code = mysql_errno(m);
    mysql_close(m);
    return std::unexpected(MySQLFailure{code, MySQLConnectionLevel(code, false)});
  }
  // The handle is published only after the login succeeds; until then the hook sees null and does
  // nothing.
  std::lock_guard lk(shared_->mu);
  conn_ = m;
  shared_->conn = m;
  return {};
}

MySQLFailure MySQLLink::LastFailure(unsigned int stmtCode) const {
  // A statement keeps its own error code, so a nonzero stmtCode takes precedence over the
  // connection's.
  unsigned int code = stmtCode;
  if (code == 0 && conn_) code = mysql_errno(conn_);
  return MySQLFailure{code, MySQLConnectionLevel(code, true)};
}

void MySQLLink::Drop(const std::function<void()>& closeStatements) {
  std::lock_guard lk(shared_->mu);
  // Statements are closed while their connection still exists. The mutex is not recursive, so
  // closeStatements must not call Drop or create a CallGuard on this link.
  if (closeStatements) closeStatements();
  if (conn_) mysql_close(conn_);
  conn_ = nullptr;
  shared_->conn = nullptr;
}

MySQLLink::CallGuard::CallGuard(const Context& ctx, MySQLLink& link) : ctx_(ctx), link_(link) {
  {
    // The lock is released before OnDone, because the hook takes the same mutex. busy is set
    // first, so a hook that fires right after registration already finds the call marked.
    std::lock_guard lk(link_.shared_->mu);
    link_.shared_->busy = true;
  }
  // The hook holds its own reference to the shared block, so it stays valid even if the link is
  // destroyed.
  id_ = ctx_.OnDone([s = link_.shared_] {
    std::lock_guard lk(s->mu);
    if (s->busy && s->conn) {
      my_socket fd = mysql_get_socket(s->conn);
      // Shutting down wakes the blocked call but keeps the descriptor open; closing it is left to
      // Drop.
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
  });
}

MySQLLink::CallGuard::~CallGuard() {
  // The hook is removed without the mutex held, so one already running can still take it and
  // finish.
  ctx_.RemoveOnDone(id_);
  std::lock_guard lk(link_.shared_->mu);
  link_.shared_->busy = false;
}

}  // namespace pelorvane::core
