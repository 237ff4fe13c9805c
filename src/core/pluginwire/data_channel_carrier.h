// A plugin wire over the file-transfer data channel of a room's peer
// session. The channel also carries the direct chunk transfer, so every
// message of the carrier starts with a 4-byte prefix ("pVP" and 0x01); the
// carrier takes only such messages and hands every other one, unchanged, to
// the message handler that was installed before it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "core/pluginwire/plugin_wire.h"

namespace pelorvane::core {
class P2PManager;
}

namespace pelorvane::core::pluginwire {

inline constexpr uint8_t kCarrierPrefix[4] = {'p', 'V', 'P', 0x01};
inline constexpr size_t kCarrierPayload = 16384;
inline constexpr size_t kCarrierQueue = 128;
// Writes wait while more than this is buffered on the channel.
inline constexpr size_t kCarrierBufferedLimit = 1048576;
inline constexpr Duration kCarrierPoll = std::chrono::milliseconds(5);

extern const Error ErrDataChannelUnavailable;  // "data channel is unavailable"

// What the carrier uses of a room's peer session.
class CarrierSession {
 public:
  using MessageHandler = std::function<void(std::span<const uint8_t>)>;
  virtual ~CarrierSession() = default;
  virtual MessageHandler OnMessage() const = 0;
  virtual void SetOnMessage(MessageHandler h) = 0;
  // Bytes queued on the current data channel and not yet sent; none when
  // there is no channel.
  virtual std::optional<size_t> BufferedAmount() = 0;
  // One message on the current channel.
  virtual Status Send(std::span<const uint8_t> message) = 0;
};

// The session of a core peer manager (not owned beyond the carrier's life).
std::shared_ptr<CarrierSession> P2PCarrierSession(std::shared_ptr<core::P2PManager> m);

class TransportPluginDataChannel : public TransportPluginConn {
 public:
  // Installs the carrier's handler on the session, remembering the one
  // before it. The carrier ends with Close or with ctx.
  TransportPluginDataChannel(const Context& ctx, std::shared_ptr<CarrierSession> session);
  ~TransportPluginDataChannel() override;
  TransportPluginDataChannel(const TransportPluginDataChannel&) = delete;
  TransportPluginDataChannel& operator=(const TransportPluginDataChannel&) = delete;

  // At most the rest of one message; 0 (end of stream) once the carrier ended.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // All of buf in messages of at most 16,384 data bytes; on failure the
  // error, with Written() saying how many bytes went out.
  Result<size_t> Write(std::span<const uint8_t> buf) override;
  // Ends the carrier and gives the session its previous handler back; the
  // channel and the connection stay open.
  Status Close() override;

  // The bytes the last Write handed to the channel.
  size_t Written() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
  std::shared_ptr<CarrierSession> session_;
  CarrierSession::MessageHandler previous_;
  std::mutex readMu_, writeMu_;
  Bytes pending_;
  size_t pendingAt_ = 0;
  std::atomic<size_t> written_{0};
  std::once_flag once_;
};

}  // namespace pelorvane::core::pluginwire
