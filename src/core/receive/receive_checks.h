// Checks and publication shared by the receiving routes: the expected digest,
// the uniquely named temporary file, positioned reads and writes, verifying
// a received temporary file by size, MD5 and stability, and publishing it
// under its final name without ever overwriting one.
//
// core/receive: what every receiving route shares: the digest, the temporary
// file, the checks of a received file and its publication, numbered names.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"

namespace pelorvane::core {

// "received file integrity check failed": every size, digest or stability
// failure of a received file wraps it.
extern const Error ErrReceivedFileIntegrity;
extern const Error ErrInvalidFileDigest;  // "invalid expected file digest"
extern const Error ErrUnexpectedEOF;      // "unexpected EOF": the source is shorter than planned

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

// A new "<prefix><random digits>.tmp" beside dest, created exclusively and
// never through a link.
Result<std::pair<std::filesystem::path, UniqueFd>> createReceiveStage(const std::filesystem::path& dest,
                                                                      std::string_view prefix, mode_t mode);
// pwrite(2) until all of data is at offset; errors name the temporary file.
Status writeReceivedAt(int fd, ByteView data, int64_t offset);
// pread(2) at offset until out is full or the file ends; the bytes read.
// Errors name the upload source.
Result<size_t> readAtMostAt(int fd, std::span<uint8_t> out, int64_t offset);
// The same for exactly out.size() bytes; ErrUnexpectedEOF when the file ends first.
Status readExactlyAt(int fd, std::span<uint8_t> out, int64_t offset);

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
