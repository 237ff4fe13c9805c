#include "folder/sync/sync_internal.h"

#include "base/json.h"

namespace pelorvane::folder::sync_internal {

Status withConn(const Context& ctx, LocalDB& db, const std::function<Status(sqlite::Connection&)>& fn) {
  auto lease = db.DB().Acquire(ctx);
  if (!lease) return Fail(lease.error());
  return fn(**lease);
}

Status withTx(const Context& ctx, LocalDB& db, const std::function<Status(sqlite::Connection&)>& fn) {
  auto lease = db.DB().Acquire(ctx);
  if (!lease) return Fail(lease.error());
  return (*lease)->Transaction(ctx, fn);
}

std::string quote(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

}  // namespace pelorvane::folder::sync_internal
