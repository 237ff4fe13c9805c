// The one-time state tokens of browser login: once each, within their
// time-to-live, bounded, cleaned every minute on the clock, and nothing left
// after Stop.
#include "auth/state_tokens.h"

#include <gtest/gtest.h>

#include <set>

namespace pelorvane::auth {
namespace {

using std::chrono::seconds;

TEST(StateTokens, OnceEachWithinTheTimeToLive) {
  auto clock = std::make_shared<FakeClock>();
  StateTokenStore store(kStateTokenTTL, clock);
  std::set<std::string> seen;
  for (int i = 0; i < 8; i++) {
    auto t = store.Issue();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 43u);
    EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_TRUE(seen.insert(*t).second);
  }
  const std::string a = *seen.begin();
  EXPECT_TRUE(store.Consume(a));
  EXPECT_FALSE(store.Consume(a));
  EXPECT_FALSE(store.Consume("never-issued"));
  EXPECT_FALSE(store.Consume(""));

  // 600 s old is still good; a moment later it is gone, also before a cleaner ran.
  clock->Advance(kStateTokenTTL);
  const std::string b = *std::next(seen.begin());
  const std::string c = *std::next(seen.begin(), 2);
  EXPECT_TRUE(store.Consume(b));
  clock->Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(store.Consume(c));
  EXPECT_EQ(store.Size(), 5u);  // no cleaner runs: the rest waits
}

TEST(StateTokens, TheCleanerDropsExpiredTokensEveryMinute) {
  auto clock = std::make_shared<FakeClock>();
  StateTokenStore store(kStateTokenTTL, clock);
  store.StartCleaner();
  store.StartCleaner();  // once
  EXPECT_EQ(clock->PendingTimers(), 1u);
  ASSERT_TRUE(store.Issue());
  ASSERT_TRUE(store.Issue());
  clock->Advance(seconds(300));
  auto late = store.Issue();
  ASSERT_TRUE(late);
  // At 600 s the first two are exactly as old as allowed: kept; at 660 s gone.
  clock->Advance(seconds(300));
  EXPECT_EQ(store.Size(), 3u);
  clock->Advance(seconds(60));
  EXPECT_EQ(store.Size(), 1u);
  EXPECT_EQ(clock->PendingTimers(), 1u);  // one timer at a time
  clock->Advance(seconds(300));
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_FALSE(store.Consume(*late));
}

TEST(StateTokens, BoundedByDroppingTheOldest) {
  auto clock = std::make_shared<FakeClock>();
  StateTokenStore store(kStateTokenTTL, clock);
  std::vector<std::string> tokens;
  for (size_t i = 0; i < StateTokenStore::kMaxTokens + 3; i++) {
    tokens.push_back(store.Issue().value_or(""));
    clock->Advance(seconds(1));
  }
  EXPECT_EQ(store.Size(), StateTokenStore::kMaxTokens);
  for (size_t i = 0; i < 3; i++) EXPECT_FALSE(store.Consume(tokens[i])) << i;
  EXPECT_TRUE(store.Consume(tokens[3]));
  EXPECT_TRUE(store.Consume(tokens.back()));
}

TEST(StateTokens, StopLeavesNothingBehind) {
  auto clock = std::make_shared<FakeClock>();
  {
    StateTokenStore store(kStateTokenTTL, clock);
    store.StartCleaner();
    auto t = store.Issue();
    ASSERT_TRUE(t);
    store.Stop();
    EXPECT_EQ(clock->PendingTimers(), 0u);
    EXPECT_EQ(store.Size(), 0u);
    EXPECT_FALSE(store.Consume(*t));
    auto after = store.Issue();
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().Same(ErrStateTokensStopped));
    store.StartCleaner();
    EXPECT_EQ(clock->PendingTimers(), 0u);
    store.Stop();  // again: nothing
  }
  // Destroyed without Stop: its timer goes with it.
  {
    StateTokenStore store(kStateTokenTTL, clock);
    store.StartCleaner();
    EXPECT_EQ(clock->PendingTimers(), 1u);
  }
  EXPECT_EQ(clock->PendingTimers(), 0u);
  clock->Advance(seconds(120));
}

}  // namespace
}  // namespace pelorvane::auth
