// The channel of one peer session and its implementation over the folder
// room's signalling sender.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "common/signal_message.h"
#include "folder/sync/envelope.h"

namespace pelorvane::folder {

using EnvelopeRef = std::shared_ptr<const MessageEnvelope>;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Status Close() = 0;
  // The incoming envelopes; closed (after the queued ones) once the
  // transport is closed.
  virtual Chan<EnvelopeRef>& Recv() = 0;
  virtual Status Send(const Context& ctx, const MessageEnvelope* env) = 0;
};

// The signalling sender as folder sync sees it (the folder room socket).
class SignalSender {
 public:
  virtual ~SignalSender() = default;
  virtual Status SendSignal(const common::SignalMessage& msg) = 0;
};

inline constexpr size_t kPeerQueueCapacity = 64;
inline constexpr size_t kBeaconQueueCapacity = 8;

class WSTransport : public Transport {
 public:
  WSTransport(std::shared_ptr<SignalSender> sender, std::string roomID, std::string devID, size_t capacity)
      : sender_(std::move(sender)), roomID_(std::move(roomID)), devID_(std::move(devID)), in_(capacity) {}

  // Writes one signalling message of the envelope's kind; no retry, no
  // queueing: the room socket's write deadline bounds the call.
  Status Send(const Context& ctx, const MessageEnvelope* env) override;
  Chan<EnvelopeRef>& Recv() override { return in_; }
  // Never waits: a full queue or a closed transport drops the envelope.
  void PushIncoming(EnvelopeRef env);
  // Once; later calls do nothing.
  Status Close() override;

 private:
  std::shared_ptr<SignalSender> sender_;
  std::string roomID_;
  std::string devID_;
  Chan<EnvelopeRef> in_;
  std::mutex mu_;
  bool closed_ = false;
  std::once_flag closeOnce_;
};

}  // namespace pelorvane::folder
