// Delivery uploads: the start decided under offlineUploadMu_, the upload on
// a task of its own, and its progress laid over the delivery list.
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/offline/offline_rooms.h"
#include "app/offline/offline_support.h"
#include "auth/auth_errors.h"
#include "auth/http_client.h"
#include "base/time_format.h"
#include "offline/grant.h"
#include "offline/upload.h"

namespace pelorvane::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const Error ErrChooseOriginal("请在「我发出的」重新选择已授权的原文件");
const Error ErrNoUploadFile("未选择上传文件");

// Together with startsUpload this sorts the service's status: these three are returned unchanged,
// the next three may start an upload, and any other one is refused with ErrUploadGrant.
bool returnsAtOnce(std::string_view s) { return s == "checking_upload" || s == "verifying" || s == "ready"; }
bool startsUpload(std::string_view s) { return s == "waiting_upload" || s == "uploading" || s == "upload_failed"; }

}  // namespace

// Start uses only the file of this client's own offer. Resume may also ask the user for the file.
Result<OfflineUploadProgress> OfflineRooms::StartOfflineRoomUpload(std::string_view id) {
  return startOfflineUpload(id, false);
}
Result<OfflineUploadProgress> OfflineRooms::ResumeOfflineRoomUpload(std::string_view id) {
  return startOfflineUpload(id, true);
}

// Decides on the start and returns without waiting for the upload. The list lookup and the dialog
// run unlocked; the decision itself is made under offlineUploadMu_, where the generation and the
// deadline are checked again.
Result<OfflineUploadProgress> OfflineRooms::startOfflineUpload(std::string_view id, bool resume) {
  auto http = host_->AccountHTTP();
  if (!offline::IsOfflineID(id) || !http) return Fail(offline::ErrUploadGrant);
  // Read before the list, so that an identity change at any later point shows up in the comparison
  // under the lock.
  const uint64_t g = http->OfflineGeneration();
  auto list = ListOfflineRoomDeliveries();
  if (!list) return Fail(list.error());
  const offline::OfflineRoomDelivery* found = nullptr;
  for (const auto& e : *list) {
    if (e.ID == id && e.Direction == "sent") {
      found = &e;
      break;
    }
  }
  if (!found) return Fail(offline::ErrUploadGrant);
  // Copied because the upload task outlives the list.
  const offline::OfflineRoomDelivery d = *found;
  if (returnsAtOnce(d.Status)) return OfflineUploadProgress{d.Status, d.BytesDone};
  if (!startsUpload(d.Status)) return Fail(offline::ErrUploadGrant);
  auto deadline = offline::LocalUploadDeadline(d, clock_->WallNow());
  if (!deadline) return Fail(deadline.error());
  // A passed deadline is no error here: the caller gets "checking_upload" and no upload starts. An
  // empty deadline means there is no limit.
  if (*deadline && clock_->WallNow() >= **deadline) return OfflineUploadProgress{"checking_upload", d.BytesDone};
  if (!offline::IsOfflineID(d.OfferID) || d.SHA256.size() != 64 || d.SizeBytes < 0)
    return Fail(offline::ErrUploadFile);

  fs::path source;
  auto offer = offlineOwnedOffer(d.RoomKey, d.OfferID);
  const bool match = offer && offer->FileSize == d.SizeBytes && offer->FileName == d.FileName;
  // The offer's path is used only if its size and name agree with the delivery. Resuming an
  // "upload_failed" delivery asks for the file even when the offer matches.
  if (match && !(resume && d.Status == "upload_failed")) {
    source = offer->Path;
  } else {
    if (!resume || !host_->HasWindow()) return Fail(ErrChooseOriginal);
    DialogOptions opts;
    opts.title = "选择已授权的原文件";
    auto chosen = host_->OpenFileDialog(opts);
    if (!chosen || chosen->empty()) return Fail(ErrNoUploadFile);
    source = *chosen;
  }

  // Taken only after the dialog, which can stay open for long; the progress callback and the merge
  // below need the same lock.
  std::lock_guard lk(offlineUploadMu_);
  if (http->OfflineGeneration() != g) return Fail(auth::ErrOfflineSwitched);
  // Checked a second time because the dialog may have outlasted the deadline.
  if (*deadline && clock_->WallNow() >= **deadline) return OfflineUploadProgress{"checking_upload", d.BytesDone};
  if (!offline_.uploads) offline_.uploads.emplace();
  const std::string D(id);
  if (auto it = offline_.uploads->find(D); it != offline_.uploads->end()) {
    // A repeated call gets the state of the upload already known. With an entry at "uploading" and
    // 300 bytes it returns exactly that, and no second task starts. A failed entry, or one of
    // another generation, is replaced.
    if (it->second->generation == g && it->second->status != "upload_failed")
      return OfflineUploadProgress{it->second->status, it->second->bytesDone};
  }
  auto [ctx, cancel] = http->OfflineContext(offlineLifetime(), g);
  auto entry = std::make_shared<OfflineUpload>();
  entry->status = "uploading";
  entry->generation = g;
  entry->cancel = cancel;
  // Ends the context of the entry being replaced, so that its task does not go on beside the new
  // one.
  if (auto it = offline_.uploads->find(D); it != offline_.uploads->end()) it->second->cancel();
  (*offline_.uploads)[D] = entry;
  auto run = [this, ctx = ctx, entry, d, source, dl = *deadline]() { runOfflineUpload(ctx, entry, d, source, dl); };
  if (!offline_.tasks.Spawn("offline-upload", std::move(run))) {
    // The entry stays in the map as failed, which lets the next call replace it rather than report
    // an upload that has no task.
    entry->status = "upload_failed";
    cancel();
    return Fail(offline::ErrUploadGrant);
  }
  return OfflineUploadProgress{"uploading", 0};
}

// Body of the upload task. Its result is visible only through entry, whose status and bytes are
// written under offlineUploadMu_ because the merge reads them from other threads.
void OfflineRooms::runOfflineUpload(Context ctx, std::shared_ptr<OfflineUpload> entry, offline::OfflineRoomDelivery d,
                                    fs::path source, std::optional<WallTime> deadline) {
  auto http = host_->AccountHTTP();
  Context run = ctx;
  CancelFunc cancelDeadline;
  if (deadline) {
    // Turns the wall-clock deadline into a timeout, never below zero: 20 seconds before the
    // deadline gives 20 s, 10 seconds after it gives 0.
    auto [c, cancel] = WithTimeout(ctx, std::max(Duration(*deadline - clock_->WallNow()), Duration::zero()));
    run = c;
    cancelDeadline = cancel;
  }
  const uint64_t g = entry->generation;
  const std::string plan = "deliveries/" + d.ID + "/upload";
  offline::DeliveryUpload job;
  job.delivery = d;
  job.clock = clock_;
  job.bucketDomain = OfflineObjectDomain(host_->Config().get());
  job.request = [http, run, g, plan](std::string_view suffix, const json*, json* out) -> Status {
    if (!http) return Fail(auth::ErrOfflineUnavailable);
    return http->OfflineUploadRequest(run, g, plan + std::string(suffix), out);
  };
  auto parsedDeadline = ParseRFC3339(d.UploadDeadline);
  if (deadline && !d.ServerTime.empty() && parsedDeadline) {
    // Shifts an expiry from the service's clock to the local one by the difference between the two
    // forms of the same deadline. With 10:00 at the service and 10:05 locally, an expiry of 09:50
    // becomes 09:55.
    job.localExpiry = [local = *deadline, service = *parsedDeadline](WallTime expiry) {
      return local + (expiry - service);
    };
  }
  job.progress = [this, entry](std::string_view status, int64_t bytes) {
    std::lock_guard lk(offlineUploadMu_);
    entry->status = std::string(status);
    entry->bytesDone = bytes;
  };
  const auto put = OfflinePutOptions(host_->Config().get());
  job.send = [put](const Context& c, const std::string& url, WallTime expiry, std::string_view bytes,
                   const offline::PartHeaders& headers) {
    return offline::PutSignedOfflinePart(c, put, url, expiry, bytes, headers);
  };
  // A missing bucket domain takes the same path as a failed upload, so the entry does not remain
  // at "uploading".
  Status st = job.bucketDomain.empty() ? Status(Fail(offline::ErrUploadGrant))
                                       : offline::UploadOfflineFile(run, source, job);
  if (!st) {
    std::lock_guard lk(offlineUploadMu_);
    // The clock is consulted as well, because an upload cut off by the deadline may end with an
    // error other than ErrOfflineExpired.
    const bool late = deadline && clock_->WallNow() >= *deadline;
    entry->status = errors::Is(st.error(), auth::ErrOfflineExpired) || late ? "checking_upload" : "upload_failed";
    host_->Log(fmt::format("[offline] upload {} failed: {}", d.ID, st.error().Message()));
  }
  cancelDeadline();
  // Ends the entry's context when the task is done. The merge or a replacing start may call the
  // same function again later.
  entry->cancel();
}

// Lays local progress over the rows first, then drops the entries whose delivery is no longer
// listed.
void OfflineRooms::mergeOfflineUploadProgress(std::vector<offline::OfflineRoomDelivery>& list) {
  auto http = host_->AccountHTTP();
  const uint64_t g = http ? http->OfflineGeneration() : 0;
  std::lock_guard lk(offlineUploadMu_);
  if (!offline_.uploads) return;
  std::set<std::string, std::less<>> listed;
  for (auto& d : list) {
    listed.insert(d.ID);
    auto it = offline_.uploads->find(d.ID);
    if (it == offline_.uploads->end()) continue;
    const auto& e = it->second;
    const WallTime now = clock_->WallNow();
    std::optional<WallTime> deadline;
    if (e->status == "checking_upload" && !d.ServerTime.empty()) {
      if (auto dl = offline::LocalUploadDeadline(d, now)) deadline = *dl;
    }
    // Local state overrides a row only while the service still has it as waiting or uploading;
    // once it says "verifying", its word stands. A "checking_upload" entry with a known deadline
    // is kept only after that deadline: at 12:00, one due at 11:55 stays and one due at 12:05 is
    // dropped, which makes a new start possible.
    const bool keep = e->generation == g && d.Direction == "sent" &&
                      (d.Status == "waiting_upload" || d.Status == "uploading") && (!deadline || *deadline <= now);
    if (keep) {
      d.Status = e->status;
      d.BytesDone = e->bytesDone;
      continue;
    }
    // Must come before the erase, since e refers to the element being removed.
    e->cancel();
    offline_.uploads->erase(it);
  }
  for (auto it = offline_.uploads->begin(); it != offline_.uploads->end();) {
    if (listed.count(it->first)) {
      ++it;
      continue;
    }
    it->second->cancel();
    it = offline_.uploads->erase(it);
  }
}

}  // namespace pelorvane::app
