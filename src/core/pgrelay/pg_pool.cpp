#include "core/pgrelay/pg_pool.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/pgrelay/pg_answers.h"
#include "core/pgrelay/pg_dsn.h"

namespace pelorvane::core {

const Error ErrNoRows = Error::New("sql: no rows in result set");
const Error ErrPGDBClosed = Error::New("pg db closed");
const Error ErrPGConnClosed = Error::New("database connection closed");
const Error ErrPGConnectTimeout = Error::New("database connect timeout expired");

namespace {

constexpr size_t kMaxStateClasses = 1024;

Error connectionError(PGconn* pg) {
  std::string text = pgServerText(pg ? PQerrorMessage(pg) : "");
  if (text.empty()) text = "database connection failed";
  return Error(std::move(text));
}

Error resultError(const PGresult* r) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!severity) severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  return pgServerError(severity, PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY), PQresultErrorField(r, PG_DIAG_SQLSTATE),
                       PQresultErrorMessage(r));
}

// Wakes a thread blocked in poll(2) on a connection's socket.
struct Wake {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::atomic<uint64_t> firedGen{0};
  std::atomic<bool> limitHit{false};
  uint64_t gen = 0;  // only the waiting thread changes it
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
  void signal() {
    uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;
  }
  void drain() {
    uint64_t v = 0;
    while (::read(fd, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
  }
};

struct Conn {
  PGconn* pg = nullptr;
  TimePoint openedAt{};
  TimePoint idleSince{};
  std::shared_ptr<Wake> wake = std::make_shared<Wake>();
  ~Conn() {
    if (pg) PQfinish(pg);
  }
};

enum class Waited { Ready, Cancelled, Watchdog, Limit, Failed };

// The waits of one connect or statement: the context's end, the watchdog
// of each single wait and an overall limit all wake the poll.
class Waits {
 public:
  Waits(Conn& c, const Context& ctx, Duration watchdog, Clock& clock)
      : wake_(c.wake), ctx_(ctx), watchdog_(watchdog), clock_(clock) {
    wake_->drain();
    wake_->limitHit = false;
    id_ = ctx_.OnDone([w = wake_] { w->signal(); });
  }
  ~Waits() {
    ctx_.RemoveOnDone(id_);
    if (limit_) limit_->Stop();
  }
  Waits(const Waits&) = delete;
  Waits& operator=(const Waits&) = delete;

  void ArmLimit(Duration d) {
    limit_ = clock_.AfterFunc(d, [w = wake_] {
      w->limitHit = true;
      w->signal();
    });
  }

  Waited Wait(int sock, short events, short* revents) {
    for (;;) {
      if (ctx_.Done()) return Waited::Cancelled;
      if (wake_->limitHit) return Waited::Limit;
      uint64_t gen = ++wake_->gen;
      std::shared_ptr<Timer> timer;
      if (watchdog_ > Duration::zero()) {
        timer = clock_.AfterFunc(watchdog_, [w = wake_, gen] {
          w->firedGen = gen;
          w->signal();
        });
      }
      pollfd fds[2] = {{sock, events, 0}, {wake_->fd, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (timer) timer->Stop();
      if (n < 0) {
        if (errno == EINTR) continue;
        return Waited::Failed;
      }
      if (fds[1].revents) wake_->drain();
      if (ctx_.Done()) return Waited::Cancelled;
      if (fds[0].revents) {
        *revents = fds[0].revents;
        return Waited::Ready;
      }
      if (wake_->firedGen == gen) return Waited::Watchdog;
      if (wake_->limitHit) return Waited::Limit;
    }
  }

 private:
  std::shared_ptr<Wake> wake_;
  Context ctx_;
  Duration watchdog_;
  Clock& clock_;
  uint64_t id_ = 0;
  std::shared_ptr<Timer> limit_;
};

// Asks the server to stop the statement running on pg (a short exchange on
// a connection of its own).
// Server-side cancels in flight. PQcancel blocks until the server answers
// on a connection of its own, so it runs apart from the caller, which goes
// on at once; a server that does not answer holds at most this many.
constexpr int kMaxCancelsInFlight = 4;
std::atomic<int> cancelsInFlight{0};

void cancelOnServer(PGconn* pg) {
  if (cancelsInFlight.fetch_add(1) >= kMaxCancelsInFlight) {
    cancelsInFlight.fetch_sub(1);
    return;  // the connection is closed all the same
  }
  PGcancel* c = PQgetCancel(pg);
  if (!c) {
    cancelsInFlight.fetch_sub(1);
    return;
  }
  try {
    std::thread([c] {
      char buf[256];
      PQcancel(c, buf, sizeof buf);
      PQfreeCancel(c);
      cancelsInFlight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    PQfreeCancel(c);
    cancelsInFlight.fetch_sub(1);
  }
}

// The connect time-out the string asks for, with the client library's
// reading of it (0 or less: none; 1 counts as 2).
Duration connectLimitOf(PQconninfoOption* opts) {
  for (PQconninfoOption* o = opts; o && o->keyword; o++) {
    if (std::string_view(o->keyword) != "connect_timeout" || !o->val) continue;
    std::string_view v = o->val;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || n <= 0) return Duration::zero();
    return std::chrono::seconds(std::max<int64_t>(n, 2));
  }
  return Duration::zero();
}

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

}  // namespace

Error PGStateError(std::string_view code) {
  static std::mutex mu;
  static auto* classes = new std::map<std::string, Error, std::less<>>();
  std::lock_guard lk(mu);
  if (auto it = classes->find(code); it != classes->end()) return it->second;
  Error e(fmt::format("SQLSTATE {}", code));
  if (validPGStateCode(code) && classes->size() < kMaxStateClasses) classes->emplace(std::string(code), e);
  return e;
}

std::string PGErrorCode(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    std::string_view own = e.Own();
    if (own.size() == 14 && own.starts_with("SQLSTATE ") && validPGStateCode(own.substr(9))) {
      return std::string(own.substr(9));
    }
  }
  return "";
}

PGParam PGParam::Int8(int64_t v) {
  PGParam p(kInt8Oid, {});
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; i--) {
    p.buf_[i] = static_cast<char>(u & 0xff);
    u >>= 8;
  }
  p.inline_ = true;
  return p;
}

// ---- PGRows ----

PGRows::~PGRows() {
  if (res_) PQclear(static_cast<PGresult*>(res_));
}

PGRows& PGRows::operator=(PGRows&& o) noexcept {
  if (this != &o) {
    if (res_) PQclear(static_cast<PGresult*>(res_));
    res_ = o.res_;
    o.res_ = nullptr;
  }
  return *this;
}

int PGRows::Rows() const { return res_ ? PQntuples(static_cast<const PGresult*>(res_)) : 0; }

bool PGRows::IsNull(int row, int col) const {
  return !res_ || PQgetisnull(static_cast<const PGresult*>(res_), row, col);
}

Result<int64_t> PGRows::Int(int row, int col) const {
  auto* r = static_cast<const PGresult*>(res_);
  if (!r || row < 0 || col < 0 || row >= PQntuples(r) || col >= PQnfields(r)) return Fail(ErrNoRows);
  if (PQgetisnull(r, row, col)) return Fail("database integer column is null");
  auto* p = reinterpret_cast<const uint8_t*>(PQgetvalue(r, row, col));
  return decodePGInt(PQftype(r, col), PQfformat(r, col), ByteView(p, static_cast<size_t>(PQgetlength(r, row, col))));
}

ByteView PGRows::Bytes(int row, int col) const {
  auto* r = static_cast<const PGresult*>(res_);
  if (!r || row < 0 || col < 0 || row >= PQntuples(r) || col >= PQnfields(r) || PQgetisnull(r, row, col)) return {};
  return ByteView(reinterpret_cast<const uint8_t*>(PQgetvalue(r, row, col)),
                  static_cast<size_t>(PQgetlength(r, row, col)));
}

// ---- the pool ----

struct PGPool::Impl : std::enable_shared_from_this<Impl> {
  std::string dsn;
  PGPoolOptions opts;
  Duration connectLimit{};
  std::shared_ptr<Clock> clock;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;
  int open = 0;
  uint64_t opened = 0;
  bool closed = false;
  std::shared_ptr<Timer> reaper;
  TimePoint reaperAt{};

  bool tooOld(const Conn& c, TimePoint now) const {
    return opts.maxLifetime > Duration::zero() && now - c.openedAt >= opts.maxLifetime;
  }
  // For an idle connection: too old, or idle too long.
  bool expired(const Conn& c, TimePoint now) const {
    return tooOld(c, now) || (opts.maxIdleTime > Duration::zero() && now - c.idleSince >= opts.maxIdleTime);
  }

  TimePoint expiry(const Conn& c) const {
    TimePoint t = TimePoint::max();
    if (opts.maxLifetime > Duration::zero()) t = std::min(t, c.openedAt + opts.maxLifetime);
    if (opts.maxIdleTime > Duration::zero()) t = std::min(t, c.idleSince + opts.maxIdleTime);
    return t;
  }

  // With mu held: one timer at the earliest expiry of an idle connection.
  void scheduleReaperLocked() {
    if (closed || idle.empty()) return;
    TimePoint next = TimePoint::max();
    for (auto& c : idle) next = std::min(next, expiry(*c));
    if (next == TimePoint::max()) return;
    if (reaper && reaperAt <= next) return;
    if (reaper) reaper->Stop();
    reaperAt = next;
    Duration d = std::max(Duration::zero(), next - clock->Now());
    std::weak_ptr<Impl> weak = weak_from_this();
    reaper = clock->AfterFunc(d, [weak] {
      if (auto self = weak.lock()) self->reap();
    });
  }

  void reap() {
    std::vector<std::unique_ptr<Conn>> gone;
    {
      std::lock_guard lk(mu);
      reaper.reset();
      TimePoint now = clock->Now();
      for (auto it = idle.begin(); it != idle.end();) {
        if (expired(**it, now)) {
          gone.push_back(std::move(*it));
          it = idle.erase(it);
          open--;
        } else {
          ++it;
        }
      }
      scheduleReaperLocked();
    }
    if (!gone.empty()) cv.notify_all();
  }

  // An idle connection is still usable: nothing but notices waiting on it.
  static bool alive(Conn& c) {
    pollfd p{PQsocket(c.pg), POLLIN, 0};
    if (p.fd < 0) return false;
    if (::poll(&p, 1, 0) > 0 && !PQconsumeInput(c.pg)) return false;
    while (PGnotify* n = PQnotifies(c.pg)) PQfreemem(n);
    return PQstatus(c.pg) == CONNECTION_OK && PQtransactionStatus(c.pg) == PQTRANS_IDLE && !PQisBusy(c.pg);
  }

  Result<std::unique_ptr<Conn>> connect(const Context& ctx) {
    auto c = std::make_unique<Conn>();
    if (c->wake->fd < 0) return Fail("database connection: no wake-up descriptor");
    c->pg = PQconnectStart(dsn.c_str());
    if (!c->pg) return Fail("database connection: out of memory");
    if (PQstatus(c->pg) == CONNECTION_BAD) return Fail(connectionError(c->pg));
    Waits waits(*c, ctx, opts.socketWatchdog, *clock);
    if (connectLimit > Duration::zero()) waits.ArmLimit(connectLimit);
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
      if (st == PGRES_POLLING_OK) break;
      if (st == PGRES_POLLING_FAILED) return Fail(connectionError(c->pg));
      int sock = PQsocket(c->pg);
      if (sock < 0) return Fail(connectionError(c->pg));
      short revents = 0;
      switch (waits.Wait(sock, st == PGRES_POLLING_READING ? POLLIN : POLLOUT, &revents)) {
        case Waited::Ready: break;
        case Waited::Cancelled: return Fail(ctx.Err());
        case Waited::Watchdog: return Fail(ErrPGConnClosed);
        case Waited::Limit: return Fail(ErrPGConnectTimeout);
        case Waited::Failed: return Fail("database connection: poll failed");
      }
      st = PQconnectPoll(c->pg);
    }
    if (PQsetnonblocking(c->pg, 1) != 0) return Fail(connectionError(c->pg));
    c->openedAt = clock->Now();
    return c;
  }

  Result<std::unique_ptr<Conn>> acquire(const Context& ctx) {
    std::vector<std::unique_ptr<Conn>> stale;
    uint64_t watch = 0;
    bool watching = false;
    auto finish = [&](auto result) {
      // Outside mu: removing the watch waits for a running callback, which takes mu.
      if (watching) ctx.RemoveOnDone(watch);
      stale.clear();
      return result;
    };
    std::unique_lock lk(mu);
    for (;;) {
      if (closed) {
        lk.unlock();
        return finish(Result<std::unique_ptr<Conn>>(Fail(ErrPGDBClosed)));
      }
      TimePoint now = clock->Now();
      while (!idle.empty()) {
        std::unique_ptr<Conn> c = std::move(idle.back());
        idle.pop_back();
        if (!expired(*c, now) && alive(*c)) {
          lk.unlock();
          return finish(Result<std::unique_ptr<Conn>>(std::move(c)));
        }
        open--;
        stale.push_back(std::move(c));
      }
      if (open < opts.maxOpen) {
        open++;
        opened++;
        lk.unlock();
        auto c = connect(ctx);
        if (!c) {
          lk.lock();
          open--;
          lk.unlock();
          cv.notify_all();
        }
        return finish(std::move(c));
      }
      if (ctx.Done()) {
        lk.unlock();
        return finish(Result<std::unique_ptr<Conn>>(Fail(ctx.Err())));
      }
      if (!watching) {
        lk.unlock();
        std::weak_ptr<Impl> weak = weak_from_this();
        watch = ctx.OnDone([weak] {
          if (auto self = weak.lock()) {
            std::lock_guard g(self->mu);
            self->cv.notify_all();
          }
        });
        watching = true;
        lk.lock();
        continue;
      }
      cv.wait(lk);
    }
  }

  void release(std::unique_ptr<Conn> c, bool reusable) {
    std::unique_lock lk(mu);
    if (!reusable || closed || tooOld(*c, clock->Now())) {
      open--;
      lk.unlock();
      cv.notify_all();
      c.reset();
      return;
    }
    c->idleSince = clock->Now();
    idle.push_back(std::move(c));
    scheduleReaperLocked();
    lk.unlock();
    cv.notify_one();
  }

  Result<PGRows> run(Conn& c, const Context& ctx, const std::string& sql, std::span<const PGParam> params,
                     bool& reusable) {
    reusable = false;
    if (ctx.Done()) {
      reusable = true;
      return Fail(ctx.Err());
    }
    Waits waits(c, ctx, opts.socketWatchdog, *clock);
    std::vector<Oid> types;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const PGParam& p : params) {
      types.push_back(p.type());
      values.push_back(p.data());
      lengths.push_back(p.size());
      formats.push_back(1);
    }
    if (!PQsendQueryParams(c.pg, sql.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                           lengths.data(), formats.data(), 1)) {
      return Fail(connectionError(c.pg));
    }
    short revents = 0;
    for (;;) {
      int f = PQflush(c.pg);
      if (f == 0) break;
      if (f < 0) return Fail(connectionError(c.pg));
      Waited w = waits.Wait(PQsocket(c.pg), POLLIN | POLLOUT, &revents);
      if (w == Waited::Cancelled) return Fail(ctx.Err());  // not all sent: the server runs nothing
      if (w == Waited::Watchdog) return Fail(ErrPGConnClosed);
      if (w != Waited::Ready) return Fail(connectionError(c.pg));
      if ((revents & POLLIN) && !PQconsumeInput(c.pg)) return Fail(connectionError(c.pg));
    }
    ResultPtr kept(nullptr, &PQclear);
    Error err;
    for (;;) {
      while (PQisBusy(c.pg)) {
        Waited w = waits.Wait(PQsocket(c.pg), POLLIN, &revents);
        if (w == Waited::Cancelled) {
          cancelOnServer(c.pg);
          return Fail(ctx.Err());
        }
        if (w == Waited::Watchdog) return Fail(ErrPGConnClosed);
        if (w != Waited::Ready || !PQconsumeInput(c.pg)) return Fail(connectionError(c.pg));
      }
      ResultPtr r(PQgetResult(c.pg), &PQclear);
      if (!r) break;
      switch (PQresultStatus(r.get())) {
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
          if (!kept && !err) kept = std::move(r);
          break;
        default:
          if (!err) err = resultError(r.get());
          break;
      }
    }
    reusable = PQstatus(c.pg) == CONNECTION_OK && PQtransactionStatus(c.pg) == PQTRANS_IDLE;
    if (err) return Fail(err);
    if (!kept) return Fail("database statement returned no result");
    return PGRows(kept.release());
  }

  void close() {
    std::vector<std::unique_ptr<Conn>> gone;
    {
      std::lock_guard lk(mu);
      closed = true;
      open -= static_cast<int>(idle.size());
      gone.swap(idle);
      if (reaper) reaper->Stop();
      reaper.reset();
    }
    cv.notify_all();
  }
};

Result<std::shared_ptr<PGPool>> PGPool::Open(std::string dsn, PGPoolOptions options) {
  char* errmsg = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(dsn.c_str(), &errmsg);
  // The library's message quotes the string: it is never passed on.
  if (errmsg) PQfreemem(errmsg);
  if (!parsed) return Fail(ErrInvalidPGConfig);
  auto impl = std::make_shared<Impl>();
  impl->connectLimit = connectLimitOf(parsed);
  PQconninfoFree(parsed);
  impl->dsn = std::move(dsn);
  impl->opts = std::move(options);
  if (impl->opts.maxOpen < 1) impl->opts.maxOpen = 1;
  impl->clock = impl->opts.clock ? impl->opts.clock : Clock::Real();
  return std::shared_ptr<PGPool>(new PGPool(std::move(impl)));
}

PGPool::~PGPool() { impl_->close(); }

Result<PGRows> PGPool::Exec(const Context& ctx, const std::string& sql, std::span<const PGParam> params) {
  auto c = impl_->acquire(ctx);
  if (!c) return Fail(c.error());
  bool reusable = false;
  auto r = impl_->run(**c, ctx, sql, params, reusable);
  impl_->release(std::move(*c), reusable);
  return r;
}

Status PGPool::Ping(const Context& ctx) {
  auto r = Exec(ctx, "");
  if (!r) return Fail(r.error());
  return Ok();
}

Status PGPool::Close() {
  impl_->close();
  return Ok();
}

PGPoolStats PGPool::Stats() const {
  std::lock_guard lk(impl_->mu);
  return {impl_->open, static_cast<int>(impl_->idle.size()), impl_->opened};
}

}  // namespace pelorvane::core
