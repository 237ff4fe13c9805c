// SCTP over a datagram transport (normally DTLS): one association between
// port 5000 and 5000, stream reset, partial reliability and an outgoing
// queue with per-stream buffered amounts. Everything it reports runs one at
// a time, on the event thread of the association or on the thread that just
// delivered an inbound packet, never under a lock of the stack.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "core/webrtc/dtls.h"

namespace pelorvane::core::webrtc {

// Payload protocol identifiers of data channels.
enum SctpPpid : uint32_t {
  kPpidDcep = 50,
  kPpidString = 51,
  kPpidBinaryPartial = 52,
  kPpidBinary = 53,
  kPpidStringPartial = 54,
  kPpidStringEmpty = 56,
  kPpidBinaryEmpty = 57,
};

// Closed: ended by either end (Stop, the far end's ABORT or SHUTDOWN).
// Failed: never set up, or lost (retransmissions to the far end timed out).
enum class SctpState { New, Connecting, Connected, Closed, Failed };
std::string_view SctpStateName(SctpState s);

extern const Error ErrSctpClosed;           // "sctp: association closed"
extern const Error ErrSctpMessageTooLarge;  // "sctp: message too large"
extern const Error ErrSctpBufferFull;       // "sctp: send buffer full"

struct SctpConfig {
  uint16_t localPort = 5000;
  uint16_t remotePort = 5000;
  // SCTP packet size: a datagram near 1200 bytes once DTLS has added its record overhead.
  size_t mtu = 1160;
  // Receive window: bytes held out of order or not yet taken by the handler.
  size_t receiveBuffer = 4 << 20;
  // Largest message accepted from the far end (what we announce).
  size_t maxReceiveMessageSize = 16 << 20;
  // Largest message the far end accepts (what it announced).
  size_t maxSendMessageSize = 256 << 10;
  // Bytes queued for sending (all streams) beyond which Send refuses.
  size_t maxBufferedAmount = 16 << 20;
  uint16_t streams = 1024;
  std::shared_ptr<Clock> clock;  // absent: Clock::Real()
};

struct SctpSendOptions {
  bool ordered = true;
  std::optional<uint16_t> maxRetransmits;
  std::optional<uint32_t> maxLifetimeMs;
  // Protocol bytes, not the application's: left out of BufferedAmount.
  bool uncounted = false;
  // Only queued: it leaves at the next Flush (or sooner with other traffic).
  bool later = false;
};

class SctpTransport {
 public:
  using MessageHandler = std::function<void(uint16_t sid, uint32_t ppid, std::vector<uint8_t>&& data)>;
  using StreamHandler = std::function<void(uint16_t sid)>;
  using BufferedHandler = std::function<void(uint16_t sid, size_t buffered)>;

  static Result<std::shared_ptr<SctpTransport>> Create(std::shared_ptr<DatagramTransport> lower, SctpConfig config);
  ~SctpTransport();
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // Opens the association (both ends connect: simultaneous open).
  Status Start();
  // Aborts the association (the far end is told) and releases it.
  // Idempotent; may be called from a handler.
  void Stop();

  SctpState State() const;
  const SctpConfig& Config() const;
  // Outgoing streams the association allows (0 before it is up).
  uint16_t MaxStreams() const;

  // Queues one message; it leaves in order with the other messages queued
  // before it. Allowed before the association is up.
  Status Send(uint16_t sid, uint32_t ppid, std::span<const uint8_t> data, SctpSendOptions opts = {});
  // Sends what was queued with SctpSendOptions::later.
  void Flush();
  // Resets the outgoing side of a stream once its queued messages have left.
  Status ResetStream(uint16_t sid);
  // Bytes of a stream still queued (not yet taken by SCTP), uncounted ones left out.
  size_t BufferedAmount(uint16_t sid) const;

  // Runs fn on the event thread, behind every event already queued (a
  // message received, a state change); false when stopped (fn is dropped).
  bool Post(std::function<void()> fn);
  // True on the event thread and while this thread runs the association's
  // handlers.
  bool OnEventThread() const;

  // Handlers run one at a time (see above); set them before Start.
  void OnStateChange(std::function<void(SctpState)> h);
  void OnMessage(MessageHandler h);
  // The far end reset its outgoing side of the stream (our incoming).
  void OnIncomingStreamReset(StreamHandler h);
  // A message larger than maxReceiveMessageSize arrived and was dropped.
  void OnMessageTooLarge(StreamHandler h);
  // The stream's buffered amount went down (called with the new amount).
  void OnBufferedAmountDecrease(BufferedHandler h);
  // A queued message was refused by SCTP and dropped.
  void OnSendFailed(std::function<void(uint16_t sid, const Error&)> h);

  struct Impl;

 private:
  explicit SctpTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelorvane::core::webrtc
