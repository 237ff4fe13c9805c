// What the room overview shows per peer: last contact, connection and
// whether its index matches the local one.
#pragma once

#include <mutex>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "folder/store/version_vector.h"

namespace pelorvane::folder {

struct peerProgressEvidence {
  bool active = false;
  bool invalidated = false;
  WallTime lastSeen{};
  WallTime fullIndexAt{};
  uint64_t indexID = 0;
  CancelFunc cancel;
  // The session's background work after each stored index.
  std::shared_ptr<TaskGroup> workers = std::make_shared<TaskGroup>(4);
  // The session's transport; the change value of the complete own index
  // the session's updates are measured from (-1: none yet) and the highest
  // one sent since; indexMu orders the sends.
  const void* transport = nullptr;
  std::mutex indexMu;
  int64_t indexBase = -1;
  int64_t indexSentUpTo = -1;
};

struct PeerSyncProgress {
  std::string DeviceID;
  int64_t LastSeenAtMS = 0;
  bool Connected = false;
  bool IndexMatched = false;
  int64_t IndexReceivedAtMS = 0;
};

struct SyncProgress {
  bool ScanPending = true;
  int64_t ScanFailures = 0;
  bool ManualScanPending = false;
  std::vector<PeerSyncProgress> Peers;
};
std::string SyncProgressToJSON(const SyncProgress& p);

struct progressEntry {
  int Type = 0;
  std::string SHA256;
  int64_t Size = 0;
  Vector VV;
  bool Deleted = false;
};
using progressFileMap = std::map<std::string, progressEntry>;
bool progressFilesMatch(const progressFileMap& local, const progressFileMap& peer);

}  // namespace pelorvane::folder
