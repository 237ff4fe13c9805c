/*
 * Carries a downloaded file from its journal row to this device's entry in local_files. Saving
 * encodes the entry as JSON under its room and path; recovery decodes the rows, compares each with
 * the file on disk, and either drops the row or records the file. Recording deletes the journal
 * row in the same transaction that writes the entry, so an interrupted install keeps its row and
 * can be replayed. Encoder and decoder must agree on the member names, since saving proves each
 * row by decoding it first.
 */
#include "folder/sync/install_journal.h"

#include <nlohmann/json.hpp>

#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "folder/store/internal_layout.h"
#include "folder/store/scanner.h"
#include "folder/sync/conflicts.h"
#include "folder/sync/sync_internal.h"

namespace pelorvane::folder {

using sync_internal::withConn;
using sync_internal::withTx;
using sync_internal::runSQL;

const Error errInvalidPendingInstall = Error::New("待恢复的同步记录无效，请重试");

Result<std::string> encodePendingInstall(const FileInfo& entry, const pendingTransferIdentity* id) {
  JsonWriter w;
  w.BeginObject();
  appendFileInfoMembers(w, entry);
  // The identity's members sit beside the entry's in one object. Decoding looks members up by name
  // and does not ask for these, so a row reads the same with or without them.
  if (id) appendPendingIdentity(w, *id);
  w.EndObject();
  return w.Finish();
}

namespace {

using json = nlohmann::json;

// Fills f from the object's members. A member without a value leaves its field at the default, and
// the first one that fails to read ends the whole decode.
Status readEntry(const json& o, FileInfo& f) {
  auto str = [&](std::string_view k, std::string& into) -> Status {
    auto v = GetOptionalString(o, k);
    if (!v) return Fail(v.error());
    if (*v) into = std::move(**v);
    return Ok();
  };
  auto i64 = [&](std::string_view k, int64_t& into) -> Status {
    auto v = GetOptionalInt64(o, k);
    if (!v) return Fail(v.error());
    if (*v) into = **v;
    return Ok();
  };
  int64_t type = 0;
  if (auto st = str("rel_path", f.RelPath); !st) return st;
  if (auto st = str("rel_path_lower", f.RelPathLower); !st) return st;
  if (auto st = i64("type", type); !st) return st;
  // The value is mapped rather than cast, because a cast to a 32-bit int could turn 4294967296
  // into 0, a regular file. Every value but 0 and 1 becomes -1, which decodePendingInstall
  // refuses.
  f.Type = type == 0 ? 0 : (type == 1 ? 1 : -1);
  if (auto st = str("sha256", f.SHA256); !st) return st;
  if (auto st = i64("size", f.Size); !st) return st;
  if (auto st = i64("mtime", f.ModTime); !st) return st;
  if (auto it = o.find("version_vector"); it != o.end()) {
    // The vector has its own reader that takes text, so the parsed member is written out again for
    // it.
    auto text = EncodeCompact(*it);
    if (!text) return Fail(text.error());
    if (auto st = f.VersionVector.UnmarshalJSON(*text); !st) return st;
  }
  auto del = GetOptionalBool(o, "is_deleted");
  if (!del) return Fail(del.error());
  f.IsDeleted = del->value_or(false);
  if (auto st = i64("deleted_at", f.DeletedAt); !st) return st;
  if (auto st = i64("block_size", f.BlockSize); !st) return st;
  if (auto st = str("blocks_hash", f.BlocksHash); !st) return st;
  return i64("sequence", f.Sequence);
}

}  // namespace

Result<FileInfo> decodePendingInstall(std::string_view relPath, std::string_view text) {
  JsonParseOptions opts;
  opts.maxBytes = kMaxPendingInstallJSON;
  opts.maxDepth = 8;
  opts.strictDuplicates = true;
  auto j = ParseJson(text, opts);
  if (!j) return Fail(Error::Detailed(errInvalidPendingInstall, j.error().Message()));
  if (!j->is_object()) return Fail(Error::Detailed(errInvalidPendingInstall, "not an object"));
  FileInfo f;
  if (auto st = readEntry(*j, f); !st) return Fail(Error::Detailed(errInvalidPendingInstall, st.error().Message()));
  // relPath is the row's key and f.RelPath comes from its JSON. If they could differ, a replay
  // would act on one path while the row belongs to another.
  if (f.RelPath != relPath) return Fail(Error::Detailed(errInvalidPendingInstall, "names another path"));
  if (f.Type != 0 || f.IsDeleted) return Fail(Error::Detailed(errInvalidPendingInstall, "not a live file"));
  // Only the length is tested here, 64 being the hex form of a SHA-256. recoverPendingInstall
  // compares the value itself with the file's hash.
  if (f.SHA256.size() != 64) return Fail(Error::Detailed(errInvalidPendingInstall, "digest"));
  if (f.Size > kMaxIndexedFileSize) return Fail(Error::Detailed(errInvalidPendingInstall, "size above 16 GiB"));
  return f;
}

Status savePendingInstall(const Context& ctx, LocalDB& db, const std::string& roomID, const FileInfo& entry,
                          const pendingTransferIdentity* id) {
  auto text = encodePendingInstall(entry, id);
  if (!text) return Fail(text.error());
  // A row recovery would refuse blocks every later recovery of the room.
  if (auto ok = decodePendingInstall(entry.RelPath, *text); !ok) return Fail(ok.error());
  return withConn(ctx, db, [&](sqlite::Connection& c) -> Status {
    // A newer version of a path overwrites the JSON of the earlier one, so a replay sees the last
    // version saved. The upsert relies on a unique key over room_id and rel_path.
    auto q = c.Prepare(
        "INSERT INTO pending_installs (room_id, rel_path, file_info_json) VALUES (?, ?, ?) "
        "ON CONFLICT(room_id, rel_path) DO UPDATE SET file_info_json = excluded.file_info_json");
    if (!q) return Fail(q.error());
    (void)q->Bind(1, std::string_view(roomID));
    (void)q->Bind(2, std::string_view(entry.RelPath));
    (void)q->Bind(3, std::string_view(*text));
    return q->Run(ctx);
  });
}

namespace {

// Forgets a row without recording anything. recoverPendingInstall uses it when the file on disk is
// not the journalled version.
Status deleteJournalRow(const Context& ctx, LocalDB& db, const std::string& roomID, const std::string& rel) {
  return withConn(ctx, db, [&](sqlite::Connection& c) {
    return runSQL(ctx, c, "DELETE FROM pending_installs WHERE room_id = ? AND rel_path = ?", {roomID, rel});
  });
}

}  // namespace

Status recordDownloadedFile(const Context& ctx, LocalDB& db, const std::string& roomID, const FileInfo& entry,
                            const DownloadContent& content) {
  const std::string vv = entry.VersionVector.MarshalJSON();
  // An entry without a block size gets the one chosen for the file's length. recoverPendingInstall
  // repeats this rule and must stay in step with it, because the blocks it hands over are already
  // cut.
  const int64_t blockSize = entry.BlockSize > 0 ? entry.BlockSize : blockSizeForFile(content.Size);
  if (!content.Blocks) return Fail("recordDownloadedFile: no content");
  // The blocks are computed before the transaction opens, so hashing a large file does not keep
  // the database in a transaction, and a read error leaves it untouched.
  auto cb = content.Blocks(blockSize);
  if (!cb) return Fail(cb.error());
  const int64_t now = sync_internal::unixNs(ctx.clock().get());
  // The entry and the queue row are stamped in nanoseconds, the history in milliseconds:
  // 5,000,000,000 becomes 5,000.
  const int64_t nowMs = now / 1000000;
  return withTx(ctx, db, [&](sqlite::Connection& tx) -> Status {
    // Holds the sequence of the existing row, if there is one. That row is updated in place and
    // keeps its sequence; otherwise the insert below supplies a new one. The block rows refer to
    // it either way.
    std::optional<int64_t> seq;
    {
      auto q = tx.Prepare("SELECT sequence FROM local_files WHERE room_id = ? AND device_id = 'self' AND rel_path = ?");
      if (!q) return Fail(q.error());
      (void)q->Bind(1, std::string_view(roomID));
      (void)q->Bind(2, std::string_view(entry.RelPath));
      auto r = q->Step(ctx);
      if (!r) return Fail(r.error());
      if (*r) seq = q->Int(0);
    }
    const std::string lower = LowerPath(entry.RelPath);
    // Binds the eight values both statements share, in the same order. The UPDATE has them at 1 to
    // 8 with the sequence at 9; the INSERT has room and path at 1 and 2 and these at 3 to 10. A
    // new column has to be added to both statements and here.
    auto bindRow = [&](sqlite::Statement& q, int from) {
      (void)q.Bind(from, std::string_view(lower));
      (void)q.Bind(from + 1, std::string_view(cb->sha256));
      (void)q.Bind(from + 2, content.Size);
      (void)q.Bind(from + 3, entry.ModTime);
      (void)q.Bind(from + 4, std::string_view(vv));
      // The row keeps the block size the entry came with, or 0 when it had none, and not the size
      // chosen above for cutting the blocks.
      if (entry.BlockSize > 0) {
        (void)q.Bind(from + 5, entry.BlockSize);
      } else {
        (void)q.Bind(from + 5, int64_t{0});
      }
      if (entry.BlocksHash.empty()) {
        (void)q.BindNull(from + 6);
      } else {
        (void)q.Bind(from + 6, std::string_view(entry.BlocksHash));
      }
      (void)q.Bind(from + 7, now);
    };
    if (seq) {
      // The old blocks go first because the row keeps its sequence. If the former version had five
      // blocks and the new one has three, the rows with index 3 and 4 would otherwise stay
      // attached to the new content.
      if (auto st = runSQL(ctx, tx, "DELETE FROM blocks WHERE file_sequence = ?", {*seq}); !st) return st;
      auto q = tx.Prepare(
          "UPDATE local_files SET rel_path_lower = ?, type = 0, sha256 = ?, size = ?, mtime = ?, version_vector = ?, "
          "is_deleted = 0, deleted_at = NULL, block_size = ?, blocks_hash = ?, last_modified_by_self_at = ? "
          "WHERE sequence = ?");
      if (!q) return Fail(q.error());
      bindRow(*q, 1);
      (void)q->Bind(9, *seq);
      if (auto st = q->Run(ctx); !st) return st;
    } else {
      auto q = tx.Prepare(
          "INSERT INTO local_files (room_id, device_id, rel_path, rel_path_lower, type, sha256, size, mtime, "
          "version_vector, is_deleted, deleted_at, block_size, blocks_hash, last_modified_by_self_at) "
          "VALUES (?, 'self', ?, ?, 0, ?, ?, ?, ?, 0, NULL, ?, ?, ?) RETURNING sequence");
      if (!q) return Fail(q.error());
      (void)q->Bind(1, std::string_view(roomID));
      (void)q->Bind(2, std::string_view(entry.RelPath));
      bindRow(*q, 3);
      auto r = q->Step(ctx);
      if (!r) return Fail(r.error());
      if (!*r) return Fail("recordDownloadedFile: no sequence");
      // The sequence is read while the statement still stands on its returned row.
      seq = q->Int(0);
      if (auto st = q->Run(ctx); !st) return st;
    }
    {
      auto q = tx.Prepare("INSERT INTO blocks (file_sequence, block_index, offset, size, sha256) VALUES (?, ?, ?, ?, ?)");
      if (!q) return Fail(q.error());
      for (const Block& b : cb->blocks) {
        (void)q->Reset();
        (void)q->Bind(1, *seq);
        (void)q->Bind(2, int64_t(b.Index));
        (void)q->Bind(3, b.Offset);
        (void)q->Bind(4, int64_t(b.Size));
        (void)q->Bind(5, std::string_view(b.SHA256));
        if (auto st = q->Run(ctx); !st) return st;
      }
    }
    // The history gets the hash and size actually found in the file, while the queue and conflict
    // statements below match on the values the entry announced.
    FileInfo installed = entry;
    installed.SHA256 = cb->sha256;
    installed.Size = content.Size;
    if (auto st = completeReceiveHistory(ctx, tx, roomID, installed, nowMs); !st) return st;
    // Matching on digest and size as well as path finishes only the queue rows for this version; a
    // queued download of another version of the same path stays as it is.
    if (auto st = runSQL(ctx, tx,
                      "UPDATE download_queue SET state = 'done', progress_bytes = file_total_size, finished_at = ?, "
                      "error_msg = '' WHERE room_id = ? AND rel_path = ? AND expected_sha256 = ? AND file_total_size = ?",
                      {now, roomID, entry.RelPath, entry.SHA256, entry.Size});
        !st) {
      return st;
    }
    // Being part of this transaction, the delete takes effect only together with the new entry.
    // Removed earlier, the row could be gone while the file was still unrecorded.
    if (auto st = runSQL(ctx, tx, "DELETE FROM pending_installs WHERE room_id = ? AND rel_path = ?",
                      {roomID, entry.RelPath});
        !st) {
      return st;
    }
    // Installing the peer's version settles a concurrent-version conflict about exactly that
    // version, so both digest and vector must match. The vector is compared as text, in the form
    // MarshalJSON writes. A conflict being resolved is removed only when the chosen action is
    // accept_peer or keep_both.
    return runSQL(ctx, tx,
               "DELETE FROM conflicts WHERE room_id = ? AND rel_path = ? AND conflict_type = 'version_concurrent' "
               "AND peer_sha256 = ? AND peer_vv = ? AND (status IN ('open', 'failed') OR (status = 'resolving' AND "
               "resolve_action IN ('accept_peer', 'keep_both')))",
               {roomID, entry.RelPath, entry.SHA256, vv});
  });
}

// Runs the cheap tests first: path, existence and size, then the hash. A mismatch means the
// journalled version is not in place, and the row is dropped. Any other failure is returned with
// the row kept, so that a later replay can try again.
Status recoverPendingInstall(const Context& ctx, const BasicFilesystem& fs, LocalDB& db, const std::string& roomID,
                             const FileInfo& entry) {
  const std::string& rel = entry.RelPath;
  if (IsSyncInternalPath(rel)) return deleteJournalRow(ctx, db, roomID, rel);
  auto f = fs.OpenStable(rel);
  if (!f) {
    // Only a missing file proves that there is nothing to record; other open errors say nothing
    // about the content.
    if (errors::Is(f.error(), ErrNotExist)) return deleteJournalRow(ctx, db, roomID, rel);
    return Fail(f.error());
  }
  auto atOpen = f->Stat();
  if (!atOpen) return Fail(atOpen.error());
  // A different length already rules out the same content, so the file need not be read.
  if (atOpen->size != entry.Size) return deleteJournalRow(ctx, db, roomID, rel);
  DownloadContent content;
  content.Size = atOpen->size;
  File& file = *f;
  // Hash first, so that a different content only forgets the row.
  const int64_t blockSize = entry.BlockSize > 0 ? entry.BlockSize : blockSizeForFile(content.Size);
  auto cb = ComputeBlocks(
      [&](uint8_t* buf, size_t n) -> Result<size_t> {
        // Checked before each read, so a cancelled context stops the hashing of a large file
        // partway.
        if (ctx.Done()) return Fail(ctx.Err());
        return file.Read(buf, n);
      },
      blockSize);
  if (!cb) return Fail(stableReadError(cb.error()));
  // This precedes the digest test on purpose: a file that fails validation returns an error and
  // keeps its row, instead of being judged by a hash that may not describe it.
  if (auto st = fs.ValidateStable(rel, file, *atOpen); !st) return Fail(st.error());
  if (cb->sha256 != entry.SHA256) return deleteJournalRow(ctx, db, roomID, rel);
  ComputedBlocks done = std::move(*cb);
  // Gives recordDownloadedFile the blocks already computed, so the file is not read twice. The
  // requested size is ignored, which holds because both functions derive it by the same rule.
  content.Blocks = [&](int64_t) -> Result<ComputedBlocks> { return done; };
  return recordDownloadedFile(ctx, db, roomID, entry, content);
}

Status recoverPendingInstalls(const Context& ctx, const BasicFilesystem& fs, LocalDB& db, const std::string& roomID,
                              const std::string& relPath) {
  if (ctx.Done()) return Fail(ctx.Err());
  // The rows are collected first and replayed after withConn has returned, because each replay
  // uses the database itself and deletes from the table being read here.
  std::vector<FileInfo> rows;
  auto st = withConn(ctx, db, [&](sqlite::Connection& c) -> Status {
    auto q = c.Prepare(relPath.empty()
                           ? "SELECT rel_path, file_info_json FROM pending_installs WHERE room_id = ? ORDER BY rel_path"
                           : "SELECT rel_path, file_info_json FROM pending_installs WHERE room_id = ? AND rel_path = ?");
    if (!q) return Fail(q.error());
    (void)q->Bind(1, std::string_view(roomID));
    // The second placeholder exists only in the query for a single path.
    if (!relPath.empty()) (void)q->Bind(2, std::string_view(relPath));
    for (;;) {
      auto r = q->Step(ctx);
      if (!r) return Fail(r.error());
      if (!*r) return Ok();
      auto f = decodePendingInstall(q->Text(0), q->Text(1));
      // Decoding every row before the first replay is what lets one invalid row stop the run with
      // no file recorded. The detailed reason is replaced by the plain error.
      if (!f) return Fail(errInvalidPendingInstall);
      rows.push_back(std::move(*f));
    }
  });
  if (!st) return st;
  for (const FileInfo& f : rows) {
    auto one = recoverPendingInstall(ctx, fs, db, roomID, f);
    if (one) continue;
    // Over a whole room, one busy file must not hold up the others, and its row stays for the next
    // run. A caller asking for a single path gets the error instead. Other errors end the loop,
    // with earlier rows already replayed.
    if (relPath.empty() && errors::Is(one.error(), errFileInUse)) continue;
    return one;
  }
  return Ok();
}

}  // namespace pelorvane::folder
