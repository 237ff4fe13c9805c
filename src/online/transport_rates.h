// Transport rates of an online stage: this side's rate measured in windows
// of one second, the peer's rate taken from its stage messages, and the
// snapshots the page is shown. One observation belongs to one stage attempt
// of one task.
//
// Everything here changes a task and its observation: the caller holds the
// App's lock (exclusive, unless a function says otherwise) and emits the
// snapshot after releasing it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "online/control.h"
#include "transfer/task.h"

namespace pelorvane::online {

inline constexpr int64_t kMaxRateBytesPerSecond = int64_t{1} << 40;
inline constexpr uint64_t kMaxRateSequence = (uint64_t{1} << 53) - 1;
inline constexpr Duration kRateWindow = std::chrono::seconds(1);
// A local sample older than this is no longer offered to the peer.
inline constexpr Duration kRateSampleFreshness = std::chrono::milliseconds(1500);

// The next snapshot sequence of the process (the first is 1).
uint64_t NextRateSequence();

// One observation. The progress observer advances the inherited
// recordedBytes (the highest file offset reached) and recordedAt (when it
// last grew).
class TransportRateObservation : public transfer::OnlineTransportRateState {
 public:
  Context ctx;          // the stage's; the observation ends with it
  std::string group;    // the room at the start
  std::string attemptID;
  bool dual = false;    // both legs measured and exchanged
  WallTime windowStart{};
  int64_t windowOffset = 0;
  WallTime localSampleAt{};  // recordedAt at the last local snapshot
  uint64_t localSequence = 0;
  uint64_t peerSequence = 0;

  // Still this task's observation, of room, its context alive, the task unfinished.
  bool CurrentLocked(const transfer::TransferTask& task, std::string_view room) const override;
  // Ends the current window at t: the reading of its bytes, none without
  // new bytes or when no time passed.
  std::optional<transfer::OnlineTransportRate> CompleteWindow(WallTime t);
};

// The task's last local reading (dual snapshots only): its observation's
// window completed at the last data, else the snapshot's "local", else its
// "previous".
std::optional<transfer::OnlineTransportRate> LastLocalReading(transfer::TransferTask& task);

// A new observation of the task, its first snapshot stored with it. The
// caller has checked that the task is active and unfinished, the attempt ID
// set, the context alive and the direction "upload" or "download".
std::shared_ptr<TransportRateObservation> StartObservation(transfer::TransferTask& task, Context ctx,
                                                           std::string group, std::string attemptID, bool dual,
                                                           WallTime now);

// A progress report of a current observation: true when a snapshot was
// taken at once (a dual observation that reached the file's end with new
// bytes in its window).
bool AdvanceObservation(transfer::TransferTask& task, TransportRateObservation& obs, int64_t offset, WallTime now);

// Completes the window at now; with a reading, a new snapshot (true).
bool TakeLocalSnapshot(transfer::TransferTask& task, TransportRateObservation& obs, WallTime now);

// The sample for this side's stage messages (a shared lock suffices); the
// caller has checked that obs is current.
std::optional<RateSample> LocalSample(const transfer::TransferTask& task, const TransportRateObservation& obs,
                                      std::string_view attemptID, WallTime now);

// Sequence 1 to 2^53-1 and 1 to 2^40 bytes per second.
bool ValidPeerSample(const RateSample& s);

// A valid peer sample of a current observation: true when it was taken
// (dual, this attempt, a sequence above the last taken) and a new snapshot made.
bool TakePeerSample(transfer::TransferTask& task, TransportRateObservation& obs, std::string_view attemptID,
                    const RateSample& s, WallTime now);

// Ends obs when it is still the task's observation: the closed snapshot is
// stored and the task's reference cleared (true).
bool CloseObservation(transfer::TransferTask& task, const TransportRateObservation& obs);

}  // namespace pelorvane::online
