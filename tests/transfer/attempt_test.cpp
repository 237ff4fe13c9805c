/*
 * Checks the rules of a transfer attempt as tables: the wait before a new try, the tries per mode,
 * the order of modes and the classing of errors. The routes found pass through ApplyForceTransport
 * and then BuildModeLadder, both given the same override, and the file size decides whether
 * PGRelay may be in the ladder. The tests share no state.
 */
#include "transfer/attempt.h"

#include <gtest/gtest.h>

namespace pelorvane::transfer {
namespace {

using namespace std::chrono_literals;

// The wait is 5 s up to attempt 50 and grows by 10 s with each one after it: attempt 52 gives 5 +
// 2 * 10 = 25 s.
TEST(AttemptRules, RetryWaitGrowsAfterFiftyAttempts) {
  const std::pair<int64_t, Duration> cases[] = {{1, 5s}, {50, 5s}, {51, 15s}, {52, 25s}, {60, 105s}, {1050, 10005s}};
  for (auto [n, want] : cases) EXPECT_EQ(RetryWait(n), want) << n;
  // The largest count must not overflow into a short or negative wait.
  EXPECT_GT(RetryWait(INT64_MAX), RetryWait(1000000));
}

TEST(AttemptRules, TriesHandshakeAndTheDatabaseLimit) {
  EXPECT_EQ(TriesForMode("ServerRelay"), 1);
  EXPECT_EQ(TriesForMode("DirectP2P"), 2);
  EXPECT_EQ(TriesForMode("PGRelay"), 2);
  EXPECT_EQ(RecommendedP2PHandshakeTimeout(0), 8s);
  EXPECT_EQ(RecommendedP2PHandshakeTimeout(3), 5s);
  EXPECT_TRUE(FitsDatabaseRelay(100 << 20));
  // The limit is 500 MiB and exclusive: 500 * 1048576 = 524288000 is already too large, one byte
  // less fits.
  EXPECT_TRUE(FitsDatabaseRelay(524287999));
  EXPECT_FALSE(FitsDatabaseRelay(524288000));
  EXPECT_FALSE(FitsDatabaseRelay(int64_t(600) << 20));
  EXPECT_FALSE(FitsDatabaseRelay(-1));
}

TEST(AttemptRules, LadderWithTheTestOverride) {
  const int64_t small = int64_t(100) << 20, large = int64_t(600) << 20;
  struct Case {
    const char* rule;
    RouteCandidates found;
    int64_t size;
    const char* force;
    std::vector<std::string> ladder;
  };
  const RouteCandidates all{true, true, true}, none{};
  const Case cases[] = {
      {"all, small", all, small, "", {"DirectP2P", "PeerRelay", "ServerRelay", "PGRelay"}},
      {"all, large", all, large, "", {"DirectP2P", "PeerRelay", "ServerRelay"}},
      {"none, small", none, small, "", {"PGRelay"}},
      {"none, large", none, large, "", {}},
      {"negative size", none, -5, "", {}},
      {"pg", all, small, "pg", {"PGRelay"}},
      {"pg, large", all, large, "pg", {}},
      {"p2p whatever was found", none, small, "p2p", {"DirectP2P"}},
      {"p2p then pg", all, small, "p2p_fail_then_pg", {"DirectP2P", "PGRelay"}},
      {"p2p then pg without p2p", RouteCandidates{false, true, true}, small, "p2p_fail_then_pg", {"PGRelay"}},
      {"unknown value", all, large, "P2P", {"DirectP2P", "PeerRelay", "ServerRelay"}},
  };
  // An override replaces the search result: p2p gives DirectP2P even when nothing was found. It
  // does not lift the size limit, so pg with a large file leaves an empty ladder. Values are case
  // sensitive, and an unknown one such as P2P acts like none.
  for (const auto& c : cases) {
    RouteCandidates r = ApplyForceTransport(c.found, c.force);
    EXPECT_EQ(BuildModeLadder(r, c.size, c.force), c.ladder) << c.rule;
  }
  EXPECT_FALSE(ApplyForceTransport(all, "pg").server);
  EXPECT_FALSE(ApplyForceTransport(all, "p2p_fail_then_pg").server);
  // Plain p2p keeps the server flag; there it is the ladder that leaves ServerRelay out.
  EXPECT_TRUE(ApplyForceTransport(all, "p2p").server);
}

TEST(AttemptRules, ErrorClassifiers) {
  struct Case {
    const char* text;
    bool cancellation, user;
  };
  const Case cases[] = {
      {" user_cancelled \n", true, true}, {"transfer terminated", true, false}, {"transfer_terminated", true, false},
      {"peer_offline", true, false},       {"peer_cancelled", true, false},     {"relay_pool_exhausted", true, false},
      {"relay_node_left", false, false},   {"user_cancelled: later", false, false}, {"boom", false, false},
  };
  // The text is compared whole after trimming blanks and newlines, so "user_cancelled: later" is
  // neither kind. Of these texts only user_cancelled counts as the user's own act; the other
  // cancellations come without it.
  for (const auto& c : cases) {
    EXPECT_EQ(IsCancellationErr(Error(c.text)), c.cancellation) << c.text;
    EXPECT_EQ(IsUserTerminationErr(Error(c.text)), c.user) << c.text;
  }
  EXPECT_FALSE(IsCancellationErr(Error()));
  EXPECT_EQ(TerminationErr().Message(), "transfer_terminated");
  EXPECT_EQ(TerminationErr("relay_pool_exhausted").Message(), "relay_pool_exhausted");
}

}  // namespace
}  // namespace pelorvane::transfer
