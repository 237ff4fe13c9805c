// Data channels over one SCTP association, opened in-band with the
// data-channel establishment protocol (open and ack). A channel may be made
// before the association exists; it opens once its host is up. Channels the
// far end opens are adopted whatever their label.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "core/webrtc/dtls.h"
#include "core/webrtc/sctp.h"

namespace pelorvane::core::webrtc {

enum class DataChannelState { Connecting, Open, Closing, Closed };
// "connecting", "open", "closing", "closed".
std::string_view DataChannelStateName(DataChannelState s);

extern const Error ErrDataChannelNotOpen;  // "data channel is not open"
extern const Error ErrDataChannelMessageTooLarge;  // "data channel: message too large"

// Defaults: ordered, reliable, no sub-protocol.
struct DataChannelInit {
  bool ordered = true;
  std::optional<uint16_t> maxRetransmits;
  std::optional<uint32_t> maxPacketLifeTime;  // milliseconds
  std::string protocol;
};

class DataChannelHost;

class DataChannel {
 public:
  // A channel not yet bound to a host.
  static std::shared_ptr<DataChannel> Create(std::string label, DataChannelInit init = {});
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  std::string Label() const;
  std::string Protocol() const;
  bool Ordered() const;
  std::optional<uint16_t> Id() const;
  DataChannelState State() const;

  // One binary message / one text message.
  Status Send(std::span<const uint8_t> data);
  // Binary messages in order, sent together (one flush of the association
  // for all of them); stops at the first refused: how many were taken, and
  // why the next one was not.
  std::pair<size_t, Status> SendMany(std::span<const std::span<const uint8_t>> messages);
  Status SendText(std::string_view text);

  // Message bytes the application passed to Send and SCTP has not taken
  // yet (the channel's own protocol bytes are not counted).
  size_t BufferedAmount() const;
  size_t BufferedAmountLowThreshold() const;
  void SetBufferedAmountLowThreshold(size_t bytes);

  // Resets the channel's stream; the close handler runs once the far end
  // has closed its side too, or after DataChannelHost::kCloseWait without
  // an answer from it.
  void Close();

  // Handlers run on the association's event thread (close also on the
  // thread that closes the host), never under a lock of the
  // stack. Messages that arrive while no message handler is set are held
  // (up to a bound) and replayed, in order, once one is set.
  void OnOpen(std::function<void()> h);
  void OnClose(std::function<void()> h);
  void OnError(std::function<void(const Error&)> h);
  void OnMessage(std::function<void(std::span<const uint8_t> data, bool binary)> h);
  void OnBufferedAmountLow(std::function<void()> h);

  struct Impl;
  // internal: the handle of a channel built by a host.
  static std::shared_ptr<DataChannel> Wrap(std::shared_ptr<Impl> impl) {
    return std::shared_ptr<DataChannel>(new DataChannel(std::move(impl)));
  }
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  explicit DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The data channels of one association.
class DataChannelHost {
 public:
  // How long a closing channel waits for the far end's stream reset.
  static constexpr Duration kCloseWait = std::chrono::seconds(5);

  // `role` is this end's DTLS role: the client takes even stream ids, the
  // server odd ones. `clock` times the close wait (absent: Clock::Real()).
  static std::shared_ptr<DataChannelHost> Create(std::shared_ptr<SctpTransport> sctp, DtlsRole role,
                                                 std::shared_ptr<Clock> clock = nullptr);
  ~DataChannelHost();
  DataChannelHost(const DataChannelHost&) = delete;
  DataChannelHost& operator=(const DataChannelHost&) = delete;

  // Binds a channel made with DataChannel::Create; it opens when the
  // association is up (at once when it already is).
  Status Add(const std::shared_ptr<DataChannel>& channel);
  // A channel opened by the far end; runs on the event thread, and the
  // channel's open handler runs right after it returns.
  void OnRemoteChannel(std::function<void(std::shared_ptr<DataChannel>)> h);
  // The association's state, after the channels have seen it (all closed
  // once it is closed or failed); runs on the thread that changed it.
  void OnAssociationStateChange(std::function<void(SctpState)> h);
  // Closes every channel (their close handlers run on this thread). The
  // association itself belongs to the caller.
  void Close();

  struct Impl;

 private:
  explicit DataChannelHost(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelorvane::core::webrtc
