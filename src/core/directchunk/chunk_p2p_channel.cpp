#include "core/directchunk/chunk_p2p_channel.h"

#include "core/p2p/p2p_manager.h"

namespace pelorvane::core::directchunk {

const Error ErrP2PManagerNil = Error::New("p2p manager is nil");
const Error ErrP2PConnectionNotReady = Error::New("p2p connection not ready");

namespace {

class P2PChannel : public Channel {
 public:
  P2PChannel(std::shared_ptr<P2PManager> m, std::shared_ptr<webrtc::PeerConnection> pc,
             std::shared_ptr<webrtc::DataChannel> dc, std::function<Status()> appCheck)
      : m_(std::move(m)), pc_(std::move(pc)), dc_(std::move(dc)), appCheck_(std::move(appCheck)) {}

  Status Send(std::span<const uint8_t> message) override { return dc_->Send(message); }
  std::pair<size_t, Status> SendMany(std::span<const std::span<const uint8_t>> messages) override {
    return dc_->SendMany(messages);
  }
  size_t BufferedAmount() override { return dc_->BufferedAmount(); }
  void SetOnBufferedAmountLow(size_t bytes, std::function<void()> fn) override {
    dc_->SetBufferedAmountLowThreshold(bytes);
    dc_->OnBufferedAmountLow(std::move(fn));
  }
  void SetOnMessage(MessageHandler h) override { m_->SetOnMessage(std::move(h)); }
  Status CheckLink() override {
    if (appCheck_) {
      if (auto st = appCheck_(); !st) return st;
    }
    if (m_->PeerConnection() != pc_ || m_->DataChannel() != dc_) return Fail(ErrConnectionLost);
    if (pc_->ConnectionState() != webrtc::PeerConnectionState::Connected) return Fail(ErrConnectionLost);
    if (dc_->State() != webrtc::DataChannelState::Open) return Fail(ErrConnectionLost);
    return Ok();
  }

 private:
  std::shared_ptr<P2PManager> m_;
  std::shared_ptr<webrtc::PeerConnection> pc_;
  std::shared_ptr<webrtc::DataChannel> dc_;
  std::function<Status()> appCheck_;
};

}  // namespace

Result<std::shared_ptr<Channel>> NewP2PChannel(const std::shared_ptr<P2PManager>& manager,
                                               std::function<Status()> appCheck) {
  if (!manager) return Fail(ErrP2PManagerNil);
  auto pc = manager->PeerConnection();
  auto dc = manager->DataChannel();
  if (!pc || !dc) return Fail(ErrP2PConnectionNotReady);
  return std::shared_ptr<Channel>(std::make_shared<P2PChannel>(manager, std::move(pc), std::move(dc),
                                                               std::move(appCheck)));
}

}  // namespace pelorvane::core::directchunk
