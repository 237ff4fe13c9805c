/*
 * Keeps a room's change counter from restarting below a value this device has already stored.
 * Restoring takes the largest value found in the room's own rows and its stored mark, raises the
 * mark to it, and starts a counter there. Saving raises the mark to the counter's present value,
 * so the number outlives the rows it came from.
 */
#include "folder/sync/local_counter.h"

#include <algorithm>

#include "folder/sync/sync_internal.h"

namespace pelorvane::folder {

Result<std::shared_ptr<localCounter>> RestoreLocalCounterFromDB(const Context& ctx, LocalDB* db,
                                                                 const std::string& roomID,
                                                                 const std::string& selfDeviceID) {
  if (!db) return Fail("RestoreLocalCounterFromDB: nil db");
  if (roomID.empty() || selfDeviceID.empty()) return Fail("RestoreLocalCounterFromDB: empty roomID or selfDeviceID");
  uint64_t top = 0;
  // Rows and mark are read, and the mark raised, in one transaction, so all three steps work on
  // the same state.
  auto st = sync_internal::withTx(ctx, *db, [&](sqlite::Connection& c) -> Status {
    auto q = c.Prepare("SELECT version_vector FROM local_files WHERE room_id = ? AND device_id = 'self'");
    if (!q) return Fail(Error::Wrap(q.error(), "RestoreLocalCounterFromDB: query"));
    (void)q->Bind(1, std::string_view(roomID));
    for (;;) {
      auto r = q->Step(ctx);
      if (!r) return Fail(Error::Wrap(r.error(), "RestoreLocalCounterFromDB: rows"));
      if (!*r) break;
      // A missing or unreadable vector adds nothing to the maximum and does not stop the restore.
      if (q->IsNull(0)) continue;
      Vector v;
      if (!v.UnmarshalJSON(q->Text(0))) continue;
      top = std::max(top, v.CounterValue(selfDeviceID));
    }
    auto mark = ReadCounterMark(ctx, c, roomID, selfDeviceID);
    if (!mark) return Fail(Error::Wrap(mark.error(), "RestoreLocalCounterFromDB: query"));
    // With rows at 7 and 4, a mark of 9 starts the counter at 9; a mark of 5 starts it at 7 and is
    // itself raised to 7.
    top = std::max(top, *mark);
    if (auto s = RaiseCounterMark(ctx, c, roomID, selfDeviceID, top); !s) {
      return Fail(Error::Wrap(s.error(), "RestoreLocalCounterFromDB: mark"));
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return std::make_shared<localCounter>(top);
}

Status SaveLocalCounterMark(const Context& ctx, LocalDB* db, const std::string& roomID,
                            const std::string& selfDeviceID, const localCounter& counter) {
  if (!db) return Fail("SaveLocalCounterMark: nil db");
  if (roomID.empty() || selfDeviceID.empty()) return Fail("SaveLocalCounterMark: empty roomID or selfDeviceID");
  // The value is taken once, before the transaction, so increments made after this point are left
  // to a later save.
  const uint64_t v = counter.Peek();
  return sync_internal::withTx(ctx, *db, [&](sqlite::Connection& c) {
    return RaiseCounterMark(ctx, c, roomID, selfDeviceID, v);
  });
}

}  // namespace pelorvane::folder
