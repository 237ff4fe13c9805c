// The window figures of a transfer wire that keeps its own window, and the
// interface through which the client diagnostics read them from any thread.
#pragma once

#include <cstdint>

namespace pelorvane::common {

struct TransferWindowStats {
  int64_t windowChunks = 0, windowBytes = 0, inFlightBytes = 0, ackWaitMs = 0, commitMs = 0;
};

class DiagnosticWire {
 public:
  virtual ~DiagnosticWire() = default;
  virtual TransferWindowStats WindowStats() = 0;
};

}  // namespace pelorvane::common
