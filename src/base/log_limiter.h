// Log lines that other parties' messages cause, limited per (peer, kind): the
// first line of a minute is written, later ones within that minute are only
// counted, and once the minute has passed one line gives the count (written
// when the next such message comes, or by a timer on the clock). A pair is
// forgotten when its minute ends; at most maxEntries pairs are held, the
// oldest going first (its count written then).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace pelorvane {

inline constexpr Duration kPeerLogWindow = std::chrono::minutes(1);
inline constexpr size_t kMaxPeerLogEntries = 1024;

class PeerLogLimiter {
 public:
  // Receives the count lines; called under the limiter's own lock, so it
  // must not call back into the limiter.
  using WriteFunc = std::function<void(std::string_view line)>;

  PeerLogLimiter(std::shared_ptr<Clock> clock, WriteFunc write, size_t maxEntries = kMaxPeerLogEntries);
  ~PeerLogLimiter();
  PeerLogLimiter(const PeerLogLimiter&) = delete;
  PeerLogLimiter& operator=(const PeerLogLimiter&) = delete;

  // True when the caller writes its line now; false when it is counted.
  bool Admit(std::string_view peer, std::string_view kind);
  // (peer, kind) pairs held.
  size_t Size() const;

  // The count line: "[log] <kind> from <peer>: <n> more within a minute not logged".
  static std::string CountLine(std::string_view peer, std::string_view kind, uint64_t n);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pelorvane
