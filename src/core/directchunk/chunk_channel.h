// The data channel as the chunk transfer sees it: one message callback,
// binary sends, the buffered amount with a low-water callback, and the link
// check of the run (is the connection, channel and task this run started
// with still the current, live one).
//
// core/directchunk: the chunk protocol of direct transfers over the data
// channel: wire, sender, receiver.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <utility>

#include "base/error.h"

namespace pelorvane::core::directchunk {

extern const Error ErrConnectionLost;  // "p2p_connection_lost"

class Channel {
 public:
  using MessageHandler = std::function<void(std::span<const uint8_t>)>;
  virtual ~Channel() = default;

  // Sends one binary message.
  virtual Status Send(std::span<const uint8_t> message) = 0;
  // Binary messages in order, handed to the transport together; stops at
  // the first that fails: how many were taken, and why the next was not.
  virtual std::pair<size_t, Status> SendMany(std::span<const std::span<const uint8_t>> messages) {
    size_t taken = 0;
    for (auto m : messages) {
      if (auto st = Send(m); !st) return {taken, st};
      ++taken;
    }
    return {taken, Ok()};
  }
  // Message bytes handed to Send and not yet taken by the transport.
  virtual size_t BufferedAmount() = 0;
  // fn runs (on any thread, never under the caller's lock) each time the
  // buffered amount falls to `bytes` or below. Replaces the previous one.
  virtual void SetOnBufferedAmountLow(size_t bytes, std::function<void()> fn) = 0;
  // The one callback for every incoming message; replaces the previous one.
  // It runs on the channel's delivery thread.
  virtual void SetOnMessage(MessageHandler h) = 0;
  // Empty while the run may go on; else why it must end (the application's
  // or task's end, a termination, or ErrConnectionLost).
  virtual Status CheckLink() = 0;
};

}  // namespace pelorvane::core::directchunk
