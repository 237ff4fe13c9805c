// Host sockets that lose chosen datagrams: each socket of the inner
// provider is wrapped, and a rule sees every datagram it sends or receives
// and may drop it (the network lost it). For tests that lose one exact
// datagram, such as one record of a handshake flight.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/webrtc/packet_socket.h"

namespace pelorvane::testing {

class DroppingSockets : public core::webrtc::SocketProvider {
 public:
  enum class Way { In, Out };
  // True: the datagram is lost. Called on the sockets' threads.
  using Rule = std::function<bool(Way, std::span<const uint8_t>)>;

  DroppingSockets(std::shared_ptr<core::webrtc::SocketProvider> inner, Rule rule)
      : inner_(std::move(inner)), rule_(std::make_shared<Rule>(std::move(rule))) {}

  Result<std::vector<std::shared_ptr<core::webrtc::PacketSocket>>> Sockets() override {
    auto socks = inner_->Sockets();
    if (!socks) return socks;
    std::vector<std::shared_ptr<core::webrtc::PacketSocket>> out;
    for (auto& s : *socks) out.push_back(std::make_shared<Socket>(s, rule_));
    return out;
  }

 private:
  // Received datagrams one at a time (the base RecvMany), each through the rule.
  class Socket : public core::webrtc::PacketSocket {
   public:
    Socket(std::shared_ptr<core::webrtc::PacketSocket> inner, std::shared_ptr<Rule> rule)
        : inner_(std::move(inner)), rule_(std::move(rule)) {}
    core::webrtc::SocketAddress LocalAddress() const override { return inner_->LocalAddress(); }
    Status SendTo(const core::webrtc::SocketAddress& to, std::span<const uint8_t> d) override {
      if ((*rule_)(Way::Out, d)) return Ok();
      return inner_->SendTo(to, d);
    }
    Result<size_t> RecvFrom(const Context& ctx, std::span<uint8_t> buf, core::webrtc::SocketAddress* from) override {
      for (;;) {
        auto n = inner_->RecvFrom(ctx, buf, from);
        if (!n || !(*rule_)(Way::In, buf.first(std::min(*n, buf.size())))) return n;
      }
    }
    void Close() override { inner_->Close(); }

   private:
    std::shared_ptr<core::webrtc::PacketSocket> inner_;
    std::shared_ptr<Rule> rule_;
  };

  std::shared_ptr<core::webrtc::SocketProvider> inner_;
  std::shared_ptr<Rule> rule_;
};

}  // namespace pelorvane::testing
