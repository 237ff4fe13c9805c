/*
 * Measures the transfer rate of a task and publishes it as numbered snapshots that replace the
 * task's previous one. StartObservation attaches an observation, AdvanceObservation feeds it byte
 * offsets, and TakeLocalSnapshot turns the window since the last reading into a rate. In dual mode
 * LocalSample supplies the reading for the peer and TakePeerSample adds the peer's.
 * CloseObservation detaches the observation and leaves a closing snapshot.
 */
#include "online/transport_rates.h"

#include <algorithm>
#include <atomic>

namespace pelorvane::online {

using transfer::OnlineTransportRate;
using transfer::OnlineTransportRates;
using transfer::TransferTask;

namespace {

std::atomic<uint64_t> rateSequence{0};

int64_t unixMilli(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The task's snapshot to change (a fresh one when it has none).
OnlineTransportRates nextSnapshot(const TransferTask& task, const TransportRateObservation& obs) {
  // Starting from the present snapshot keeps the side that is not being changed: a new peer rate
  // leaves the local one in place.
  OnlineTransportRates s = task.OnlineTransportRates.value_or(OnlineTransportRates{task.ID, 0, task.Direction, obs.dual});
  s.sequence = NextRateSequence();
  return s;
}

}  // namespace

// fetch_add returns the old value, so the first number is 1, the lowest ValidPeerSample accepts.
uint64_t NextRateSequence() { return rateSequence.fetch_add(1, std::memory_order_relaxed) + 1; }

bool TransportRateObservation::CurrentLocked(const TransferTask& task, std::string_view room) const {
  return room == group && task.onlineTransportRate.get() == this && !ctx.Done() &&
         !transfer::IsEndedStatus(task.Status);
}

std::optional<OnlineTransportRate> TransportRateObservation::CompleteWindow(WallTime t) {
  const Duration elapsed = t - windowStart;
  if (elapsed <= Duration::zero()) return std::nullopt;
  // The window moves on even when no bytes came, so idle time is not averaged into the next rate.
  // With 4000 new bytes over 2 seconds the reading is 2000.
  windowStart = t;
  const int64_t delta = recordedBytes - windowOffset;
  windowOffset = recordedBytes;
  if (delta <= 0) return std::nullopt;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // The cap is applied while the value is still a double, because converting one too large for
  // int64_t is undefined.
  const double rate = std::min(static_cast<double>(delta) / seconds, static_cast<double>(kMaxRateBytesPerSecond));
  return OnlineTransportRate{std::max<int64_t>(static_cast<int64_t>(rate), 1), unixMilli(recordedAt)};
}

std::optional<OnlineTransportRate> LastLocalReading(TransferTask& task) {
  if (!task.OnlineTransportRates || !task.OnlineTransportRates->dual) return std::nullopt;
  if (auto* obs = dynamic_cast<TransportRateObservation*>(task.onlineTransportRate.get())) {
    // Ending the window at the last recorded bytes keeps the silence after them from lowering the
    // rate. This consumes the window, so the call is more than a read.
    if (auto r = obs->CompleteWindow(obs->recordedAt)) return r;
  }
  if (task.OnlineTransportRates->local) return task.OnlineTransportRates->local;
  return task.OnlineTransportRates->previous;
}

std::shared_ptr<TransportRateObservation> StartObservation(TransferTask& task, Context ctx, std::string group,
                                                           std::string attemptID, bool dual, WallTime now) {
  auto obs = std::make_shared<TransportRateObservation>();
  obs->ctx = std::move(ctx);
  obs->group = std::move(group);
  obs->attemptID = std::move(attemptID);
  obs->dual = dual;
  obs->windowStart = now;
  // Resumed bytes are the baseline, not progress: resuming at 4000 and reaching 4500 counts 500.
  obs->windowOffset = obs->recordedBytes = std::max<int64_t>(task.ResumeBytes, 0);
  OnlineTransportRates snap{task.ID, NextRateSequence(), task.Direction, dual};
  // This has to come before the assignments below, which replace the observation and snapshot it
  // reads.
  if (dual) snap.previous = LastLocalReading(task);
  task.onlineTransportRate = obs;
  task.OnlineTransportRates = std::move(snap);
  return obs;
}

bool AdvanceObservation(TransferTask& task, TransportRateObservation& obs, int64_t offset, WallTime now) {
  // A repeated or lower offset, or one past the file size, changes neither the count nor its time.
  if (offset > obs.recordedBytes && offset <= task.FileSize) {
    obs.recordedBytes = offset;
    obs.recordedAt = now;
  }
  // The last bytes of a dual stage are shown without waiting for the window.
  if (obs.dual && offset == task.FileSize && obs.recordedBytes > obs.windowOffset)
    return TakeLocalSnapshot(task, obs, now);
  return false;
}

bool TakeLocalSnapshot(TransferTask& task, TransportRateObservation& obs, WallTime now) {
  auto reading = obs.CompleteWindow(now);
  if (!reading) return false;
  OnlineTransportRates snap = nextSnapshot(task, obs);
  snap.local = reading;
  snap.previous.reset();
  // Peer samples also raise the snapshot's sequence, so the reading keeps its own. Resending it
  // under the same number lets TakePeerSample drop the repeat.
  obs.localSequence = snap.sequence;
  obs.localSampleAt = obs.recordedAt;
  task.OnlineTransportRates = std::move(snap);
  return true;
}

std::optional<RateSample> LocalSample(const TransferTask& task, const TransportRateObservation& obs,
                                      std::string_view attemptID, WallTime now) {
  if (!obs.dual || obs.attemptID != attemptID || !task.OnlineTransportRates || !task.OnlineTransportRates->local)
    return std::nullopt;
  if (now - obs.localSampleAt > kRateSampleFreshness) return std::nullopt;
  return RateSample{obs.localSequence, task.OnlineTransportRates->local->bytesPerSecond};
}

bool ValidPeerSample(const RateSample& s) {
  return s.sequence >= 1 && s.sequence <= kMaxRateSequence && s.bytesPerSecond >= 1 &&
         s.bytesPerSecond <= kMaxRateBytesPerSecond;
}

bool TakePeerSample(TransferTask& task, TransportRateObservation& obs, std::string_view attemptID,
                    const RateSample& s, WallTime now) {
  if (!ValidPeerSample(s) || !obs.dual || obs.attemptID != attemptID || s.sequence <= obs.peerSequence) return false;
  obs.peerSequence = s.sequence;
  OnlineTransportRates snap = nextSnapshot(task, obs);
  snap.peer = OnlineTransportRate{s.bytesPerSecond, unixMilli(now)};
  task.OnlineTransportRates = std::move(snap);
  return true;
}

bool CloseObservation(TransferTask& task, const TransportRateObservation& obs) {
  // An observation that has already been replaced must not detach its successor.
  if (task.onlineTransportRate.get() != &obs) return false;
  OnlineTransportRates snap{task.ID, NextRateSequence(), task.Direction, obs.dual, true};
  if (obs.dual) snap.previous = LastLocalReading(task);
  task.OnlineTransportRates = std::move(snap);
  task.onlineTransportRate.reset();
  return true;
}

}  // namespace pelorvane::online
