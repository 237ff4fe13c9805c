/*
 * Reads this device's own rows of a room from local_files and packs them into an index payload
 * under the room's own index id. Both builders check their arguments, fetch that id, and then run
 * the same row query, which selects and orders either by sequence or by change value. The query
 * reports a failure in its result struct, and the builders turn that into a failed Result, so rows
 * read before an error are not sent.
 */
#include "folder/sync/index_update.h"

#include <algorithm>

#include "folder/store/internal_layout.h"
#include "folder/sync/index_ids.h"

namespace pelorvane::folder {

LocalFilesSince selectLocalFilesSince(const Context& ctx, LocalDB& db, const std::string& roomID, int64_t since,
                                      bool byChange) {
  LocalFilesSince out;
  // In change order the mark starts at since, so an empty result gives the caller its own position
  // back. In sequence order since is no change value, so the mark starts at 0.
  out.maxChange = byChange ? since : 0;
  auto lease = db.DB().Acquire(ctx);
  if (!lease) {
    out.err = Error::Wrap(lease.error(), "query local_files");
    return out;
  }
  // Both statements must list the same columns in the same order, because the loop reads them by
  // position; change_seq is column 12.
  auto q = (*lease)->Prepare(
      byChange ? "SELECT sequence, rel_path, rel_path_lower, type, sha256, size, mtime, version_vector, is_deleted, "
                 "deleted_at, block_size, blocks_hash, change_seq FROM local_files WHERE room_id = ? AND "
                 "device_id = 'self' AND change_seq > ? ORDER BY change_seq ASC"
               : "SELECT sequence, rel_path, rel_path_lower, type, sha256, size, mtime, version_vector, is_deleted, "
                 "deleted_at, block_size, blocks_hash, change_seq FROM local_files WHERE room_id = ? AND "
                 "device_id = 'self' AND sequence > ? ORDER BY sequence ASC");
  if (!q) {
    out.err = Error::Wrap(q.error(), "query local_files");
    return out;
  }
  (void)q->Bind(1, std::string_view(roomID));
  (void)q->Bind(2, since);
  for (;;) {
    auto r = q->Step(ctx);
    if (!r) {
      out.err = r.error();
      return out;
    }
    if (!*r) break;
    // This comes before both skips below, so a caller resuming from maxChange does not meet the
    // skipped rows again. With since 4 and rows of change 5 (a normal file) and 6 (an internal
    // path), one file comes back and maxChange is 6.
    out.maxChange = std::max(out.maxChange, q->Int(12));
    FileInfo f;
    f.Sequence = q->Int(0);
    f.RelPath = q->Text(1);
    if (IsSyncInternalPath(f.RelPath)) continue;
    f.RelPathLower = q->Text(2);
    f.Type = static_cast<int>(q->Int(3));
    f.SHA256 = q->IsNull(4) ? "" : q->Text(4);
    f.Size = q->Int(5);
    f.ModTime = q->Int(6);
    if (!f.VersionVector.UnmarshalJSON(q->Text(7))) continue;
    f.IsDeleted = q->Int(8) == 1;
    f.DeletedAt = q->IsNull(9) ? 0 : q->Int(9);
    f.BlockSize = q->IsNull(10) ? 0 : q->Int(10);
    f.BlocksHash = q->IsNull(11) ? "" : q->Text(11);
    out.files.push_back(std::move(f));
  }
  return out;
}

Result<IndexPayload> BuildIndexUpdate(const Context& ctx, LocalDB* db, const std::string& roomID, int64_t since,
                                      int64_t* maxChange) {
  if (!db) return Fail("BuildIndexUpdate: nil db");
  if (roomID.empty()) return Fail("BuildIndexUpdate: empty roomID");
  auto id = GetOrCreateSelfIndexID(ctx, db, roomID);
  if (!id) return Fail(Error::Wrap(id.error(), "BuildIndexUpdate: GetOrCreateSelfIndexID"));
  auto rows = selectLocalFilesSince(ctx, *db, roomID, since);
  if (rows.err) return Fail(rows.err);
  if (maxChange) *maxChange = rows.maxChange;
  return IndexPayload{roomID, *id, std::move(rows.files), 0};
}

Result<OwnIndexChanges> BuildOwnIndexChanges(const Context& ctx, LocalDB* db, const std::string& roomID,
                                             int64_t sinceChange) {
  if (!db) return Fail("BuildOwnIndexChanges: nil db");
  if (roomID.empty()) return Fail("BuildOwnIndexChanges: empty roomID");
  auto id = GetOrCreateSelfIndexID(ctx, db, roomID);
  if (!id) return Fail(Error::Wrap(id.error(), "BuildOwnIndexChanges: GetOrCreateSelfIndexID"));
  auto rows = selectLocalFilesSince(ctx, *db, roomID, sinceChange, true);
  if (rows.err) return Fail(rows.err);
  OwnIndexChanges out{IndexPayload{roomID, *id, std::move(rows.files), 0}, rows.maxChange, 0};
  auto lease = db->DB().Acquire(ctx);
  if (!lease) return Fail(Error::Wrap(lease.error(), "query local_files"));
  // The count ignores sinceChange and the skips of the row query, so ownRows also covers internal
  // paths and rows whose vector does not read, and can exceed the number of entries in the
  // payload.
  auto q = (*lease)->Prepare("SELECT COUNT(*) FROM local_files WHERE room_id = ? AND device_id = 'self'");
  if (!q) return Fail(Error::Wrap(q.error(), "query local_files"));
  (void)q->Bind(1, std::string_view(roomID));
  auto r = q->Step(ctx);
  if (!r) return Fail(r.error());
  if (*r) out.ownRows = q->Int(0);
  return out;
}

}  // namespace pelorvane::folder
