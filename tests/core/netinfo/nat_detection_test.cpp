/*
 * Tests how the detector picks servers, remembers their failures and stops itself after repeated
 * failed runs. The binding test is replaced by a table lookup and time by a fake clock, so
 * back-off, breaker and attempt times can be checked to the second without waiting for them. A run
 * goes through the merged server list in health order until one answers; its failures feed both
 * the per-server back-off and the breaker across runs. The profile variant wraps several such runs
 * with time limits and pauses, and skips them when a type is already cached.
 */
#include "core/netinfo/nat_detection.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>

#include "core/netinfo/nat_binding_check.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;

// A detector on a fake clock whose binding test answers from a table.
struct Fixture {
  // The detector and the contexts made by the tests share this clock, so one Advance moves
  // back-off, breaker and time limits together.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Guards failing, tried and logLines, which the detector's callbacks may touch on another thread
  // than the test's.
  std::mutex mu;
  std::set<std::string> failing;      // servers whose test fails
  std::vector<std::string> tried;     // servers in the order tested
  std::vector<std::string> logLines;
  bool block = false;                 // tests wait for their context instead
  std::unique_ptr<NatDetector> det;

  explicit Fixture(std::vector<std::string> publicServers = {"p1:3478", "p2:3478"}, bool pauses = true) {
    NatDetectorOptions o;
    // Without pauses a profile run with quick failures finishes by itself; otherwise someone has
    // to advance the fake clock for it.
    if (!pauses) o.profilePauses = {0s, 0s};
    o.clock = clock;
    o.publicServers = std::move(publicServers);
    o.check = [this](const Context& ctx, const std::string& server, const std::vector<std::string>&) -> Result<std::string> {
      bool fails, waits;
      {
        // The lock covers only the table lookup. A blocking test must not hold it while waiting
        // for its context, or the other users of the mutex would stall.
        std::lock_guard lk(mu);
        tried.push_back(server);
        fails = failing.count(server) > 0;
        waits = block;
      }
      if (waits) {
        // Stands in for a server that never answers: only the end of the context, here its time
        // limit, releases the call, and its error becomes the result.
        ctx.Wait();
        return Fail(ctx.Err());
      }
      if (fails) return Fail("读取STUN响应失败: i/o timeout");
      return std::string(kNATCone);
    };
    o.log = [this](std::string_view l) {
      std::lock_guard lk(mu);
      logLines.emplace_back(l);
    };
    det = std::make_unique<NatDetector>(std::move(o));
  }
  void failAll(std::initializer_list<std::string> servers) {
    std::lock_guard lk(mu);
    failing.insert(servers.begin(), servers.end());
  }
  std::vector<std::string> takeTried() {
    std::lock_guard lk(mu);
    // Reading also empties the list, so the next call shows only servers tried since this one.
    return std::exchange(tried, {});
  }
};

TEST(NatDetection, ServerListMergeAndOrder) {
  Fixture f;
  // Names are trimmed, blanks dropped and repeats kept at their first place. The public servers
  // follow, and p2:3478 is not added again because it was configured.
  EXPECT_EQ(f.det->MergeServers({" p2:3478 ", "", "b:1", "b:1", "a:1"}),
            (std::vector<std::string>{"p2:3478", "b:1", "a:1", "p1:3478"}));
  // Healthy servers in byte order, whatever the configured order.
  EXPECT_EQ(f.det->OrderServers({"b:1", "a:1"}), (std::vector<std::string>{"a:1", "b:1", "p1:3478", "p2:3478"}));
  // One failure moves a server behind the healthy ones; back-off moves it last.
  f.det->NoteFailure("a:1");
  // The third failure in a row starts the back-off; the two for b:1 below only raise its count.
  for (int i = 0; i < 3; i++) f.det->NoteFailure("p1:3478");
  f.det->NoteFailure("b:1");
  f.det->NoteFailure("b:1");
  EXPECT_EQ(f.det->OrderServers({"b:1", "a:1"}), (std::vector<std::string>{"p2:3478", "a:1", "b:1", "p1:3478"}));
  // After the back-off it ranks by its count again.
  f.clock->Advance(15s);
  // p1:3478 is eligible again but has three failures against two for b:1, so it stays last and the
  // order does not change.
  EXPECT_EQ(f.det->OrderServers({"b:1", "a:1"}), (std::vector<std::string>{"p2:3478", "a:1", "b:1", "p1:3478"}));
  f.det->NoteSuccess("p1:3478");
  EXPECT_EQ(f.det->Health("p1:3478").failures, 0);
  // The success reset the count to zero, so both public servers tie and byte order decides again.
  EXPECT_EQ(f.det->OrderServers({}), (std::vector<std::string>{"p1:3478", "p2:3478"}));
}

TEST(NatDetection, BackOffGrowsToFiveMinutes) {
  Fixture f;
  // The first two failures are free, then 15s doubles with each one: the seventh gives 15s * 16 =
  // 240s, and the eighth would give 480s but is capped at 300s. At 40 plain doubling would reach
  // 15s * 2^37, so the cap must hold without computing that.
  const std::pair<int, Duration> want[] = {{1, 0s},   {2, 0s},    {3, 15s},   {4, 30s},  {5, 60s},
                                            {6, 120s}, {7, 240s}, {8, 300s}, {9, 300s}, {40, 300s}};
  int n = 0;
  for (auto [count, backoff] : want) {
    // Failures add up from row to row, so the counts in the table have to rise.
    while (n < count) {
      f.det->NoteFailure("s:1");
      n++;
    }
    auto h = f.det->Health("s:1");
    EXPECT_EQ(h.failures, count);
    if (backoff == 0s) {
      EXPECT_FALSE(h.openUntil) << count;
    } else {
      ASSERT_TRUE(h.openUntil) << count;
      EXPECT_EQ(*h.openUntil - f.clock->Now(), backoff) << count;
    }
  }
}

TEST(NatDetection, RunTriesServersInTurnAndLogsFailures) {
  Fixture f;
  f.failAll({"a:1"});
  auto r = f.det->Detect(Context::WithClock(f.clock), {"b:1", "a:1"});
  EXPECT_EQ(r.NATType, kNATCone);
  EXPECT_EQ(r.Server, "b:1");
  EXPECT_FALSE(r.Err);
  // a:1 was configured second but sorts first; once b:1 answers, the public servers are not tried.
  EXPECT_EQ(f.takeTried(), (std::vector<std::string>{"a:1", "b:1"}));
  ASSERT_EQ(f.logLines.size(), 1u);
  EXPECT_EQ(f.logLines[0], "STUN检测失败 (a:1): 读取STUN响应失败: i/o timeout，尝试下一个服务器");
  EXPECT_EQ(f.det->Health("a:1").failures, 1);
}

TEST(NatDetection, BreakerOpensAfterFourFailedRunsInTenMinutes) {
  Fixture f({"p:1"});
  f.failAll({"p:1"});
  const Context ctx = Context::WithClock(f.clock);
  // Failed runs at minutes 0, 1 and 2. The minute between them also outlasts the server's own 15s
  // back-off after the third failure.
  for (int i = 0; i < 3; i++) {
    auto r = f.det->Detect(ctx, {});
    EXPECT_EQ(r.NATType, "Unknown");
    EXPECT_EQ(r.Err.Message(), "读取STUN响应失败: i/o timeout");
    f.clock->Advance(1min);
  }
  EXPECT_FALSE(f.det->CircuitOpen());
  // The fourth failed run, at minute 3, still falls within ten minutes of the first.
  f.det->Detect(ctx, {});
  EXPECT_TRUE(f.det->CircuitOpen());
  EXPECT_TRUE(f.logLines.back().starts_with("NAT检测触发熔断: failures=4, open_until=")) << f.logLines.back();
  // Forgets the earlier attempts, so the empty list below proves that the refused run contacted no
  // server.
  f.takeTried();
  auto open = f.det->Detect(ctx, {});
  EXPECT_EQ(open.NATType, "Unknown");
  EXPECT_EQ(open.Err.Message(), "nat detection circuit open");
  EXPECT_TRUE(f.takeTried().empty());

  // Three minutes later one more failed run opens it again at once.
  f.clock->Advance(3min);
  EXPECT_FALSE(f.det->CircuitOpen());
  // It is now minute 6, and the failures of minutes 0 to 3 are all less than ten minutes old.
  f.det->Detect(ctx, {});
  EXPECT_TRUE(f.det->CircuitOpen());

  // A success closes it for good.
  f.clock->Advance(3min);
  {
    // The lock must be released before Detect runs, because the replaced binding test takes the
    // same mutex.
    std::lock_guard lk(f.mu);
    f.failing.clear();
  }
  EXPECT_EQ(f.det->Detect(ctx, {}).NATType, kNATCone);
  {
    std::lock_guard lk(f.mu);
    f.failing.insert("p:1");
  }
  f.det->Detect(ctx, {});
  // At minute 9 the old failures would still be recent enough to open the breaker; it stays closed
  // because the success wiped them.
  EXPECT_FALSE(f.det->CircuitOpen());
}

TEST(NatDetection, AsyncCallsBackOnceAlsoWithTheBreakerOpen) {
  Fixture f({"p:1"});
  f.failAll({"p:1"});
  for (int i = 0; i < 4; i++) f.det->Detect(Context::WithClock(f.clock), {});
  std::promise<NATDetectionResult> got;
  // A second call back would make set_value throw, so the promise also checks that there is only
  // one.
  f.det->DetectAsync({}, [&](const NATDetectionResult& r) { got.set_value(r); });
  auto r = got.get_future().get();
  EXPECT_EQ(r.NATType, "Unknown");
  EXPECT_EQ(r.Err.Message(), "nat detection circuit open");
}

TEST(NatDetection, ProfileUsesTheCachedType) {
  Fixture f;
  auto r = f.det->DetectForProfile(Context::WithClock(f.clock), "Cone NAT", 0s, {});
  EXPECT_EQ(r.NATType, "Cone NAT");
  EXPECT_EQ(r.Server, "cached");
  EXPECT_FALSE(r.FinalErr);
  EXPECT_TRUE(f.takeTried().empty());
  // "Unknown" does not count as a cached type, so a real run follows.
  r = f.det->DetectForProfile(Context::WithClock(f.clock), "Unknown", 0s, {});
  EXPECT_EQ(r.NATType, kNATCone);
  EXPECT_EQ(r.Server, "p1:3478");
}

TEST(NatDetection, ProfileAttemptsTakeTwentyThirtyThirtySixtyForty) {
  Fixture f;
  f.block = true;
  // The call blocks on fake time, so it needs its own thread while this one moves the clock.
  auto run = std::async(std::launch::async,
                        [&] { return f.det->DetectForProfile(Context::WithClock(f.clock), "", 0s, {}); });
  Duration elapsed{};
  while (run.wait_for(0s) != std::future_status::ready) {
    // Time moves only while a timer is waiting. Advancing earlier would count seconds the detector
    // never waited for, and the total would come out too high.
    if (f.clock->WaitForTimers(1, 50ms)) {
      f.clock->Advance(1s);
      elapsed += 1s;
    }
    ASSERT_LT(elapsed, 600s);
  }
  auto r = run.get();
  // Attempts of 20s, 30s and 40s with pauses of 30s and 60s between them: 20 + 30 + 30 + 60 + 40 =
  // 180.
  EXPECT_EQ(elapsed, 180s);
  EXPECT_EQ(r.NATType, "Unknown");
  EXPECT_EQ(r.Server, "");
  EXPECT_EQ(r.Err.Message(), "nat detection timeout after 40s");
  EXPECT_EQ(r.FinalErr.Message(), r.Err.Message());
}

TEST(NatDetection, ProfileFailureCarriesTheLastError) {
  Fixture f({"p:1"}, false);
  f.failAll({"p:1"});
  auto r = f.det->DetectForProfile(Context::WithClock(f.clock), "", 5s, {});
  EXPECT_EQ(r.NATType, "Unknown");
  EXPECT_EQ(r.Err.Message(), "读取STUN响应失败: i/o timeout");
  EXPECT_EQ(r.FinalErr.Message(), r.Err.Message());
  // Three attempts with one server each. That is one failed run short of opening the breaker, so
  // the error is still the server's own.
  EXPECT_EQ(f.takeTried().size(), 3u);
}

TEST(NatDetection, SpanTexts) {
  EXPECT_EQ(FormatSpan(20s), "20s");
  EXPECT_EQ(FormatSpan(40s), "40s");
  // Whole minutes keep their zero seconds.
  EXPECT_EQ(FormatSpan(1min), "1m0s");
  // 3723.5 seconds are 3600 + 120 + 3.5.
  EXPECT_EQ(FormatSpan(3723500ms), "1h2m3.5s");
  EXPECT_EQ(FormatSpan(250ms), "250ms");
  EXPECT_EQ(FormatSpan(1500us), "1.5ms");
  EXPECT_EQ(FormatSpan(0s), "0s");
}

}  // namespace
}  // namespace pelorvane::core
