// The folder database folder_sync.db: one file per process holding every
// room's index, the peers' indexes, queues, conflicts, versions, the install
// journal and the transfer history, behind one connection pool.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "folder/store/sqlite_pool.h"

namespace pelorvane::folder {

class LocalDB {
 public:
  ~LocalDB();
  // Closes the pool once; later calls return no error.
  Status Close();
  // The one pool every folder component runs its statements through.
  sqlite::Pool& DB() const { return *db_; }
  const std::shared_ptr<sqlite::Pool>& pool() const { return db_; }
  const std::string& Path() const { return path_; }

  // Deletes one room's local index in one transaction; its stored versions
  // stay and its open history rows are closed as 'partial'.
  Status PurgeRoom(const Context& ctx, const std::string& roomID);

  // internal (OpenLocalDB)
  LocalDB(std::shared_ptr<sqlite::Pool> db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}
  Status applyMigrations(const Context& ctx);
  Status applyOne(const Context& ctx, int version, const std::string& name, const std::string& statements);

 private:
  std::shared_ptr<sqlite::Pool> db_;
  std::string path_;
  std::mutex mu_;
  bool closed_ = false;
};

// Validates the path (absolute), opens the pool, checks a connection within
// 3 s of ctx and applies the pending migrations.
Result<std::unique_ptr<LocalDB>> OpenLocalDB(const Context& ctx, const std::string& path);

// The one unsigned 64-bit column that sql (two parameters: room, device)
// selects, or nullopt when it finds no row.
Result<std::optional<uint64_t>> ReadRoomDeviceU64(const Context& ctx, sqlite::Connection& c, std::string_view sql,
                                                  const std::string& roomID, const std::string& deviceID);

// This device's counter mark of a room (0 when none): the highest change
// counter it handed out there, kept by PurgeRoom. Raise never lowers it.
// Counters are unsigned 64-bit values stored in the signed column.
Result<uint64_t> ReadCounterMark(const Context& ctx, sqlite::Connection& c, const std::string& roomID,
                                 const std::string& deviceID);
Status RaiseCounterMark(const Context& ctx, sqlite::Connection& c, const std::string& roomID,
                        const std::string& deviceID, uint64_t value);

// The tables a room's purge empties, in order.
extern const char* const kPurgedRoomTables[10];

}  // namespace pelorvane::folder
