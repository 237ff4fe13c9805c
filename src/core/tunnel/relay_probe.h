// Probing relay candidates: one handshake (and payload round trip) per
// candidate, several at once, results in the candidates' order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "common/relay_payloads.h"
#include "core/tunnel/tcp_conn.h"

namespace pelorvane::core::tunnel {

using RelayProbeDialer =
    std::function<Result<std::unique_ptr<TcpConn>>(const Context& ctx, std::string_view address)>;

struct RelayProbeOptions {
  Duration Timeout{};   // per probe; 0 or less: 1.5 s
  int Concurrency = 0;  // probes at once; 0 or less: 4
  // When set, a probe only opens a connection through it and closes it.
  RelayProbeDialer Dialer;
  int64_t ProbeBytes = 0;  // payload per probe (capped at 1 MiB); 0: none
};

// One result per candidate, in the same order; never fails as a whole. ctx
// does not interrupt a running probe: each is bounded by its own time-outs.
std::vector<common::RelayProbeResultItemPayload> ProbeRelayCandidates(
    const Context& ctx, const std::vector<common::RelayProbeCandidatePayload>& candidates,
    const RelayProbeOptions& options);

}  // namespace pelorvane::core::tunnel
