#include "core/relay/relay_contribution_policy.h"

#include <gtest/gtest.h>

#include <ctime>

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;

// A local time of day (on a fixed date).
WallTime localAt(int hour, int minute) {
  tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 5;
  t.tm_mday = 1;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&t));
}

TEST(RelayWindow, BoundsOverMidnightAndUnreadableTexts) {
  struct Case {
    const char *start, *end;
    int h, m;
    bool in;
  };
  const Case cases[] = {
      {"22:00", "06:00", 23, 30, true},  {"22:00", "06:00", 0, 0, true},    {"22:00", "06:00", 5, 59, true},
      {"22:00", "06:00", 6, 0, true},    {"22:00", "06:00", 6, 1, false},   {"22:00", "06:00", 21, 59, false},
      {"22:00", "06:00", 22, 0, true},   {"08:00", "08:00", 3, 0, true},    {"08:00", "17:00", 17, 0, true},
      {"08:00", "17:00", 17, 1, false},  {"00:00", "23:59", 23, 59, true},  {"00:00", "23:59", 0, 0, true},
      {"24:00", "06:00", 12, 0, true},   {"8", "06:00", 12, 0, true},       {"08:30:00", "09:00", 12, 0, true},
      {"ab:cd", "06:00", 12, 0, true},   {"-1:30", "06:00", 12, 0, true},   {"8:5", "09:00", 8, 4, false},
      {"8:5", "09:00", 8, 5, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RelayWindowContains(localAt(c.h, c.m), c.start, c.end), c.in)
        << c.start << "-" << c.end << " at " << c.h << ":" << c.m;
  // The default window holds every minute of the day, an equal pair too.
  for (int m = 0; m < 24 * 60; m++) {
    EXPECT_TRUE(RelayWindowContains(localAt(m / 60, m % 60), "00:00", "23:59")) << m;
    EXPECT_TRUE(RelayWindowContains(localAt(m / 60, m % 60), "8:5", "08:05")) << m;
  }
  EXPECT_EQ(ParseHHMM(" 8:05 "), 485);
  EXPECT_EQ(ParseHHMM("+8:05"), 485);
  for (const char* bad : {"24:00", "8", "08:30:00", "ab:cd", "-1:30", "8 :05", ""}) EXPECT_FALSE(ParseHHMM(bad)) << bad;
}

TEST(RelayPolicy, OffersOnlyWhatTheSettingsAndTheProfileAllow) {
  const WallTime noon = localAt(12, 0);
  NetworkProfile ready = BuildNetworkProfile("c1", "Cone NAT", "stun:3478", "network profile ready", noon - 1h);
  ready.Relay.AutoEligible = true;
  ready.Relay.RelayScore = 80;
  config::RelayContributionSettings on;
  on.CanRelay = on.ShareBandwidth = true;
  on.MaxSlots = 5;
  on.IdleBandwidthMbps = 30;
  on.ActiveBandwidthMbps = 10;

  auto state = [&](config::RelayContributionSettings s) {
    RelayPolicyState st;
    st.settings = std::move(s);
    st.now = noon;
    return st;
  };
  auto closedWindow = on;
  closedWindow.WindowStart = "20:00";
  closedWindow.WindowEnd = "23:00";
  auto always = closedWindow;
  always.AlwaysRelay = true;
  auto noShare = on;
  noShare.ShareBandwidth = false;
  NetworkProfile notEligible = ready;
  notEligible.Relay.AutoEligible = false;
  NetworkProfile expired = ready;
  expired.ExpiresAt = noon - 1s;

  struct Case {
    std::string rule;
    NetworkProfile p;
    RelayPolicyState st;
    bool canRelay;
    int64_t share;
  };
  std::vector<Case> cases = {
      {"settings contribute", ready, state(on), true, 30},
      {"no sharing", ready, state(noShare), false, 0},
      {"outside the window", ready, state(closedWindow), false, 0},
      {"always relay ignores the window", ready, state(always), true, 30},
      {"not eligible", notEligible, state(on), false, 0},
      {"not ready", expired, state(on), false, 0},
      {"default settings", ready, state({}), false, 0},
  };
  auto transferring = state(on);
  transferring.transferring = true;
  cases.push_back({"own transfer: the active share", ready, transferring, true, 10});
  cases.push_back({"own transfer, not ready: no share", expired, transferring, false, 0});
  auto alwaysUnreadable = always;
  alwaysUnreadable.WindowStart = "24:00";
  cases.push_back({"always relay with an unreadable window", ready, state(alwaysUnreadable), true, 30});
  auto paused = state(on);
  paused.paused = true;
  cases.push_back({"paused", ready, paused, false, 0});
  auto delegated = state(on);
  delegated.delegatedToService = true;
  cases.push_back({"the background service relays", ready, delegated, false, 0});

  for (const auto& c : cases) {
    const NetworkProfile out = ApplyRelayContributionPolicy(c.p, c.st);
    EXPECT_EQ(out.Relay.CanRelay, c.canRelay) << c.rule;
    EXPECT_EQ(out.Flags.RelayEnabled, c.canRelay) << c.rule;
    EXPECT_EQ(out.Relay.MaxSlots, c.canRelay ? 5 : 0) << c.rule;
    EXPECT_EQ(out.Relay.ShareBandwidthMbps, c.share) << c.rule;
    EXPECT_EQ(out.Relay.RelayType, "volunteer") << c.rule;
    EXPECT_EQ(out.Relay.IdleBandwidthMbps, c.st.settings.IdleBandwidthMbps) << c.rule;
    EXPECT_EQ(out.Relay.AutoEligible, c.p.Relay.AutoEligible) << c.rule;
    EXPECT_EQ(out.Relay.RelayScore, 80) << c.rule;
    EXPECT_EQ(out.TransportPriority, c.canRelay ? (std::vector<std::string>{"DirectP2P", "PeerRelay", "PGRelay"})
                                                : (std::vector<std::string>{"DirectP2P", "PGRelay"}))
        << c.rule;
  }

  // A stored verdict of an earlier pass counts as eligible; the input stays.
  NetworkProfile stored = notEligible;
  stored.Relay.CanRelay = true;
  EXPECT_TRUE(ApplyRelayContributionPolicy(stored, state(on)).Relay.CanRelay);
  EXPECT_EQ(ready.Relay.RelayType, "");

  // Pending and Failed profiles keep the database relay alone.
  for (NetworkProfile p : {BuildPendingNetworkProfile("c1", noon), MarkProfileFailed(ready, "no answer", noon)}) {
    const NetworkProfile out = ApplyRelayContributionPolicy(p, state(on));
    EXPECT_FALSE(out.Relay.CanRelay) << p.Status;
    EXPECT_EQ(out.TransportPriority, std::vector<std::string>{"PGRelay"}) << p.Status;
  }
}

}  // namespace
}  // namespace pelorvane::core
