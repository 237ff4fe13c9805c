// Helpers shared by the files of folder sync.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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

// A text in double quotes with JSON escapes, for %q in messages.
std::string quote(std::string_view s);

}  // namespace pelorvane::folder::sync_internal
