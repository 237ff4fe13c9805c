/*
 * Checks writing and reading of RFC 3339 times to the nanosecond. Writing uses the process's local
 * zone, so the first test sets TZ and calls tzset before formatting; reading takes the offset from
 * the text and gives nullopt for forms or times it does not accept.
 */
#include "base/time_format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "support/temp_dir.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;

TEST(TimeFormatTest, RFC3339InLocalTime) {
  // POSIX zone strings count westward, so CST-8 lies eight hours ahead of UTC and prints as
  // +08:00.
  testing::ScopedEnv tz("TZ", "CST-8");
  ::tzset();
  const WallTime t = WallTime(std::chrono::seconds(1700000000));
  EXPECT_EQ(FormatRFC3339(t), "2023-11-15T06:13:20+08:00");
  // Trailing zeros of the fraction are dropped: 120 ms prints as .12.
  EXPECT_EQ(FormatRFC3339(t + 120ms), "2023-11-15T06:13:20.12+08:00");
  EXPECT_EQ(FormatRFC3339(t + 120ms, false), "2023-11-15T06:13:20+08:00");
  {
    testing::ScopedEnv utc("TZ", "UTC0");
    ::tzset();
    EXPECT_EQ(FormatRFC3339(t + 1ns), "2023-11-14T22:13:20.000000001Z");
  }
  ::tzset();
}

TEST(TimeFormatTest, ReadsItsOwnFormsAndRefusesOthers) {
  const WallTime t = WallTime(std::chrono::seconds(1700000000));
  struct Case {
    const char* text;
    std::optional<WallTime> want;
  };
  // The last rows sit at the ends of a signed 64-bit nanosecond count, which runs out on
  // 2262-04-11 at 23:47:16 UTC. 23:00 at -23:59 is 22:59 UTC the next day, so it is refused.
  const Case cases[] = {
      {"2023-11-15T06:13:20+08:00", t},
      {"2023-11-14T22:13:20Z", t},
      {"2023-11-14t22:13:20.5z", t + 500ms},
      {"2023-11-14T20:13:20.000000001-02:00", t + 1ns},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-13-14T22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T22:13:20+0800", std::nullopt},
      {"", std::nullopt},
      {"2262-04-11T00:00:00Z", WallTime(std::chrono::seconds(9223286400))},
      {"2262-04-11T23:00:00-23:59", std::nullopt},
      {"7019-01-01T00:40:00Z", std::nullopt},
      {"1677-09-21T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRFC3339(c.text), c.want) << c.text;
  EXPECT_EQ(ParseRFC3339(FormatRFC3339(t + 123456789ns)), t + 123456789ns);
}

}  // namespace
}  // namespace pelorvane
