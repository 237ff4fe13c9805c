// The index this device sends: its own entries of a room from the folder
// database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "folder/store/local_db.h"
#include "folder/sync/envelope.h"
#include "folder/sync/peer_payloads.h"

namespace pelorvane::folder {

// Bounds of one index message this device sends: the entries a receiver
// reads, and the room socket frame that carries the envelope. A larger index
// goes as several messages, the first of them of the asked type and the rest
// "index_update".
struct IndexSendBounds {
  size_t maxEntries = kMaxIndexEntries;
  size_t maxFrameBytes = kMaxEnvelopeFrameBytes;
};

// The room's own entries with a sequence above since (0: the complete
// index) under the room's own index id; maxChange, when given, receives the
// highest change value of the rows read.
Result<IndexPayload> BuildIndexUpdate(const Context& ctx, LocalDB* db, const std::string& roomID, int64_t since,
                                      int64_t* maxChange = nullptr);

// The room's own entries whose change value (the room's counter of changes
// to own rows) is above sinceChange, in change order, and the highest change
// value of the room's own rows read (sinceChange when there is none). A
// peer holding the entries up to a change value needs only those above it.
struct OwnIndexChanges {
  IndexPayload payload;
  int64_t upTo = 0;
  int64_t ownRows = 0;  // the room's own rows in all
};
Result<OwnIndexChanges> BuildOwnIndexChanges(const Context& ctx, LocalDB* db, const std::string& roomID,
                                             int64_t sinceChange);

// Those entries in ascending sequence order (byChange: the change values
// above since, in change order); internal paths and rows whose vector does
// not read are left out, their change values still count in maxChange. A
// failure of the row iteration comes with the entries read before it.
struct LocalFilesSince {
  std::vector<FileInfo> files;
  int64_t maxChange = 0;
  Error err;
};
LocalFilesSince selectLocalFilesSince(const Context& ctx, LocalDB& db, const std::string& roomID, int64_t since,
                                      bool byChange = false);

}  // namespace pelorvane::folder
