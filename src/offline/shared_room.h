// Shared rooms: the join link's token, a room's valid file by id, and the
// request ids that name tickets and downloads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "offline/records.h"

namespace pelorvane::offline {

extern const Error ErrInviteLink;  // "请粘贴完整的 Pelorvane 房间邀请链接"

// The token of a join link "https://" + consoleHost + "/pelorvane/join#i="
// + 43 characters of strict unpadded URL-safe Base64 of 32 bytes; blanks
// around the link are trimmed.
Result<std::string> InviteToken(std::string_view link, std::string_view consoleHost);

// The first file of the room with this id whose id and version id are
// offline ids and whose size is at most 10 GiB; else ErrUploadFile.
Result<OfflineSharedFile> FindSharedFile(const OfflineSharedRoom& room, std::string_view id);

// A UUID in canonical lower-case text that is not all zeros.
bool IsCanonicalRequestID(std::string_view text);

}  // namespace pelorvane::offline
