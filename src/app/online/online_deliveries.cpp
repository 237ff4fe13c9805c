/*
 * Keeps small receipt files that name where a finished delivery was stored, and answers a sender's
 * repeated question from them. A receipt is written under a pending name and then renamed, so a
 * reader looking for the final name does not meet a half-written one. The replay derives the key
 * from the message, reads the receipt, proves the file by size and MD5, and replies only if room
 * and client ID still fit. Reading and pruning share one age limit.
 */
#include "app/online/online_deliveries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/app.h"
#include "base/files.h"
#include "common/signal_message.h"
#include "online/delivery_receipts.h"
#include "core/receive/receive_verify.h"
#include "reports/outbox_store.h"

namespace pelorvane::app {

namespace fs = std::filesystem;

namespace {

constexpr Duration kReplySendBudget = std::chrono::seconds(1);

int64_t unixNs(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

constexpr int64_t kMaxAgeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(online::kDeliveryReceiptMaxAge).count();

}  // namespace

Status writeOnlineDeliveryReceipt(const fs::path& dir, std::string_view key, const fs::path& dest) {
  if (auto st = reports::EnsureOutboxDir(dir, true); !st) return st;
  // Encoded before any file is written, so a destination that cannot be encoded leaves an earlier
  // receipt as it was.
  auto text = online::EncodeDeliveryReceipt(dest);
  if (!text) return Fail(text.error());
  const std::string name(key);
  return reports::WriteOutboxAtomic(dir / (name + std::string(online::kDeliveryPendingSuffix)),
                                    dir / (name + std::string(online::kDeliveryReceiptSuffix)), *text);
}

Result<fs::path> readOnlineDeliveryReceipt(const fs::path& dir, std::string_view key, WallTime now) {
  if (dir.empty()) return Fail(online::ErrDeliveryReceiptInvalid);
  if (auto st = reports::EnsureOutboxDir(dir, false); !st) return Fail(st.error());
  const fs::path path = dir / (std::string(key) + std::string(online::kDeliveryReceiptSuffix));
  // Never through a link; a FIFO put in its place cannot block the open.
  auto fd = OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the one read even if the name
  // is replaced in between.
  if (::fstat(fd->get(), &st) != 0) return Fail(PathError("stat", path, errno));
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // A receipt of exactly the maximum age is refused; pruning uses the same boundary and removes
  // it.
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > online::kMaxDeliveryReceiptBytes ||
      unixNs(now) - mtime >= kMaxAgeNs) {
    return Fail(online::ErrDeliveryReceiptInvalid);
  }
  // One byte more than the limit, so a file that grows after the size check shows as too long
  // instead of being cut to an allowed length.
  std::string bytes(online::kMaxDeliveryReceiptBytes + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return online::DecodeDeliveryReceipt(bytes);
}

int pruneOnlineDeliveryRecords(const fs::path& dir, WallTime now) {
  if (dir.empty() || !reports::EnsureOutboxDir(dir, false)) return 0;
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (!online::IsDeliveryRecordName(p.filename().string())) continue;
    // Looks at the entry itself: a link or folder bearing a receipt's name is left in place.
    auto info = Lstat(p);
    if (!info || info->kind != FileKind::Regular || unixNs(now) - info->mtimeNs < kMaxAgeNs) continue;
    if (RemoveFile(p)) ++removed;
  }
  return removed;
}

void AppOnlineRoutes::PruneOnlineDeliveryRecords(const fs::path& dir, WallTime now) {
  (void)pruneOnlineDeliveryRecords(dir, now);
}

void AppOnlineRoutes::ReplayStoredOnlineDelivery(const Context& ctx, const common::SignalMessage& msg,
                                                 const online::OnlinePolicyControl& control, const fs::path& dir) {
  App* app = app_.load();
  if (!app || dir.empty()) return;
  auto reply = online::StoredDeliveryReply(control);
  if (!reply) return;
  const std::string key = online::OnlineDeliveryKey(online::ReplayKeyFacts(msg.group_key, msg.sender_id, control));
  auto dest = readOnlineDeliveryReceipt(dir, key, app->clock()->WallNow());
  if (!dest) return;
  auto found = core::findVerifiedOnlineReceiveFile(ctx, *dest, control.fileSize, control.fileMD5);
  if (!found || found->empty()) return;
  // Compared after the disk work, which can take long for a large file, so a room or ID changed
  // meanwhile ends the replay unsent.
  if (app->getCurrentGroup() != msg.group_key || app->GetClientID() != control.targetClientID) return;
  reply->targetClientID = msg.sender_id;
  auto text = online::EncodeControl(*reply);
  if (!text) return;
  auto payload = common::JsonValue::FromText(*text);
  if (!payload) return;
  // The budget starts here, so the time spent on verification does not shorten the send.
  auto [sendCtx, cancel] = WithTimeout(ctx, kReplySendBudget);
  ScopedCancel guard(cancel);
  (void)app->writeTransportPluginMessageOn(sendCtx, nullptr, "file_req", msg.group_key, control.targetClientID,
                                           *payload);
}

}  // namespace pelorvane::app
