// The relay contribution settings the page reads and saves: normalised,
// kept in conf.ini, with the page's disclosure mark; and the policy's
// verdict on this client's relay offer.
#include <nlohmann/json.hpp>

#include "app/contribution/relay_contributor.h"
#include "app/json_members.h"
#include "base/utf8.h"
#include "config/conf_ini.h"
#include "core/relay/relay_contribution_policy.h"

namespace pelorvane::app {

namespace {

// Turns the page's JSON calls into settings, applies them and answers in JSON. A save runs through
// type checks, normalisation, the service, memory and conf.ini, and ends by bringing the limiter,
// the listener and the room into line. The settings, the opt-in and the disclosure mark are shared
// under mu_, which is held for short copies and released before the host is called. relaySaveMu_
// spans a whole save and is taken before mu_. Readers get a normalised copy, and the policy check
// starts from that same copy.
constexpr std::string_view kSaveOp = "SaveRelayContributionSettings";

// The keys are the ones relaySettingsArg reads, so a record given to the page can be sent back as
// it is. A key renamed here must be renamed there too, since an unknown key is ignored there
// without an error.
nlohmann::ordered_json relaySettingsJson(const config::RelayContributionSettings& s) {
  return {{"canRelay", s.CanRelay},
          {"shareBandwidth", s.ShareBandwidth},
          {"maxSlots", s.MaxSlots},
          {"alwaysRelay", s.AlwaysRelay},
          {"windowStart", s.WindowStart},
          {"windowEnd", s.WindowEnd},
          {"idleBandwidthMbps", s.IdleBandwidthMbps},
          {"activeBandwidthMbps", s.ActiveBandwidthMbps}};
}

// The page's record: every key optional (absent or null keeps the default),
// a wrong type is an error, window bounds are "HH:MM" or blank.
Result<config::RelayContributionSettings> relaySettingsArg(const nlohmann::json& args) {
  if (args.empty() || !args[0].is_object()) return Failf("{}: argument 1 must be an object", kSaveOp);
  const nlohmann::json& o = args[0];
  // Starts from the type's defaults, not from the saved settings: a page that sends just
  // {"maxSlots": 4} resets the other fields, so it has to send the whole record to keep them.
  config::RelayContributionSettings s;
  auto present = [&](const char* k) -> const nlohmann::json* {
    const nlohmann::json* v = jsonMember(o, k);
    return v && !v->is_null() ? v : nullptr;
  };
  for (auto [key, out] : {std::pair{"canRelay", &s.CanRelay}, std::pair{"shareBandwidth", &s.ShareBandwidth},
                          std::pair{"alwaysRelay", &s.AlwaysRelay}}) {
    const nlohmann::json* v = present(key);
    if (!v) continue;
    if (!v->is_boolean()) return Failf("{}: {} must be a boolean", kSaveOp, key);
    *out = v->get<bool>();
  }
  for (auto [key, out] : {std::pair{"maxSlots", &s.MaxSlots}, std::pair{"idleBandwidthMbps", &s.IdleBandwidthMbps},
                          std::pair{"activeBandwidthMbps", &s.ActiveBandwidthMbps}}) {
    const nlohmann::json* v = present(key);
    if (!v) continue;
    // Accepts fractions as well as integers and checks no range; the save normalises the record
    // before using it.
    if (!v->is_number()) return Failf("{}: {} must be a number", kSaveOp, key);
    *out = jsonWholeNumber(v);
  }
  for (auto [key, out] : {std::pair{"windowStart", &s.WindowStart}, std::pair{"windowEnd", &s.WindowEnd}}) {
    const nlohmann::json* v = present(key);
    if (!v) continue;
    if (!v->is_string()) return Failf("{}: {} must be a text", kSaveOp, key);
    std::string t(utf8::TrimSpace(v->get<std::string>()));
    // Blank text passes and clears the bound: "  " is stored as "", and " 09:30 " as "09:30".
    if (!t.empty() && !config::IsRelayWindowTime(t)) return Failf("{}: {} must be a time of day HH:MM", kSaveOp, key);
    *out = std::move(t);
  }
  return s;
}

}  // namespace

RelayContributor::RelayContributor(std::unique_ptr<RelayContributorHost> host, std::shared_mutex& appMu,
                                   const AppOptions& opts, std::shared_ptr<Clock> clock)
    : host_(std::move(host)), mu_(appMu), opts_(opts), clock_(std::move(clock)) {}

RelayContributor::~RelayContributor() = default;

config::RelayContributionSettings RelayContributor::GetRelayContributionSettings() const {
  std::shared_lock lk(mu_);
  return config::NormalizeRelayContributionSettings(relaySettings_);
}

// Takes no lock itself, so the caller must hold mu_ exclusively. Values are kept as loaded and
// normalised on each read.
void RelayContributor::loadSettingsLocked(const config::DesktopSettings& s) {
  relaySettings_ = s.relay;
  relayExplicitOptIn_ = s.relayExplicitOptIn;
  relayDisclosureShown_ = s.relayDisclosureShown;
}

void RelayContributor::storeSettingsLocked(config::DesktopSettings& s) const {
  s.relayDisclosureShown = relayDisclosureShown_;
  s.relayExplicitOptIn = relayExplicitOptIn_;
}

// The service is told first, so that it and the client never disagree about
// contributing; a withdrawal it cannot take goes straight into its file.
Result<config::RelayContributionSettings> RelayContributor::SaveRelayContributionSettings(
    config::RelayContributionSettings s) {
  // Normalised before the decision below, so that the verdict, the service, memory and the
  // returned record rest on the same values.
  const config::RelayContributionSettings next = config::NormalizeRelayContributionSettings(std::move(s));
  // Both switches are needed: CanRelay on with ShareBandwidth off counts as a withdrawal.
  const bool contributes = next.CanRelay && next.ShareBandwidth;
  // The service actions take this lock too, so an install or stop cannot interleave with a save.
  // mu_ must not be held here, because the getters below lock it.
  std::lock_guard save(relaySaveMu_);
  const config::RelayContributionSettings previous = GetRelayContributionSettings();
  const bool previousOptIn = relayExplicitOptIn();
  const std::string room = host_->getCurrentGroup();
  // Succeeds when no service is installed. On failure a contributing save stops here with memory
  // untouched, while a withdrawal goes on if the service's file takes it.
  if (Status pushed = syncRelayServiceConfig(room, next); !pushed) {
    if (contributes) return Fail(pushed.error());
    if (Status written = persistRelayWithdrawal(room, next); !written) {
      const std::vector<Error> errs{pushed.error(), written.error()};
      return Fail(errors::Join(errs));
    }
  }
  {
    std::unique_lock lk(mu_);
    relaySettings_ = next;
    relayExplicitOptIn_ = contributes;
  }
  Status saved = host_->saveConfigWithDeviceName();
  // Undoes a contributing save in memory and at the service, since conf.ini still lacks it. The
  // room is read afresh for the push back, and that push's result is dropped so that the caller
  // gets the save error.
  if (!saved && contributes) {
    {
      std::unique_lock lk(mu_);
      relaySettings_ = previous;
      relayExplicitOptIn_ = previousOptIn;
    }
    (void)syncRelayServiceConfig(host_->getCurrentGroup(), previous);
  }
  // A withdrawal stays in force in memory even when conf.ini could not take it.
  refreshRelayForwardLimiter();
  // Comes before the error return, so the listener stops even if the withdrawal could not be
  // saved.
  if (!contributes) stopRelayListener();
  if (!saved) return Fail(saved.error());
  if (!host_->getCurrentGroup().empty()) {
    host_->sendNetworkModelIfReady();
    // A withdrawal reaches the room even while the network profile is not ready.
    host_->sendP2PAdvertise(previousOptIn && !contributes);
  }
  return next;
}

bool RelayContributor::HasShownRelayDisclosure() const {
  std::shared_lock lk(mu_);
  return relayDisclosureShown_;
}

void RelayContributor::MarkRelayDisclosureShown() {
  {
    std::unique_lock lk(mu_);
    relayDisclosureShown_ = true;
  }
  if (Status st = host_->saveConfigWithDeviceName(); !st) {
    {
      std::unique_lock lk(mu_);
      relayDisclosureShown_ = false;
    }
    writeLogf("persist relay disclosure state failed: {}", st.error());
  }
}

// False when the profile cannot be loaded or is not ready at the current time; otherwise the
// policy has the last word.
bool RelayContributor::canActAsRelay() {
  auto profile = host_->direct().LoadNetworkProfile();
  if (!profile || !profile->IsReady(clock_->WallNow())) return false;
  return applyRelayContributionPolicy(*profile).Relay.CanRelay;
}

// An empty optional means the operation is not handled here, which differs from a Result holding
// an error. Values are returned as JSON text.
std::optional<Result<std::string>> RelayContributor::callRelayOperation(std::string_view op,
                                                                        const nlohmann::json& args) {
  if (op == "GetRelayContributionSettings") return relaySettingsJson(GetRelayContributionSettings()).dump();
  if (op == "HasShownRelayDisclosure") return nlohmann::json(HasShownRelayDisclosure()).dump();
  if (op == "MarkRelayDisclosureShown") {
    MarkRelayDisclosureShown();
    return std::string("null");
  }
  if (op != kSaveOp) return std::nullopt;
  auto s = relaySettingsArg(args);
  if (!s) return Fail(s.error());
  auto saved = SaveRelayContributionSettings(std::move(*s));
  if (!saved) return Fail(saved.error());
  return relaySettingsJson(*saved).dump();
}

// Gathers the state the policy judges by and returns its adjusted profile. The values are read one
// after another, not under one lock, and the first read locks mu_, so the caller must not hold it.
core::NetworkProfile RelayContributor::applyRelayContributionPolicy(const core::NetworkProfile& p) const {
  core::RelayPolicyState st;
  st.settings = GetRelayContributionSettings();
  st.transferring = host_->isTransferring();
  st.paused = IsRelayPaused();
  st.delegatedToService = relayDelegatedToService_.load();
  st.now = clock_->WallNow();
  return core::ApplyRelayContributionPolicy(p, st);
}

bool RelayContributor::relayExplicitOptIn() const {
  std::shared_lock lk(mu_);
  return relayExplicitOptIn_;
}

}  // namespace pelorvane::app
