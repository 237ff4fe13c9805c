// Checks and publication shared by the receiving routes: the expected digest,
// verifying a received temporary file by size, MD5 and stability, and
// publishing it under its final name without ever overwriting one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"

namespace pelorvane::core {

// "received file integrity check failed": every size, digest or stability
// failure of a received file wraps it.
extern const Error ErrReceivedFileIntegrity;
extern const Error ErrInvalidFileDigest;  // "invalid expected file digest"

// What a check saw of an open file or a path (never following a link).
struct ReceivedFileInfo {
  bool regular = false;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool SameFile(const ReceivedFileInfo& o) const { return dev == o.dev && ino == o.ino; }
};
Result<ReceivedFileInfo> statFd(int fd);
Result<ReceivedFileInfo> lstatPath(const std::filesystem::path& path);

// Empty text: no digest. Otherwise 32 hexadecimal digits (either case).
Result<std::optional<Md5Digest>> decodeReceiveMD5(std::string_view text);

// A regular file of size bytes whose MD5 (when expected) matches and that
// did not change while it was read; the information of the open file.
Result<ReceivedFileInfo> verifyReceiveFile(const Context& ctx, int fd, int64_t size,
                                           const std::optional<Md5Digest>& expected);
// Reads the whole file from its start; ctx is tested before every block.
Status verifyPGDownloadDigest(const Context& ctx, int fd, const Md5Digest& expected);

// Links the destination to the temporary file and removes the temporary
// name. Where the file system has no hard links (FAT, exFAT, some network
// mounts) it moves the file instead, again never over an existing name. An
// existing destination fails (ErrExist) and both names stay.
using LinkFunc = int (*)(const char* from, const char* to);
Status publishReceivedFile(const std::filesystem::path& temp, const std::filesystem::path& dest,
                           LinkFunc link = nullptr);

}  // namespace pelorvane::core
