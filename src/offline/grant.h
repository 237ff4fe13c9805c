// The download grant of an offline file: the file it serves, a database
// user bound to a lease for at most five minutes, and the checks a grant
// passes before anything connects with it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace pelorvane::offline {

// The three user texts of offline receive.
extern const Error ErrGrantUnavailable;   // "离线领取授权不可用，请稍后重试"
extern const Error ErrContentMismatch;    // "离线文件校验失败，请重试领取"
extern const Error ErrLocalStorage;       // "接收目录或续传记录不可用，请检查目录后重试"

inline constexpr int64_t kDeliveryChunkBytes = 262144;
inline constexpr int64_t kRoomChunkBytes = 2097152;
inline constexpr size_t kMaxGrantBytes = 16384;
inline constexpr size_t kMaxPasswordBytes = 512;
inline constexpr std::chrono::seconds kMaxGrantLifetime{300};

// The file a grant serves.
struct File {
  std::string ID;      // "deliveryId"
  std::string Name;    // "fileName"
  int64_t Size = 0;    // "sizeBytes"
  std::string SHA256;  // "sha256"

  bool valid() const;
  friend bool operator==(const File&, const File&) = default;
};

// The reply of a download request. The password is wiped with the grant and
// never printed.
struct Grant {
  File file;
  std::string Status;     // "status"
  std::string LeaseID;    // "leaseId"
  WallTime Expires{};     // "expiresAt"
  std::optional<WallTime> ServerTime;  // "serverTime"
  std::string Endpoint;   // "endpoint"
  int64_t Port = 0;       // "port"
  std::string Database;   // "database"
  std::string Username;   // "username"
  std::string Password;   // "password"
  int64_t ChunkBytes = 0; // "chunkBytes"
  int64_t BytesDone = 0;  // "bytesDone"

  Grant() = default;
  Grant(const Grant&) = default;
  Grant& operator=(const Grant&);
  Grant(Grant&& o) noexcept;
  Grant& operator=(Grant&& o) noexcept;
  ~Grant();

  // The checks with the delivery chunk size; any failure is
  // ErrGrantUnavailable. providerSuffix is the managed database's host
  // suffix (config::kOfflineMySQLHostSuffix in the client), starting ".".
  pelorvane::Status Validate(const File& f, WallTime now, std::string_view providerSuffix) const;
  // The same with the shared-room chunk size, and BytesDone within the file.
  pelorvane::Status ValidateRoom(const File& f, WallTime now, std::string_view providerSuffix) const;
  pelorvane::Status validate(const File& f, int64_t chunkBytes, WallTime now, std::string_view providerSuffix) const;

  // Moves Expires onto the local clock: with status "downloading" and a
  // server time, Expires becomes localSent + (Expires - ServerTime), which
  // must lie in (0, 300 s]. Otherwise nothing changes.
  pelorvane::Status SetLocalDeadline(WallTime localSent);
};

// A File (its four keys) or a Grant from a JSON object of at most
// kMaxGrantBytes. Wrong types and missing required keys are
// ErrGrantUnavailable; no field rule is applied here.
Result<File> DecodeFile(std::string_view body);
Result<Grant> DecodeGrant(std::string_view body);
// The same from a reply already parsed (and bounded) by the caller, read in
// place without a second copy of its text; the password in the reply is
// wiped whatever the outcome.
Result<Grant> DecodeGrant(nlohmann::json& reply);
// The grant as JSON in its key order (optional keys omitted when absent or
// zero). Holds the password: for tests and the fuzz target only.
std::string EncodeGrant(const Grant& g);

// The digest column: 32 raw bytes, or 64 hexadecimal characters in either
// case; the result is 64 lower-case digits. Anything else is
// ErrContentMismatch.
Result<std::string> chunkDigestHex(std::string_view column);

// The offline identifier pattern ^[A-Za-z0-9_-]{1,128}$.
bool IsOfflineID(std::string_view id);
// 64 characters of 0-9 a-f.
bool IsSha256Hex(std::string_view s);

}  // namespace pelorvane::offline
