// Room members for tests that move data through App-run relays: a member
// App with its transfer steps, a contributing App whose listener runs on
// loopback, and the server's tunnel assignment naming such a relay.
#pragma once

#include <atomic>
#include <string>

#include "app/transfer/transfer_fixture.h"

namespace pelorvane::app {

struct RelayMember : TransferFixture {
  std::shared_ptr<AppTransferServices> steps = std::make_shared<AppTransferServices>();
  RelayMember() {
    static std::atomic<int> next{0};
    me = fmt::format("client_{}", ++next);
    TransferTestAccess::setClientID(*app, me);
    steps->Bind(app.get());
  }
};

// addr stays empty when the listener did not start.
struct ContributingRelay : RelayMember {
  std::string addr;
  explicit ContributingRelay(int64_t shareMbps = 10000, int slots = 4) {
    config::RelayContributionSettings s;
    s.CanRelay = s.ShareBandwidth = true;
    s.MaxSlots = slots;
    EXPECT_TRUE(app->relayContribution().SaveRelayContributionSettings(s).has_value());
    TransferTestAccess::setRelayListenAddress(*app, "127.0.0.1:0");
    core::NetworkProfile p;
    p.Relay.CanRelay = true;
    p.Relay.ShareBandwidthMbps = shareMbps;
    p.Relay.MaxSlots = slots;
    app->relayContribution().applyRelayRuntime(p);
    addr = p.Relay.RelayListenAddr;
    EXPECT_FALSE(addr.empty());
  }
  std::string token(const std::string& task) {
    return fmt::format("{}|{}|{}|sig", task, me, clock->UnixSeconds() + 3600);
  }
};

inline json relayAssignment(const std::string& task, const std::string& sender, const std::string& receiver,
                            const ContributingRelay& r, uint64_t senderTunnel, uint64_t recvTunnel, std::string token) {
  return {{"task_id", task},
          {"group_key", "room-1"},
          {"sender_id", sender},
          {"receiver_id", receiver},
          {"expire_ts", 0},
          {"relay_client_id", r.me},
          {"relay_addr", r.addr},
          {"relay_token", std::move(token)},
          {"sender_tunnel_id", senderTunnel},
          {"recv_tunnel_id", recvTunnel}};
}

}  // namespace pelorvane::app
