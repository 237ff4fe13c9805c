// What the scanner remembers between scans: failed paths with back-off,
// deferred paths, the queue view's scan rows and the retry button.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "folder/store/scanner.h"

namespace pelorvane::folder {

namespace {
// Caps the exponent of the back-off as well as the count: the sixth attempt gives 1 << 5 = 32 s,
// which kMaxBackoff cuts to 30 s.
constexpr int kMaxAttempts = 6;
constexpr Duration kMaxBackoff = std::chrono::seconds(30);

int64_t unixNs(WallTime t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }
}  // namespace

// Derives a stable row id from room and path with 64-bit FNV-1a, so no id has to be stored. The
// result lies between -2^52 and -1; being negative, it is what RetryFailedScan accepts.
int64_t scanQueueID(const std::string& roomID, const std::string& relPath) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](unsigned char b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  for (unsigned char b : roomID) mix(b);
  // The zero byte keeps the two strings apart: room "ab" with path "c" must not hash like room "a"
  // with path "bc".
  mix(0);
  for (unsigned char b : relPath) mix(b);
  h &= (uint64_t{1} << 52) - 1;
  return -static_cast<int64_t>(h + 1);
}

std::string QueueItemToJSON(const QueueItem& q) {
  nlohmann::ordered_json j;
  j["id"] = q.ID;
  j["direction"] = q.Direction;
  j["rel_path"] = q.RelPath;
  j["file_size"] = q.FileSize;
  j["progress_bytes"] = q.ProgressBytes;
  j["state"] = q.State;
  j["priority"] = q.Priority;
  j["detected_at"] = q.DetectedAt;
  j["completed_at"] = q.CompletedAt;
  j["error_text"] = q.ErrorText;
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Scanner::recordScanResult(const std::string& rel, const Error& err) {
  if (!err) {
    failed_.erase(rel);
    return;
  }
  // A cancelled scan says nothing about the path, so an earlier failure keeps its count and its
  // time.
  if (errors::Is(err, ErrCanceled)) return;
  // A file in use is deferred, not failed, and gets no back-off. The empty observation makes it
  // show up in deferred_ when nothing was recorded for it yet.
  if (!rel.empty() && errors::Is(err, errFileInUse)) {
    if (!deferred_.count(rel)) {
      FileMetadata empty;
      empty.RelPath = rel;
      remember(empty);
    }
    failed_.erase(rel);
    return;
  }
  auto [it, fresh] = failed_.try_emplace(rel);
  scanFailure& f = it->second;
  if (fresh) {
    f.since = now();
    f.sinceWall = clock_->WallNow();
  }
  f.attempts = std::min(f.attempts + 1, kMaxAttempts);
  // Waits 1, 2, 4, 8, 16 and then 30 s for attempts one to six and later.
  Duration wait = std::min<Duration>(std::chrono::seconds(1) * (int64_t{1} << (f.attempts - 1)), kMaxBackoff);
  f.next = now() + wait;
}

std::vector<std::string> Scanner::retryPaths() {
  std::lock_guard lk(scanMu_);
  const TimePoint t = now();
  // The empty path stands for the whole folder; once it is due, a full scan covers the other paths
  // too.
  if (auto it = failed_.find(""); it != failed_.end() && t >= it->second.next) return {std::string()};
  std::set<std::string> out;
  for (const auto& [p, _] : deferred_) {
    // A path both deferred and failed has to wait for its back-off.
    auto f = failed_.find(p);
    if (f == failed_.end() || t >= f->second.next) out.insert(p);
  }
  for (const auto& [p, f] : failed_) {
    if (!p.empty() && t >= f.next) out.insert(p);
  }
  return {out.begin(), out.end()};
}

std::vector<QueueItem> Scanner::DeferredScanItems() {
  std::lock_guard lk(scanMu_);
  std::map<std::string, QueueItem> rows;
  auto base = [&](const std::string& p, int64_t size) {
    QueueItem q;
    q.ID = scanQueueID(roomID_, p);
    q.Direction = "up";
    q.RelPath = p;
    q.FileSize = std::max<int64_t>(size, 0);
    q.Priority = q.FileSize > 1073741824 ? 1 : 0;
    return q;
  };
  for (const auto& [p, d] : deferred_) {
    // A path in both maps gets one row, the failed one.
    if (failed_.count(p)) continue;
    QueueItem q = base(p, d.meta.Size);
    q.State = "queued";
    q.DetectedAt = unixNs(d.sinceWall);
    q.ErrorText = "file_busy";
    rows.emplace(p, std::move(q));
  }
  for (const auto& [p, f] : failed_) {
    auto d = deferred_.find(p);
    QueueItem q = base(p, d != deferred_.end() ? d->second.meta.Size : 0);
    q.State = "failed";
    q.DetectedAt = unixNs(f.sinceWall);
    q.ErrorText = "scan_failed";
    rows.emplace(p, std::move(q));
  }
  std::vector<QueueItem> out;
  for (auto& [_, q] : rows) out.push_back(std::move(q));
  return out;
}

bool Scanner::RetryFailedScan(int64_t id) {
  if (id >= 0) return false;
  std::lock_guard lk(scanMu_);
  for (auto& [p, f] : failed_) {
    if (scanQueueID(roomID_, p) == id) {
      // The attempt count stays, so another failure still waits longer than the last.
      f.next = now();
      return true;
    }
  }
  return false;
}

std::optional<scanFailure> Scanner::folderFailure() {
  std::lock_guard lk(scanMu_);
  if (auto it = failed_.find(""); it != failed_.end()) return it->second;
  return std::nullopt;
}

}  // namespace pelorvane::folder
