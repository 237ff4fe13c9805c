// What the relay is doing and a pause for a while: the live state, the
// counters since start, the pause deadline, and the user's contribution rank
// from the product server. While the background service holds the relay
// role, each answer comes from the service's "status".
#include <limits>

#include <nlohmann/json.hpp>

#include "app/contribution/relay_contributor.h"
#include "app/json_members.h"
#include "base/utf8.h"
#include "core/tunnel/relay_node.h"

namespace pelorvane::app {

namespace rs = core::relayservice;
using ojson = nlohmann::ordered_json;

namespace {

// Guards the upper end only, which is enough for the positive seconds PauseRelay passes. A pause
// of the largest int64_t ends at that same maximum; a wrapped, negative sum would read as no pause
// at all.
int64_t addSaturating(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

ojson toJson(const rs::HeadlessRelayStats& s) {
  return {{"forwardedBytesSession", s.forwardedBytesSession},
          {"forwardedSessionsSession", s.forwardedSessionsSession},
          {"isPaused", s.isPaused},
          {"pausedUntilUnix", s.pausedUntilUnix}};
}

ojson toJson(const rs::HeadlessRelayLiveStatus& s) {
  return {{"enabled", s.enabled},
          {"delegatedToService", s.delegatedToService},
          {"listening", s.listening},
          {"active", s.active},
          {"maxSlots", s.maxSlots},
          {"effectiveBandwidthMbps", s.effectiveBandwidthMbps},
          {"encrypted", s.encrypted},
          {"listenAddr", s.listenAddr},
          {"paused", s.paused},
          {"pausedUntilUnix", s.pausedUntilUnix}};
}

}  // namespace

// Zero stands for no pause, and the deadline itself is already outside it: with until = 1000 the
// relay is paused at 999 and not at 1000. An expired deadline is not cleared here;
// GetRelayContributionStats does that.
bool RelayContributor::IsRelayPaused() const {
  const int64_t until = relayPausedUntil_.load();
  return until > 0 && clock_->UnixSeconds() < until;
}

// Runs as a room task, so pausing and resuming do not wait for the network profile. Neither of
// them opens a listener directly.
void RelayContributor::reinitNetworkProfileAsync() {
  host_->spawnRoomTask("network-profile", [this] { host_->direct().InitNetworkProfile(host_->lifeContext()); });
}

// Zero or negative seconds mean resume. When the service holds the role, the command's reply is
// dropped and the local deadline stays untouched; the returned figures come from a separate
// "status" call and so show what the service really did.
rs::HeadlessRelayStats RelayContributor::PauseRelay(int64_t seconds) {
  if (relayDelegatedToService_.load()) {
    (void)relayServiceCommand(seconds > 0 ? rs::HeadlessPauseCommand(seconds) : "resume", rs::kHeadlessPauseTimeout);
  } else {
    if (seconds > 0) {
      // Stored before the listener is stopped, so whoever finds the listener gone because of this
      // pause can already see the deadline.
      relayPausedUntil_.store(addSaturating(clock_->UnixSeconds(), seconds));
      stopRelayListener();
    } else {
      relayPausedUntil_.store(0);
    }
    reinitNetworkProfileAsync();
  }
  return GetRelayContributionStats();
}

rs::HeadlessRelayStats RelayContributor::ResumeRelay() {
  if (relayDelegatedToService_.load()) {
    (void)relayServiceCommand("resume", rs::kHeadlessPauseTimeout);
  } else {
    relayPausedUntil_.store(0);
    reinitNetworkProfileAsync();
  }
  return GetRelayContributionStats();
}

// A missing reply and one that cannot be decoded are both noted as an IPC failure and give default
// figures. Local figures are never mixed into a delegated answer.
rs::HeadlessRelayStats RelayContributor::GetRelayContributionStats() {
  if (relayDelegatedToService_.load()) {
    Result<rs::HeadlessRelayStats> stats = Fail(std::string("no reply"));
    if (auto reply = relayServiceCommand("status", rs::kHeadlessStatusTimeout)) stats = rs::DecodeHeadlessRelayStats(*reply);
    noteRelayServiceIPCResult(static_cast<bool>(stats));
    return stats ? *stats : rs::HeadlessRelayStats{};
  }
  int64_t until = relayPausedUntil_.load();
  const bool paused = until > 0 && clock_->UnixSeconds() < until;
  // Suppose 1000 was read at time 1005 and another thread has just stored 2000: the exchange still
  // expects 1000, fails, and leaves 2000 in place. A plain store of 0 would wipe out the new
  // pause.
  if (until > 0 && !paused) {
    // A pause set meanwhile survives.
    int64_t expected = until;
    relayPausedUntil_.compare_exchange_strong(expected, 0);
  }
  rs::HeadlessRelayStats s;
  s.forwardedBytesSession = relayForwardedBytes_.load();
  s.forwardedSessionsSession = relayForwardedSessions_.load();
  s.isPaused = paused;
  // Built from the value read at the top, so the flag and the deadline agree even if a pause
  // changes midway.
  s.pausedUntilUnix = paused ? until : 0;
  return s;
}

rs::HeadlessRelayLiveStatus RelayContributor::GetRelayLiveStatus() {
  const config::RelayContributionSettings settings = GetRelayContributionSettings();
  rs::HeadlessRelayLiveStatus out;
  // Filled from the local settings first, because both the local answer and the fallback for a
  // silent service need them; a decoded reply replaces them all.
  out.enabled = settings.CanRelay && settings.ShareBandwidth;
  out.maxSlots = settings.MaxSlots;
  out.encrypted = true;
  if (relayDelegatedToService_.load()) {
    Result<rs::HeadlessRelayLiveStatus> live = Fail(std::string("no reply"));
    if (auto reply = relayServiceCommand("status", rs::kHeadlessStatusTimeout))
      live = rs::DecodeHeadlessRelayLiveStatus(*reply);
    noteRelayServiceIPCResult(static_cast<bool>(live));
    if (live) {
      // Set here whatever the reply said, since from this process's side the role is with the
      // service.
      live->delegatedToService = true;
      return *live;
    }
    out.delegatedToService = true;
    out.effectiveBandwidthMbps = settings.IdleBandwidthMbps;
    return out;
  }
  // Worked out before mu_ is taken, so the settings and host calls behind it do not run under that
  // lock. The division further down drops fractions: 1,300,000 bytes per second is shown as 10
  // Mbit/s, not 10.4.
  const int64_t rate = relayForwardLimitBytesPerSecond();
  std::shared_ptr<core::tunnel::RelayNode> node;
  {
    std::shared_lock lk(mu_);
    // The copied pointer keeps the node alive for UsedSlots even if stopRelayListener drops it
    // right after the lock is released.
    node = relayNode_;
    out.listenAddr = relayListenAddr_;
  }
  out.listening = node && !utf8::TrimSpace(out.listenAddr).empty();
  // The larger of the two counts, not their sum: 3 active forwards and 2 used slots give 3.
  out.active = std::max<int64_t>(relayForwardActive_.load(), node ? node->UsedSlots() : 0);
  // Bytes per second in whole Mbit/s (x 8 / 1,000,000).
  out.effectiveBandwidthMbps = rate > 0 ? rate / 125000 : 0;
  const int64_t until = relayPausedUntil_.load();
  out.paused = until > 0 && clock_->UnixSeconds() < until;
  // Goes out as stored, even when it has just passed; "paused" tells whether it still holds.
  out.pausedUntilUnix = until;
  return out;
}

// No config, no client ID, no server host and a failed request all end in an empty rank, not an
// error.
MyContributionRank RelayContributor::GetMyContributionRank() {
  std::shared_ptr<const config::AppConfig> cfg = host_->appConfig();
  std::string clientID(utf8::TrimSpace(host_->GetClientID()));
  if (!cfg || clientID.empty()) return {};
  if (relayDelegatedToService_.load()) {
    // The rank belongs to the identity that relays.
    if (auto rt = readHeadlessRuntimeStatus(rs::kHeadlessStatusTimeout)) {
      std::string serviceID(utf8::TrimSpace(rt->ClientID));
      // If the service gives no ID or a blank one, this process's own ID is used for the lookup.
      if (!serviceID.empty()) clientID = std::move(serviceID);
    }
  }
  const std::string host(utf8::TrimSpace(config::GetServerHost(cfg.get())));
  if (host.empty()) return {};
  ProductServerOptions o = opts_.productServer;
  if (!o.stdErr) o.stdErr = [this](std::string_view l) { host_->stdErr(l); };
  auto rank = ProductServerRequests(host, cfg->Version, std::move(o))
                  .ContributionRank(host_->shellContext().value_or(Context::WithClock(clock_)), clientID);
  return rank ? *rank : MyContributionRank{};
}

// An empty optional means the name is not one of these operations, so the caller can try
// elsewhere; a failure means it was recognised but its argument was bad. Successful results are
// JSON text.
std::optional<Result<std::string>> RelayContributor::callRelayPauseOperation(std::string_view op,
                                                                             const nlohmann::json& args) {
  if (op == "PauseRelay") {
    if (!args.is_array() || args.empty() || !args[0].is_number())
      return Fail(std::string("PauseRelay: argument 1 must be a number"));
    return toJson(PauseRelay(jsonWholeNumber(&args[0]))).dump();
  }
  if (op == "ResumeRelay") return toJson(ResumeRelay()).dump();
  if (op == "IsRelayPaused") return nlohmann::json(IsRelayPaused()).dump();
  if (op == "GetRelayLiveStatus") return toJson(GetRelayLiveStatus()).dump();
  if (op == "GetRelayContributionStats") return toJson(GetRelayContributionStats()).dump();
  if (op == "GetMyContributionRank") return ToJson(GetMyContributionRank()).dump();
  return std::nullopt;
}

}  // namespace pelorvane::app
