// The one query an offline request may carry: GET "/api/pv/offline/requests"
// with exactly one "roomKey" whose decoded value is 1 to 512 bytes and not blank.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

#include "base/error.h"

namespace pelorvane::auth {

bool ValidOfflineQuery(std::string_view path, std::string_view query);

// A result body (200, 201, 202): JSON of at most 1,048,576 bytes, else
// ErrOfflineUnavailable.
Result<nlohmann::json> DecodeOfflineResult(std::string_view body);
// The text of a 507: its first 2,048 bytes as an object whose "code" is
// "room_limit" give ErrOfflineRoomLimit, anything else ErrOfflineFull.
Error OfflineStorageFullError(std::string_view body);

}  // namespace pelorvane::auth
