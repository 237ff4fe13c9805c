// The part store of the HTTPS channels (ark_files, bailian_files,
// priority_https) over the product server's transfer service: the sender
// PUTs sealed parts; the receiver fetches each part from a short-lived
// signed object-storage URL the service hands out, or, on priority_https,
// straight from an independent transfer origin. Every service request
// carries the attempt's role token as a bearer token; object downloads carry
// no authorization. Signed URLs and tokens never reach an error text or a log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "online/part_store.h"
#include "online/part_transfer.h"

namespace pelorvane::online {


inline constexpr size_t kOnlineCloudReplyMaxBytes = 16384;  // JSON replies of the service
inline constexpr size_t kOnlineSignedURLMaxChars = 8192;
inline constexpr int kOnlineObjectMaxRedirects = 3;
inline constexpr Duration kOnlineStreamIdleTimeout = std::chrono::seconds(45);

extern const Error ErrTransferServiceAddressUnavailable;   // "transfer service address unavailable"
extern const Error ErrTransferDownloadOriginUnavailable;   // "transfer download origin unavailable"
extern const Error ErrIndependentOriginUnavailable;        // "independent transfer origin unavailable"
extern const Error ErrTransferChannelUnavailable;          // "transfer channel unavailable"
extern const Error ErrTransferServiceRequestUnavailable;   // "transfer service request unavailable"
extern const Error ErrTransferServiceRequestFailed;        // "transfer service request failed"
extern const Error ErrTransferStreamIdleTimeout;           // "transfer stream idle timeout" (a context cause)
extern const Error ErrTransferDownloadAddressUnavailable;  // "transfer download address unavailable"
extern const Error ErrTransferDownloadRequestUnavailable;  // "transfer download request unavailable"
extern const Error ErrTransferDownloadRequestFailed;       // "transfer download request failed"
extern const Error ErrTransferDownloadInterrupted;         // "transfer download interrupted"
extern const Error ErrTransferStatusUnavailable;           // "transfer status unavailable"
// Refusals carry the status: "transfer upload failed (403)", "transfer
// download unavailable (%d)", "transfer download failed (%d)", "transfer
// confirmation failed (%d)", "transfer status unavailable (%d)".

// The object-storage host patterns (RE2 syntax, matched against lower-case
// host names).
struct OnlineObjectHosts {
  // bailian_files: a bucket label of 3 to 63 lower-case letters, digits or
  // hyphens (no hyphen at either end), then a regional endpoint domain of this form.
  std::string bucketEndpoint = R"(oss-[a-z0-9-]+\.aliyuncs\.com)";
  // ark_files: any number of DNS labels, then a regional endpoint host of this form.
  std::string objectEndpoint = R"(tos-(?:s3-)?[a-z0-9-]+\.volces\.com)";
};

struct OnlineCloudHTTPOptions {
  OnlineObjectHosts hosts;
  Duration idleTimeout = kOnlineStreamIdleTimeout;
  // Tests only: a further trusted CA file and libcurl CONNECT_TO overrides
  // ("host:443:127.0.0.1:port") for every request.
  std::string extraCAFile;
  std::vector<std::string> connectTo;
};

// One client of the transfer service for one channel (immutable, shared by
// the store and its verification heartbeat).
class OnlineCloudHTTP;

// Checks the base URL, the channel and the object download host (the
// bailian object host, or the priority origin as host[:port]) and builds the
// client; errors are the fixed ones above.
Result<std::shared_ptr<const OnlineCloudHTTP>> NewOnlineCloudHTTPFor(std::string_view baseURL,
                                                                    std::string_view channel,
                                                                    std::string_view objectDownloadHost,
                                                                    const OnlineCloudHTTPOptions& opts = {});

// The part store of one attempt: the service client, the attempt ID and the
// role token.
class OnlineHTTPPartStore final : public OnlinePartStore {
 public:
  OnlineHTTPPartStore(std::shared_ptr<const OnlineCloudHTTP> http, std::string attemptID, std::string roleToken);

  Status ack(const Context& ctx, int64_t index) override;
  Status complete(const Context& ctx) override;
  Result<Bytes> get(const Context& ctx, int64_t index, int64_t plainLength, const Progress& progress) override;
  Status put(const Context& ctx, int64_t index, ByteView sealed, const Progress& progress) override;
  Status waitDelivered(const Context& ctx) override;

  // POSTs the attempt's "verifying" once (its failure is returned), then
  // every 30 s in the background until the context ends.
  Result<PriorityVerification> beginPriorityVerification(const Context& ctx);

 private:
  std::shared_ptr<const OnlineCloudHTTP> http_;
  std::string attempt_;
  std::string token_;
};

std::unique_ptr<OnlinePartStore> NewOnlineHTTPPartStore(std::shared_ptr<const OnlineCloudHTTP> http,
                                                        std::string attemptID, std::string roleToken);

// The heartbeat of an HTTPS store; ErrPriorityVerificationUnavailable for
// any other store. Its context also ends by itself after 1 hour, or when
// the heartbeat failed for more than 120 s; stop ends it and waits for the
// heartbeat to end.
Result<PriorityVerification> BeginHTTPPriorityVerification(OnlinePartStore& store, const Context& ctx);

// ---- the rules, for tests and fuzzing

// https, no user information, opaque part or fragment, port absent or 443,
// a path and a query, at most 8,192 characters.
bool ValidOnlineSignedURL(std::string_view url);
// An account API base URL the HTTPS part stores may use: https (any case),
// a host, no user information, opaque part, query (not even an empty one)
// or fragment, at most 8,192 characters.
bool UsableOnlineBaseURL(std::string_view url);
// A signed URL whose host is of the ark provider's pattern.
bool ValidOnlineCloudObjectURL(std::string_view url, const OnlineObjectHosts& hosts = {});
// The bailian bucket host pattern.
bool ValidOnlineBucketHost(std::string_view host, const OnlineObjectHosts& hosts = {});
// "Retry-After" as whole seconds, 1 to 15 s (1 s when missing or unreadable).
Duration OnlineCloudRetryDelay(std::optional<std::string_view> retryAfter);
// "X-Transfer-Progress" as a decimal count (0 when missing or unreadable).
int64_t OnlineTransferProgress(std::optional<std::string_view> header);

struct OnlineAttemptStatus {
  bool complete = false;
  bool verifying = false;
  bool operator==(const OnlineAttemptStatus&) const = default;
};
// The part address reply {"url": text}: the URL, or an error when the reply
// is not exactly one JSON object of at most 16 KiB with a text "url".
Result<std::string> DecodeOnlinePartAddress(std::string_view body);
// The attempt status reply: "complete" (a boolean that must be present) and
// "verifying" (a boolean, false when absent).
Result<OnlineAttemptStatus> DecodeOnlineAttemptStatus(std::string_view body);

}  // namespace pelorvane::online
