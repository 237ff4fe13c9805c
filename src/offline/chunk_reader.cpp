/*
 * Fetches the chunks of an offline file from a MySQL database through one prepared
 * stored-procedure call. Opening validates the grant, then builds the trust and link settings,
 * connects and pings; later chunk reads reuse that link and its statement. Opening and reading are
 * both bounded by the grant's expiry on the context's clock. A failed read drops the connection,
 * except after a content mismatch, and the next read connects and prepares again. Once closed, a
 * reader gives no more chunks.
 */
#include "offline/chunk_reader.h"

#include <mysql.h>

#include <cstdlib>
#include <cstring>

#include "config/deployment.h"
#include "core/mysql/connection.h"
#include "core/mysql/trust.h"

namespace pelorvane::offline {

namespace {

constexpr std::string_view kReadChunk = "CALL pv_offline_read_chunk(?)";

std::unexpected<Error> unavailable() { return Fail(ErrGrantUnavailable); }

// A child of ctx whose deadline is the wall-clock point until, on ctx's clock.
std::pair<Context, CancelFunc> untilWall(const Context& ctx, WallTime until) {
  // Turns the wall-clock time left into a point on the clock that deadlines use: with 90 s left,
  // the deadline is Now() + 90 s. A past until gives a negative span and a deadline already
  // behind, so callers test Done() straight after.
  const auto& clock = ctx.clock();
  auto left = std::chrono::duration_cast<Duration>(until - clock->WallNow());
  return WithDeadline(ctx, clock->Now() + left);
}

}  // namespace

struct Reader::Impl {
  // Declared before link and so destroyed after it: the link's settings carry the CA file path
  // that trust hands out.
  std::unique_ptr<core::MySQLTrust> trust;
  std::unique_ptr<core::MySQLLink> link;
  MYSQL_STMT* stmt = nullptr;
  WallTime until{};
  int64_t chunkBytes = 0;

  ~Impl() { drop(); }

  void drop() {
    if (!link) return;
    // A prepared statement is of no use without its connection; clearing stmt makes the next read
    // prepare a new one.
    link->Drop([&] {
      if (stmt) mysql_stmt_close(stmt);
      stmt = nullptr;
    });
  }

  // Reads the rows left in the current result set into nothing: each value
  // shows only as its length.
  bool discardRows() {
    unsigned int n = mysql_stmt_field_count(stmt);
    if (n > 64) return false;
    MYSQL_BIND none[64];
    unsigned long lengths[64];
    std::memset(none, 0, sizeof none);
    for (unsigned int i = 0; i < n; i++) {
      none[i].buffer_type = MYSQL_TYPE_BLOB;
      none[i].length = &lengths[i];
    }
    if (n && mysql_stmt_bind_result(stmt, none)) return false;
    for (;;) {
      // No buffers are bound, so a fetch may report truncation; that is neither 1 nor
      // MYSQL_NO_DATA, and the loop goes on to the next row.
      int rc = mysql_stmt_fetch(stmt);
      if (rc == 1) return false;
      if (rc == MYSQL_NO_DATA) break;
    }
    mysql_stmt_free_result(stmt);
    return true;
  }

  // Drains the first result set's further rows and every further result
  // set, so that the connection takes the next statement.
  bool drain() {
    if (!discardRows()) return false;
    for (;;) {
      // -1 means no result set is left, 0 that another is ready, above 0 an error. The closing
      // status of a CALL has no columns and skips discardRows.
      int rc = mysql_stmt_next_result(stmt);
      if (rc == -1) return true;
      if (rc > 0) return false;
      if (mysql_stmt_field_count(stmt) > 0 && !discardRows()) return false;
    }
  }

  // Runs the procedure for one index and keeps the first row. Data and digest are handed back
  // together without being compared here.
  Result<Chunk> read(int64_t index) {
    if (!link->conn()) {
      if (!link->Connect()) return unavailable();
    }
    MYSQL* conn = link->conn();
    if (!stmt) {
      MYSQL_STMT* s = mysql_stmt_init(conn);
      if (!s) return unavailable();
      if (mysql_stmt_prepare(s, kReadChunk.data(), static_cast<unsigned long>(kReadChunk.size())) != 0) {
        mysql_stmt_close(s);
        return unavailable();
      }
      // Stored only after the prepare succeeded, so a later read never picks up a half-made
      // statement.
      stmt = s;
    }
    if (mysql_stmt_param_count(stmt) != 1) return unavailable();
    MYSQL_BIND param;
    std::memset(&param, 0, sizeof param);
    // The bind keeps a pointer to idx, which therefore has to live until the execute.
    long long idx = index;
    param.buffer_type = MYSQL_TYPE_LONGLONG;
    param.buffer = &idx;
    if (mysql_stmt_bind_param(stmt, &param)) return unavailable();
    if (mysql_stmt_execute(stmt) != 0) return unavailable();
    // Columns 0 and 1 are read as data and digest and the arrays below hold 64 entries, hence the
    // range 2 to 64.
    if (mysql_stmt_field_count(stmt) < 2 || mysql_stmt_field_count(stmt) > 64) return unavailable();

    Chunk out;
    out.data.resize(static_cast<size_t>(chunkBytes));
    char digest[65];
    MYSQL_BIND cols[64];
    std::memset(cols, 0, sizeof cols);
    unsigned long lengths[64] = {};
    my_bool nulls[64] = {};
    cols[0].buffer_type = MYSQL_TYPE_BLOB;
    cols[0].buffer = out.data.data();
    cols[0].buffer_length = static_cast<unsigned long>(out.data.size());
    cols[1].buffer_type = MYSQL_TYPE_BLOB;
    cols[1].buffer = digest;
    cols[1].buffer_length = sizeof digest;
    for (unsigned int i = 0; i < mysql_stmt_field_count(stmt); i++) {
      if (i >= 2) cols[i].buffer_type = MYSQL_TYPE_BLOB;
      cols[i].length = &lengths[i];
      cols[i].is_null = &nulls[i];
    }
    if (mysql_stmt_bind_result(stmt, cols)) return unavailable();
    int rc = mysql_stmt_fetch(stmt);
    // No row for this index is a failure too. Truncation passes here and is caught by the length
    // checks after the drain.
    if (rc == 1 || rc == MYSQL_NO_DATA) return unavailable();
    // A value that does not fit shows only as its length.
    const unsigned long dataLength = nulls[0] ? 0 : lengths[0];
    const unsigned long digestLength = nulls[1] ? 0 : lengths[1];
    // Draining comes before the length checks so that a content mismatch leaves the connection
    // ready for the next statement; ChunkAt relies on this when it keeps the connection.
    if (!drain()) return unavailable();
    if (dataLength > out.data.size()) return Fail(ErrContentMismatch);
    // Cuts the buffer to the bytes received. NULL data gives an empty chunk, while a NULL digest
    // has length 0 and fails in chunkDigestHex.
    out.data.resize(dataLength);
    if (digestLength > 64) return Fail(ErrContentMismatch);
    auto hex = chunkDigestHex(std::string_view(digest, digestLength));
    if (!hex) return Fail(hex.error());
    out.digest = std::move(*hex);
    return out;
  }
};

Result<ReaderOptions> ReaderOptionsFor(const config::AppConfig* cfg) {
  ReaderOptions o;
  o.providerSuffix = std::string(config::kOfflineMySQLHostSuffix);
  if (!config::IsDev(cfg)) return o;
  const char* path = std::getenv(config::kSignalingCAFileVar);
  if (!path || !*path) return o;
  auto pem = core::ReadMySQLCAFile(path);
  if (!pem)
    return Fail(Error::Detailed(ErrGrantUnavailable, std::string(config::kSignalingCAFileVar) + ": " +
                                                         pem.error().Message()));
  o.extraCAPEM = std::move(*pem);
  return o;
}

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::~Reader() = default;

WallTime Reader::until() const { return impl_->until; }

Result<std::unique_ptr<Reader>> Reader::Open(const Context& ctx, const Grant& grant, const File& file,
                                             const ReaderOptions& options) {
  return open(ctx, grant, file, kDeliveryChunkBytes, options);
}

Result<std::unique_ptr<Reader>> Reader::OpenRoom(const Context& ctx, const Grant& grant, const File& file,
                                                 const ReaderOptions& options) {
  return open(ctx, grant, file, kRoomChunkBytes, options);
}

Result<std::unique_ptr<Reader>> Reader::open(const Context& ctx, const Grant& grant, const File& file,
                                             int64_t chunkBytes, const ReaderOptions& options) {
  if (auto st = grant.validate(file, chunkBytes, ctx.clock()->WallNow(), options.providerSuffix); !st)
    return Fail(st.error());
  if (ctx.Done()) return Fail(ctx.Err());
  auto trust = core::MySQLTrust::Make(options.extraCAPEM);
  if (!trust) return unavailable();
  auto impl = std::make_unique<Impl>();
  core::MySQLSettings settings;
  settings.host = grant.Endpoint;
  settings.port = static_cast<unsigned int>(grant.Port);
  settings.user = grant.Username;
  settings.password = grant.Password;
  settings.database = grant.Database;
  settings.caFile = (*trust)->caFile();
  settings.connectTimeout = kChunkConnectTimeout;
  settings.readTimeout = kChunkReadTimeout;
  settings.writeTimeout = kChunkWriteTimeout;
  // Room for one chunk and the rest of its row: 262,144 + 8,192 = 270,336 bytes for a delivery
  // chunk.
  settings.maxPacket = static_cast<unsigned long>(chunkBytes + kChunkPacketSlack);
  impl->trust = std::move(*trust);
  impl->link = std::make_unique<core::MySQLLink>(std::move(settings));
  impl->until = grant.Expires;
  impl->chunkBytes = chunkBytes;

  auto [bounded, cancel] = untilWall(ctx, impl->until);
  ScopedCancel scoped(cancel);
  if (bounded.Done()) return unavailable();
  if (!impl->link->Connect()) return unavailable();
  bool pinged;
  {
    core::MySQLLink::CallGuard guard(bounded, *impl->link);
    pinged = mysql_ping(impl->link->conn()) == 0;
  }
  if (!pinged || bounded.Done()) return unavailable();
  return std::unique_ptr<Reader>(new Reader(std::move(impl)));
}

Result<Chunk> Reader::ChunkAt(const Context& ctx, int64_t index) {
  if (!impl_->link) return unavailable();
  auto [bounded, cancel] = untilWall(ctx, impl_->until);
  ScopedCancel scoped(cancel);
  if (bounded.Done()) return unavailable();
  Result<Chunk> r = unavailable();
  {
    core::MySQLLink::CallGuard guard(bounded, *impl_->link);
    r = impl_->read(index);
  }
  // A failed call leaves the statement in an unknown state: the next one
  // starts on a new connection.
  if (!r && !errors::Is(r.error(), ErrContentMismatch)) impl_->drop();
  // A chunk that arrived is still discarded when the deadline passed during the call.
  if (bounded.Done()) {
    impl_->drop();
    return unavailable();
  }
  return r;
}

Status Reader::Close() {
  // impl_ itself stays, so until() keeps working, and a second Close finds no link and does
  // nothing.
  impl_->drop();
  impl_->link.reset();
  return Ok();
}

}  // namespace pelorvane::offline
