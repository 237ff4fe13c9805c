// Uploads into the offline service's object storage: the plan checks, the
// strict tests of signed part URLs, the signed PUT, and the two part loops
// (a delivery's parts numbered from 1, a shared room's 2 MiB parts indexed
// from 0). Every part is read again and compared with the digest of the
// hashing pass right before it is sent, from one buffer of at most one part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "offline/records.h"

namespace pelorvane::http {
class Client;
}

namespace pelorvane::offline {

extern const Error ErrUploadGrant;        // "未能取得有效的云上传授权，请稍后重试"
extern const Error ErrUploadFile;         // "文件与已授权的版本不一致，请重新选择原文件"
extern const Error ErrUploadInterrupted;  // "云上传中断，请重试"
extern const Error ErrUploadIncomplete;   // "云上传未完成，请重试"

inline constexpr int64_t kMinPartSize = 102400;
inline constexpr int64_t kMaxPartSize = 67108864;
inline constexpr int64_t kMaxPartCount = 10000;
inline constexpr int64_t kSharedPartSize = 2097152;
inline constexpr int64_t kMaxSharedFileBytes = 10737418240;
// A signed URL may live at most this long on the local clock.
inline constexpr Duration kMaxPartLifetime = std::chrono::seconds(360);
// A room grant's own lifetime (expiry minus its server time).
inline constexpr Duration kMaxSharedGrantLifetime = std::chrono::seconds(300);

using PartHeaders = std::vector<std::pair<std::string, std::string>>;

// The parts of a file as a checked plan lays them out.
struct PartLayout {
  int64_t size = 0;
  int64_t partSize = 0;
  int64_t count = 0;
  int64_t first = 1;          // number of the first part (1 for deliveries, 0 for rooms)
  std::vector<bool> stored;   // by position (number - first)
  int64_t bytesDone = 0;      // lengths of the stored parts
  int64_t offset(int64_t pos) const { return pos * partSize; }
  int64_t length(int64_t pos) const { return std::min(partSize, size - pos * partSize); }
};

// A delivery's plan: size >= 0, partSize in [100 KiB, 64 MiB], at most
// 10,000 parts, the count fitting the size, listed parts 1..count once each.
Result<PartLayout> CheckDeliveryPlan(const UploadPlan& plan, int64_t size);
// A room file's plan: "uploading", partSize exactly 2 MiB, the count equal
// to localParts, listed indexes 0..count-1 once each.
Result<PartLayout> CheckSharedPlan(const UploadPlan& plan, int64_t size, int64_t localParts);

// One DNS label of [a-z0-9-] (not starting with "-"), ".", then domain.
bool ValidBucketHost(std::string_view host, std::string_view domain);

bool ValidSignedPart(std::string_view url, WallTime expiry, std::string_view deliveryID, int64_t partNumber,
                     WallTime now, std::string_view bucketDomain);
// expiry is the grant's, already on the local clock.
bool ValidSharedPart(std::string_view roomID, int64_t index, std::string_view md5B64, const SharedPartGrant& grant,
                     WallTime expiry, const OfflineSharedFile& record, WallTime now, std::string_view bucketDomain);

// Sends one part: ctx, URL, expiry (local clock), the bytes and the headers.
using PartSender = std::function<Status(const Context&, const std::string&, WallTime, std::string_view,
                                        const PartHeaders&)>;

struct PartPutOptions {
  std::shared_ptr<const http::Client> client;
  std::shared_ptr<Clock> clock;
  // Tests only: libcurl CONNECT_TO overrides.
  std::vector<std::string> connectTo;
};

// PUT of bytes to url with headers under their canonical names, under a
// token that ends at expiry; no redirect followed, the reply body unread.
// Transport failure: ErrUploadInterrupted; a status other than 200:
// ErrUploadIncomplete; a request that cannot be built: ErrUploadGrant.
Status PutSignedOfflinePart(const Context& ctx, const PartPutOptions& opts, const std::string& url, WallTime expiry,
                            std::string_view bytes, const PartHeaders& headers);
// The same with "Content-Type: application/octet-stream" only.
Status PutOfflinePart(const Context& ctx, const PartPutOptions& opts, const std::string& url, WallTime expiry,
                      std::string_view bytes);
// Canonical MIME header form ("x-oss-meta-a" -> "X-Oss-Meta-A").
std::string CanonicalHeaderName(std::string_view name);

// A service call of an upload: path suffix, body (none for a bodiless POST)
// and the decoded reply.
using UploadRequestFn = std::function<Status(std::string_view suffix, const nlohmann::json* body,
                                             nlohmann::json* out)>;
using UploadProgressFn = std::function<void(std::string_view status, int64_t bytes)>;

struct DeliveryUpload {
  UploadRequestFn request;  // suffixes "", "/parts/<n>", "/complete"
  PartSender send;
  UploadProgressFn progress;
  OfflineRoomDelivery delivery;
  std::string bucketDomain;
  std::shared_ptr<Clock> clock;
  // A part's expiry moved to the local clock; unchanged when empty.
  std::function<WallTime(WallTime)> localExpiry;
};

// The delivery's upload deadline on the local clock, observed at
// `observed`: none without "uploadDeadline"; shifted by the service's clock
// when it sent "serverTime". An unreadable time is ErrUploadGrant.
Result<std::optional<WallTime>> LocalUploadDeadline(const OfflineRoomDelivery& d, WallTime observed);

// The delivery's plan, hashing pass, parts and completion.
Status UploadOfflineFile(const Context& ctx, const std::filesystem::path& source, const DeliveryUpload& job);

// The whole file's SHA-256 (lower-case hex) and every 2 MiB part's, read
// from fd at offsets; a short read or error is ErrUploadFile.
struct SharedHashes {
  std::string sha256;
  std::vector<Sha256Digest> parts;
};
Result<SharedHashes> SharedFileHashes(const Context& ctx, int fd, int64_t size);

struct SharedUpload {
  std::string roomID;
  OfflineSharedFile record;
  UploadRequestFn request;  // suffixes "/upload", "/parts/<i>", "/complete" of the file
  PartSender send;
  std::string bucketDomain;
  std::shared_ptr<Clock> clock;
};

Status UploadSharedParts(const Context& ctx, int fd, const std::vector<Sha256Digest>& parts, const SharedUpload& job);

}  // namespace pelorvane::offline
