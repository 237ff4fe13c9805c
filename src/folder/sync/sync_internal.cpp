/*
 * Gives the sync code its access to the local database: withConn and withTx lease a connection for
 * a callback, and readOwnEntry and runSQL build on them. Errors from leasing, preparing and
 * stepping come back as a failed Status or Result.
 */
#include "folder/sync/sync_internal.h"

#include "base/json.h"

namespace pelorvane::folder::sync_internal {

// The lease lives until fn has returned, so the statements of one callback share a connection.
// Callers that read Changes() after an update depend on that.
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

Result<std::optional<ownEntry>> readOwnEntry(const Context& ctx, LocalDB& db, const std::string& roomID,
                                             const std::string& relPath) {
  std::optional<ownEntry> out;
  auto st = withConn(ctx, db, [&](sqlite::Connection& c) -> Status {
    auto q = c.Prepare(
        "SELECT sequence, type, sha256, version_vector, is_deleted, size FROM local_files "
        "WHERE room_id = ? AND device_id = 'self' AND rel_path = ?");
    if (!q) return Fail(q.error());
    (void)q->Bind(1, std::string_view(roomID));
    (void)q->Bind(2, std::string_view(relPath));
    auto r = q->Step(ctx);
    if (!r) return Fail(r.error());
    // No row is a success with an empty optional, distinct from a failed read.
    if (!*r) return Ok();
    ownEntry e;
    e.sequence = q->Int(0);
    e.type = static_cast<int>(q->Int(1));
    if (!q->IsNull(2)) e.sha256 = q->Text(2);
    if (!q->IsNull(3)) e.vv = q->Text(3);
    e.deleted = q->Int(4) != 0;
    e.size = q->Int(5);
    out = std::move(e);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Status runSQL(const Context& ctx, sqlite::Connection& c, std::string_view sql, std::initializer_list<sqlValue> args) {
  auto q = c.Prepare(sql);
  if (!q) return Fail(q.error());
  // SQLite numbers its parameters from 1, so the order of args must follow the question marks.
  int i = 1;
  for (const auto& a : args) {
    if (const auto* n = std::get_if<int64_t>(&a)) {
      (void)q->Bind(i++, *n);
    } else if (const auto* t = std::get_if<std::string_view>(&a)) {
      (void)q->Bind(i++, *t);
    } else {
      (void)q->BindNull(i++);
    }
  }
  return q->Run(ctx);
}

Status runSQL(const Context& ctx, LocalDB& db, std::string_view sql, std::initializer_list<sqlValue> args) {
  // The connection is given back on return; a caller that needs the number of changed rows must
  // use the overload above inside withConn.
  return withConn(ctx, db, [&](sqlite::Connection& c) { return runSQL(ctx, c, sql, args); });
}

std::string quote(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

}  // namespace pelorvane::folder::sync_internal
