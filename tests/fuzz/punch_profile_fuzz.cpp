// The punch decisions on what a peer sends: a NAT profile that reads back as
// written, a "nat_profile_exchange" payload as the App reads it (at most
// 4096 bytes of JSON), synthetic candidates that stay inside the usable ports
// and the pair cap whatever the advertised profile and that the ICE agent
// reads back as the peer-reflexive candidates injected, and the ICE-check
// test on any datagram.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "common/signal_payloads.h"
#include "core/punch/nat_class.h"
#include "core/punch/socket_pool.h"
#include "core/webrtc/ice_candidate.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::core::punch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)IsIceCheck(std::span<const uint8_t>(data, size));

  if (auto p = DecodeNATProfile(text)) {
    // The writer escapes '<', '>' and '&' six bytes wide, so a profile read
    // near the size bound can write back beyond it: those are refused again.
    const std::string written = EncodeNATProfile(*p);
    auto back = DecodeNATProfile(written);
    FUZZ_CHECK(back.has_value() || written.size() > kMaxNATProfileJsonBytes);
    FUZZ_CHECK(!back || *back == *p);
  }

  auto v = ParseJson(text, size);
  if (!v) return 0;
  // The exchange's payload: bounded by its encoded size, then decoded.
  if (auto enc = EncodeCompact(*v); enc && enc->size() <= 4096) (void)common::ParseNATProfilePayload(common::JsonValue(*v));
  common::NATProfilePayload peer;
  if (!common::DecodeJson(*v, peer)) return 0;
  uint32_t counter = 0;
  RandomSource rnd = [&](std::span<uint8_t> b) -> Status {
    for (auto& x : b) x = uint8_t(counter++ * 131u);
    return Ok();
  };
  for (const char* local : {"linear", "random", "cone", "public"}) {
    auto [cands, d] = BuildSynthCandidates(local, peer, peer.probed_at, rnd);
    FUZZ_CHECK(int64_t(cands.size()) <= maxPunchPairs);
    FUZZ_CHECK(d.LocalSockets * int64_t(cands.size()) <= maxPunchPairs || d.Action == "local_pool");
    for (const auto& c : cands) {
      FUZZ_CHECK(c.Port >= 1 && c.Port <= 65535);
      if (c.Kind != "pool") FUZZ_CHECK(c.Port >= kMinPunchPort);
      FUZZ_CHECK(c.Priority >= 1);
      // What the peer session injects reads back as that candidate.
      auto parsed = core::webrtc::IceCandidate::Parse(
          fmt::format("candidate:predicted{} 1 udp {} {} {} typ prflx", c.Port, c.Priority, c.IP, c.Port));
      FUZZ_CHECK(parsed.has_value());
      FUZZ_CHECK(parsed->type == core::webrtc::CandidateType::PeerReflexive && parsed->port == c.Port);
      FUZZ_CHECK(parsed->Endpoint().has_value());
    }
  }
  return 0;
}
