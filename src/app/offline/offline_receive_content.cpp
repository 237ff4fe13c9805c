/*
 * Drives one file receive from a grant to the final report, for deliveries and room files alike.
 * ReceiveOfflineContent waits out the queue, validates the grant and hands the receive two
 * callbacks that share one Run. The chunk callback opens readers and renews a grant close to its
 * end; the progress callback updates the local status and reports at intervals. The job's status
 * becomes "completed" only after the service has confirmed the digest.
 */
#include "app/offline/offline_receive_content.h"

#include <nlohmann/json.hpp>

#include "folder/store/temp_file.h"
#include "offline/receive.h"
#include "offline/records.h"

namespace pelorvane::app {

using nlohmann::json;

namespace {

class ReaderSource : public OfflineChunkSource {
 public:
  explicit ReaderSource(std::unique_ptr<offline::Reader> r) : r_(std::move(r)) {}
  Result<offline::Chunk> ChunkAt(const Context& ctx, int64_t index) override { return r_->ChunkAt(ctx, index); }
  // The result of closing is dropped, as the chunks have already been returned.
  void Close() override { (void)r_->Close(); }

 private:
  std::unique_ptr<offline::Reader> r_;
};

// State of one receive, living on ReceiveOfflineContent's stack. ctx and job are references and
// must outlive it.
struct Run {
  const Context& ctx;
  const OfflineReceiveJob& job;
  offline::Grant grant;
  std::unique_ptr<OfflineChunkSource> reader;
  TimePoint lastReport;
  // Highest byte count to report; it never goes down. shown is the same for the local status and
  // starts at zero separately.
  int64_t reported = 0;
  int64_t shown = 0;

  // Negative once the grant has expired, which also triggers a renewal.
  Duration left() const { return grant.Expires - job.clock->WallNow(); }

  void closeReader() {
    if (reader) reader->Close();
    reader.reset();
  }

  // An empty digest marks an interim report and must be answered with "downloading"; with a digest
  // it is the final one and needs "completed".
  Status report(int64_t bytes, std::string_view digest) {
    offline::OfflineDownloadProgress p{job.requestID, grant.LeaseID, bytes, std::string(digest)};
    json body = json::parse(offline::ToJson(p).dump());
    json out;
    if (Status st = job.request("/download/progress", &body, &out); !st) return st;
    auto claim = offline::DecodeClaim(out);
    if (!claim || claim->Status != (digest.empty() ? "downloading" : "completed"))
      return Fail(offline::ErrGrantUnavailable);
    return Ok();
  }

  Status renew() {
    // The reader was opened with the old grant, so it goes first; the next chunk opens one with
    // the new grant.
    closeReader();
    if (Status st = report(reported, ""); !st) return st;
    auto fresh = job.fetchGrant();
    if (!fresh) return Fail(fresh.error());
    // A renewal must continue the same lease. The old grant is replaced only after the checks have
    // passed.
    if (fresh->LeaseID != grant.LeaseID) return Fail(offline::ErrGrantUnavailable);
    if (job.room) {
      if (Status st = fresh->ValidateRoom(job.file, job.clock->WallNow(), job.reader.providerSuffix); !st) return st;
      reported = std::max(reported, fresh->BytesDone);
      lastReport = job.clock->Now();
    }
    grant = std::move(*fresh);
    return Ok();
  }

  Result<offline::Chunk> chunk(const Context& c, int64_t index) {
    // With 14 seconds left the grant is renewed before reading; with exactly 15 it is not.
    if (left() < kOfflineRenewBefore) {
      if (Status st = renew(); !st) return Fail(st.error());
    }
    if (!reader) {
      if (job.open) {
        auto r = job.open(c, grant);
        if (!r) return Fail(r.error());
        reader = std::move(*r);
      } else {
        auto r = job.room ? offline::Reader::OpenRoom(c, grant, job.file, job.reader)
                          : offline::Reader::Open(c, grant, job.file, job.reader);
        if (!r) return Fail(r.error());
        reader = std::make_unique<ReaderSource>(std::move(*r));
      }
    }
    return reader->ChunkAt(c, index);
  }

  Status progress(int64_t bytes) {
    // A lower count does not move the display back: after 800, a call with 500 still shows 800.
    shown = std::max(shown, bytes);
    job.status("downloading", shown);
    reported = std::max(reported, bytes);
    if (job.clock->Now() - lastReport > kOfflineReportEvery) {
      if (job.room && left() < kOfflineRenewBefore) {
        // renew sends the report itself and resets lastReport, so a separate report is not needed.
        if (Status st = renew(); !st) return st;
      } else {
        if (Status st = report(reported, ""); !st) return st;
        lastReport = job.clock->Now();
      }
    }
    if (ctx.Done()) return Fail(ctx.Err());
    return Ok();
  }
};

}  // namespace

Status ReceiveOfflineContent(const Context& ctx, const OfflineReceiveJob& job, offline::Grant grant) {
  while (grant.Status == "queued") {
    if (!ctx.Sleep(kOfflineQueuedPoll)) return Fail(ctx.Err());
    auto fresh = job.fetchGrant();
    if (!fresh) return Fail(fresh.error());
    grant = std::move(*fresh);
  }
  if (grant.Status == "completed") {
    job.status("completed", job.file.Size);
    return Ok();
  }
  // Read after the queue wait, so the grant is checked against the current time.
  const WallTime now = job.clock->WallNow();
  if (Status st = job.room ? grant.ValidateRoom(job.file, now, job.reader.providerSuffix)
                           : grant.Validate(job.file, now, job.reader.providerSuffix);
      !st)
    return st;
  job.status("downloading", 0);
  Run run{ctx, job, std::move(grant), nullptr, job.clock->Now(), 0, 0};
  // Room files continue from the service's count, deliveries from the caller's.
  run.reported = job.room ? run.grant.BytesDone : job.bytesDone;
  auto fetch = [&run](const Context& c, int64_t i) { return run.chunk(c, i); };
  auto progress = [&run](int64_t b) { return run.progress(b); };
  auto install = [](const std::filesystem::path& s, const std::filesystem::path& t) {
    return folder::InstallNewFile(s, t);
  };
  auto got = job.room ? offline::ReceiveRoom(ctx, job.file, job.destDir, job.privateDir, fetch, progress, install)
                      : offline::Receive(ctx, job.file, job.destDir, job.privateDir, fetch, progress, install);
  if (!got) {
    run.closeReader();
    return Fail(got.error());
  }
  // The final report carries the full size and hash. If it fails, the whole call fails, although
  // the receive itself succeeded.
  if (Status st = run.report(job.file.Size, job.file.SHA256); !st) {
    run.closeReader();
    return st;
  }
  job.status("completed", job.file.Size);
  run.closeReader();
  return Ok();
}

}  // namespace pelorvane::app
