// Two core peer managers of one room on loopback: each one's signals are
// applied to the other's connection the way the room's read loop does.
#pragma once

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/p2p/p2p_manager.h"
#include "support/eventually.h"

namespace pelorvane::testing {

using core::P2PManager;
using core::P2PManagerOptions;
using core::P2PPathObserver;
using core::P2PPathState;
using core::SignalTextConn;

// The far end's side of the room: what the read loop does with each signal,
// done on the other manager's connection.
class RoomPipe : public SignalTextConn {
 public:
  std::weak_ptr<P2PManager> peer;  // receives what is written here
  // The pipe of the other direction, into which WriteText puts the answer. Weak because Room
  // points the two pipes at each other, and owning pointers would keep both alive for good.
  std::weak_ptr<SignalTextConn> back;
  // Guards sent and texts. WriteText lets go of it before calling the peer, since a nested write
  // into the same pipe would otherwise lock it twice.
  std::mutex mu;
  std::vector<common::SignalMessage> sent;
  std::vector<std::string> texts;  // as written

  Status WriteText(std::string_view text) override {
    // Text that does not parse goes back as an error and is recorded nowhere, so sent[i] and
    // texts[i] stay the same signal.
    auto msg = common::ParseSignalMessage(text);
    if (!msg) return Fail(msg.error());
    {
      std::lock_guard lk(mu);
      sent.push_back(*msg);
      texts.emplace_back(text);
    }
    // With no peer, or a peer without a connection, the signal stays recorded but is dropped, and
    // the writer still gets Ok.
    auto to = peer.lock();
    auto pc = to ? to->PeerConnection() : nullptr;
    if (!pc) return Ok();
    if (msg->type == "offer") {
      auto d = core::ParseSessionDescriptionPayload(msg->payload);
      // The offer goes to the connection the manager returns for it, which replaces the one read
      // above.
      if (d) pc = to->ConnectionForOffer(*d);
      if (!d || !pc || !pc->SetRemoteDescription(*d)) return Ok();
      auto answer = pc->CreateAnswer();
      if (!answer || !pc->SetLocalDescription(*answer)) return Ok();
      common::SignalMessage reply{"answer", msg->group_key, "b",
                                  common::JsonValue(nlohmann::json(core::webrtc::SessionDescriptionToJson(*answer)))};
      // The answer is written before this call returns: for an offer on toB, toA records the reply
      // and applies it to a inside the same call.
      auto reverse = back.lock();
      return reverse ? reverse->WriteText(*common::EncodeSignalMessage(reply)) : Ok();
    }
    if (msg->type == "answer") {
      if (auto d = core::ParseSessionDescriptionPayload(msg->payload)) (void)pc->SetRemoteDescription(*d);
      return Ok();
    }
    if (msg->type == "candidate") {
      if (auto c = core::ParseICECandidatePayload(msg->payload)) (void)pc->AddIceCandidate(*c);
    }
    return Ok();
  }
  std::vector<std::string> written() {
    std::lock_guard lk(mu);
    return texts;
  }
  std::vector<common::SignalMessage> of(std::string_view type) {
    std::lock_guard lk(mu);
    std::vector<common::SignalMessage> out;
    for (const auto& m : sent)
      if (m.type == type) out.push_back(m);
    return out;
  }
};

// The handler keeps a plain pointer to the Inbox, which has to stay in place while a manager can
// still call it.
struct Inbox {
  std::mutex mu;
  std::vector<std::string> messages;
  P2PManager::MessageHandler handler() {
    return [this](std::span<const uint8_t> d) {
      std::lock_guard lk(mu);
      messages.emplace_back(d.begin(), d.end());
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return messages;
  }
};

struct Paths {
  std::mutex mu;
  std::vector<P2PPathState> seen;
  P2PPathObserver::Handler handler() {
    return [this](const P2PPathState& p) {
      std::lock_guard lk(mu);
      seen.push_back(p);
    };
  }
  std::vector<P2PPathState> all() {
    std::lock_guard lk(mu);
    return seen;
  }
};

inline P2PManagerOptions loopback() {
  P2PManagerOptions o;
  o.includeLoopback = true;
  o.sockets = std::make_shared<core::webrtc::UdpSocketProvider>(std::vector<core::webrtc::IpAddress>{*core::webrtc::IpAddress::Parse("127.0.0.1")});
  o.stunServers = std::vector<std::string>{};
  o.env = [](std::string_view) { return std::string(); };
  o.stdOut = [](std::string_view) {};
  return o;
}

// Two managers of one room: a offers (the downloading side), b answers.
struct Room {
  std::shared_ptr<RoomPipe> toB = std::make_shared<RoomPipe>(), toA = std::make_shared<RoomPipe>();
  std::shared_ptr<P2PManager> a, b;
  Inbox inboxA, inboxB;
  Paths pathsA, pathsB;
  std::atomic<int> connectedA{0};

  explicit Room(P2PManagerOptions oa = loopback(), P2PManagerOptions ob = loopback(),
                std::optional<common::TURNServerConfig> turn = std::nullopt) {
    // Replaces an onConnected the caller set in oa; the one in ob is left alone.
    oa.onConnected = [this] { ++connectedA; };
    a = P2PManager::Create(toB, "a", "room-1", turn, oa);
    b = P2PManager::Create(toA, "b", "room-1", turn, ob);
    toB->peer = b;
    toB->back = toA;
    toA->peer = a;
    toA->back = toB;
    a->SetOnMessage(inboxA.handler());
    b->SetOnMessage(inboxB.handler());
    a->SetPathStateHandler(pathsA.handler());
    b->SetPathStateHandler(pathsB.handler());
  }
  // Members are destroyed in reverse order, so the counter, inboxes and paths the handlers point
  // into would go before a and b. Closing here happens while they still exist.
  ~Room() {
    (void)a->Close();
    (void)b->Close();
  }
  // Offer and answer (written at once through the pipes).
  void signal() {
    // b is started before a offers, as the pipe drops an offer that finds its peer without a
    // connection. The data channel comes before the offer so that the offer describes it.
    ASSERT_TRUE(a->Start());
    ASSERT_TRUE(b->Start());
    ASSERT_TRUE(a->CreateDataChannel());
    ASSERT_TRUE(a->SendOffer());
  }
  void connect() {
    signal();
    ASSERT_TRUE(Eventually([&] { return a->IsReady() && b->IsReady(); }, std::chrono::seconds(60)));
  }
};

}  // namespace pelorvane::testing
