// How a NAT maps one local UDP socket, judged from a few STUN observations,
// and what to punch with against a peer's advertised mapping. No network
// input or output here: only the clock and the random source.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/signal_payloads.h"

namespace pelorvane::core::punch {

using common::NATProfilePayload;

// "public", "cone", "linear", "random", "blocked" or "unknown"; any other
// text counts as "unknown" wherever a class is compared.
using NATClass = std::string;

inline constexpr int64_t predictedPortCount = 12;
inline constexpr int64_t randomSideSockets = 16;
inline constexpr int64_t sprayPortCount = 64;
inline constexpr int64_t maxPunchPairs = 1024;
inline constexpr int64_t kMinPunchPort = 1024;
inline constexpr int64_t kPunchPortSpan = 64512;  // 1024..65535

struct NATProfile {
  NATClass Class = "unknown";
  int64_t BasePort = 0;
  int64_t Step = 0;
  int64_t ProbedAt = 0;  // Unix seconds; 0 = never probed
  std::string PublicIP;
  int64_t LocalPort = 0;
  int64_t SampleCount = 0;
  std::string Confidence;

  bool operator==(const NATProfile&) const = default;
};

// The profile of a socket that was never (or not usefully) probed.
NATProfile UnknownProfile();

// Compact JSON in field order ("public_ip" and "local_port" left out when empty).
std::string EncodeNATProfile(const NATProfile& p);
// Reads what EncodeNATProfile writes; unknown keys and nulls are ignored,
// a wrong type fails. Input above kMaxNATProfileJsonBytes is refused.
inline constexpr size_t kMaxNATProfileJsonBytes = 4096;
Result<NATProfile> DecodeNATProfile(std::string_view json);

struct Observation {
  std::string ServerAddr;
  int64_t LocalPort = 0;
  std::string MappedIP;
  int64_t MappedPort = 0;
  bool LocalIsWANT = false;
  std::string LocalIP;
  int64_t Sequence = 0;  // 1-based; 0 = unordered
};

using PunchAction = std::string;  // "fallback_relay", "skip_direct", "ice_native", "predict", "spray", "local_pool"

struct PunchDecision {
  PunchAction Action;
  std::string Strategy;
  int64_t LocalSockets = 0;
  int64_t RemotePorts = 0;
  bool operator==(const PunchDecision&) const = default;
};

struct SynthCandidate {
  std::string IP;
  int64_t Port = 0;
  std::string Kind;  // "predict", "spray" or "pool"
  uint32_t Priority = 0;
  bool operator==(const SynthCandidate&) const = default;
};

// "ip:port", an IPv6 text in brackets.
std::string CandidateKey(std::string_view ip, int64_t port);
inline std::string CandidateKey(const SynthCandidate& c) { return CandidateKey(c.IP, c.Port); }

// The process-wide punch switch: on unless a test turned it off.
bool PunchEnabled();
void SetPunchEnabledForTest(bool on);

NATClass NormalizeNATClass(std::string_view c);
NATProfile ClassifyNAT(const std::vector<Observation>& obs);
std::vector<int64_t> PredictLinearPorts(int64_t base, int64_t step, int64_t count);
PunchDecision PunchStrategyFor(std::string_view local, std::string_view remote);

// Fills a buffer with random bytes; an error ends the draw.
using RandomSource = std::function<Status(std::span<uint8_t>)>;

// Against the peer's profile, now and from the cryptographic random source.
std::pair<std::vector<SynthCandidate>, PunchDecision> BuildSynthCandidates(std::string_view localClass,
                                                                          const NATProfilePayload& peer);
std::pair<std::vector<SynthCandidate>, PunchDecision> BuildSynthCandidates(std::string_view localClass,
                                                                          const NATProfilePayload& peer,
                                                                          int64_t nowUnix, const RandomSource& rnd);

bool PublicPunchIP(std::string_view ip);
bool FreshPeerProfile(int64_t nowUnix, const NATProfilePayload& peer);

// Internal, exposed for tests.
struct LinearStep {
  int64_t step = 0;
  int64_t last = 0;
  bool ok = false;
};
LinearStep detectLinearStep(std::span<const int64_t> ports);
std::vector<SynthCandidate> sprayRemotePorts(std::string_view ip, int64_t count, const RandomSource& rnd);

}  // namespace pelorvane::core::punch
