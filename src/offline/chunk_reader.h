// An open grant connection that reads one chunk of the file at a time
// through the "pv_offline_read_chunk" procedure of the grant's database.
//
// Every grant, connection and query failure is ErrGrantUnavailable; the
// database's own messages never reach an error or a log.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "config/app_config.h"
#include "offline/grant.h"

namespace pelorvane::offline {

inline constexpr Duration kChunkConnectTimeout = std::chrono::seconds(7);
inline constexpr Duration kChunkReadTimeout = std::chrono::seconds(15);
inline constexpr Duration kChunkWriteTimeout = std::chrono::seconds(10);
inline constexpr int64_t kChunkPacketSlack = 8192;

struct ReaderOptions {
  // The managed database's host suffix (config::kOfflineMySQLHostSuffix).
  std::string providerSuffix;
  // PEM authorities trusted beside the system's roots (in env "dev" the
  // contents of PELORVANE_SIGNALING_CA_FILE); empty: the system's alone.
  std::string extraCAPEM;
};

// The options of this process: the build's provider suffix and, in env
// "dev" only, the authorities of the file PELORVANE_SIGNALING_CA_FILE names
// (read at each call; a regular file of at most 32 KiB of CA certificates).
// A file that cannot be used is ErrGrantUnavailable with the variable, the
// path and what is wrong.
Result<ReaderOptions> ReaderOptionsFor(const config::AppConfig* cfg);

struct Chunk {
  Bytes data;
  std::string digest;  // 64 lower-case hexadecimal digits
};

class Reader {
 public:
  // Validates the grant with the delivery chunk size (OpenRoom: the
  // shared-room one), connects and pings under ctx until the grant's
  // expiry. A refused grant never reaches a connection.
  static Result<std::unique_ptr<Reader>> Open(const Context& ctx, const Grant& grant, const File& file,
                                              const ReaderOptions& options);
  static Result<std::unique_ptr<Reader>> OpenRoom(const Context& ctx, const Grant& grant, const File& file,
                                                  const ReaderOptions& options);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Chunk index (from 0) under ctx until the grant's expiry: the first row's
  // data and digest; further rows and result sets are drained. A data column
  // longer than the chunk size or a malformed digest is ErrContentMismatch.
  Result<Chunk> ChunkAt(const Context& ctx, int64_t index);
  // Closes the connection.
  Status Close();

  WallTime until() const;

  struct Impl;

 private:
  explicit Reader(std::unique_ptr<Impl> impl);
  static Result<std::unique_ptr<Reader>> open(const Context& ctx, const Grant& grant, const File& file,
                                              int64_t chunkBytes, const ReaderOptions& options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorvane::offline
