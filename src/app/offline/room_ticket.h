// Tickets of shared-room uploads: one small file per identity, room, file
// name and content, holding the request id of the file's registration, so
// that a registration that failed on the way is repeated with the same id.
// Files are made, read and removed only under the folder's "write.lock".
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorvane::app {

extern const Error ErrTicketLock;    // "无法保存房间上传记录，请重试"
extern const Error ErrTicketWrite;   // "无法保存房间上传记录"
extern const Error ErrTicketBroken;  // "房间上传记录不可用"

struct RoomUploadTicket {
  std::string requestID;
  std::filesystem::path path;
  // The file as loaded (without following links).
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::optional<Identity> info;

  // Removes the ticket when its path still names the same file with the
  // same content; reports nothing.
  void release() const;
};

// The ticket's file name: lower-case hex SHA-256 of scope, room, file name
// and digest joined by NUL bytes.
std::string RoomTicketName(std::string_view scope, std::string_view room, std::string_view fileName,
                           std::string_view digestHex);

Result<RoomUploadTicket> LoadRoomUploadTicket(const std::filesystem::path& dir, std::string_view scope,
                                              std::string_view room, std::string_view fileName,
                                              std::string_view digestHex);

}  // namespace pelorvane::app
