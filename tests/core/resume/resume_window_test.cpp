/*
 * Checks how the resume settings are read from the environment and how they steer which chunks are
 * requested next. ScopedEnv gives each variable a known value, or unsets it for nullptr. The
 * back-off that follows from a chunk's retry count is then weighed against the time of its last
 * request.
 */
#include "core/resume/resume_window.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelorvane::core {
namespace {

using pelorvane::testing::ScopedEnv;
using namespace std::chrono_literals;

TEST(ResumeWindow, SizeFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    int64_t want;
  };
  // The whole text must be an integer above zero, so a space on either side, a fraction or a
  // number too big for int64_t gives the default of 8. A valid number that is too large is lowered
  // instead: 500 becomes 128.
  const std::vector<Case> cases = {
      {nullptr, 8}, {"", 8},    {"0", 8},      {"-3", 8},  {"12", 12}, {"+12", 12},
      {"500", 128}, {" 12", 8}, {"12 ", 8},    {"abc", 8}, {"1.5", 8}, {"99999999999999999999", 8},
  };
  for (const auto& c : cases) {
    ScopedEnv env("PELORVANE_RESUME_WINDOW", c.value);
    EXPECT_EQ(ResumeWindowSize(), c.want) << (c.value ? c.value : "unset");
  }
}

TEST(ResumeWindow, RetryBackoff) {
  struct Case {
    const char* base;
    const char* max;
    std::vector<std::pair<int64_t, Duration>> waits;  // retries -> wait
  };
  // The wait is base * 2^(retries - 1), with retries capped at the maximum. By default that is 300
  // ms and 6, so the sixth and later retries wait 300 * 32 = 9600 ms.
  const std::vector<Case> cases = {
      {nullptr, nullptr, {{-1, 0ms}, {0, 0ms}, {1, 300ms}, {2, 600ms}, {3, 1200ms}, {5, 4800ms}, {6, 9600ms},
                          {7, 9600ms}, {1000, 9600ms}}},
      {"100", "3", {{1, 100ms}, {2, 200ms}, {3, 400ms}, {10, 400ms}}},
      {"abc", "0", {{1, 300ms}, {7, 9600ms}}},
      {"-5", "-1", {{1, 300ms}, {6, 9600ms}}},
      {" 100", nullptr, {{1, 300ms}}},
      // Settings too large for a duration saturate instead of wrapping.
      {"9223372036854775807", nullptr, {{1, Duration::max()}}},
      {"1000", "1000", {{20, 1000ms * (int64_t(1) << 19)}, {34, 1000ms * (int64_t(1) << 33)}, {35, Duration::max()},
                        {1000, Duration::max()}}},
  };
  for (const auto& c : cases) {
    ScopedEnv base("PELORVANE_RESUME_BACKOFF_BASE_MS", c.base);
    ScopedEnv max("PELORVANE_RESUME_BACKOFF_MAX_RETRY", c.max);
    for (auto [retries, want] : c.waits) {
      EXPECT_EQ(RetryBackoff(retries), want) << (c.base ? c.base : "-") << "/" << (c.max ? c.max : "-") << " retries "
                                             << retries;
    }
  }
}

TEST(ResumeWindow, MissingChunksToAskForNext) {
  ScopedEnv base("PELORVANE_RESUME_BACKOFF_BASE_MS", nullptr);
  ScopedEnv max("PELORVANE_RESUME_BACKOFF_MAX_RETRY", nullptr);
  const WallTime now = WallTime(1700000000s);
  const std::vector<int64_t> completed = {0, 1, 2, 42};
  const std::map<int64_t, int64_t> retries = {{5, 1}};
  struct Case {
    const char* rule;
    std::map<int64_t, WallTime> last;
    int64_t total, window;
    std::vector<int64_t> want;
  };
  // Chunk 5 has one retry and so a back-off of 300 ms: asked for 1 s ago it is due and goes first,
  // 100 ms ago it is skipped and 6 fills the window. Completed chunk 42 lies beyond every total
  // here and must not matter.
  const std::vector<Case> cases = {
      {"a chunk past its back-off comes first", {{5, now - 1s}}, 10, 3, {5, 3, 4}},
      {"a chunk inside its back-off waits", {{5, now - 100ms}}, 10, 3, {3, 4, 6}},
      {"a window below 1 counts as 1", {}, 10, 0, {5}},
      {"only what is missing", {}, 4, 8, {3}},
      {"a request in the future waits", {{3, now + 1s}}, 6, 8, {5, 4}},
      {"nothing to ask for", {}, 3, 8, {}},
      {"no chunks at all", {}, 0, 8, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildMissingChunkWindow(completed, c.total, c.window, now, &c.last, &retries), c.want) << c.rule;
  }
  // Without maps every missing chunk is a candidate, in order.
  EXPECT_EQ(BuildMissingChunkWindow({1, -1, 3}, 6, 3, now, nullptr, nullptr), (std::vector<int64_t>{0, 2, 4}));
  // Chunks asked for before come first, ascending.
  const std::map<int64_t, int64_t> many = {{2, 3}, {7, 1}, {9, 0}};
  // Chunk 9 has a retry count of 0, so it ranks with the untried chunks and loses its place to 0
  // and 1.
  EXPECT_EQ(BuildMissingChunkWindow({}, 10, 4, now, nullptr, &many), (std::vector<int64_t>{2, 7, 0, 1}));
}

}  // namespace
}  // namespace pelorvane::core
