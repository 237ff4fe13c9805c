/*
 * Keeps the rows of index_ids, looked up by room and device, with the local device under the name
 * self. A peer's row pairs its index id with a mark of how far its sequence has been received, and
 * remote_files holds the entries behind that mark. A changed id discards the entries and the mark
 * together, while the recovery pass resets a mark that the stored entries no longer reach.
 */
#include "folder/sync/index_ids.h"

#include <vector>

#include "base/crypto.h"
#include "folder/sync/sync_internal.h"

namespace pelorvane::folder {

using namespace sync_internal;

// A zero is rolled again, three rolls in all, because zero is not a valid id. A failing source
// ends the call at once, without another try.
Result<uint64_t> generateIndexIDFrom(const std::function<Status(std::span<uint8_t>)>& rand) {
  for (int i = 0; i < 3; i++) {
    uint8_t b[8];
    if (auto st = rand(b); !st) return Fail(Error::Wrap(st.error(), "GenerateIndexID: rand"));
    uint64_t v = 0;
    // The first byte ends up highest: 00 00 00 00 00 00 01 02 gives 258.
    for (uint8_t x : b) v = (v << 8) | x;
    if (v != 0) return v;
  }
  return Fail("GenerateIndexID: 3 consecutive zero rolls");
}

Result<uint64_t> GenerateIndexID() { return generateIndexIDFrom([](std::span<uint8_t> b) { return RandomFill(b); }); }

namespace {

// The stored id of (room, device), or nullopt when there is no row.
Result<std::optional<uint64_t>> readIndexID(const Context& ctx, sqlite::Connection& c, const std::string& roomID,
                                            const std::string& deviceID) {
  return ReadRoomDeviceU64(ctx, c, "SELECT index_id FROM index_ids WHERE room_id = ? AND device_id = ?", roomID,
                           deviceID);
}

// A new row starts with mark 0, nothing received. The cast keeps the bits: the id 2^64 - 1 is
// stored as -1.
Status insertIndexID(const Context& ctx, sqlite::Connection& c, const std::string& roomID,
                     const std::string& deviceID, uint64_t id, int64_t now) {
  auto q = c.Prepare(
      "INSERT INTO index_ids (room_id, device_id, index_id, last_seen_remote_sequence, last_handshake_at) "
      "VALUES (?, ?, ?, 0, ?)");
  if (!q) return Fail(q.error());
  (void)q->Bind(1, std::string_view(roomID));
  (void)q->Bind(2, std::string_view(deviceID));
  (void)q->Bind(3, static_cast<int64_t>(id));
  (void)q->Bind(4, now);
  return q->Run(ctx);
}

// One statement over (first, room, device) or (room, device) when first is absent.
Status runForDevice(const Context& ctx, sqlite::Connection& c, std::string_view sql, std::vector<int64_t> ints,
                    const std::string& roomID, const std::string& deviceID) {
  auto q = c.Prepare(sql);
  if (!q) return Fail(q.error());
  int n = 1;
  for (int64_t v : ints) (void)q->Bind(n++, v);
  (void)q->Bind(n++, std::string_view(roomID));
  (void)q->Bind(n, std::string_view(deviceID));
  return q->Run(ctx);
}

}  // namespace

Result<uint64_t> GetOrCreateSelfIndexID(const Context& ctx, LocalDB* db, const std::string& roomID, Clock* clock) {
  if (!db) return Fail("GetOrCreateSelfIndexID: nil db");
  if (roomID.empty()) return Fail("GetOrCreateSelfIndexID: empty roomID");
  auto lease = db->DB().Acquire(ctx);
  if (!lease) return Fail(Error::Wrap(lease.error(), "query self index_id"));
  auto got = readIndexID(ctx, **lease, roomID, "self");
  if (!got) return Fail(Error::Wrap(got.error(), "query self index_id"));
  if (*got) return **got;
  auto id = GenerateIndexID();
  if (!id) return Fail(id.error());
  // The read and the insert are separate steps, so another caller can store its id in between.
  // When the insert fails, the row is read again and its id returned, and the one rolled here is
  // dropped; if that finds no id, the insert's error is reported.
  auto ins = insertIndexID(ctx, **lease, roomID, "self", *id, unixNs(clock));
  if (ins) return *id;
  auto again = readIndexID(ctx, **lease, roomID, "self");
  if (again && *again) return **again;
  return Fail(Error::Wrap(ins.error(), "insert self index_id"));
}

Status ReconcilePeerIndex(const Context& ctx, LocalDB* db, const std::string& roomID, const std::string& peerDeviceID,
                          uint64_t announced, Clock* clock) {
  if (!db) return Fail("ReconcilePeerIndex: nil db");
  if (roomID.empty() || peerDeviceID.empty()) return Fail("ReconcilePeerIndex: empty roomID or peerDeviceID");
  const int64_t now = unixNs(clock);
  return withTx(ctx, *db, [&](sqlite::Connection& c) -> Status {
    auto stored = readIndexID(ctx, c, roomID, peerDeviceID);
    if (!stored) return Fail(Error::Wrap(stored.error(), "query peer index_id"));
    if (!*stored) {
      if (auto st = insertIndexID(ctx, c, roomID, peerDeviceID, announced, now); !st) {
        return Fail(Error::Wrap(st.error(), "insert peer index_id"));
      }
      return Ok();
    }
    // Same history: the stored entries and the mark are kept, and only the time moves.
    if (**stored == announced) {
      if (auto st = runForDevice(ctx, c, "UPDATE index_ids SET last_handshake_at = ? WHERE room_id = ? AND device_id = ?",
                                 {now}, roomID, peerDeviceID);
          !st) {
        return Fail(Error::Wrap(st.error(), "touch handshake"));
      }
      return Ok();
    }
    // The old entries' sequences belong to a history that has ended. With id 7 stored, mark 120
    // and 9 announced, the peer's entries go, the id becomes 9 and the mark 0. Both statements
    // share the transaction, so the new id is not stored beside old entries.
    if (auto st = runForDevice(ctx, c, "DELETE FROM remote_files WHERE room_id = ? AND peer_device_id = ?", {}, roomID,
                               peerDeviceID);
        !st) {
      return Fail(Error::Wrap(st.error(), "delete stale remote_files"));
    }
    if (auto st = runForDevice(ctx, c,
                               "UPDATE index_ids SET index_id = ?, last_seen_remote_sequence = 0, last_handshake_at = ? "
                               "WHERE room_id = ? AND device_id = ?",
                               {static_cast<int64_t>(announced), now}, roomID, peerDeviceID);
        !st) {
      return Fail(Error::Wrap(st.error(), "update peer index_id"));
    }
    return Ok();
  });
}

Status RecoverFromIndexIDLoss(const Context& ctx, LocalDB* db, const std::string& roomID) {
  // Also the guard for what follows: it refuses a null db and an empty room. Its lease is released
  // on return, before the next one is acquired.
  if (auto id = GetOrCreateSelfIndexID(ctx, db, roomID); !id) {
    return Fail(Error::Wrap(id.error(), "RecoverFromIndexIDLoss"));
  }
  auto lease = db->DB().Acquire(ctx);
  if (!lease) return Fail(lease.error());
  struct peer {
    std::string id;
    int64_t mark;
  };
  // Peers are gathered first, and the block ends the SELECT before rows of the same table are
  // updated.
  std::vector<peer> peers;
  {
    auto q = (*lease)->Prepare(
        "SELECT device_id, last_seen_remote_sequence FROM index_ids WHERE room_id = ? AND device_id <> 'self'");
    if (!q) return Fail(q.error());
    (void)q->Bind(1, std::string_view(roomID));
    for (;;) {
      auto r = q->Step(ctx);
      if (!r) return Fail(r.error());
      if (!*r) break;
      if (q->IsNull(0) || q->IsNull(1)) continue;
      peers.push_back(peer{q->Text(0), q->Int(1)});
    }
  }
  for (const auto& p : peers) {
    auto q = (*lease)->Prepare("SELECT max(remote_sequence) FROM remote_files WHERE room_id = ? AND peer_device_id = ?");
    if (!q) continue;
    (void)q->Bind(1, std::string_view(roomID));
    (void)q->Bind(2, std::string_view(p.id));
    auto r = q->Step(ctx);
    // A highest stored sequence of 95 against a mark of 120 resets the mark to 0; 120 against 120
    // leaves it. max() over no rows is NULL, so a peer without entries keeps its mark. An error
    // here skips that one peer, and the function still returns Ok.
    if (!r || !*r || q->IsNull(0) || q->Int(0) >= p.mark) continue;
    (void)runForDevice(ctx, **lease, "UPDATE index_ids SET last_seen_remote_sequence = 0 WHERE room_id = ? AND device_id = ?",
                       {}, roomID, p.id);
  }
  return Ok();
}

}  // namespace pelorvane::folder
