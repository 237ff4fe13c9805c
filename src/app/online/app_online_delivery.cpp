// The receiving side's records of the online routes: the delivery receipt
// written before a file is installed, and how far an earlier plugin or
// adaptive download got in its temporary file.
#include <algorithm>

#include "app/app.h"
#include "app/online/online_deliveries.h"
#include "online/delivery_receipts.h"
#include "core/receive/receive_verify.h"
#include "online/session.h"

namespace pelorvane::app {

namespace fs = std::filesystem;

namespace {

// Resume offsets on this route are counted in chunks of this size, 2 MiB.
constexpr int64_t kPrefixChunk = 2 * 1024 * 1024;
constexpr std::string_view kTempSuffix = ".tmp";

// Rounds down to a chunk boundary: 5 MiB becomes 4 MiB.
int64_t wholeChunks(int64_t n) { return n / kPrefixChunk * kPrefixChunk; }

// The gapless prefix of the completed chunks, capped by the size, the
// bytes done and the temporary file's length.
int64_t checkpointedPrefix(const core::ResumeState& s, int64_t fileSize, int64_t tempSize) {
  // Sorted on a copy, because the stored list need not be in order and the scan below stops at the
  // first gap.
  std::vector<int64_t> done = s.completed_chunks;
  std::sort(done.begin(), done.end());
  int64_t prefix = 0, next = 0;
  for (int64_t idx : done) {
    if (prefix >= fileSize) break;
    // Skips duplicates. With chunks 0, 1, 1 and 3 the second 1 is passed over and the missing 2
    // ends the scan, leaving a prefix of 4 MiB.
    if (idx < next) continue;
    if (idx != next) break;
    prefix += kPrefixChunk;
    ++next;
  }
  // The last chunk may be short: three chunks of a 5 MiB file count as 6 MiB and are cut to 5 MiB.
  prefix = std::min(prefix, fileSize);
  // Both caps round down, so a cut prefix still ends on a chunk boundary: with 3 MiB done, a 4 MiB
  // prefix becomes 2 MiB.
  if (s.bytes_done < prefix) prefix = wholeChunks(s.bytes_done);
  if (tempSize < prefix) prefix = wholeChunks(tempSize);
  return prefix;
}

}  // namespace

Status App::recordOnlineDeliveryIntent(const TaskRef& task, const fs::path& dest) {
  if (!task) return Ok();
  const fs::path dir = onlineDeliveryDir();
  online::DeliveryKeyFacts facts;
  std::string fileName;
  {
    std::shared_lock lk(mu_);
    const auto& s = task->onlinePolicy;
    // Without a negotiated session and its policy, or for an upload, no receipt is due and success
    // is returned with nothing written.
    if (task->Direction != "download" || !s || !s->negotiated || !s->policy) return Ok();
    facts.room = currentGroup_;
    facts.sender = task->PeerID;
    facts.self = clientID_;
    facts.sessionID = s->id;
    facts.taskID = task->ID;
    facts.offerID = task->OfferID;
    facts.fileSize = task->FileSize;
    facts.fileMD5 = task->FileMD5;
    // The route facts go into the receipt's key only when the session has a route; otherwise they
    // keep their defaults.
    if (s->route) {
      facts.routeAttempt = s->route->id;
      facts.routeChannel = s->route->channel;
      facts.routeStage = s->route->index;
    }
    fileName = task->FileName;
  }
  // The receipt must name the task's own file by an absolute path. Failing here happens before
  // anything is written.
  if (dir.empty() || !dest.is_absolute() || dest.filename().string() != fileName) {
    return Fail(online::ErrDeliveryDestinationUnavailable);
  }
  return writeOnlineDeliveryReceipt(dir, online::OnlineDeliveryKey(facts), dest);
}

bool onlineBareFileName(std::string_view name) {
  // Separators and colons are refused so that joining the name to the storage folder stays
  // directly inside it; "..", "a/b" and "c:x" all fail.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string_view::npos;
}

int64_t App::transportPluginReceiverPrefix(const TaskRef& task, bool requireContentKey) {
  if (!task) return 0;
  std::string fileName;
  int64_t fileSize = 0;
  fs::path storage;
  {
    std::shared_lock lk(mu_);
    fileName = task->FileName;
    fileSize = task->FileSize;
    storage = storagePath_;
  }
  if (!onlineBareFileName(fileName) || fileSize < 0) return 0;
  const fs::path temp = storage / (fileName + std::string(kTempSuffix));
  auto info = Lstat(temp);
  // Lstat looks at the entry itself, so a symbolic link is not a regular file here and gives 0.
  if (!info || info->kind != FileKind::Regular) return 0;
  auto state = findReceiverResumeState(task.get());
  if (!state) return 0;
  auto fits = [&](const core::ResumeState& s) {
    return s.temp_path == temp.string() && s.file_size == fileSize && s.bytes_done >= 0 && s.bytes_done <= fileSize;
  };
  // The strict form also wants a non-empty matching content key, and it checks the stored state
  // before normalization as well as after.
  if (requireContentKey) {
    const std::string key = buildTaskContentKey(task.get());
    if (key.empty() || state->content_key != key || !fits(*state)) return 0;
  }
  // checkpointedPrefix counts in 2 MiB chunks, so a state kept in another chunk size must be
  // converted first. The converted state is checked again before its numbers are used.
  auto norm = core::NormalizeResumeStateChunkSize(state, kPrefixChunk);
  if (!norm || norm->chunk_size != kPrefixChunk || !fits(*norm)) return 0;
  return checkpointedPrefix(*norm, fileSize, static_cast<int64_t>(info->size));
}

int64_t App::transportPluginReceiverResumeContext(const Context& ctx, const TaskRef& task) {
  if (!task) return 0;
  std::string fileName, md5;
  int64_t fileSize = 0;
  fs::path storage;
  {
    std::shared_lock lk(mu_);
    fileName = task->FileName;
    fileSize = task->FileSize;
    md5 = task->FileMD5;
    storage = storagePath_;
  }
  if (!onlineBareFileName(fileName)) return 0;
  const fs::path dest = storage / fileName;
  // The installed file is tried first, then the temporary file, and only then the checkpoint, so a
  // complete file is not received again.
  if (auto found = core::findVerifiedOnlineReceiveFile(ctx, dest, fileSize, md5); found && !found->empty()) {
    return fileSize;
  }
  const fs::path temp = storage / (fileName + std::string(kTempSuffix));
  if (auto ok = core::verifyOnlineReceiveFile(ctx, temp, fileSize, md5); ok && *ok) return fileSize;
  const int64_t prefix = transportPluginReceiverPrefix(task, false);
  // The checkpoint claims the whole file, yet the temporary file was not verified above.
  // Continuing would leave nothing to receive, so the offset goes back to 0. Without an MD5 the
  // full prefix is returned.
  if (prefix == fileSize && !md5.empty()) return 0;
  return prefix;
}

}  // namespace pelorvane::app
