/*
 * Tests the startup gate on a fake clock, so waits of up to 90 seconds finish in moments. The peer
 * tests run the wait on a thread of its own and steer it by sending signals, moving the clock or
 * cancelling the context. The probe tests hold a network check open, watch its snapshots and
 * emitted statuses, then see how its end affects a local wait. Throughout, a test first waits
 * until the code has set its timers and then advances the clock, since a timer set after the
 * advance would fall due later than expected.
 */
#include "core/startup/startup_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/task.h"
#include "support/eventually.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;
using pelorvane::testing::Eventually;

// The defaults of signal() repeat these values, so a default signal is accepted. The cases that
// expect a signal to be ignored change the sender, the target or the task.
const StartupSignalScope kScope{"room", "me", "peer", "task-1", "offer-1"};

common::SignalMessage signal(std::string phase, std::string negotiation, int wait = 0, std::string sender = "peer",
                             std::string target = "me", std::string task = "task-1") {
  nlohmann::json p = {{"version", 1},         {"phase", phase},      {"target_client_id", target},
                      {"task_id", task},      {"offer_id", "offer-1"}, {"negotiation_id", negotiation}};
  // A wait of 0 leaves the field out altogether, which is how the ready signals are built.
  if (wait) p["wait_seconds"] = wait;
  return {"transport_plugin", "room", std::move(sender), common::JsonValue(std::move(p))};
}

// One peer wait on a fake clock, driven from the test.
struct PeerWait {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Chan<common::SignalMessage> signals{4};
  std::pair<Context, CancelFunc> ctx = WithCancel(Context::WithClock(clock));
  std::atomic<bool> finished{false};
  // Written by the thread before it sets finished, so read it after finished is seen as true.
  Status result = Ok();
  std::mutex mu;
  std::vector<int64_t> marks;
  std::thread t;
  // Declared after the thread but set before it runs, because the thread starts in the constructor
  // body. The callback reads it.
  int64_t startMs = clock->UnixMilli();

  PeerWait() {
    t = std::thread([this] {
      result = AwaitPeerStartupProbe(ctx.first, signals, kScope, [this](int64_t d) {
        std::lock_guard lk(mu);
        // Keeps 0 as the unmark value and stores other values relative to the start: a mark 4 s
        // after the start becomes 4000.
        marks.push_back(d == 0 ? 0 : d - startMs);
      });
      finished = true;
    });
  }
  // Cancelling first lets the join return even when a failed ASSERT leaves the test with the wait
  // still running.
  ~PeerWait() {
    ctx.second();
    t.join();
  }
};

TEST(StartupGate, PeerWait) {
  struct Case {
    std::string rule;
    std::vector<common::SignalMessage> signals;  // sent 1 s into the wait
    Duration endsAfter;                           // from the start of the wait
  };
  // End times include the second before sending. A wait of 30 taken at 1 s ends at 31 s, while 200
  // would end at 201 s and is cut to 90 s.
  const std::vector<Case> cases = {
      {"a sender that never reports: 4 s", {}, 4s},
      {"startup_wait extends to its seconds", {signal("startup_wait", "n1", 30)}, 31s},
      {"a longer wait stops at 90 s from the start", {signal("startup_wait", "n1", 200)}, 90s},
      {"startup_ready ends the wait whatever its identifier", {signal("startup_ready", "other")}, 1s},
      {"a ready of another negotiation is ignored",
       {signal("startup_wait", "n1", 10), signal("startup_ready", "n2")}, 11s},
      {"a ready of the adopted negotiation ends it",
       {signal("startup_wait", "n1", 10), signal("startup_ready", "n1")}, 1s},
      {"later waits change nothing", {signal("startup_wait", "n1", 10), signal("startup_wait", "n1", 60)}, 11s},
      {"a third member, another target or task are ignored",
       {signal("startup_ready", "n", 0, "intruder"), signal("startup_ready", "n", 0, "peer", "someone"),
        signal("startup_ready", "n", 0, "peer", "me", "task-2")},
       4s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    PeerWait w;
    // The wait must have begun at time 0. Advancing earlier would shift its start and every
    // expected end.
    ASSERT_TRUE(w.clock->WaitForTimers(1));
    w.clock->Advance(1s);
    for (const auto& s : c.signals) ASSERT_TRUE(w.signals.Send(w.ctx.first, s));
    if (c.endsAfter == 1s) {
      ASSERT_TRUE(Eventually([&] { return w.finished.load(); }));
    } else {
      // Every signal taken before the clock moves on.
      ASSERT_TRUE(Eventually([&] { return !w.signals.Ready(); }));
      // The clock stands at 1 s, so an end at 31 s is a timer due in 30 s. This also shows that a
      // startup_wait has already moved the deadline.
      ASSERT_TRUE(w.clock->WaitForTimerDueIn(c.endsAfter - 1s));
      // Stops one millisecond short of the end, so that the last millisecond is what finishes the
      // wait.
      w.clock->Advance(c.endsAfter - 1s - 1ms);
      // Real time, giving a wait that ends too early the chance to show it.
      std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(w.finished.load());
      w.clock->Advance(1ms);
      ASSERT_TRUE(Eventually([&] { return w.finished.load(); }));
    }
    // Running out of time is no error: the wait returns success just as it does after a ready.
    EXPECT_TRUE(w.result) << w.result.error().Message();
    std::lock_guard lk(w.mu);
    EXPECT_EQ(w.marks.empty() ? -1 : w.marks.back(), w.marks.empty() ? -1 : 0);  // unmarked on the way out
  }
}

// Cancelling the context is the one way shown here for the peer wait to return an error.
TEST(StartupGate, PeerWaitEndsWithTheTask) {
  PeerWait w;
  ASSERT_TRUE(w.clock->WaitForTimers(1));
  w.ctx.second();
  ASSERT_TRUE(Eventually([&] { return w.finished.load(); }));
  EXPECT_TRUE(errors::Is(w.result.error(), ErrUserCancelled));
}

TEST(StartupGate, ProbeRunAndLocalWait) {
  auto clock = std::make_shared<FakeClock>();
  // These objects are declared before the probe because its callbacks use them by reference.
  Signal release;
  std::mutex mu;
  std::vector<StartupProbeStatus> emitted;
  auto probe = StartupNetworkProbe::Start(
      Context::WithClock(clock),
      [&](const Context& ctx) {
        // Keeps the probe in the probing state until the test fires the release.
        release.Wait(ctx);
        return StartupProbeOutcome{"", R"({"state":"ready"})"};
      },
      [&](const StartupProbeStatus& s) {
        std::lock_guard lk(mu);
        emitted.push_back(s);
      });
  StartupProbeStatus s = probe->Snapshot();
  EXPECT_EQ(s.status, "probing");
  EXPECT_EQ(s.remainingSeconds, 90);
  EXPECT_EQ(s.deadlineUnixMs - s.startedAtUnixMs, 90000);

  // Exactly 1 GiB is never gated; one byte more waits, marked with the deadline.
  EXPECT_TRUE(AwaitLocalStartupProbe(Context::Background(), kStartupProbeGateBytes, probe.get(), nullptr));
  std::vector<int64_t> marks;
  std::mutex marksMu;
  std::atomic<bool> waited{false};
  Status local = Ok();
  std::thread waiter([&] {
    local = AwaitLocalStartupProbe(Context::Background(), kStartupProbeGateBytes + 1, probe.get(),
                                   [&](int64_t d) {
                                     std::lock_guard lk(marksMu);
                                     marks.push_back(d);
                                   });
    waited = true;
  });
  ASSERT_TRUE(clock->WaitForTimers(2));  // the deadline and the first tick
  // The waiter is waiting (marked) before the probe ends.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(marksMu);
    return !marks.empty();
  }));
  // After 30.5 s there are 59.5 s left, and the snapshot must say 60, not 59.
  clock->Advance(30s + 500ms);
  ASSERT_TRUE(Eventually([&] { return probe->Snapshot().remainingSeconds == 60; }));
  EXPECT_FALSE(waited.load());
  // The clock now stands still, so without this the probe would not end and the join would hang.
  release.Fire();
  waiter.join();
  EXPECT_TRUE(local);
  // First the deadline, then 0 to clear the mark. No lock is needed once the waiter has been
  // joined.
  EXPECT_EQ(marks, (std::vector<int64_t>{s.deadlineUnixMs, 0}));
  s = probe->Snapshot();
  EXPECT_EQ(s.status, "completed");
  EXPECT_EQ(s.remainingSeconds, 0);
  EXPECT_EQ(s.networkJson, R"({"state":"ready"})");
  EXPECT_GT(s.completedAtUnixMs, s.startedAtUnixMs);
  // The last status goes out after the waiters are let go.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return !emitted.empty() && emitted.back().status == "completed";
  }));
  std::lock_guard lk(mu);
  EXPECT_GE(emitted.size(), 2u);
  EXPECT_EQ(emitted.front().status, "probing");
  EXPECT_EQ(emitted.back().status, "completed");
}

TEST(StartupGate, ProbeTimesOutOrIsCancelled) {
  for (bool cancel : {false, true}) {
    auto clock = std::make_shared<FakeClock>();
    auto probe = StartupNetworkProbe::Start(
        Context::WithClock(clock),
        [](const Context& ctx) {
          // Blocks until the probe's context ends, so the outcome comes from the deadline or the
          // cancel, not from this function.
          ctx.Wait();
          return StartupProbeOutcome{};
        },
        nullptr);
    ASSERT_TRUE(clock->WaitForTimers(2));
    if (cancel) {
      probe->Cancel();
    } else {
      clock->Advance(90s);
    }
    ASSERT_TRUE(probe->WaitDone(Context::Background()));
    EXPECT_EQ(probe->Snapshot().status, cancel ? "cancelled" : "timeout");
    // A cancelled probe fails every later gate; a timed-out one lets it go on.
    Status st = AwaitLocalStartupProbe(Context::Background(), kStartupProbeGateBytes + 1, probe.get(), nullptr);
    EXPECT_EQ(static_cast<bool>(st), !cancel);
  }
}

}  // namespace
}  // namespace pelorvane::core
