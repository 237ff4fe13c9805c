/*
 * Sends stored reports in batches from one background thread and holds reports in memory while
 * they cannot be saved. Enqueue tries the store first and falls back to pending_, which Step and
 * Stop try to write out again. When an attempt is due, Step takes the worker lock, loads records,
 * saves the attempt in the schedule, posts the batch and deletes what the server acknowledged. mu_
 * covers the pending records and is released during the post; cancelMu_ covers cancel_. Stop
 * cancels and flushes, while the destructor also joins the thread.
 */
#include "reports/outbox_worker.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <thread>

#include "base/gzip.h"
#include "base/json.h"
#include "reports/transfer_report.h"

namespace pelorvane::reports {

const Error ErrNotAcknowledged("transfer batch was not acknowledged");

namespace {

constexpr size_t kPacedChunk = 2048;
constexpr int kBusyRetries = 3;

int64_t ToUnixMs(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
WallTime FromUnixMs(int64_t ms) { return WallTime(std::chrono::milliseconds(ms)); }
int64_t Ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// Failures 1, 2, 3 and 4 give 2, 5, 15 and 30 minutes. The clamp keeps the index in range: 0
// counts as 1, and 9 as 4.
Duration FailureBackoff(int64_t failures) {
  static constexpr std::array<int, 4> kMinutes{2, 5, 15, 30};
  size_t i = static_cast<size_t>(std::clamp<int64_t>(failures, 1, 4) - 1);
  return std::chrono::minutes(kMinutes[i]);
}

// Keeps the server's wish between one and thirty minutes: 0 gives 60 seconds and 5000 gives 1800.
Duration ClampRetryAfter(int64_t seconds) { return std::chrono::seconds(std::clamp<int64_t>(seconds, 60, 1800)); }

Result<ReportBatch> BuildTransferReportBatch(const std::vector<OutboxRecord>& records) {
  ReportBatch batch;
  std::vector<const OutboxRecord*> kept;
  for (const OutboxRecord& r : records) {
    if (kept.size() >= kMaxBatchRecords) break;
    // The whole body is built and compressed again for each candidate, since the compressed size
    // is not known beforehand. The last body that fitted is kept, so gzipBody and ids describe the
    // same records.
    std::string json = "{\"version\":1,\"reports\":[";
    auto add = [&json](const OutboxRecord& x, bool first) {
      if (!first) json += ',';
      json += "{\"id\":";
      AppendJsonString(json, x.id);
      json += ",\"payload\":";
      json += x.payload;
      json += '}';
    };
    for (size_t i = 0; i < kept.size(); ++i) add(*kept[i], i == 0);
    add(r, kept.empty());
    json += "]}";
    // A record that does not fit is skipped rather than ending the batch, so a smaller one after
    // it can still go in.
    if (json.size() > kMaxBatchJsonBytes) continue;
    auto gz = GzipCompress(ByteView(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
    if (!gz) return Fail(gz.error());
    if (gz->size() > kMaxBatchGzipBytes) continue;
    kept.push_back(&r);
    batch.gzipBody.assign(reinterpret_cast<const char*>(gz->data()), gz->size());
    batch.ids.push_back(r.id);
  }
  return batch;
}

Result<BatchAck> DecodeBatchAck(std::string_view body, std::span<const std::string> batchIDs) {
  auto v = ParseJson(body, kMaxAckBytes);
  if (!v || !v->is_object()) return Fail(ErrNotAcknowledged);
  BatchAck ack;
  ack.retryAfter = ClampRetryAfter(0);
  auto data = GetOptionalObject(*v, "data");
  if (!data) return Fail(ErrNotAcknowledged);
  // A reply without data is valid but acknowledges nothing, which Step counts as a failed attempt.
  if (!*data) return ack;
  auto list = GetOptionalArray(**data, "acknowledged");
  auto retry = GetOptionalInt64(**data, "retry_after_seconds");
  if (!list || !retry) return Fail(ErrNotAcknowledged);
  if (*retry) ack.retryAfter = ClampRetryAfter(**retry);
  if (!*list) return ack;
  std::set<std::string_view> want(batchIDs.begin(), batchIDs.end()), seen;
  for (const auto& e : **list) {
    auto id = AsString(e);
    if (!id) return Fail(ErrNotAcknowledged);
    auto it = want.find(*id);
    // Only IDs from this batch count, and only once: for a batch of a and b, the reply a, a, c
    // acknowledges just a. The set keeps views into batchIDs, which outlive the loop's own id.
    if (it != want.end() && seen.insert(*it).second) ack.acknowledged.push_back(*id);
  }
  return ack;
}

Result<size_t> PacedReader::Read(std::span<char> out) {
  if (ctx_.Done()) return Fail(ctx_.Err());
  if (off_ >= data_.size()) return size_t{0};
  // The wait comes before a chunk and next_ is set after one, so the first chunk goes out at once.
  // A rate of zero or less turns pacing off.
  if (rate_ > 0 && next_) {
    TimePoint now = ctx_.clock()->Now();
    if (now < *next_ && !ctx_.Sleep(*next_ - now)) return Fail(ctx_.Err());
  }
  size_t n = std::min({out.size(), kPacedChunk, data_.size() - off_});
  std::copy_n(data_.data() + off_, n, out.data());
  off_ += n;
  if (rate_ > 0) {
    // The pause is the time the chunk should take: 2048 bytes at a rate of 1024 per second give 2
    // seconds.
    next_ = ctx_.clock()->Now() + std::chrono::duration_cast<Duration>(
                                      std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate_)));
  }
  return n;
}

TransferReportOutbox::TransferReportOutbox(std::filesystem::path dir, OutboxOptions opts)
    : opts_(std::move(opts)), store_(std::move(dir)) {
  if (!opts_.clock) opts_.clock = Clock::Real();
  // These two limits replace whatever the caller put in the HTTP options.
  opts_.http.timeout = kPostTimeout;
  opts_.http.maxBodyBytes = kMaxAckBytes;
  client_ = http::Client(opts_.http);
  startAfter_ = opts_.clock->WallNow() + kStartDelay;
}

TransferReportOutbox::~TransferReportOutbox() {
  {
    std::lock_guard lk(cancelMu_);
    cancel_();
  }
  // The thread uses this object, so it must have ended before the members are destroyed. A running
  // Step is waited for.
  if (worker_.joinable()) worker_.join();
}

void TransferReportOutbox::log(std::string_view line) const {
  if (opts_.log) opts_.log(line);
}

size_t TransferReportOutbox::PendingCount() {
  std::lock_guard lk(mu_);
  return pending_.size();
}

Status TransferReportOutbox::saveRetryingLocked(const OutboxRecord& r) {
  Status st = store_.Save(r);
  // Only a busy lock is worth another try. There are at most four saves with 5 ms between them,
  // and mu_ stays held throughout.
  for (int i = 0; i < kBusyRetries && !st && errors::Is(st.error(), ErrOutboxInUse); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    st = store_.Save(r);
  }
  return st;
}

// True means the record is on disk. False covers both a record kept in memory and one that was
// dropped, so callers cannot tell these apart.
bool TransferReportOutbox::Enqueue(const OutboxRecord& r) {
  std::lock_guard lk(mu_);
  if (saveRetryingLocked(r)) return true;
  // Returning early for a known ID keeps its payload from being added to pendingSize_ twice.
  if (pending_.contains(r.id)) return false;
  if (pending_.size() >= kMaxPendingRecords || pendingSize_ + r.payload.size() > kMaxPendingBytes) {
    log("Transfer report could not be retained: local queue capacity reached");
    return false;
  }
  pendingSize_ += r.payload.size();
  pending_.emplace(r.id, r);
  return false;
}

void TransferReportOutbox::flushLocalLocked(size_t limit) {
  size_t tried = 0;
  // The limit counts attempts, not successes, which bounds the work of one call when the store
  // keeps failing.
  for (auto it = pending_.begin(); it != pending_.end() && tried < limit; ++tried) {
    if (store_.Save(it->second)) {
      pendingSize_ -= it->second.payload.size();
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<BatchAck> TransferReportOutbox::postBatch(const Context& ctx, const std::string& endpoint,
                                                 const ReportBatch& batch) {
  auto [postCtx, cancel] = WithTimeout(ctx, kPostTimeout);
  ScopedCancel guard(cancel);
  // The request's body callback shares ownership of the reader, so the reader lives as long as any
  // copy of the callback.
  auto reader = std::make_shared<PacedReader>(postCtx, batch.gzipBody, opts_.uploadRate);
  http::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
  // A redirect is not followed, and its 3xx status then counts as not acknowledged.
  req.followRedirects = false;
  req.maxBodyBytes = kMaxAckBytes;
  req.bodySource = [reader](std::span<char> out) { return reader->Read(out); };
  auto resp = client_.Do(postCtx, req);
  if (!resp) {
    if (errors::Is(resp.error(), http::ErrResponseTooLarge)) return Fail(ErrNotAcknowledged);
    return Fail(resp.error());
  }
  if (resp->status < 200 || resp->status > 299) return Fail(ErrNotAcknowledged);
  return DecodeBatchAck(resp->body, batch.ids);
}

void TransferReportOutbox::Step(const Context& ctx, WallTime now) {
  std::unique_lock lk(mu_);
  // Comes before the time checks, so records held in memory reach the disk even when no send is
  // due or the context has been cancelled.
  flushLocalLocked(kMaxBatchRecords);
  if (ctx.Done() || now < startAfter_ || now < nextLocal_) return;
  // Held until Step returns, including during the post, so only one process sharing the directory
  // sends at a time. If it is busy, a later tick tries again.
  auto workerLock = AcquireOutboxNamedLock(store_.dir(), kWorkerLock);
  if (!workerLock) return;

  auto state = store_.State();
  if (!state) {
    log("Transfer report scheduling state requires recovery");
    OutboxState fresh{1, 0, ToUnixMs(now + kStateRetry), 0};
    // The order matters: the unreadable file is moved aside before the fresh state is written
    // under its name. Any other error leaves the file where it is and delays the next try in this
    // process.
    if (!errors::Is(state.error(), ErrOutboxUnreadable) || !store_.QuarantineState() || !store_.SaveState(fresh)) {
      nextLocal_ = now + kStateRetry;
      return;
    }
    state = fresh;
  }
  OutboxState s = *state;
  const Duration gap = opts_.active && opts_.active() ? kActiveSendGap : kSendGap;
  int64_t due = s.nextAttemptUnixMs;
  // The later of the two times wins: with a next attempt at 130000, a last one at 100000 and a gap
  // of 60000, due is 160000. Zero means no attempt has been made.
  if (s.lastAttemptUnixMs > 0) due = std::max(due, s.lastAttemptUnixMs + Ms(gap));
  if (ToUnixMs(now) < due) return;

  auto dest = opts_.destination ? opts_.destination() : Result<ReportDestination>(Fail(ErrInvalidDestination));
  if (!dest) {
    nextLocal_ = now + kStateRetry;
    return;
  }
  OutboxLoad load = store_.Load(dest->serverKey, kMaxBatchRecords);
  if (load.err) log("An invalid transfer report was retained and skipped");
  auto batch = BuildTransferReportBatch(load.records);
  if (!batch || batch->ids.empty()) return;

  const int64_t attemptAt = ToUnixMs(now);
  s.nextAttemptUnixMs = ToUnixMs(now + gap);
  s.lastAttemptUnixMs = attemptAt;
  // The attempt is saved before sending, so a crash during the post does not lead to an immediate
  // resend after a restart. If it cannot be saved, nothing is sent.
  if (!store_.SaveState(s)) {
    nextLocal_ = now + kStateRetry;
    log("Transfer report scheduling could not be persisted");
    return;
  }

  // Lets Enqueue and Stop proceed during the network call. The batch is a local copy, so changes
  // to pending_ do not affect it.
  lk.unlock();
  auto ack = postBatch(ctx, dest->endpoint, *batch);
  lk.lock();

  bool ok = ack && !ack->acknowledged.empty();
  // If deleting fails, the attempt counts as failed, and records still on disk may be sent again.
  if (ok && !store_.Acknowledge(ack->acknowledged)) ok = false;
  if (ok) {
    s.failures = 0;
    // Waiting times run from the start of this Step, not from the reply.
    s.nextAttemptUnixMs = ToUnixMs(now + std::max(gap, ack->retryAfter));
  } else {
    s.failures = std::min<int64_t>(s.failures + 1, 4);
    s.nextAttemptUnixMs = ToUnixMs(now + FailureBackoff(s.failures));
    log("Transfer reports remain queued for a later attempt");
  }
  s.lastAttemptUnixMs = attemptAt;
  if (!store_.SaveState(s)) {
    // With the state unsaved, the wait is at least kept in memory for this process.
    nextLocal_ = FromUnixMs(s.nextAttemptUnixMs);
    log("Transfer report scheduling could not be persisted");
  }
}

void TransferReportOutbox::Start(const Context& parent) {
  std::call_once(once_, [&] {
    auto [ctx, cancel] = WithCancel(parent);
    {
      std::lock_guard lk(cancelMu_);
      // Stored before the thread starts, so a later Stop can reach it.
      cancel_ = cancel;
    }
    worker_ = std::thread([this, ctx] {
      while (ctx.Sleep(kWorkerTick)) Step(ctx, opts_.clock->WallNow());
    });
  });
}

void TransferReportOutbox::Stop() {
  {
    std::lock_guard lk(cancelMu_);
    cancel_();
  }
  std::lock_guard lk(mu_);
  // Enqueue never lets pending_ grow beyond this limit, so one pass tries every record. Stop does
  // not join the thread.
  flushLocalLocked(kMaxPendingRecords);
  if (!pending_.empty()) log("Some transfer reports remain only in memory; local persistence is unavailable");
}

void EnqueueTransferCompletion(TransferReportOutbox* outbox, const transfer::TransferCompletionNotice& notice,
                               WallTime now, const std::function<void(std::string_view)>& log,
                               const std::function<void(std::string_view, const ClientDiagnosticEvent&)>& queueEvent) {
  auto say = [&](std::string_view line) {
    if (log) log(line);
  };
  auto rec = TransferReportRecord(notice.server, notice.body);
  if (!rec) {
    say("Transfer report could not be retained");
    return;
  }
  // Without an outbox the report takes the same path as one not saved to disk: the diagnostic
  // event is queued, stamped with now.
  if (outbox && outbox->Enqueue(*rec)) return;
  say("Transfer report is awaiting local persistence");
  ClientDiagnosticEvent e = notice.event;
  e.observedAtUnixMs = ToUnixMs(now);
  if (queueEvent) queueEvent(notice.group, e);
}

}  // namespace pelorvane::reports
