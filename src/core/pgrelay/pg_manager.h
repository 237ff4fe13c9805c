// The database chunk store: one table "transfer_<group key>" per group,
// holding numbered chunks of named streams. A writer inserts rows, a reader
// polls them in order and deletes what it consumed. The tables belong to the
// server side; the client only reads and writes rows.
//
// core/pgrelay: the PostgreSQL chunk relay: DSNs, the pool, grants, answers,
// upload and download loops, their transfer context and log lines.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"

namespace pelorvane::core {

class PGPool;
class PGParam;
class PGRows;

extern const Error ErrInvalidGroupKey;  // "invalid groupKey: only [a-zA-Z0-9] is allowed"
extern const Error ErrPGManagerNil;     // "pg manager nil"
// "database chunk is larger than allowed: chunk 3 holds 67108864 bytes, at
// most 2097152": a polled row above the caller's bound, whose data was never
// fetched.
extern const Error ErrPGChunkTooLarge;
// Also: ErrNoRows and ErrPGDBClosed (core/pg_pool.h) and the server's errors,
// which carry their SQLSTATE (PGErrorCode, PGStateError).

// "transfer_" + key, for a key of ASCII letters and digits only.
Result<std::string> transferTableName(std::string_view groupKey);

struct PGChunk {
  int64_t index = -1;
  Bytes data;
};

// The bound of a poll that names none: the largest row any writer of the
// store makes (a 64 MiB relay block with its seal and digest trailer).
inline constexpr int64_t kPGMaxChunkBytes = 64 * 1024 * 1024 + 64;

struct PGManagerOptions {
  std::shared_ptr<Clock> clock;                      // pool timers; none: the real clock
  Duration folderWatchdog = std::chrono::seconds(15);  // longest socket wait of the folder-content pool
};

// The statements on one table name. The polls read the row's length first:
// the server sends the data ($3, or $2 for the lowest) only when it is at
// most the bound, else a null. The stream's owner mark (index -1, see
// stream_owner.h) is a row of the stream like any: DeleteChunks leaves it
// alone, the Owner statements read, place and replace it.
enum class PGStatement {
  Insert,
  Upsert,
  PollNext,
  PollLowest,
  DeleteOne,
  DeleteAll,
  Count,
  ExistsAtOrAbove,
  DeleteChunks,
  OwnerRead,
  OwnerClaim,
  OwnerReplace,
  ClearUnlessOwned,
};
std::string pgStatementText(PGStatement s, std::string_view table);

class PGManager : public std::enable_shared_from_this<PGManager> {
 public:
  // The connection string holds a password: it is kept to connect, never shown.
  explicit PGManager(std::string dsn = {}, PGManagerOptions options = {});
  ~PGManager();
  PGManager(const PGManager&) = delete;
  PGManager& operator=(const PGManager&) = delete;

  void SetDSN(std::string dsn);

  // Opens the main pool (12 connections, each retired 10 minutes after it
  // opened) with the connect time-out held to ctx's deadline, pings it, and
  // prepares the folder-content pool (12 connections, closed after 60 s
  // idle, every socket wait watched), which connects on first use. A
  // connected manager returns at once.
  Status ConnectContext(const Context& ctx);
  Status Connect() { return ConnectContext(Context::Background()); }
  // Closes both pools; safe on a manager that never connected, and twice.
  Status Close();
  bool Connected() const;

  // A view whose statements run on the folder-content pool (the manager
  // itself before it connected). The view shares the pool: closing the view
  // only detaches it; the manager's Close closes the pool.
  std::shared_ptr<PGManager> FolderContent();

  Status UploadChunkContext(const Context& ctx, std::string_view groupKey, std::string_view name, int64_t index,
                            ByteView data);
  Status UpsertChunkContext(const Context& ctx, std::string_view groupKey, std::string_view name, int64_t index,
                            ByteView data);
  // The chunk with the smallest index above after (ErrNoRows when none). A
  // row longer than maxBytes is ErrPGChunkTooLarge, its data never fetched;
  // its index goes to *tooLargeIndex when given.
  Result<PGChunk> PollChunkContext(const Context& ctx, std::string_view groupKey, std::string_view name,
                                   int64_t after, int64_t maxBytes = kPGMaxChunkBytes,
                                   int64_t* tooLargeIndex = nullptr);
  // The chunk with the smallest index of the stream (ErrNoRows when none),
  // bounded as above.
  Result<PGChunk> PollAnyChunkContext(const Context& ctx, std::string_view groupKey, std::string_view name,
                                      int64_t maxBytes = kPGMaxChunkBytes, int64_t* tooLargeIndex = nullptr);
  Status DeleteChunkContext(const Context& ctx, std::string_view groupKey, std::string_view name, int64_t index);
  Status DeleteFileContext(const Context& ctx, std::string_view groupKey, std::string_view name);
  Result<int64_t> GetChunkCountContext(const Context& ctx, std::string_view groupKey, std::string_view name);
  Result<bool> HasChunkAtOrAboveContext(const Context& ctx, std::string_view groupKey, std::string_view name,
                                        int64_t index);

  // Every chunk of the stream (indexes from 0 on): its owner mark stays.
  Status DeleteChunksContext(const Context& ctx, std::string_view groupKey, std::string_view name);
  // The stream's owner mark (index kStreamOwnerIndex): its data when it is
  // at most maxBytes long (ErrPGChunkTooLarge when longer, ErrNoRows when
  // there is none).
  Result<Bytes> ReadStreamOwnerContext(const Context& ctx, std::string_view groupKey, std::string_view name,
                                       int64_t maxBytes);
  // Places the mark when the stream has none: false when one is there.
  Result<bool> ClaimStreamOwnerContext(const Context& ctx, std::string_view groupKey, std::string_view name,
                                       ByteView data);
  // Replaces the mark when it still holds was: false when it changed or went.
  Result<bool> ReplaceStreamOwnerContext(const Context& ctx, std::string_view groupKey, std::string_view name,
                                         ByteView was, ByteView data);
  // Deletes every row of the stream, its mark included, unless the stream
  // holds a mark that does not begin with ownPrefix: false then, and
  // nothing is deleted.
  Result<bool> ClearStreamUnlessOwnedContext(const Context& ctx, std::string_view groupKey, std::string_view name,
                                             ByteView ownPrefix);

  // The same under a context that never ends.
  Status UploadChunk(std::string_view groupKey, std::string_view name, int64_t index, ByteView data) {
    return UploadChunkContext(Context::Background(), groupKey, name, index, data);
  }
  Status UpsertChunk(std::string_view groupKey, std::string_view name, int64_t index, ByteView data) {
    return UpsertChunkContext(Context::Background(), groupKey, name, index, data);
  }
  Result<PGChunk> PollChunk(std::string_view groupKey, std::string_view name, int64_t after) {
    return PollChunkContext(Context::Background(), groupKey, name, after);
  }
  Result<PGChunk> PollAnyChunk(std::string_view groupKey, std::string_view name) {
    return PollAnyChunkContext(Context::Background(), groupKey, name);
  }
  Status DeleteChunk(std::string_view groupKey, std::string_view name, int64_t index) {
    return DeleteChunkContext(Context::Background(), groupKey, name, index);
  }
  Status DeleteFile(std::string_view groupKey, std::string_view name) {
    return DeleteFileContext(Context::Background(), groupKey, name);
  }
  Result<int64_t> GetChunkCount(std::string_view groupKey, std::string_view name) {
    return GetChunkCountContext(Context::Background(), groupKey, name);
  }
  Result<bool> HasChunkAtOrAbove(std::string_view groupKey, std::string_view name, int64_t index) {
    return HasChunkAtOrAboveContext(Context::Background(), groupKey, name, index);
  }

  // The tables belong to the server: these do nothing.
  Status InitSchema(std::string_view) { return Ok(); }
  Status DropTable(std::string_view) { return Ok(); }

  // The main pool, for its statistics (none until connected).
  std::shared_ptr<PGPool> DB() const;

 private:
  Result<PGRows> exec(const Context& ctx, std::string_view groupKey, PGStatement s,
                      std::initializer_list<PGParam> params);
  std::shared_ptr<PGPool> db() const;

  PGManagerOptions options_;
  mutable std::mutex mu_;
  std::string dsn_;
  std::shared_ptr<PGPool> db_;
  std::shared_ptr<PGPool> folderDB_;
  bool view_ = false;
};

}  // namespace pelorvane::core
