// Our stack against a standard libwebrtc peer, both ways, host and relay-only,
// inside a private network namespace.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "core/webrtc/peer_connection.h"
#include "node_peer.h"
#include "private_network.h"
#include "support/coturn_server.h"

namespace pelorvane::core::webrtc {
namespace {

using namespace std::chrono_literals;
using pelorvane::testing::NodePeer;
using pelorvane::testing::PrivateNetwork;

struct Message {
  std::vector<uint8_t> data;
  bool binary;
};

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NodePeer::Available()) GTEST_SKIP() << "tests/interop/node_modules missing (run scripts/setup)";
    std::string why;
    net_ = PrivateNetwork::Enter(&why);
    if (!net_) GTEST_SKIP() << why;
  }
  void TearDown() override {
    if (pc_) (void)pc_->Close();
    node_.reset();
    pc_.reset();
    turn_.reset();
    net_.reset();
  }

  PeerConnectionConfig config(bool relay) {
    PeerConnectionConfig c;
    c.sockets = std::make_shared<UdpSocketProvider>(std::vector<IpAddress>{*IpAddress::Parse(PrivateNetwork::kAddress)});
    if (relay) {
      c.policy = IceTransportPolicy::Relay;
      c.iceServers = {IceServer{{turn_->UdpUrl()}, turn_->user(), turn_->password()}};
    }
    return c;
  }

  void startTurn() {
    if (!pelorvane::testing::CoturnServer::Available()) GTEST_SKIP() << "coturn not installed";
    std::string why;
    turn_ = pelorvane::testing::CoturnServer::Start({}, &why);
    ASSERT_TRUE(turn_) << why;
  }

  // Starts our connection and the node peer in `mode`.
  void start(const std::string& mode, bool relay) {
    std::vector<std::string> args{mode};
    if (relay) args.insert(args.end(), {"--relay", turn_->UdpUrl(), turn_->user(), turn_->password()});
    node_ = std::make_unique<NodePeer>(args);
    ASSERT_TRUE(node_->Started());
    auto pc = PeerConnection::Create(config(relay));
    ASSERT_TRUE(pc) << pc.error().Message();
    pc_ = *pc;
    NodePeer* node = node_.get();
    pc_->OnIceCandidate([node](const std::optional<IceCandidateInit>& c) {
      node->Send(c ? "{\"candidate\":" + IceCandidateInitToJson(*c) + "}" : std::string("{\"candidate\":null}"));
    });
    pc_->OnDataChannel([this](std::shared_ptr<DataChannel> ch) {
      listen(ch);
      std::lock_guard lk(mu_);
      channel_ = ch;
    });
  }

  void listen(const std::shared_ptr<DataChannel>& ch) {
    ch->OnMessage([this](std::span<const uint8_t> d, bool binary) {
      std::lock_guard lk(mu_);
      echoes_.push_back({std::vector<uint8_t>(d.begin(), d.end()), binary});
    });
  }

  // Handles the peer's lines until pred holds.
  bool pump(std::function<bool()> pred, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      auto line = node_->Next(50ms);
      if (!line) continue;
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (j.is_discarded()) continue;
      if (j.contains("sdp")) {
        SessionDescription d{j["sdp"]["type"], j["sdp"]["sdp"]};
        auto st = pc_->SetRemoteDescription(d);
        EXPECT_TRUE(st) << st.error().Message();
        if (d.type == "offer") {
          auto answer = pc_->CreateAnswer();
          EXPECT_TRUE(answer);
          EXPECT_TRUE(pc_->SetLocalDescription(*answer));
          node_->Send(SessionDescriptionToJson(*answer));
        }
      } else if (j.contains("candidate")) {
        if (j["candidate"].is_null()) {
          (void)pc_->AddIceCandidate({});
        } else {
          auto c = ParseIceCandidateInitJson(j["candidate"].dump());
          EXPECT_TRUE(c) << j.dump();
          if (c) {
            auto st = pc_->AddIceCandidate(*c);
            EXPECT_TRUE(st) << st.error().Message();
          }
        }
      } else if (j.value("event", "") == "message") {
        std::lock_guard lk(mu_);
        ++peerGot_;
      } else if (j.value("event", "") == "error") {
        ADD_FAILURE() << "standard peer: " << j.dump();
      }
    }
    return true;
  }

  std::shared_ptr<DataChannel> channel() {
    std::lock_guard lk(mu_);
    return channel_;
  }
  size_t echoes() {
    std::lock_guard lk(mu_);
    return echoes_.size();
  }

  // Messages to the peer and back; the peer echoes each one.
  void exchange() {
    auto ch = channel();
    ASSERT_TRUE(ch);
    ASSERT_TRUE(pump([&] { return ch->State() == DataChannelState::Open; }));
    EXPECT_EQ(ch->Label(), "file-transfer");
    std::vector<Message> sent;
    for (size_t size : {size_t(0), size_t(1), size_t(1200), size_t(16 << 10), size_t(64 << 10), size_t(200 << 10)}) {
      std::vector<uint8_t> d(size);
      for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(i * 31 + size);
      ASSERT_TRUE(ch->Send(d));
      sent.push_back({d, true});
    }
    ASSERT_TRUE(ch->SendText("text message"));
    sent.push_back({std::vector<uint8_t>{'t', 'e', 'x', 't', ' ', 'm', 'e', 's', 's', 'a', 'g', 'e'}, false});
    ASSERT_TRUE(pump([&] { return echoes() == sent.size(); })) << echoes();
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(echoes_[i].data, sent[i].data) << "message " << i;
      EXPECT_EQ(echoes_[i].binary, sent[i].binary) << "message " << i;
    }
    EXPECT_EQ(peerGot_, sent.size());
  }

  void ourOffer() {
    auto ch = pc_->CreateDataChannel("file-transfer");
    ASSERT_TRUE(ch);
    listen(*ch);
    {
      std::lock_guard lk(mu_);
      channel_ = *ch;
    }
    auto offer = pc_->CreateOffer();
    ASSERT_TRUE(offer);
    ASSERT_TRUE(pc_->SetLocalDescription(*offer));
    node_->Send(SessionDescriptionToJson(*offer));
  }

  std::unique_ptr<PrivateNetwork> net_;
  std::unique_ptr<pelorvane::testing::CoturnServer> turn_;
  std::unique_ptr<NodePeer> node_;
  std::shared_ptr<PeerConnection> pc_;
  std::mutex mu_;
  std::shared_ptr<DataChannel> channel_;
  std::vector<Message> echoes_;
  size_t peerGot_ = 0;
};

TEST_F(Interop, OurOfferTheirAnswer) {
  start("answer", false);
  ourOffer();
  exchange();
  EXPECT_EQ(pc_->ConnectionState(), PeerConnectionState::Connected);
}

TEST_F(Interop, TheirOfferOurAnswer) {
  start("offer", false);
  ASSERT_TRUE(pump([&] { return channel() != nullptr; }));
  exchange();
  EXPECT_EQ(pc_->Role(), DtlsRole::Client);
}

TEST_F(Interop, RelayOnlyThroughCoturnBothWays) {
  startTurn();
  for (const char* mode : {"answer", "offer"}) {
    SCOPED_TRACE(mode);
    start(mode, true);
    if (std::string(mode) == "answer") ourOffer();
    ASSERT_TRUE(pump([&] { return channel() != nullptr; }));
    exchange();
    auto pair = pc_->SelectedCandidatePair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->local.type, CandidateType::Relay);
    (void)pc_->Close();
    node_.reset();
    std::lock_guard lk(mu_);
    channel_.reset();
    echoes_.clear();
    peerGot_ = 0;
  }
}

}  // namespace
}  // namespace pelorvane::core::webrtc
