// The offline deliveries of the identity: the list with local progress laid
// over it, the claim, and the receive of a claimed delivery on a task of its
// own.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/offline/offline_rooms.h"
#include "app/offline/offline_receive_content.h"
#include "app/offline/offline_support.h"
#include "auth/auth_errors.h"
#include "auth/http_client.h"
#include "config/deployment.h"
#include "offline/receive.h"

namespace pelorvane::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Lists the identity's deliveries and receives the claimed ones in the background. A claim passes
// through startOfflineReceive, which reads the list again, registers an OfflineReceive under the
// delivery's ID, claims it, fetches a first grant and leaves the transfer to a task. The task
// writes its progress into that record and the list reads it from there, both under
// offlineReceiveMu_. Each record carries the identity's generation, so one from an earlier
// identity is neither shown nor reused.
const Error ErrDeliveryID("投递编号无效");
const Error ErrReceiveFolder("接收目录不可用，请重新选择");

// The service states in which a receive may start or still be running, so that local progress may
// stand in for them.
bool serviceLive(std::string_view s) { return s == "ready" || s == "queued" || s == "downloading"; }

}  // namespace

fs::path OfflineRooms::offlineReceiveCache() const {
  fs::path base;
  auto paths = host_->InstallPaths();
  if (paths) base = !paths->CacheDir.empty() ? paths->CacheDir : paths->HiddenDir;
  if (base.empty()) {
    // The folder of the key file's conf.ini: the hidden folder's "auth" of an
    // installation, else the storage folder.
    if (paths && !paths->HiddenDir.empty())
      base = paths->HiddenDir / "auth";
    else
      base = fs::path(host_->StoragePath());
  }
  // A relative base would depend on the working directory. The empty result makes a claim fail and
  // makes the list skip the cache clean-up.
  if (base.empty() || !base.is_absolute()) return {};
  return base / "offline-receive";
}

Result<std::vector<offline::OfflineRoomDelivery>> OfflineRooms::ListOfflineRoomDeliveries() {
  auto active = offlineIdentityActive();
  if (!active) return Fail(active.error());
  // With no active identity the answer is an empty list, not an error, and no request is sent.
  if (!*active) return std::vector<offline::OfflineRoomDelivery>{};
  json out;
  if (Status st = offlineRequest("GET", "deliveries", nullptr, &out); !st) return Fail(st.error());
  auto list = offline::DecodeDeliveryList(out);
  if (!list) return Fail(auth::ErrOfflineUnavailable);
  mergeOfflineDownloadProgress(*list);
  mergeOfflineUploadProgress(*list);
  return list;
}

void OfflineRooms::mergeOfflineDownloadProgress(std::vector<offline::OfflineRoomDelivery>& list) {
  auto http = host_->AccountHTTP();
  const uint64_t g = http ? http->OfflineGeneration() : 0;
  const fs::path cache = offlineReceiveCache();
  std::lock_guard lk(offlineReceiveMu_);
  for (auto& d : list) {
    const bool received = d.Direction == "received";
    // The ID serves as map key and goes to Retire together with the cache folder, so a malformed
    // one is passed over.
    if (!offline::IsOfflineID(d.ID)) continue;
    // The service has closed this delivery: a running receive is cancelled and its cache entry
    // retired. The second step does not need a record, so it also covers entries left from an
    // earlier run.
    if (received && (d.Status == "completed" || d.Status == "expired")) {
      if (offline_.receives) {
        if (auto it = offline_.receives->find(d.ID); it != offline_.receives->end()) it->second->cancel();
      }
      if (!cache.empty() && offline::IsSha256Hex(d.SHA256)) offline::Retire(cache, d.ID, d.SHA256);
    }
    if (!offline_.receives) continue;
    auto it = offline_.receives->find(d.ID);
    if (it == offline_.receives->end() || it->second->generation != g || !received) continue;
    // Once the service reports a state outside the live ones, its word counts and the local record
    // is dropped.
    if (!serviceLive(d.Status)) {
      offline_.receives->erase(it);
      continue;
    }
    // Local progress is newer than the service's: a delivery listed as "queued" shows as
    // "downloading" with the bytes done so far, or as "download_failed" if the task gave up.
    d.Status = it->second->status;
    d.BytesDone = it->second->done;
  }
}

Result<offline::OfflineRoomClaim> OfflineRooms::ClaimOfflineRoomDelivery(std::string_view id) {
  if (!offline::IsOfflineID(id)) return Fail(ErrDeliveryID);
  return startOfflineReceive(id);
}

// Does the claim and the first grant on the caller's thread, so their errors reach the caller
// directly; later ones show up as the record's status and in the log.
Result<offline::OfflineRoomClaim> OfflineRooms::startOfflineReceive(std::string_view id) {
  auto http = host_->AccountHTTP();
  if (!http || http->OfflineAccountHost().empty()) return Fail(auth::ErrOfflineUnavailable);
  // Read before the list is fetched and compared again under the lock, to notice a switch in
  // between.
  const uint64_t g = http->OfflineGeneration();
  auto list = ListOfflineRoomDeliveries();
  if (!list) return Fail(list.error());
  offline::OfflineRoomDelivery d;
  for (const auto& e : *list) {
    if (e.ID == id && e.Direction == "received") {
      d = e;
      break;
    }
  }
  if (d.Status == "completed") return offline::OfflineRoomClaim{"completed"};
  // "download_failed" comes from the local record laid over the list and is let through so that a
  // failed receive can be claimed again.
  if (!serviceLive(d.Status) && d.Status != "download_failed") return Fail(offline::ErrGrantUnavailable);
  const fs::path dest(host_->StoragePath());
  auto paths = host_->InstallPaths();
  // Received files must go to an absolute folder outside the installation's internal paths.
  if (dest.empty() || !dest.is_absolute() || (paths && paths->IsInternalPath(dest))) return Fail(ErrReceiveFolder);
  const fs::path cache = offlineReceiveCache();
  if (cache.empty()) return Fail(offline::ErrGrantUnavailable);

  const std::string D(id);
  std::shared_ptr<OfflineReceive> rec;
  Context ctx;
  {
    std::lock_guard lk(offlineReceiveMu_);
    // cancelOfflineReceives runs under this lock after the identity has changed. A switch is
    // therefore either seen here or comes later and finds the new record to cancel.
    if (http->OfflineGeneration() != g) return Fail(auth::ErrOfflineSwitched);
    if (!offline_.receives) offline_.receives.emplace();
    if (auto it = offline_.receives->find(D); it != offline_.receives->end()) {
      // A second claim of a running receive gets its present status and starts nothing. A failed
      // record, or one of another generation, is replaced below.
      if (it->second->generation == g && it->second->status != "download_failed")
        return offline::OfflineRoomClaim{it->second->status};
    }
    rec = std::make_shared<OfflineReceive>();
    auto [c, cancel] = http->OfflineContext(offlineLifetime(), g);
    ctx = c;
    rec->status = "queued";
    rec->generation = g;
    rec->cancel = cancel;
    (*offline_.receives)[D] = rec;
  }
  // One request of this delivery under the receive's token, pinned to g.
  auto request = [this, http, ctx, g, D](std::string_view suffix, const json* body, json* out) -> Status {
    const std::string path = "deliveries/" + D + std::string(suffix);
    // With a body the request takes the download route, which gets the path without the prefix;
    // without one it is a plain POST.
    if (body) return http->OfflineDownloadRequest(ctx, g, path, *body, out);
    return http->OfflineRequestAt(ctx, g, "POST", "/api/pv/offline/" + path, nullptr, out);
  };
  auto fetchGrant = [this, request]() -> Result<offline::Grant> {
    // Taken before sending, so the time the reply takes is not added to the grant's local
    // deadline.
    const WallTime sent = clock_->WallNow();
    json out;
    if (Status st = request("/download", nullptr, &out); !st) return Fail(st.error());
    auto grant = offline::DecodeGrant(out);
    if (!grant) return Fail(grant.error());
    if (Status st = grant->SetLocalDeadline(sent); !st) return Fail(st.error());
    return grant;
  };
  // The list reads these fields from other threads, hence the lock. The record is captured by
  // value because the task keeps using this function after the claim has returned.
  auto status = [this, rec](std::string_view s, int64_t bytes) {
    std::lock_guard lk(offlineReceiveMu_);
    rec->status = std::string(s);
    rec->done = bytes;
  };
  // Captures by reference, so it must not be handed to the task. The record stays in the map as
  // failed, with its byte count, which lets a later claim replace it.
  auto failWith = [&](const Error& e) -> Result<offline::OfflineRoomClaim> {
    status("download_failed", rec->done);
    rec->cancel();
    return Fail(e);
  };

  offline::File file{d.ID, d.FileName, d.SizeBytes, d.SHA256};
  auto options = OfflineReaderOptions(host_->Config().get());
  if (!options) return failWith(options.error());
  const offline::ReaderOptions readers = std::move(*options);
  json claimed;
  if (Status st = request("/claim", nullptr, &claimed); !st) return failWith(st.error());
  auto grant = fetchGrant();
  if (!grant) return failWith(grant.error());
  if (grant->Status != "queued" && grant->Status != "downloading" && grant->Status != "completed")
    return failWith(offline::ErrGrantUnavailable);
  if (grant->Status == "downloading") {
    if (Status st = grant->Validate(file, clock_->WallNow(), readers.providerSuffix); !st) return failWith(st.error());
  }
  status(grant->Status, d.BytesDone);
  // Kept now because the grant is moved into the task, which may have changed the record's status
  // before this function returns.
  const std::string first = grant->Status;

  OfflineReceiveJob job;
  job.destDir = dest;
  job.privateDir = cache;
  job.request = request;
  job.fetchGrant = fetchGrant;
  job.status = status;
  job.file = file;
  job.bytesDone = d.BytesDone;
  job.reader = readers;
  job.clock = clock_;
  auto run = [this, ctx, job = std::move(job), grant = std::move(*grant), rec]() mutable {
    Status st = ReceiveOfflineContent(ctx, job, std::move(grant));
    if (!st) {
      // Only failure is set here; after a success the status stays as the job last reported it.
      std::lock_guard lk(offlineReceiveMu_);
      rec->status = "download_failed";
    }
    rec->cancel();
    if (!st) host_->Log(fmt::format("[offline] receive {} failed: {}", job.file.ID, st.error().Message()));
  };
  if (!offline_.tasks.Spawn("offline-receive", std::move(run))) return failWith(offline::ErrGrantUnavailable);
  return offline::OfflineRoomClaim{first};
}

void OfflineRooms::cancelOfflineReceives() {
  std::lock_guard lk(offlineReceiveMu_);
  if (!offline_.receives) return;
  // Running tasks hold their own reference to the record, so dropping the map does not pull it
  // away from them; they end through the cancelled context.
  for (auto& [id, rec] : *offline_.receives) rec->cancel();
  offline_.receives.reset();
}

}  // namespace pelorvane::app
