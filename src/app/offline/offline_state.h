// The state of the offline rooms (OfflineRooms, offline_rooms.h): the room
// binding of the offline identity, the running delivery receives and
// uploads, and their tasks. Its locks and their order are OfflineRooms'.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"

namespace pelorvane::app {

class SignalConn;

// One attempt to bind one room socket to the offline identity.
struct OfflineRoomBinding {
  std::shared_ptr<SignalConn> conn;
  std::string room;
  std::string device;
  std::string request;  // 26 characters of A-Z, 2-7
  uint64_t generation = 0;
  Context ctx;
  CancelFunc cancel;
  Chan<std::string> challenge{1};
  Signal done;
  // Under offlineBindMu_.
  Error err;
  bool failed = false;
  std::optional<TimePoint> validUntil;  // none while pending
};

// One running or finished receive of a delivery.
struct OfflineReceive {
  std::string status;  // "queued", "downloading", "completed", "download_failed"
  int64_t done = 0;
  uint64_t generation = 0;
  std::function<void()> cancel;
};

// What the page sees of a delivery upload.
struct OfflineUploadProgress {
  std::string Status;     // "status"
  int64_t BytesDone = 0;  // "bytesDone"
  friend bool operator==(const OfflineUploadProgress&, const OfflineUploadProgress&) = default;
};

// One delivery upload (an entry per delivery id).
struct OfflineUpload {
  std::string status;  // "uploading", "upload_failed", "checking_upload", "verifying", "ready"
  int64_t bytesDone = 0;
  uint64_t generation = 0;
  std::function<void()> cancel;
};

struct OfflineState {
  std::shared_ptr<OfflineRoomBinding> bind;  // under offlineBindMu_
  // Under offlineReceiveMu_: absent until the first claim.
  std::optional<std::map<std::string, std::shared_ptr<OfflineReceive>, std::less<>>> receives;
  // Under offlineUploadMu_: absent until the first upload.
  std::optional<std::map<std::string, std::shared_ptr<OfflineUpload>, std::less<>>> uploads;
  // The receive and upload tasks (each ends with its token).
  TaskGroup tasks;
};

}  // namespace pelorvane::app
