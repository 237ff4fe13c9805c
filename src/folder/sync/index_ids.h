// Index ids: a random non-zero 64-bit name of one history of a device's
// index for one room. A peer that announces a new id loses what was stored
// from it. Stored signed in index_ids, written to JSON unsigned.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "folder/store/local_db.h"

namespace pelorvane::folder {

Result<uint64_t> GenerateIndexID();
// The same from a given random source (tests).
Result<uint64_t> generateIndexIDFrom(const std::function<Status(std::span<uint8_t>)>& rand);

// The room's own id, created on first use; concurrent callers of a new room
// all get the one id that was stored.
Result<uint64_t> GetOrCreateSelfIndexID(const Context& ctx, LocalDB* db, const std::string& roomID,
                                        Clock* clock = nullptr);

// Stores a peer's announced id in one transaction: new -> inserted, same ->
// last_handshake_at touched, other -> the peer's remote_files rows deleted
// and its received-sequence mark reset.
Status ReconcilePeerIndex(const Context& ctx, LocalDB* db, const std::string& roomID, const std::string& peerDeviceID,
                          uint64_t announced, Clock* clock = nullptr);

// Resets a peer's received-sequence mark when the rows stored from it end
// below that mark.
Status RecoverFromIndexIDLoss(const Context& ctx, LocalDB* db, const std::string& roomID);

}  // namespace pelorvane::folder
