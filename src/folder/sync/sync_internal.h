// Helpers shared by the files of folder sync.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "folder/store/local_db.h"

namespace pelorvane::folder::sync_internal {

inline Clock& clockOr(Clock* c) { return c ? *c : *Clock::Real(); }
inline int64_t unixNs(Clock* c) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clockOr(c).WallNow().time_since_epoch()).count();
}
inline int64_t unixMs(Clock* c) { return clockOr(c).UnixMilli(); }

// One connection of the pool for fn.
Status withConn(const Context& ctx, LocalDB& db, const std::function<Status(sqlite::Connection&)>& fn);
// fn inside BEGIN IMMEDIATE ... COMMIT on one connection.
Status withTx(const Context& ctx, LocalDB& db, const std::function<Status(sqlite::Connection&)>& fn);

// This device's row of a path (device "self").
struct ownEntry {
  int64_t sequence = 0;
  int type = 0;
  std::string sha256;  // empty when null
  int64_t size = 0;
  std::string vv;      // empty when null
  bool deleted = false;
};
Result<std::optional<ownEntry>> readOwnEntry(const Context& ctx, LocalDB& db, const std::string& roomID,
                                             const std::string& relPath);

// Runs one statement with its values bound in order.
using sqlValue = std::variant<int64_t, std::string_view, std::nullptr_t>;  // nullptr: NULL
Status runSQL(const Context& ctx, sqlite::Connection& c, std::string_view sql, std::initializer_list<sqlValue> args);
Status runSQL(const Context& ctx, LocalDB& db, std::string_view sql, std::initializer_list<sqlValue> args);

// A text in double quotes with JSON escapes, for %q in messages.
std::string quote(std::string_view s);

}  // namespace pelorvane::folder::sync_internal
