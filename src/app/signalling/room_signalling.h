// The room connection's part of the signalling services, and the setting
// through which the signalling socket trusts a further CA.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "app/signalling/signal_services.h"
#include "config/app_config.h"

namespace pelorvane::app {

class App;

// Names a PEM file of CAs the signalling socket trusts besides the system's
// (the development server's test CA). Ignored in env "prod".
inline constexpr const char* kSignalingCAFileVar = config::kSignalingCAFileVar;

// configured when set, else the variable above (never in "prod").
std::string SignalingExtraCAFile(const config::AppConfig* cfg, std::string_view configured);

// Hands the read loop's member signals, "config" frames and socket ends to
// the App's room connection. Bind the App once it is built.
class RoomSignalServices : public SignalServices {
 public:
  void Bind(App* app) { app_.store(app); }

  bool ApplyMemberSignal(const std::shared_ptr<SignalConn>& conn, const common::SignalMessage& msg) override;
  bool ApplySignalConfigFromConnection(const std::shared_ptr<SignalConn>& conn, std::string_view groupKey,
                                       const common::SignalConfigPayload& cfg) override;
  void ForgetPTCPConnection(const std::shared_ptr<SignalConn>& conn) override;
  void SendP2PAdvertise(bool force) override;
  std::shared_ptr<PeerConnectionHandle> PeerConnection() override;
  Result<ICECandidateInit> ParseICECandidatePayload(const common::JsonValue& payload) override;
  void SendNATProfileIfPunching() override;
  void RetryPunchPeerProfile() override;
  void AllowTaskPunchCandidate(std::string_view sender, const ICECandidateInit& c) override;
  void HandleNATProfileExchange(const common::SignalMessage& msg) override;
  void ReceiveOfflineChallenge(const std::shared_ptr<SignalConn>& conn, const common::SignalMessage& msg) override;

 private:
  std::atomic<App*> app_{nullptr};
};

}  // namespace pelorvane::app
