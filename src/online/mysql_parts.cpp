/*
 * Carries sealed parts through a MySQL database by running prepared CALL statements. Every store
 * operation goes through Impl::call, which runs attempt on the one shared link, connects on demand
 * and reduces the reply to an Answer. flag narrows that Answer to 0 or 1, and poll repeats a
 * question until it is answered with yes. Prepared statements belong to the connection they were
 * made on, so drop() gives up both together. RunOnlineMySQL is the outer path: grant, store, stage
 * body, then closing the store.
 */
#include "online/mysql_parts.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <array>
#include <cstring>

#include "base/crypto.h"
#include "core/mysql/connection.h"

namespace pelorvane::online {

const Error ErrTransferDataUnavailable = Error::New("transfer data unavailable");

namespace {

// The enumerators index both kCalls and Impl::stmts, so their order must stay that of the CALL
// texts.
enum class Proc { Put, Get, Ack, Complete, Status };

constexpr std::array<std::string_view, 5> kCalls = {
    "CALL pv_online_put_v1(?,?)", "CALL pv_online_get_v1(?)", "CALL pv_online_ack_v1(?)",
    "CALL pv_online_complete_v1()", "CALL pv_online_status_v1()",
};

std::unexpected<Error> dataUnavailable() { return Fail(ErrTransferDataUnavailable); }

// What one call answered.
struct Answer {
  // The column was NULL: get takes this as "no part yet" and keeps polling, while flag refuses it.
  bool null = false;
  int64_t flag = 0;
  uint64_t length = 0;  // of a bytes answer, also when it did not fit
};

// A failed attempt: whether the connection went away.
struct Failure {
  // Decides the retry in call: true allows the second round, false ends the call at once.
  bool connection = false;
};

}  // namespace

// settings.caFile is taken from trust, so trust is declared before link and is destroyed after it.
// The destructor goes through link, so an Impl must have been given its link before it dies.
struct OnlineMySQLParts::Impl {
  std::unique_ptr<OnlineMySQLTrust> trust;
  std::unique_ptr<core::MySQLLink> link;
  // One slot per Proc, null until that call is first prepared on the current connection.
  std::array<MYSQL_STMT*, 5> stmts{};

  ~Impl() { drop(); }

  // The slots are cleared as well as closed, because attempt prepares a statement only when its
  // slot is null. A stale pointer would be executed on a connection that no longer exists.
  void drop() {
    link->Drop([&] {
      for (auto& s : stmts) {
        if (s) mysql_stmt_close(s);
        s = nullptr;
      }
    });
  }

  std::expected<void, Failure> connect() {
    auto c = link->Connect();
    if (!c) return std::unexpected(Failure{c.error().connection});
    return {};
  }

  // One attempt of one call on the current (or a new) connection.
  std::expected<Answer, Failure> attempt(Proc proc, int64_t index, ByteView data, Bytes* blob) {
    if (!link->conn()) {
      if (auto c = connect(); !c) return std::unexpected(c.error());
    }
    MYSQL* conn = link->conn();
    // A reference, so that storing the statement after a successful prepare fills the slot and
    // later calls skip the prepare.
    MYSQL_STMT*& stmt = stmts[static_cast<size_t>(proc)];
    auto fail = [&](MYSQL_STMT* s) -> std::unexpected<Failure> {
      return std::unexpected(Failure{link->LastFailure(s ? mysql_stmt_errno(s) : 0).connection});
    };
    if (!stmt) {
      MYSQL_STMT* s = mysql_stmt_init(conn);
      if (!s) return fail(nullptr);
      std::string_view sql = kCalls[static_cast<size_t>(proc)];
      if (mysql_stmt_prepare(s, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        // The error number is read from the statement, so the failure is built before the
        // statement is closed.
        auto f = fail(s);
        mysql_stmt_close(s);
        return f;
      }
      stmt = s;
    }

    MYSQL_BIND params[2];
    // The client library reads the whole structure; zeroed members mean no NULL indicator and a
    // signed integer.
    std::memset(params, 0, sizeof params);
    // The bindings keep pointers to idx and dataLength, not copies, so both must live until
    // mysql_stmt_execute has returned.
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
    // mysql_stmt_bind_param is told no array length and reads as many bindings as the statement
    // has placeholders. Comparing the counts first keeps it inside params and catches a CALL text
    // that does not fit its Proc.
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
        // The buffer has exactly the size the caller expects, so a longer value is truncated and
        // cannot overrun it.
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
      // An empty result is a refusal without retry. MYSQL_DATA_TRUNCATED is let through here: get
      // finds it by comparing lengths, and the integer branch below by rc.
      if (rc == MYSQL_NO_DATA) return std::unexpected(Failure{false});
      if (blob) {
        // A longer value does not fit and shows only as its length.
        answer.null = isNull;
        answer.length = length;
      } else {
        // An integer that did not convert cleanly only clears shaped; the refusal follows once the
        // remaining results are read.
        shaped = rc == 0 && !error;
        answer.null = isNull;
        answer.flag = flag;
      }
      // The second fetch has to report the end of the rows, otherwise the answer had more than
      // one.
      rc = mysql_stmt_fetch(stmt);
      if (rc == 1) return fail(stmt);
      if (rc != MYSQL_NO_DATA) return std::unexpected(Failure{false});
      mysql_stmt_free_result(stmt);
    }
    // The rest of the results (the call's own status) must be read before
    // the connection takes the next statement; a further result set with
    // rows is refused unread.
    for (;;) {
      // Returns 0 when another result follows, -1 when there is none and a positive value on an
      // error.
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
    // A connection can break after the server has run the procedure but before the answer arrives.
    // The second round then runs it again, so a procedure has to tolerate being repeated with the
    // same arguments.
    for (int round = 0; round < 2; round++) {
      if (ctx.Done()) return Fail(ctx.Err());
      std::expected<Answer, Failure> r;
      {
        // The inner scope ends the guard before drop() works on the same link.
        core::MySQLLink::CallGuard guard(ctx, *link);
        r = attempt(proc, index, data, blob);
      }
      if (r) return *r;
      // A failed connection is of no further use; nor is one whose
      // statement state is unknown after a refusal.
      drop();
      // Checked again so that a failure during cancellation is reported as the context's error and
      // not as unavailable data.
      if (ctx.Done()) return Fail(ctx.Err());
      if (!r.error().connection) break;
    }
    return dataUnavailable();
  }

  // For procedures that answer yes or no: NULL, or a number such as 2, is an error and not a "no".
  Result<int64_t> flag(const Context& ctx, Proc proc, int64_t index = 0, ByteView data = {}) {
    auto a = call(ctx, proc, index, data, nullptr);
    if (!a) return Fail(a.error());
    if (a->null || (a->flag != 0 && a->flag != 1)) return dataUnavailable();
    return a->flag;
  }

  // mysqlPoll: repeats the call every 200 ms until it is ready.
  template <class Ready>
  Status poll(const Context& ctx, Ready&& ready) {
    // Asks before it sleeps, so an immediate yes costs no delay. An error from ready ends the
    // loop; only a "no" is repeated.
    for (;;) {
      auto r = ready(ctx);
      if (!r) return Fail(r.error());
      if (*r) return Ok();
      if (!ctx.Sleep(kMySQLPollInterval)) return Fail(ctx.Err());
    }
  }
};

OnlineMySQLParts::OnlineMySQLParts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl.
OnlineMySQLParts::~OnlineMySQLParts() = default;

Result<std::unique_ptr<OnlineMySQLParts>> OnlineMySQLParts::Open(const Context& ctx, const OnlineMySQLGrant& grant) {
  if (ctx.Done()) return Fail(ctx.Err());
  // The port is checked before it is narrowed to unsigned int below.
  if (grant.Port < 1 || grant.Port > 65535 || grant.CAPEM.size() > kMaxMySQLCAPEMChars)
    return Fail(ErrTransferAuthorizationUnavailable);
  auto trust = OnlineMySQLTrust::Make(grant.CAPEM);
  if (!trust) return Fail(ErrTransferAuthorizationUnavailable);
  auto impl = std::make_unique<Impl>();
  core::MySQLSettings settings;
  settings.host = grant.Host;
  settings.port = static_cast<unsigned int>(grant.Port);
  settings.user = grant.Username;
  settings.password = grant.Password;
  settings.database = grant.Database;
  // Must be read before trust is moved into impl.
  settings.caFile = (*trust)->caFile();
  settings.connectTimeout = kMySQLConnectTimeout;
  settings.readTimeout = kMySQLReadTimeout;
  settings.writeTimeout = kMySQLWriteTimeout;
  settings.maxPacket = kMySQLMaxPacket;
  impl->trust = std::move(*trust);
  impl->link = std::make_unique<core::MySQLLink>(std::move(settings));
  return std::unique_ptr<OnlineMySQLParts>(new OnlineMySQLParts(std::move(impl)));
}

// A sealed part is its plaintext plus kPartOverhead, so an empty plaintext of exactly
// kPartOverhead bytes passes. Each poll sends the whole part again until the procedure answers 1.
// Progress is reported once, in plaintext bytes.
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

// Polls while the column is NULL. The same buffer serves each attempt, and its contents count only
// after the length check below.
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
  // Catches both directions: a shorter value leaves the end of buf unwritten, a longer one was
  // truncated. A plainLength of 0 wants exactly kPartOverhead bytes.
  if (got.length != want) return Fail(ErrDownloadLengthMismatch);
  if (progress) progress(plainLength);
  return buf;
}

// Asked once without polling: here a 0 is a failure, not a reason to wait.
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

// A 0 means "not yet" and is asked again; an error ends the wait.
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
  // store is a Result around the unique_ptr, so this resets the pointer itself. The store and its
  // connection are gone before the stage's result is returned.
  store->reset();
  return st;
}

}  // namespace pelorvane::online
