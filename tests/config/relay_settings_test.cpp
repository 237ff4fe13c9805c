/*
 * Pins the rules for relay settings: which values normalization repairs, which text the config
 * readers accept, and what counts as a window time. Each test walks a table and prints the rule or
 * text of a failing row. Normalization does not apply the time pattern, so a window bound such as
 * "bad" passes through it unchanged.
 */
#include "config/relay_settings.h"

#include <gtest/gtest.h>

namespace pelorvane::config {
namespace {

TEST(RelaySettingsTest, NormalizeTable) {
  struct Case {
    const char* rule;
    RelayContributionSettings in;
    RelayContributionSettings want;
  };
  // Starts from default settings and applies one edit, so a row names just the fields it is about
  // and the others stay at their defaults on both sides.
  auto with = [](auto f) {
    RelayContributionSettings s;
    f(s);
    return s;
  };
  // Zero or negative slots fall back to 2, while 17 is cut to 16. Idle bandwidth is lifted to the
  // active figure: 0 with 30 active gives 30, but 50 stays above 10.
  const Case cases[] = {
      {"defaults stay", {}, {}},
      {"slots 0 become 2", with([](auto& s) { s.MaxSlots = 0; }), with([](auto& s) { s.MaxSlots = 2; })},
      {"negative slots become 2", with([](auto& s) { s.MaxSlots = -5; }), with([](auto& s) { s.MaxSlots = 2; })},
      {"17 slots capped", with([](auto& s) { s.MaxSlots = 17; }), with([](auto& s) { s.MaxSlots = 16; })},
      {"16 slots kept", with([](auto& s) { s.MaxSlots = 16; }), with([](auto& s) { s.MaxSlots = 16; })},
      {"idle raised to active", with([](auto& s) { s.IdleBandwidthMbps = 5; }),
       with([](auto& s) { s.IdleBandwidthMbps = 10; })},
      {"idle 0 with active 30", with([](auto& s) { s.IdleBandwidthMbps = 0; s.ActiveBandwidthMbps = 30; }),
       with([](auto& s) { s.IdleBandwidthMbps = 30; s.ActiveBandwidthMbps = 30; })},
      {"active 0 becomes 10", with([](auto& s) { s.ActiveBandwidthMbps = 0; s.IdleBandwidthMbps = 50; }),
       with([](auto& s) { s.ActiveBandwidthMbps = 10; s.IdleBandwidthMbps = 50; })},
      {"blank window bounds", with([](auto& s) { s.WindowStart = "  "; s.WindowEnd = ""; }), {}},
      {"window text kept untrimmed", with([](auto& s) { s.WindowStart = " 8:00"; s.WindowEnd = "bad"; }),
       with([](auto& s) { s.WindowStart = " 8:00"; s.WindowEnd = "bad"; })},
      {"flags pass", with([](auto& s) { s.CanRelay = s.ShareBandwidth = s.AlwaysRelay = true; }),
       with([](auto& s) { s.CanRelay = s.ShareBandwidth = s.AlwaysRelay = true; })},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeRelayContributionSettings(c.in), c.want) << c.rule;
}

TEST(RelaySettingsTest, ValueReaders) {
  struct B {
    const char* text;
    bool def;
    bool want;
  };
  // Where the word is recognized the default is its opposite, so a reader that merely returned the
  // default would fail. "maybe", "2" and the empty text return the default.
  for (const B& b : std::initializer_list<B>{{"1", false, true}, {" YES ", false, true}, {"On", false, true},
                                             {"y", false, true}, {"TRUE", false, true}, {"0", true, false},
                                             {"n", true, false}, {"off", true, false}, {"No", true, false},
                                             {"false", true, false}, {"maybe", true, true}, {"", false, false},
                                             {"2", true, true}}) {
    EXPECT_EQ(ParseConfigBool(b.text, b.def), b.want) << b.text;
  }
  struct I {
    const char* text;
    int64_t want;
  };
  // 99 is the fallback, so it marks refused text: "1.5" is not cut to 1, and one past INT64_MAX
  // neither wraps nor clamps.
  for (const I& i : std::initializer_list<I>{{"5", 5}, {" 42 ", 42}, {"-3", -3}, {"+7", 7}, {"x", 99}, {"", 99},
                                             {"1.5", 99}, {"0x10", 99}, {"- 3", 99},
                                             {"9223372036854775807", INT64_MAX},
                                             {"-9223372036854775808", INT64_MIN},
                                             {"9223372036854775808", 99}}) {
    EXPECT_EQ(ParseConfigInt(i.text, 99), i.want) << i.text;
  }
}

TEST(RelaySettingsTest, WindowTimePattern) {
  for (const char* ok : {"00:00", "23:59", "09:30", "19:05"}) EXPECT_TRUE(IsRelayWindowTime(ok)) << ok;
  // Padding that ParseConfigInt tolerates is refused here, as is a trailing newline, and the hour
  // needs both digits.
  for (const char* bad : {"24:00", "9:30", "12:60", " 12:00", "12:00 ", "12:00\n", "", "ab:cd"})
    EXPECT_FALSE(IsRelayWindowTime(bad)) << bad;
}

}  // namespace
}  // namespace pelorvane::config
