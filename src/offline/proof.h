// What an approval and a room binding prove locally: that a shared file on
// disk is still exactly the offered one, and that the room socket's TLS
// session reached the product server or the account host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pelorvane::websocket {
struct TLSState;
}

namespace pelorvane::offline {

extern const Error ErrFileUnverified;  // "无法验证共享文件，请重新添加文件后再试"

inline constexpr size_t kDigestReadBytes = 262144;

// The file's SHA-256 (64 lower-case digits) after one read in 256 KiB blocks
// that proves it is a regular file of size bytes whose MD5 is md5Hex (any
// case), unchanged in identity, size and modification time while read.
// Every failure but ctx's end is ErrFileUnverified.
Result<std::string> FileDigest(const Context& ctx, const std::filesystem::path& path, int64_t size,
                               std::string_view md5Hex);

// The room socket's TLS check: a complete handshake, a verified first chain
// whose every certificate is valid at now, a server name sent that equals
// (ignoring case) defaultHost or accountHost, and the chain's first
// certificate valid for that name. accountHost empty: never.
bool VerifiedOfflineTLS(std::string_view accountHost, std::string_view defaultHost, const websocket::TLSState* state,
                        WallTime now);

}  // namespace pelorvane::offline
