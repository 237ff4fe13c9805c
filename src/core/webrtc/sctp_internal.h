// What the parts of the SCTP association share.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>

namespace pelorvane::core::webrtc::sctp {

// TSNs are kept unwrapped in 64 bits, starting this far from zero so that
// a step back from the first one stays positive.
inline constexpr uint64_t kTsnBase = uint64_t(1) << 40;

// Bounds on what the far end's data may make us hold.
inline constexpr uint64_t kMaxTsnAhead = uint64_t(1) << 22;  // TSNs beyond the cumulative point
inline constexpr size_t kMaxHeldChunks = 16384;             // chunks held out of order
inline constexpr size_t kFragmentOverhead = 64;             // what one costs beyond its bytes
inline constexpr size_t kMaxDuplicates = 16;                // reported in one SACK
inline constexpr size_t kMaxDeferredResets = 64;
inline constexpr size_t kMaxGapScan = 16384;                // TSNs looked at for misses per SACK
inline constexpr size_t kMaxCwnd = size_t(64) << 20;
inline constexpr size_t kMaxResetStreamsPerRequest = 256;
inline constexpr size_t kMaxHeldMessages = 4096;     // complete messages waiting for their turn
inline constexpr size_t kMessageOverhead = 64;       // what a delivered message costs beyond its bytes
inline constexpr size_t kMaxRequestsPerReconfig = 2;
// Data packets leave in bursts of what the pacing rate sends in
// kPaceBurstSeconds, at least kMinBurstPackets (RFC 9260's Max.Burst is 4;
// here as many as the initial window) and at most kMaxBurstPackets, and
// otherwise paced at a multiple of the window per smoothed round trip (2 in
// slow start, 1.25 after): a far end that reads its socket slowly is not
// handed a window's worth in one burst, and a fast path is not paced one
// wake-up per few packets.
inline constexpr double kMinBurstPackets = 10;
inline constexpr double kMaxBurstPackets = 32;
inline constexpr double kPaceBurstSeconds = 0.001;
inline constexpr double kPaceGainSlowStart = 2.0;
inline constexpr double kPaceGain = 1.25;
// A lone packet's SACK may wait this long at a standard far end.
inline constexpr auto kPeerMaxAckDelay = std::chrono::milliseconds(200);
// Stream sequence numbers are kept unwrapped too.
inline constexpr uint64_t kSsnBase = uint64_t(1) << 32;

}  // namespace pelorvane::core::webrtc::sctp
