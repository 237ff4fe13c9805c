/*
 * Runs SQLite statements on connections lent out by a pool, and lets a done Context stop whatever
 * is running. Acquire hands out a Lease around an idle or newly opened Connection, Prepare or Exec
 * works on it, and the Lease's destructor gives it back through release. A Connection and its
 * Statements share one ConnectionState, so the database handle closes only after the last of them
 * is gone. Step and Exec wrap their SQLite call in a RunScope, which ties the context to that
 * single call. The pool's own state sits behind one mutex, which is not held while a connection
 * opens or closes.
 */
#include "folder/store/sqlite_pool.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace pelorvane::folder::sqlite {

// The cache owns stmt and finalises it when the connection closes. While inUse is set, a Statement
// is working with it and Prepare must not hand it out again.
struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool inUse = false;
};

// Statements kept per connection; texts past this many are prepared anew
// each time.
constexpr size_t kMaxCachedStatements = 128;

struct ConnectionState {
  sqlite3* db = nullptr;
  // Kept statements by text (nodes never move or go before the connection
  // closes).
  std::unordered_map<std::string, CachedStatement> cache;
  // Guards the interrupt against a statement that already ended: a done
  // context interrupts only the run it was registered for.
  std::mutex mu;
  // Number of the latest run, raised by each RunScope under mu. A callback left over from run 7
  // finds 8 here and does nothing.
  uint64_t run = 0;
  bool busy = false;
  // Set with the interrupt and read by the progress handler: an interrupt
  // that comes just before a statement starts would otherwise be lost.
  std::atomic<bool> cancelled{false};
  // The pool's count of transactions waiting for the write lock.
  std::shared_ptr<std::atomic<int>> writersWaiting = std::make_shared<std::atomic<int>>(0);
  // Kept statements are finalised before the handle closes. Statements outside the cache are gone
  // by then, since each holds a reference to this state until after its own release.
  ~ConnectionState() {
    for (auto& [_, c] : cache) sqlite3_finalize(c.stmt);
    if (db) sqlite3_close_v2(db);
  }
};

namespace {

// The text belongs to the connection and the next SQLite call may overwrite it, so call this right
// after the failure. A busy database gives "database is locked (5)".
Error sqliteError(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error::Format("{} ({})", msg ? msg : sqlite3_errstr(rc), rc);
}

// Registers the interrupt of one run of a statement on ctx.
class RunScope {
 public:
  RunScope(const Context& ctx, const std::shared_ptr<ConnectionState>& s) : ctx_(ctx) {
    uint64_t run;
    {
      std::lock_guard lk(s->mu);
      run = ++s->run;
      s->busy = true;
      s->cancelled = false;
    }
    state_ = s;
    // Registered after mu is released, because a context that is already done runs the callback at
    // once and the callback locks mu. The weak pointer keeps a late callback from touching a
    // closed connection.
    id_ = ctx.OnDone([w = std::weak_ptr<ConnectionState>(s), run] {
      auto st = w.lock();
      if (!st) return;
      std::lock_guard lk(st->mu);
      if (st->busy && st->run == run) {
        st->cancelled = true;
        sqlite3_interrupt(st->db);
      }
    });
  }
  // The callback is removed before mu is taken, as it locks mu too. Clearing cancelled matters for
  // what follows: the progress handler would otherwise also stop the ROLLBACK that Transaction
  // sends without a RunScope.
  ~RunScope() {
    ctx_.RemoveOnDone(id_);
    std::lock_guard lk(state_->mu);
    state_->busy = false;
    state_->cancelled = false;
  }
  // The context's error when it ended the statement.
  Error mapped(Error e) const { return ctx_.Done() ? ctx_.Err() : e; }

 private:
  const Context& ctx_;
  std::shared_ptr<ConnectionState> state_;
  uint64_t id_ = 0;
};

}  // namespace

Statement::Statement(Statement&& o) noexcept : conn_(std::move(o.conn_)), stmt_(o.stmt_), cached_(o.cached_) {
  o.stmt_ = nullptr;
  o.cached_ = nullptr;
}
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // Must come before conn_ is replaced: dropping the last reference to the old connection would
    // close it with this statement still unfinalised.
    release();
    conn_ = std::move(o.conn_);
    stmt_ = o.stmt_;
    cached_ = o.cached_;
    o.stmt_ = nullptr;
    o.cached_ = nullptr;
  }
  return *this;
}
Statement::~Statement() { release(); }

void Statement::release() {
  if (!stmt_) return;
  if (cached_) {
    // Reset ends any read the statement still holds open.
    sqlite3_reset(stmt_);
    // A reset alone keeps the bound values, and the next user of the same text would inherit them.
    sqlite3_clear_bindings(stmt_);
    cached_->inUse = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cached_ = nullptr;
}

// SQLite refuses to bind while a statement is partway through its rows, so call Reset before
// binding for another run.
Status Statement::Bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return Fail(sqliteError(conn_->db, rc));
  return Ok();
}
Status Statement::Bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away before Step.
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return Fail(sqliteError(conn_->db, rc));
  return Ok();
}
Status Statement::BindNull(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return Fail(sqliteError(conn_->db, rc));
  return Ok();
}

// The scope covers one step only. A context that ends between two steps is caught by the check at
// the top of the next one. After a failure the statement is reset, and the context's error takes
// the place of SQLite's if the context is done.
Result<bool> Statement::Step(const Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err());
  RunScope scope(ctx, conn_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = sqliteError(conn_->db, rc);
  sqlite3_reset(stmt_);
  return Fail(scope.mapped(std::move(e)));
}

Status Statement::Run(const Context& ctx) {
  for (;;) {
    auto r = Step(ctx);
    if (!r) return Fail(r.error());
    if (!*r) return Ok();
  }
}

// The result of sqlite3_reset is ignored because it repeats the error of the last step, which Step
// has already returned.
Status Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return Ok();
}

// Columns count from 0, unlike parameters. A NULL reads as 0 here and as an empty string in Text;
// IsNull tells them apart.
int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }
std::string Statement::Text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  // Asked after sqlite3_column_text, so that it counts the bytes of the UTF-8 form. Using the
  // length keeps text with embedded zero bytes whole.
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}
bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// Compiles only the first statement of the text, as the tail pointer is not asked for. Texts with
// several statements go through Exec.
Result<Statement> Connection::prepareFresh(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(s_->db, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    if (st) sqlite3_finalize(st);
    return Fail(sqliteError(s_->db, rc));
  }
  return Statement(s_, st);
}

Result<Statement> Connection::Prepare(std::string_view sql) {
  auto it = s_->cache.find(std::string(sql));
  if (it != s_->cache.end()) {
    // A nested use of the same text gets its own statement, so the outer one keeps its row
    // position and bindings.
    if (it->second.inUse) return prepareFresh(sql);
    it->second.inUse = true;
    return Statement(s_, it->second.stmt, &it->second);
  }
  if (s_->cache.size() >= kMaxCachedStatements) return prepareFresh(sql);
  auto st = prepareFresh(sql);
  if (!st) return st;
  CachedStatement& c = s_->cache[std::string(sql)];
  // Takes the handle out of the temporary Statement, whose destructor would otherwise finalise
  // what the cache now owns.
  c.stmt = std::exchange(st->stmt_, nullptr);
  c.inUse = true;
  return Statement(s_, c.stmt, &c);
}

Status Connection::Exec(const Context& ctx, std::string_view sql) {
  if (ctx.Done()) return Fail(ctx.Err());
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  RunScope scope(ctx, s_);
  int rc = sqlite3_exec(s_->db, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(scope.mapped(sqliteError(s_->db, rc)));
  return Ok();
}

int64_t Connection::Changes() const { return sqlite3_changes64(s_->db); }

bool Connection::InTransaction() const { return sqlite3_get_autocommit(s_->db) == 0; }

int Connection::WritersWaiting() const { return s_->writersWaiting->load(); }

// Nested calls can reuse the one savepoint name, since SQLite picks the innermost savepoint that
// matches.
Status Connection::Transaction(const Context& ctx, const std::function<Status(Connection&)>& fn) {
  if (InTransaction()) {
    if (auto st = Exec(ctx, "SAVEPOINT pv_inner"); !st) return st;
    if (auto st = fn(*this); !st) {
      // An error that ended the whole transaction left no savepoint to undo.
      if (InTransaction()) {
        // ROLLBACK TO undoes the writes but leaves the savepoint open, so a RELEASE has to follow.
        sqlite3_exec(s_->db, "ROLLBACK TO pv_inner", nullptr, nullptr, nullptr);
        sqlite3_exec(s_->db, "RELEASE pv_inner", nullptr, nullptr, nullptr);
      }
      return st;
    }
    // Uses an empty context, so a caller's context that ends after fn succeeded does not leave the
    // savepoint open.
    return Exec(Context(), "RELEASE pv_inner");
  }
  s_->writersWaiting->fetch_add(1);
  Status begun = Exec(ctx, "BEGIN IMMEDIATE");
  s_->writersWaiting->fetch_sub(1);
  if (!begun) return begun;
  // SQLite ends the transaction by itself on some errors, hence the autocommit check. The direct
  // call works even when ctx is done.
  auto rollback = [&] {
    if (!sqlite3_get_autocommit(s_->db)) sqlite3_exec(s_->db, "ROLLBACK", nullptr, nullptr, nullptr);
  };
  if (auto st = fn(*this); !st) {
    rollback();
    return st;
  }
  // A COMMIT that is busy or cancelled leaves the transaction open, so it is rolled back before
  // the connection can return to the pool.
  if (auto st = Exec(ctx, "COMMIT"); !st) {
    rollback();
    return st;
  }
  return Ok();
}

struct Pool::Shared {
  std::shared_ptr<std::atomic<int>> writersWaiting = std::make_shared<std::atomic<int>>(0);
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Connection>> idle;
  // Counts idle and leased connections and those still being opened.
  int open = 0;
  bool closed = false;
};

std::shared_ptr<Pool> Pool::New(std::string path, PoolOptions opts) {
  return std::shared_ptr<Pool>(new Pool(std::move(path), std::move(opts)));
}

Pool::Pool(std::string path, PoolOptions opts)
    : path_(std::move(path)), opts_(std::move(opts)), sh_(std::make_unique<Shared>()) {}

Pool::~Pool() { Close(); }

Result<std::unique_ptr<Connection>> Pool::open() {
  auto state = std::make_shared<ConnectionState>();
  // No SQLITE_OPEN_URI: the path is a file name whatever characters it holds.
  int rc = sqlite3_open_v2(path_.c_str(), &state->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // Even a failed open usually yields a handle that carries the message; state closes it on
    // return.
    Error e = sqliteError(state->db, rc);
    return Fail(std::move(e));
  }
  sqlite3_extended_result_codes(state->db, 0);
  sqlite3_busy_timeout(state->db, opts_.busyTimeoutMs);
  state->writersWaiting = sh_->writersWaiting;
  // Checked about every 1000 virtual machine instructions; returning 1 interrupts the statement.
  sqlite3_progress_handler(
      state->db, 1000, [](void* p) { return static_cast<ConnectionState*>(p)->cancelled.load() ? 1 : 0; },
      state.get());
  auto conn = std::unique_ptr<Connection>(new Connection(state));
  if (!opts_.setup.empty()) {
    rc = sqlite3_exec(state->db, opts_.setup.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Fail(sqliteError(state->db, rc));
  }
  return conn;
}

Result<Lease> Pool::Acquire(const Context& ctx) {
  // Registered before the lock: a context already done runs the callback at
  // once, and the callback takes the lock.
  uint64_t id = ctx.OnDone([sh = sh_.get()] {
    // Taking the lock keeps the wake-up from falling between a waiter's check of ctx and its wait.
    std::lock_guard g(sh->mu);
    sh->cv.notify_all();
  });
  std::unique_lock lk(sh_->mu);
  // Declared after lk and so destroyed first: it unlocks before removing the callback, which needs
  // the same mutex.
  struct Remove {
    const Context& c;
    uint64_t id;
    std::unique_lock<std::mutex>& lk;
    ~Remove() {
      if (lk.owns_lock()) lk.unlock();
      c.RemoveOnDone(id);
    }
  } remove{ctx, id, lk};
  for (;;) {
    if (sh_->closed) return Fail("sql: database is closed");
    if (ctx.Done()) return Fail(ctx.Err());
    if (!sh_->idle.empty()) {
      auto c = std::move(sh_->idle.back());
      sh_->idle.pop_back();
      return Lease(shared_from_this(), std::move(c));
    }
    if (sh_->open < opts_.maxOpen) {
      // The slot is reserved before unlocking. With maxOpen 8 and 7 open, a second caller sees 8
      // and waits rather than opening a ninth.
      sh_->open++;
      lk.unlock();
      auto c = open();
      lk.lock();
      if (!c) {
        sh_->open--;
        sh_->cv.notify_one();
        return Fail(c.error());
      }
      return Lease(shared_from_this(), std::move(*c));
    }
    sh_->cv.wait(lk);
  }
}

void Pool::release(std::unique_ptr<Connection> c) {
  // Declared outside the locked block, so a surplus connection closes after the mutex is released.
  std::unique_ptr<Connection> drop;
  {
    std::lock_guard lk(sh_->mu);
    if (sh_->closed || static_cast<int>(sh_->idle.size()) >= opts_.maxIdle) {
      drop = std::move(c);
      sh_->open--;
    } else {
      sh_->idle.push_back(std::move(c));
    }
    sh_->cv.notify_one();
  }
}

void Pool::Close() {
  std::deque<std::unique_ptr<Connection>> drop;
  std::lock_guard lk(sh_->mu);
  sh_->closed = true;
  // Leased connections stay counted until release drops them: with 5 open and 3 idle, 2 remain.
  sh_->open -= static_cast<int>(sh_->idle.size());
  drop.swap(sh_->idle);
  sh_->cv.notify_all();
}

Lease::Lease(Lease&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)) {}
Lease::~Lease() {
  // A moved-from Lease has null pointers and returns nothing.
  if (pool_ && conn_) pool_->release(std::move(conn_));
}

}  // namespace pelorvane::folder::sqlite
