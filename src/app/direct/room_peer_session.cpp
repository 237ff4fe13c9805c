/*
 * Puts the core peer manager behind the App's own interfaces. RoomPeerSession forwards each call
 * to one shared core manager, SocketText lets that manager write to the App's signal socket, and
 * PeerHandle gives the read loop a single connection for descriptions and candidates.
 * NewRoomPeerSession builds the manager and then wraps it through RoomPeerSessionOf, while
 * CoreManagerOf goes the other way. The last two functions carry ICE candidates between the core
 * form, with optional fields, and the App's form, with plain ones.
 */
#include "app/direct/room_peer_session.h"

#include "app/app.h"
#include "core/p2p/p2p_manager.h"

namespace pelorvane::app {

namespace {

namespace webrtc = core::webrtc;

class SocketText : public core::SignalTextConn {
 public:
  explicit SocketText(std::shared_ptr<SignalConn> s) : s_(std::move(s)) {}
  Status WriteText(std::string_view text) override { return s_->WriteText(text); }

 private:
  std::shared_ptr<SignalConn> s_;
};

// A null socket stays null instead of becoming an adapter around nothing, whose WriteText would
// dereference a null pointer.
std::shared_ptr<core::SignalTextConn> wrap(std::shared_ptr<SignalConn> s) {
  return s ? std::make_shared<SocketText>(std::move(s)) : nullptr;
}

// The session's connection for one signal; an offer may move it to the
// connection the manager picks for the offer, which then answers it.
class PeerHandle : public PeerConnectionHandle {
 public:
  PeerHandle(std::shared_ptr<core::P2PManager> m, std::shared_ptr<webrtc::PeerConnection> pc)
      : m_(std::move(m)), pc_(std::move(pc)) {}
  Status SetRemoteDescription(const SessionDescription& d) override {
    webrtc::SessionDescription desc{d.type, d.sdp};
    if (d.type == "offer") {
      // The switch comes before the description is applied, so the CreateAnswer and
      // SetLocalDescription calls that follow on this handle reach the same connection. If the
      // manager returns none, the current connection takes the offer.
      if (auto pc = m_->ConnectionForOffer(desc)) pc_ = std::move(pc);
    }
    return pc_->SetRemoteDescription(desc);
  }
  Result<SessionDescription> CreateAnswer() override {
    auto a = pc_->CreateAnswer();
    if (!a) return Fail(a.error());
    return SessionDescription{a->type, a->sdp};
  }
  Status SetLocalDescription(const SessionDescription& d) override {
    return pc_->SetLocalDescription(webrtc::SessionDescription{d.type, d.sdp});
  }
  Status AddICECandidate(const ICECandidateInit& c) override { return pc_->AddIceCandidate(CoreICECandidate(c)); }

 private:
  std::shared_ptr<core::P2PManager> m_;
  std::shared_ptr<webrtc::PeerConnection> pc_;
};

class RoomPeerSession : public P2PManager {
 public:
  explicit RoomPeerSession(std::shared_ptr<core::P2PManager> m) : m_(std::move(m)) {}
  Status Close() override { return m_->Close(); }
  Status Start() override { return m_->Start(); }
  void SetConn(std::shared_ptr<SignalConn> s) override { m_->SetConn(wrap(std::move(s))); }
  transfer::P2PPathState RefreshPathState() override { return m_->RefreshPathState(); }
  void SetPathStateHandler(std::function<void(const transfer::P2PPathState&)> h) override {
    m_->SetPathStateHandler(std::move(h));
  }
  // Each call makes a new handle that shares ownership of the connection the manager has now. A
  // handle kept by the caller stays on its connection until it is given an offer.
  std::shared_ptr<PeerConnectionHandle> PeerConnection() override {
    auto pc = m_->PeerConnection();
    return pc ? std::make_shared<PeerHandle>(m_, std::move(pc)) : nullptr;
  }
  Status ApplyTURNConfig(const common::TURNServerConfig& cfg) override { return m_->ApplyTURNConfig(cfg); }
  void SetRelayOnly(bool on) override { m_->SetRelayOnly(on); }
  Status ResetConnection() override { return m_->ResetConnection(); }
  Status CreateDataChannel() override { return m_->CreateDataChannel(); }
  Status SendOffer() override { return m_->SendOffer(); }
  bool IsReady() override { return m_->IsReady(); }
  std::shared_ptr<core::P2PManager> CoreManager() override { return m_; }

 private:
  std::shared_ptr<core::P2PManager> m_;
};

}  // namespace

std::shared_ptr<P2PManager> NewRoomPeerSession(const PeerSessionSettings& s, std::vector<std::string> stunURLs) {
  core::P2PManagerOptions o;
  o.writeMu = s.writeMu;
  o.sessionContext = s.context;
  o.onConnected = s.onConnected;
  o.onReadyChange = s.onReadyChange;
  o.signalTarget = s.signalTarget;
  o.stunServers = std::move(stunURLs);
  auto m = core::P2PManager::Create(wrap(s.socket), s.clientID, s.room, s.turn, std::move(o));
  // The handler is set before the caller receives the session, and so before it can call Start on
  // it.
  if (s.onMessage) m->SetOnMessage(s.onMessage);
  return RoomPeerSessionOf(std::move(m));
}

std::shared_ptr<P2PManager> RoomPeerSessionOf(std::shared_ptr<core::P2PManager> m) {
  return std::make_shared<RoomPeerSession>(std::move(m));
}

std::shared_ptr<core::P2PManager> CoreManagerOf(const std::shared_ptr<P2PManager>& m) {
  return m ? m->CoreManager() : nullptr;
}

webrtc::IceCandidateInit CoreICECandidate(const ICECandidateInit& c) {
  webrtc::IceCandidateInit init{c.candidate, std::nullopt, std::nullopt, std::nullopt};
  if (!c.sdpMid.empty()) init.sdpMid = c.sdpMid;
  // The range test comes before the narrowing cast: 65536 would otherwise turn into 0 and point at
  // the first media section. Values such as -1 or 65536 leave the index unset.
  if (c.sdpMLineIndex >= 0 && c.sdpMLineIndex <= 0xffff) init.sdpMLineIndex = static_cast<uint16_t>(c.sdpMLineIndex);
  if (!c.usernameFragment.empty()) init.usernameFragment = c.usernameFragment;
  return init;
}

Result<ICECandidateInit> ParseRoomICECandidatePayload(const common::JsonValue& payload) {
  auto c = core::ParseICECandidatePayload(payload);
  if (!c) return Fail(c.error());
  // Absent text fields become empty strings, which CoreICECandidate turns back into unset ones. An
  // absent index becomes 0 and is passed on from there as a set index of 0.
  return ICECandidateInit{c->candidate, c->sdpMid.value_or(""), c->sdpMLineIndex.value_or(0),
                          c->usernameFragment.value_or("")};
}

}  // namespace pelorvane::app
