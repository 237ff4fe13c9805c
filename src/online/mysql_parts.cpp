#include "online/mysql_parts.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <mutex>

#include "base/crypto.h"

namespace pelorvane::online {

const Error ErrTransferDataUnavailable = Error::New("transfer data unavailable");

namespace {

enum class Proc { Put, Get, Ack, Complete, Status };

constexpr std::array<std::string_view, 5> kCalls = {
    "CALL pv_online_put_v1(?,?)", "CALL pv_online_get_v1(?)", "CALL pv_online_ack_v1(?)",
    "CALL pv_online_complete_v1()", "CALL pv_online_status_v1()",
};

std::unexpected<Error> dataUnavailable() { return Fail(ErrTransferDataUnavailable); }

unsigned int seconds(Duration d) {
  return static_cast<unsigned int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Failures that mean the connection is gone (or never came): worth one
// more try on a new one. Refusals of the server (syntax, rights, login)
// and a failed TLS handshake or verification are not; on an established
// connection a TLS error is the connection ending under it.
bool connectionLevel(unsigned int code, bool established) {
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

void libraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// What one call answered.
struct Answer {
  bool null = false;
  int64_t flag = 0;
  uint64_t length = 0;  // of a bytes answer, also when it did not fit
};

// A failed attempt: whether the connection went away.
struct Failure {
  bool connection = false;
};

}  // namespace

struct OnlineMySQLParts::Impl {
  std::string host, user, password, database;
  unsigned int port = 0;
  std::unique_ptr<OnlineMySQLTrust> trust;

  // The connection as the cancelling thread sees it: it only shuts the
  // socket down, so that a blocked call returns at once. Shared, so that a
  // late cancellation never touches a closed store.
  struct Link {
    std::mutex mu;
    MYSQL* conn = nullptr;
    bool busy = false;
  };
  std::shared_ptr<Link> link = std::make_shared<Link>();
  MYSQL* conn = nullptr;  // the calling thread's view of link->conn
  std::array<MYSQL_STMT*, 5> stmts{};

  ~Impl() {
    drop();
    SecureWipe(password);
  }

  void drop() {
    std::lock_guard lk(link->mu);
    for (auto& s : stmts) {
      if (s) mysql_stmt_close(s);
      s = nullptr;
    }
    if (conn) mysql_close(conn);
    conn = nullptr;
    link->conn = nullptr;
  }

  std::expected<void, Failure> connect() {
    libraryInit();
    MYSQL* m = mysql_init(nullptr);
    if (!m) return std::unexpected(Failure{false});
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    unsigned int connectTimeout = seconds(kMySQLConnectTimeout);
    unsigned int readTimeout = seconds(kMySQLReadTimeout);
    unsigned int writeTimeout = seconds(kMySQLWriteTimeout);
    unsigned long maxPacket = kMySQLMaxPacket;
    my_bool on = 1, off = 0;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
    mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &maxPacket);
    mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &off);
    mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    mysql_optionsv(m, MYSQL_OPT_SSL_CA, trust->caFile().c_str());
    mysql_optionsv(m, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
    // No option files: the connection is exactly what the grant says.
    if (!mysql_real_connect(m, host.c_str(), user.c_str(), password.c_str(), database.c_str(), port, nullptr,
                            CLIENT_MULTI_RESULTS)) {
      bool level = connectionLevel(mysql_errno(m), false);
      mysql_close(m);
      return std::unexpected(Failure{level});
    }
    std::lock_guard lk(link->mu);
    conn = m;
    link->conn = m;
    return {};
  }

  // One attempt of one call on the current (or a new) connection.
  std::expected<Answer, Failure> attempt(Proc proc, int64_t index, ByteView data, Bytes* blob) {
    if (!conn) {
      if (auto c = connect(); !c) return std::unexpected(c.error());
    }
    MYSQL_STMT*& stmt = stmts[static_cast<size_t>(proc)];
    auto fail = [&](MYSQL_STMT* s) -> std::unexpected<Failure> {
      unsigned int code = s ? mysql_stmt_errno(s) : mysql_errno(conn);
      if (code == 0) code = mysql_errno(conn);
      return std::unexpected(Failure{connectionLevel(code, true)});
    };
    if (!stmt) {
      MYSQL_STMT* s = mysql_stmt_init(conn);
      if (!s) return fail(nullptr);
      std::string_view sql = kCalls[static_cast<size_t>(proc)];
      if (mysql_stmt_prepare(s, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        auto f = fail(s);
        mysql_stmt_close(s);
        return f;
      }
      stmt = s;
    }

    MYSQL_BIND params[2];
    std::memset(params, 0, sizeof params);
    long long idx = index;
    unsigned long dataLength = static_cast<unsigned long>(data.size());
    unsigned int paramCount = 0;
    if (proc == Proc::Put || proc == Proc::Get || proc == Proc::Ack) {
      params[0].buffer_type = MYSQL_TYPE_LONGLONG;
      params[0].buffer = &idx;
      paramCount = 1;
    }
    if (proc == Proc::Put) {
      params[1].buffer_type = MYSQL_TYPE_BLOB;
      params[1].buffer = const_cast<uint8_t*>(data.data());
      params[1].buffer_length = dataLength;
      params[1].length = &dataLength;
      paramCount = 2;
    }
    if (mysql_stmt_param_count(stmt) != paramCount) return std::unexpected(Failure{false});
    if (paramCount && mysql_stmt_bind_param(stmt, params)) return fail(stmt);
    if (mysql_stmt_execute(stmt) != 0) return fail(stmt);

    // Exactly one row of one column in the first result.
    bool shaped = mysql_stmt_field_count(stmt) == 1;
    Answer answer;
    if (shaped) {
      MYSQL_BIND out;
      std::memset(&out, 0, sizeof out);
      my_bool isNull = 0, error = 0;
      unsigned long length = 0;
      long long flag = 0;
      if (blob) {
        out.buffer_type = MYSQL_TYPE_BLOB;
        out.buffer = blob->data();
        out.buffer_length = static_cast<unsigned long>(blob->size());
      } else {
        out.buffer_type = MYSQL_TYPE_LONGLONG;
        out.buffer = &flag;
      }
      out.is_null = &isNull;
      out.error = &error;
      out.length = &length;
      if (mysql_stmt_bind_result(stmt, &out)) return fail(stmt);
      // Row by row, so that an answer of many rows costs one row's memory
      // before it is refused (the connection goes with it).
      int rc = mysql_stmt_fetch(stmt);
      if (rc == 1) return fail(stmt);
      if (rc == MYSQL_NO_DATA) return std::unexpected(Failure{false});
      if (blob) {
        // A longer value does not fit and shows only as its length.
        answer.null = isNull;
        answer.length = length;
      } else {
        shaped = rc == 0 && !error;
        answer.null = isNull;
        answer.flag = flag;
      }
      rc = mysql_stmt_fetch(stmt);
      if (rc == 1) return fail(stmt);
      if (rc != MYSQL_NO_DATA) return std::unexpected(Failure{false});
      mysql_stmt_free_result(stmt);
    }
    // The rest of the results (the call's own status) must be read before
    // the connection takes the next statement; a further result set with
    // rows is refused unread.
    for (;;) {
      int rc = mysql_stmt_next_result(stmt);
      if (rc == -1) break;
      if (rc > 0) return fail(stmt);
      if (mysql_stmt_field_count(stmt) > 0) return std::unexpected(Failure{false});
    }
    if (!shaped) return std::unexpected(Failure{false});
    return answer;
  }

  // call: tried once more on a new connection when the connection failed.
  Result<Answer> call(const Context& ctx, Proc proc, int64_t index, ByteView data, Bytes* blob) {
    for (int round = 0; round < 2; round++) {
      if (ctx.Done()) return Fail(ctx.Err());
      {
        std::lock_guard lk(link->mu);
        link->busy = true;
      }
      uint64_t id = ctx.OnDone([l = link] {
        std::lock_guard lk(l->mu);
        if (l->busy && l->conn) {
          my_socket fd = mysql_get_socket(l->conn);
          if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
      });
      auto r = attempt(proc, index, data, blob);
      ctx.RemoveOnDone(id);
      {
        std::lock_guard lk(link->mu);
        link->busy = false;
      }
      if (r) return *r;
      // A failed connection is of no further use; nor is one whose
      // statement state is unknown after a refusal.
      drop();
      if (ctx.Done()) return Fail(ctx.Err());
      if (!r.error().connection) break;
    }
    return dataUnavailable();
  }

  Result<int64_t> flag(const Context& ctx, Proc proc, int64_t index = 0, ByteView data = {}) {
    auto a = call(ctx, proc, index, data, nullptr);
    if (!a) return Fail(a.error());
    if (a->null || (a->flag != 0 && a->flag != 1)) return dataUnavailable();
    return a->flag;
  }

  // mysqlPoll: repeats the call every 200 ms until it is ready.
  template <class Ready>
  Status poll(const Context& ctx, Ready&& ready) {
    for (;;) {
      auto r = ready(ctx);
      if (!r) return Fail(r.error());
      if (*r) return Ok();
      if (!ctx.Sleep(kMySQLPollInterval)) return Fail(ctx.Err());
    }
  }
};

OnlineMySQLParts::OnlineMySQLParts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OnlineMySQLParts::~OnlineMySQLParts() = default;

Result<std::unique_ptr<OnlineMySQLParts>> OnlineMySQLParts::Open(const Context& ctx, const OnlineMySQLGrant& grant) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (grant.Port < 1 || grant.Port > 65535 || grant.CAPEM.size() > kMaxMySQLCAPEMChars)
    return Fail(ErrTransferAuthorizationUnavailable);
  auto trust = OnlineMySQLTrust::Make(grant.CAPEM);
  if (!trust) return Fail(ErrTransferAuthorizationUnavailable);
  auto impl = std::make_unique<Impl>();
  impl->host = grant.Host;
  impl->port = static_cast<unsigned int>(grant.Port);
  impl->user = grant.Username;
  impl->password = grant.Password;
  impl->database = grant.Database;
  impl->trust = std::move(*trust);
  return std::unique_ptr<OnlineMySQLParts>(new OnlineMySQLParts(std::move(impl)));
}

Status OnlineMySQLParts::put(const Context& ctx, int64_t index, ByteView sealed, const Progress& progress) {
  if (sealed.size() < static_cast<size_t>(kPartOverhead) || sealed.size() > static_cast<size_t>(kMySQLPartSize + kPartOverhead))
    return dataUnavailable();
  auto [bounded, cancel] = WithTimeout(ctx, kMySQLPartWait);
  ScopedCancel guard(cancel);
  auto st = impl_->poll(bounded, [&](const Context& c) -> Result<bool> {
    auto f = impl_->flag(c, Proc::Put, index, sealed);
    if (!f) return Fail(f.error());
    return *f == 1;
  });
  if (!st) return st;
  if (progress) progress(static_cast<int64_t>(sealed.size()) - kPartOverhead);
  return Ok();
}

Result<Bytes> OnlineMySQLParts::get(const Context& ctx, int64_t index, int64_t plainLength, const Progress& progress) {
  if (plainLength < 0 || plainLength > kMySQLPartSize) return Fail(ErrDownloadLengthMismatch);
  const size_t want = static_cast<size_t>(plainLength + kPartOverhead);
  Bytes buf(want);
  auto [bounded, cancel] = WithTimeout(ctx, kMySQLPartWait);
  ScopedCancel guard(cancel);
  Answer got;
  auto st = impl_->poll(bounded, [&](const Context& c) -> Result<bool> {
    auto a = impl_->call(c, Proc::Get, index, {}, &buf);
    if (!a) return Fail(a.error());
    got = *a;
    return !a->null;
  });
  if (!st) return Fail(st.error());
  if (got.length != want) return Fail(ErrDownloadLengthMismatch);
  if (progress) progress(plainLength);
  return buf;
}

Status OnlineMySQLParts::ack(const Context& ctx, int64_t index) {
  auto f = impl_->flag(ctx, Proc::Ack, index);
  if (!f) return Fail(f.error());
  if (*f != 1) return dataUnavailable();
  return Ok();
}

Status OnlineMySQLParts::complete(const Context& ctx) {
  auto f = impl_->flag(ctx, Proc::Complete);
  if (!f) return Fail(f.error());
  if (*f != 1) return dataUnavailable();
  return Ok();
}

Status OnlineMySQLParts::waitDelivered(const Context& ctx) {
  return impl_->poll(ctx, [&](const Context& c) -> Result<bool> {
    auto f = impl_->flag(c, Proc::Status);
    if (!f) return Fail(f.error());
    return *f == 1;
  });
}

Result<std::unique_ptr<OnlinePartStore>> OpenOnlineMySQLParts(const Context& ctx, const OnlineMySQLGrant& grant) {
  auto s = OnlineMySQLParts::Open(ctx, grant);
  if (!s) return Fail(s.error());
  return std::unique_ptr<OnlinePartStore>(std::move(*s));
}

Status RunOnlineMySQL(const Context& ctx, std::string_view direction, const OnlineCloudPlan& plan,
                      const OnlinePartStageRunner& runStage, const OnlineMySQLGrantOptions& options) {
  std::string_view role;
  if (direction == "download") {
    role = kMySQLRoleReceiver;
  } else if (direction == "upload") {
    role = kMySQLRoleSender;
  } else {
    return Fail(ErrTransferAuthorizationUnavailable);
  }
  auto grant = ExchangeOnlineMySQLGrant(ctx, plan.BaseURL, plan.AttemptID, role, plan.RoleToken, options);
  if (!grant) return Fail(grant.error());
  auto store = OpenOnlineMySQLParts(ctx, *grant);
  if (!store) return Fail(ErrTransferAuthorizationUnavailable);
  Status st = runStage(ctx, **store);
  store->reset();
  return st;
}

}  // namespace pelorvane::online
