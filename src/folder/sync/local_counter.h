// The room's local change counter, restored when an engine starts.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "folder/store/local_db.h"
#include "folder/store/version_vector.h"

namespace pelorvane::folder {

// A counter that starts at the largest of this device's values in the
// room's own rows (deleted ones included) and the room's counter mark, which
// survives a purge; 0 when there is neither. The mark is raised to the
// restored value, so a later purge keeps it.
Result<std::shared_ptr<localCounter>> RestoreLocalCounterFromDB(const Context& ctx, LocalDB* db,
                                                                 const std::string& roomID,
                                                                 const std::string& selfDeviceID);

// Raises the room's counter mark to the counter's current value.
Status SaveLocalCounterMark(const Context& ctx, LocalDB* db, const std::string& roomID,
                            const std::string& selfDeviceID, const localCounter& counter);

}  // namespace pelorvane::folder
