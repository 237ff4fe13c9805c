#include "core/pgrelay/pg_manager.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/pgrelay/pg_dsn.h"
#include "core/pgrelay/pg_pool.h"

namespace pelorvane::core {

const Error ErrInvalidGroupKey = Error::New("invalid groupKey: only [a-zA-Z0-9] is allowed");
const Error ErrPGManagerNil = Error::New("pg manager nil");
const Error ErrPGChunkTooLarge = Error::New("database chunk is larger than allowed");

namespace {

constexpr int kMaxOpen = 12;
constexpr Duration kMainLifetime = std::chrono::minutes(10);
constexpr Duration kFolderIdle = std::chrono::seconds(60);

bool validGroupKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// A row of a poll: index, the data's length, the data when within maxBytes.
Result<PGChunk> chunkOf(const PGRows& rows, int64_t maxBytes, int64_t* tooLargeIndex) {
  if (rows.Rows() < 1) return Fail(ErrNoRows);
  auto index = rows.Int(0, 0);
  if (!index) return Fail(index.error());
  if (rows.IsNull(0, 1)) return PGChunk{*index, {}};  // no data at all
  auto length = rows.Int(0, 1);
  if (!length) return Fail(length.error());
  ByteView data = rows.Bytes(0, 2);
  if (*length > maxBytes || static_cast<int64_t>(data.size()) > maxBytes) {
    if (tooLargeIndex) *tooLargeIndex = *index;
    return Fail(Error::Detailed(ErrPGChunkTooLarge,
                                fmt::format("chunk {} holds {} bytes, at most {}", *index, *length, maxBytes)));
  }
  if (static_cast<int64_t>(data.size()) != *length) return Fail("database chunk length does not match its data");
  return PGChunk{*index, Bytes(data.begin(), data.end())};
}

}  // namespace

Result<std::string> transferTableName(std::string_view groupKey) {
  if (!validGroupKey(groupKey)) return Fail(ErrInvalidGroupKey);
  return "transfer_" + std::string(groupKey);
}

std::string pgStatementText(PGStatement s, std::string_view table) {
  std::string t = "\"" + std::string(table) + "\"";
  switch (s) {
    case PGStatement::Insert: return "INSERT INTO " + t + " (file_name, chunk_idx, data) VALUES ($1, $2, $3)";
    case PGStatement::Upsert:
      return "INSERT INTO " + t +
             " (file_name, chunk_idx, data) VALUES ($1, $2, $3)\n\t\tON CONFLICT (file_name, chunk_idx) DO UPDATE SET "
             "data=EXCLUDED.data";
    case PGStatement::PollNext:
      return "SELECT chunk_idx, octet_length(data), CASE WHEN octet_length(data) <= $3 THEN data END FROM " + t +
             " WHERE file_name = $1 AND chunk_idx > $2 ORDER BY chunk_idx ASC LIMIT 1";
    case PGStatement::PollLowest:
      return "SELECT chunk_idx, octet_length(data), CASE WHEN octet_length(data) <= $2 THEN data END FROM " + t +
             " WHERE file_name = $1 ORDER BY chunk_idx ASC LIMIT 1";
    case PGStatement::DeleteOne: return "DELETE FROM " + t + " WHERE file_name = $1 AND chunk_idx = $2";
    case PGStatement::DeleteAll: return "DELETE FROM " + t + " WHERE file_name = $1";
    case PGStatement::Count: return "SELECT COUNT(*) FROM " + t + " WHERE file_name = $1";
    case PGStatement::ExistsAtOrAbove: return "SELECT 1 FROM " + t + " WHERE file_name = $1 AND chunk_idx >= $2 LIMIT 1";
    case PGStatement::DeleteChunks: return "DELETE FROM " + t + " WHERE file_name = $1 AND chunk_idx >= 0";
    case PGStatement::OwnerRead:
      return "SELECT octet_length(data), CASE WHEN octet_length(data) <= $2 THEN data END FROM " + t +
             " WHERE file_name = $1 AND chunk_idx = -1";
    case PGStatement::OwnerClaim:
      return "INSERT INTO " + t +
             " (file_name, chunk_idx, data) VALUES ($1, -1, $2) ON CONFLICT (file_name, chunk_idx) DO NOTHING "
             "RETURNING chunk_idx";
    case PGStatement::OwnerReplace:
      return "UPDATE " + t + " SET data = $3 WHERE file_name = $1 AND chunk_idx = -1 AND data = $2 RETURNING chunk_idx";
    case PGStatement::ClearUnlessOwned:
      return "WITH other AS (SELECT 1 FROM " + t +
             " WHERE file_name = $1 AND chunk_idx = -1 AND position($2 in data) <> 1), gone AS (DELETE FROM " + t +
             " WHERE file_name = $1 AND NOT EXISTS (SELECT 1 FROM other) RETURNING 1) "
             "SELECT NOT EXISTS (SELECT 1 FROM other)";
  }
  return "";
}

PGManager::PGManager(std::string dsn, PGManagerOptions options) : options_(std::move(options)), dsn_(std::move(dsn)) {}

PGManager::~PGManager() { (void)Close(); }

void PGManager::SetDSN(std::string dsn) {
  std::lock_guard lk(mu_);
  dsn_ = std::move(dsn);
}

std::shared_ptr<PGPool> PGManager::db() const {
  std::lock_guard lk(mu_);
  return db_;
}

std::shared_ptr<PGPool> PGManager::DB() const { return db(); }

bool PGManager::Connected() const { return db() != nullptr; }

Status PGManager::ConnectContext(const Context& ctx) {
  std::string dsn;
  {
    std::lock_guard lk(mu_);
    if (db_) return Ok();
    dsn = dsn_;
  }
  auto secured = securePGConnectDSN(dsn);
  if (!secured) return Fail(secured.error());
  auto bounded = boundedPGConnectDSN(ctx, *secured);
  if (!bounded) return Fail(bounded.error());
  auto main = PGPool::Open(*bounded, {.maxOpen = kMaxOpen, .maxLifetime = kMainLifetime, .clock = options_.clock});
  if (!main) return Fail(main.error());
  if (auto ping = (*main)->Ping(ctx); !ping) {
    (void)(*main)->Close();
    return Fail(ping.error());
  }
  auto folder = PGPool::Open(*bounded, {.maxOpen = kMaxOpen,
                                        .maxIdleTime = kFolderIdle,
                                        .socketWatchdog = options_.folderWatchdog,
                                        .clock = options_.clock});
  if (!folder) {
    (void)(*main)->Close();
    return Fail(folder.error());
  }
  std::lock_guard lk(mu_);
  folderDB_ = std::move(*folder);
  db_ = std::move(*main);
  return Ok();
}

Status PGManager::Close() {
  std::shared_ptr<PGPool> main, folder;
  {
    std::lock_guard lk(mu_);
    main = std::move(db_);
    db_.reset();
    folder = folderDB_;
  }
  if (view_) return Ok();
  if (folder) (void)folder->Close();
  if (main) return main->Close();
  return Ok();
}

std::shared_ptr<PGManager> PGManager::FolderContent() {
  std::shared_ptr<PGPool> folder;
  {
    std::lock_guard lk(mu_);
    folder = folderDB_;
  }
  if (!folder) {
    if (auto self = weak_from_this().lock()) return self;
    return std::shared_ptr<PGManager>(std::shared_ptr<void>(), this);  // not owned by a shared_ptr
  }
  auto view = std::make_shared<PGManager>(std::string(), options_);
  view->db_ = std::move(folder);
  view->view_ = true;
  return view;
}

Result<PGRows> PGManager::exec(const Context& ctx, std::string_view groupKey, PGStatement s,
                               std::initializer_list<PGParam> params) {
  auto table = transferTableName(groupKey);
  if (!table) return Fail(table.error());
  auto pool = db();
  if (!pool) return Fail(ErrPGDBClosed);
  return pool->Exec(ctx, pgStatementText(s, *table), std::span<const PGParam>(params.begin(), params.size()));
}

Status PGManager::UploadChunkContext(const Context& ctx, std::string_view groupKey, std::string_view name,
                                     int64_t index, ByteView data) {
  auto r = exec(ctx, groupKey, PGStatement::Insert, {PGParam::Text(name), PGParam::Int8(index), PGParam::Bytea(data)});
  if (!r) return Fail(r.error());
  return Ok();
}

Status PGManager::UpsertChunkContext(const Context& ctx, std::string_view groupKey, std::string_view name,
                                     int64_t index, ByteView data) {
  auto r = exec(ctx, groupKey, PGStatement::Upsert, {PGParam::Text(name), PGParam::Int8(index), PGParam::Bytea(data)});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<PGChunk> PGManager::PollChunkContext(const Context& ctx, std::string_view groupKey, std::string_view name,
                                            int64_t after, int64_t maxBytes, int64_t* tooLargeIndex) {
  maxBytes = std::max<int64_t>(maxBytes, 0);
  auto r = exec(ctx, groupKey, PGStatement::PollNext,
                {PGParam::Text(name), PGParam::Int8(after), PGParam::Int8(maxBytes)});
  if (!r) return Fail(r.error());
  return chunkOf(*r, maxBytes, tooLargeIndex);
}

Result<PGChunk> PGManager::PollAnyChunkContext(const Context& ctx, std::string_view groupKey, std::string_view name,
                                               int64_t maxBytes, int64_t* tooLargeIndex) {
  maxBytes = std::max<int64_t>(maxBytes, 0);
  auto r = exec(ctx, groupKey, PGStatement::PollLowest, {PGParam::Text(name), PGParam::Int8(maxBytes)});
  if (!r) return Fail(r.error());
  return chunkOf(*r, maxBytes, tooLargeIndex);
}

Status PGManager::DeleteChunkContext(const Context& ctx, std::string_view groupKey, std::string_view name,
                                     int64_t index) {
  auto r = exec(ctx, groupKey, PGStatement::DeleteOne, {PGParam::Text(name), PGParam::Int8(index)});
  if (!r) return Fail(r.error());
  return Ok();
}

Status PGManager::DeleteFileContext(const Context& ctx, std::string_view groupKey, std::string_view name) {
  auto r = exec(ctx, groupKey, PGStatement::DeleteAll, {PGParam::Text(name)});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<Bytes> PGManager::ReadStreamOwnerContext(const Context& ctx, std::string_view groupKey, std::string_view name,
                                                int64_t maxBytes) {
  maxBytes = std::max<int64_t>(maxBytes, 0);
  auto r = exec(ctx, groupKey, PGStatement::OwnerRead, {PGParam::Text(name), PGParam::Int8(maxBytes)});
  if (!r) return Fail(r.error());
  if (r->Rows() < 1) return Fail(ErrNoRows);
  auto length = r->Int(0, 0);
  if (!length) return Fail(length.error());
  if (*length > maxBytes || r->IsNull(0, 1)) {
    return Fail(Error::Detailed(ErrPGChunkTooLarge, fmt::format("owner mark holds {} bytes, at most {}", *length, maxBytes)));
  }
  ByteView data = r->Bytes(0, 1);
  return Bytes(data.begin(), data.end());
}

Result<bool> PGManager::ClaimStreamOwnerContext(const Context& ctx, std::string_view groupKey, std::string_view name,
                                                ByteView data) {
  auto r = exec(ctx, groupKey, PGStatement::OwnerClaim, {PGParam::Text(name), PGParam::Bytea(data)});
  if (!r) return Fail(r.error());
  return r->Rows() > 0;
}

Result<bool> PGManager::ReplaceStreamOwnerContext(const Context& ctx, std::string_view groupKey,
                                                  std::string_view name, ByteView was, ByteView data) {
  auto r = exec(ctx, groupKey, PGStatement::OwnerReplace, {PGParam::Text(name), PGParam::Bytea(was), PGParam::Bytea(data)});
  if (!r) return Fail(r.error());
  return r->Rows() > 0;
}

Result<bool> PGManager::ClearStreamUnlessOwnedContext(const Context& ctx, std::string_view groupKey,
                                                      std::string_view name, ByteView ownPrefix) {
  auto r = exec(ctx, groupKey, PGStatement::ClearUnlessOwned, {PGParam::Text(name), PGParam::Bytea(ownPrefix)});
  if (!r) return Fail(r.error());
  if (r->Rows() < 1 || r->IsNull(0, 0)) return Fail("clear of a stream returned no answer");
  ByteView b = r->Bytes(0, 0);
  return b.size() == 1 && b[0] != 0;
}

Status PGManager::DeleteChunksContext(const Context& ctx, std::string_view groupKey, std::string_view name) {
  auto r = exec(ctx, groupKey, PGStatement::DeleteChunks, {PGParam::Text(name)});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<int64_t> PGManager::GetChunkCountContext(const Context& ctx, std::string_view groupKey, std::string_view name) {
  auto r = exec(ctx, groupKey, PGStatement::Count, {PGParam::Text(name)});
  if (!r) return Fail(r.error());
  return r->Int(0, 0);
}

Result<bool> PGManager::HasChunkAtOrAboveContext(const Context& ctx, std::string_view groupKey,
                                                 std::string_view name, int64_t index) {
  auto r = exec(ctx, groupKey, PGStatement::ExistsAtOrAbove, {PGParam::Text(name), PGParam::Int8(index)});
  if (!r) return Fail(r.error());
  return r->Rows() > 0;
}

}  // namespace pelorvane::core
