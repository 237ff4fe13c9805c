// The room's signalling socket as its writer sees it, and the writer's time
// budget (App::writeWS in signalling/app_room.cpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace pelorvane::websocket {
struct TLSState;
}

namespace pelorvane::app {

// How long a write waits for the writer lock and the socket, and how often
// it tries the lock meanwhile.
inline constexpr Duration kWriteWSBudget = std::chrono::seconds(3);
inline constexpr Duration kWriteWSRetryTick = std::chrono::milliseconds(10);

class SignalConn {
 public:
  virtual ~SignalConn() = default;
  // Sets (or, with none, clears) the write deadline.
  virtual void SetWriteDeadline(std::optional<TimePoint> deadline) = 0;
  // Writes one WebSocket text message.
  virtual Status WriteText(std::string_view text) = 0;
  // Blocks for the next text message; an error once the socket is closed.
  virtual Result<std::string> ReadText() { return Fail("signalling socket cannot be read"); }
  // Closes the socket (from any thread, more than once).
  virtual void Close() {}
  // What the TLS layer saw; none for a socket without TLS.
  virtual const websocket::TLSState* TLS() const { return nullptr; }
};

}  // namespace pelorvane::app
