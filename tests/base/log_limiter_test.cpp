/*
 * Drives a limiter that lets the first message of a peer and kind pair through, refuses and counts
 * the repeats, and writes the count as one line when the pair's minute ends. Admit's return value
 * is the answer for the caller, while count lines come separately through the write callback that
 * Lines collects. Time stands still until a test calls Advance on the fake clock. The tests follow
 * a count on its ways out: by timer, by a later message when no timer ran, or by eviction from a
 * full table. The last tests cover quoting of the peer id and destruction of the limiter.
 */
#include "base/log_limiter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/log_text.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;

struct Lines {
  std::mutex mu;
  std::vector<std::string> v;
  // The callback captures this, so the Lines object must outlive the limiter that holds the
  // callback. The tests declare it before the limiter, which destroys it after.
  PeerLogLimiter::WriteFunc func() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      v.emplace_back(l);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    // Empties the vector while handing it out, so a take() returns just the lines written since
    // the one before.
    return std::exchange(v, {});
  }
};

// The fake clock's time, but timers that never fire: counts wait for the next message.
class NoTimerClock : public Clock {
 public:
  std::shared_ptr<FakeClock> fake = std::make_shared<FakeClock>();
  TimePoint Now() override { return fake->Now(); }
  WallTime WallNow() override { return fake->WallNow(); }
  std::shared_ptr<Timer> AfterFunc(Duration, std::function<void()>) override {
    struct Never : Timer {
      bool Stop() override { return true; }
    };
    // Counts how often a timer is asked for, which lets a test tell one timer per minute from one
    // per message.
    ++armed;
    return std::make_shared<Never>();
  }
  int armed = 0;
};

TEST(PeerLogLimiter, FirstLoggedThenCountedThenCountOnTheClock) {
  auto clock = std::make_shared<FakeClock>();
  Lines lines;
  PeerLogLimiter lim(clock, lines.func());
  EXPECT_TRUE(lim.Admit("peer-b", "p2p_reject"));
  EXPECT_EQ(clock->PendingTimers(), 0u);  // nothing counted, no timer
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(lim.Admit("peer-b", "p2p_reject"));
  EXPECT_EQ(clock->PendingTimers(), 1u);
  // Other kinds and other peers have minutes of their own.
  EXPECT_TRUE(lim.Admit("peer-b", "relay_tunnel_failed"));
  EXPECT_TRUE(lim.Admit("peer-c", "p2p_reject"));
  clock->Advance(59s);
  EXPECT_FALSE(lim.Admit("peer-b", "p2p_reject"));
  EXPECT_TRUE(lines.take().empty());
  clock->Advance(1s);
  // Six is the five repeats of the loop plus the one at 59 s. That late repeat does not extend the
  // minute, which still ends 60 s after the first message.
  EXPECT_EQ(lines.take(), std::vector<std::string>{"[log] p2p_reject from peer-b: 6 more within a minute not logged"});
  // The other two pairs had no repeats, so their entries go without a line.
  EXPECT_EQ(lim.Size(), 0u);
  EXPECT_EQ(clock->PendingTimers(), 0u);
  // The next minute starts with a written line again.
  EXPECT_TRUE(lim.Admit("peer-b", "p2p_reject"));
  EXPECT_FALSE(lim.Admit("peer-b", "p2p_reject"));
  clock->Advance(60s);
  EXPECT_EQ(lines.take(), std::vector<std::string>{"[log] p2p_reject from peer-b: 1 more within a minute not logged"});
}

TEST(PeerLogLimiter, CountWrittenByTheNextMessageWhenNoTimerRan) {
  auto clock = std::make_shared<NoTimerClock>();
  Lines lines;
  PeerLogLimiter lim(clock, lines.func());
  EXPECT_TRUE(lim.Admit("peer-b", "relay_tunnel_failed"));
  EXPECT_FALSE(lim.Admit("peer-b", "relay_tunnel_failed"));
  EXPECT_FALSE(lim.Admit("peer-b", "relay_tunnel_failed"));
  EXPECT_EQ(clock->armed, 1);  // one timer for the minute, not one per message
  clock->fake->Advance(61s);
  EXPECT_TRUE(lines.take().empty());
  EXPECT_TRUE(lim.Admit("peer-b", "relay_tunnel_failed"));
  EXPECT_EQ(lines.take(),
            std::vector<std::string>{"[log] relay_tunnel_failed from peer-b: 2 more within a minute not logged"});
  // Any later message ends the passed minutes of all pairs.
  EXPECT_FALSE(lim.Admit("peer-b", "relay_tunnel_failed"));
  clock->fake->Advance(60s);
  EXPECT_TRUE(lim.Admit("peer-c", "p2p_reject"));
  EXPECT_EQ(lines.take(),
            std::vector<std::string>{"[log] relay_tunnel_failed from peer-b: 1 more within a minute not logged"});
  EXPECT_EQ(lim.Size(), 1u);
}

TEST(PeerLogLimiter, MemoryIsBoundedUnderManyPeers) {
  struct Case {
    const char* name;
    size_t maxEntries;
    size_t peers;
    size_t idBytes;
  };
  const Case cases[] = {
      {"small bound", 8, 1000, 10},
      {"default bound, 20,000 ids", kMaxPeerLogEntries, 20000, 10},
      {"ids of 64 KiB", 16, 200, 64 * 1024},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<FakeClock>();
    Lines lines;
    PeerLogLimiter lim(clock, lines.func(), c.maxEntries);
    for (size_t i = 0; i < c.peers; ++i) {
      // The index leads the id, so it still shows in the count line after the long tail is cut.
      std::string id = std::to_string(i) + std::string(c.idBytes, 'x');
      EXPECT_TRUE(lim.Admit(id, "p2p_reject")) << c.name;
      EXPECT_FALSE(lim.Admit(id, "p2p_reject")) << c.name;
      ASSERT_LE(lim.Size(), c.maxEntries) << c.name;
    }
    EXPECT_EQ(lim.Size(), c.maxEntries) << c.name;
    // The evicted entries gave their counts (the oldest first), each line bounded.
    auto got = lines.take();
    // Each id is admitted once and refused once, so an evicted entry holds a count of 1 and gives
    // one line. With 1000 peers and 8 entries that makes 992 lines.
    EXPECT_EQ(got.size(), c.peers - c.maxEntries) << c.name;
    if (!got.empty()) {
      EXPECT_TRUE(got.front().find("from 0") != std::string::npos) << c.name;
    }
    for (const auto& l : got) EXPECT_LE(l.size(), 512u) << c.name;
    clock->Advance(60s);
    // The entries that survived still hold their counts, and the timer writes one line for each.
    EXPECT_EQ(lines.take().size(), c.maxEntries) << c.name;
    EXPECT_EQ(lim.Size(), 0u) << c.name;
  }
}

TEST(PeerLogLimiter, CountLineQuotesThePeerSafely) {
  EXPECT_EQ(PeerLogLimiter::CountLine("a\r\nb\xe2\x80\xae", "p2p_reject", 3),
            "[log] p2p_reject from a\\r\\nb\\u202e: 3 more within a minute not logged");
  const std::string line = PeerLogLimiter::CountLine(std::string(100000, 'p'), "k", 1);
  EXPECT_NE(line.find(kLogCutMark), std::string::npos);
  EXPECT_LT(line.size(), 400u);
}

TEST(PeerLogLimiter, EndingStopsItsTimer) {
  auto clock = std::make_shared<FakeClock>();
  Lines lines;
  {
    PeerLogLimiter lim(clock, lines.func());
    lim.Admit("peer-b", "p2p_reject");
    lim.Admit("peer-b", "p2p_reject");
    EXPECT_EQ(clock->PendingTimers(), 1u);
  }
  EXPECT_EQ(clock->PendingTimers(), 0u);
  // Well past the minute, the count of 1 is still not written: it goes with the limiter.
  clock->Advance(120s);
  EXPECT_TRUE(lines.take().empty());
}

}  // namespace
}  // namespace pelorvane
