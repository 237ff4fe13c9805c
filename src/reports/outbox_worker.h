// The report outbox: hands frozen transfer reports to the directory store
// (or keeps them in memory while the disk refuses them) and sends them to
// the product server in small gzip batches, politely: not before 30 s after
// start, at most once a minute (three minutes while a transfer runs),
// uploaded at 16 KiB/s, honouring the server's retry hint and backing off
// after failures. Only the process holding "worker.lock" sends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "reports/outbox_record.h"
#include "reports/outbox_store.h"

namespace pelorvane::transfer {
struct TransferCompletionNotice;
}

namespace pelorvane::reports {

struct ClientDiagnosticEvent;

extern const Error ErrNotAcknowledged;  // "transfer batch was not acknowledged"

inline constexpr size_t kMaxPendingRecords = 128;
inline constexpr size_t kMaxPendingBytes = 8 << 20;
inline constexpr size_t kMaxBatchRecords = 16;
inline constexpr size_t kMaxBatchJsonBytes = 262144;
inline constexpr size_t kMaxBatchGzipBytes = 65536;
inline constexpr size_t kMaxAckBytes = 65536;
inline constexpr int64_t kUploadRate = 16384;
inline constexpr Duration kWorkerTick = std::chrono::seconds(15);
inline constexpr Duration kStartDelay = std::chrono::seconds(30);
inline constexpr Duration kSendGap = std::chrono::seconds(60);
inline constexpr Duration kActiveSendGap = std::chrono::seconds(180);
inline constexpr Duration kStateRetry = std::chrono::seconds(120);
inline constexpr Duration kPostTimeout = std::chrono::seconds(15);

// The wait after the n-th failure in a row (n >= 1): 2, 5, 15, then 30 minutes.
Duration FailureBackoff(int64_t failures);
// The server's hint clamped to 60..1800 s.
Duration ClampRetryAfter(int64_t seconds);

struct ReportBatch {
  std::string gzipBody;
  std::vector<std::string> ids;
};
// As many of the records (in order, at most 16) as fit 256 KiB of JSON and
// 64 KiB of gzip; a record that does not fit is skipped.
Result<ReportBatch> BuildTransferReportBatch(const std::vector<OutboxRecord>& records);

struct BatchAck {
  std::vector<std::string> acknowledged;  // of the batch, each once, in the server's order
  Duration retryAfter{};
};
// The server's answer to a batch: {"data": {"acknowledged": [...],
// "retry_after_seconds": n}}.
Result<BatchAck> DecodeBatchAck(std::string_view body, std::span<const std::string> batchIDs);

// The request body reader: at most 2 KiB per read, the next read not before
// n / rate seconds after a read of n bytes (no pacing with rate 0), on the
// context's clock.
class PacedReader {
 public:
  PacedReader(Context ctx, std::string data, int64_t rate) : ctx_(std::move(ctx)), data_(std::move(data)), rate_(rate) {}
  Result<size_t> Read(std::span<char> out);

 private:
  Context ctx_;
  std::string data_;
  size_t off_ = 0;
  int64_t rate_;
  std::optional<TimePoint> next_;
};

struct OutboxOptions {
  std::shared_ptr<Clock> clock;  // the real clock when null
  // The current server's destination.
  std::function<Result<ReportDestination>()> destination;
  // True while a transfer runs.
  std::function<bool()> active;
  // A line for the log file.
  std::function<void(std::string_view)> log;
  http::ClientOptions http;  // its time-out is 15 s per batch regardless
  int64_t uploadRate = kUploadRate;
};

class TransferReportOutbox {
 public:
  TransferReportOutbox(std::filesystem::path dir, OutboxOptions opts);
  ~TransferReportOutbox();

  // Saves the record (or keeps it in memory); true when it is on disk.
  bool Enqueue(const OutboxRecord& r);
  // One worker step at now (the tick time).
  void Step(const Context& ctx, WallTime now);
  // Starts the worker once: a step every 15 s until ctx ends or Stop.
  void Start(const Context& ctx);
  // Stops the worker (without waiting for a step in progress) and flushes
  // up to 128 memory records.
  void Stop();
  size_t PendingCount();
  OutboxStore& store() { return store_; }

 private:
  void flushLocalLocked(size_t limit);
  Status saveRetryingLocked(const OutboxRecord& r);
  void log(std::string_view line) const;
  Result<BatchAck> postBatch(const Context& ctx, const std::string& endpoint, const ReportBatch& batch);

  OutboxOptions opts_;
  OutboxStore store_;
  http::Client client_;
  std::mutex mu_;
  std::map<std::string, OutboxRecord> pending_;
  size_t pendingSize_ = 0;
  WallTime startAfter_;
  WallTime nextLocal_{};
  std::once_flag once_;
  std::mutex cancelMu_;
  CancelFunc cancel_;
  std::thread worker_;  // joined by the destructor
};

// Hands a frozen report to the outbox. When the report is not on disk (no
// outbox, disk refused), the notice's event is queued with its time set.
void EnqueueTransferCompletion(TransferReportOutbox* outbox, const transfer::TransferCompletionNotice& notice,
                               WallTime now, const std::function<void(std::string_view)>& log,
                               const std::function<void(std::string_view room, const ClientDiagnosticEvent&)>& queueEvent);

}  // namespace pelorvane::reports
