/*
 * Turns the user's contribution settings and the current state into the relay section, relay flag
 * and transport order of a copied network profile. ApplyRelayContributionPolicy asks two
 * questions, whether the profile is eligible and whether the settings allow relaying now, and
 * offers slots only when both hold. The window test reads its bounds through ParseHHMM, and an
 * unreadable bound leaves the window open all day.
 */
#include "core/relay/relay_contribution_policy.h"

#include <charconv>
#include <ctime>
#include <string>

#include "base/utf8.h"

namespace pelorvane::core {

namespace {

// from_chars takes a minus but no plus, hence the strip. The end check refuses trailing text such
// as "5x".
std::optional<int> decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<int> ParseHHMM(std::string_view text) {
  const std::string_view t = utf8::TrimSpace(text);
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos || t.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  auto h = decimal(t.substr(0, colon));
  auto m = decimal(t.substr(colon + 1));
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
  return *h * 60 + *m;
}

bool RelayWindowContains(WallTime t, std::string_view start, std::string_view end) {
  auto s = ParseHHMM(start);
  auto e = ParseHHMM(end);
  if (!s || !e || *s == *e) return true;
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  tm local{};
  if (!localtime_r(&secs, &local)) return true;
  const int m = local.tm_hour * 60 + local.tm_min;
  if (*s < *e) return *s <= m && m <= *e;
  // For 22:00 to 06:00 the bounds are 1320 and 360: 23:15 (1395) passes the first test, 03:00
  // (180) the second, and noon (720) neither.
  return m >= *s || m <= *e;
}

NetworkProfile ApplyRelayContributionPolicy(const NetworkProfile& p, const RelayPolicyState& st) {
  NetworkProfile out = p;
  const config::RelayContributionSettings& s = st.settings;
  // Must be read before CanRelay is overwritten below. Feeding a refused result back in stays
  // refused unless AutoEligible is set, so pass the source profile each time.
  const bool eligible = out.IsReady(st.now) && (out.Relay.AutoEligible || out.Relay.CanRelay);
  const bool inWindow = s.AlwaysRelay || RelayWindowContains(st.now, s.WindowStart, s.WindowEnd);
  const bool allowed = s.CanRelay && s.ShareBandwidth && inWindow && !st.paused && !st.delegatedToService;
  auto& r = out.Relay;
  r.ShareBandwidth = s.ShareBandwidth;
  r.IdleBandwidthMbps = s.IdleBandwidthMbps;
  r.ActiveBandwidthMbps = s.ActiveBandwidthMbps;
  r.ShareBandwidthMbps = st.transferring ? s.ActiveBandwidthMbps : s.IdleBandwidthMbps;
  r.AlwaysRelay = s.AlwaysRelay;
  r.WindowStart = s.WindowStart;
  r.WindowEnd = s.WindowEnd;
  r.RelayType = "volunteer";
  if (eligible && allowed) {
    r.CanRelay = true;
    r.MaxSlots = s.MaxSlots;
    out.Flags.RelayEnabled = true;
    out.TransportPriority = {std::string(kModeDirectP2P), std::string(kModePeerRelay), std::string(kModePGRelay)};
  } else {
    // Only the capability, slots, shared rate and flag are withdrawn; the window and the
    // configured rates stay in the profile.
    r.CanRelay = false;
    r.MaxSlots = 0;
    r.ShareBandwidthMbps = 0;
    out.Flags.RelayEnabled = false;
    // A Pending or Failed profile keeps the database relay alone.
    if (out.Status != kProfilePending && out.Status != kProfileFailed)
      out.TransportPriority = {std::string(kModeDirectP2P), std::string(kModePGRelay)};
  }
  return out;
}

}  // namespace pelorvane::core
