/*
 * Runs one side of a transfer stage against a scripted peer and checks what it sends, when it ends
 * and what it reports. Rig starts CoordinateOnlineStage on its own thread with hooks that record
 * each call, and a body that waits until the test ends it. A script then plays the peer by putting
 * messages in the inbox and moves a fake clock, so the time limits pass without real waiting. The
 * coordination thread and the test share the records through one mutex and a few atomics. A Rig
 * has to be started before it is scripted, and its result may be read only once finished() is
 * true.
 */
#include "online/stage.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/task.h"
#include "online/session.h"
#include "support/eventually.h"

namespace pelorvane::online {
namespace {

using namespace std::chrono_literals;
using pelorvane::testing::Eventually;

const std::string kSession = "0123456789abcdef0123456789abcdef";

// Pins the derivation of the attempt ID. Both peers compute it for themselves and ignore messages
// that carry another one, so a change on one side would leave the two deaf to each other.
TEST(OnlineStageAttemptID, Golden) {
  EXPECT_EQ(OnlineStageAttemptID(kSession, 0, 0, "pion"), "823f128d1b4bf0d169bb32843af0af53");
  EXPECT_EQ(OnlineStageAttemptID(kSession, 3, 2, "https"), "f7b023c757b4da2aec17a533a791db2b");
  EXPECT_EQ(OnlineStageAttemptID("FEDCBA9876543210FEDCBA9876543210", UINT64_MAX, 7, "server_relay"),
            "536e7e1b159b84b2e31a7fa9ddba6ed6");
  EXPECT_EQ(OnlineStageAttemptID(kSession, 1, 0, ""), "80563ba6d7a6b679723538e8221106f1");
}

// One side's stage against a scripted peer that feeds its inbox, on the
// fake clock. The body waits until the test ends it or its context ends.
struct Rig {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  StageCall call;
  std::string id;

  // Guards the records and settings from here to local, which the hooks use on the coordination
  // thread.
  std::mutex mu;
  std::vector<OnlinePolicyControl> sent, finals;
  std::vector<std::optional<RateSample>> peerSamples;
  std::optional<OnlineTransferStage> route;
  Status check = Ok();
  std::optional<RateSample> local;

  Status prepareResult = Ok();
  std::atomic<int> prepares{0}, closes{0};
  std::atomic<bool> bodyStarted{false}, bodyCancelled{false};
  // Not guarded: the body writes it before it sets bodyStarted, so a test may read it once that
  // flag is seen.
  std::optional<int64_t> bodyPeerResume;
  // Room for one value, so a test can end the body without waiting for it to receive.
  Chan<bool> bodyEnd{1};  // the body's done, without an error
  std::shared_ptr<std::atomic<int64_t>> resume = std::make_shared<std::atomic<int64_t>>(0);

  // Declared after the state that the bodies use, and so destroyed before it.
  TaskGroup tasks;
  CancelFunc cancel;
  std::thread runner;
  std::atomic<bool> done{false};
  StageResult result;

  explicit Rig(bool download, bool available = true) {
    call = {kSession, 0, 2, "https", available, download, std::make_shared<Chan<OnlinePolicyControl>>(kInboxCapacity)};
    // Built from the same values as the call above, because the hooks compare each attempt they
    // are given with it.
    id = OnlineStageAttemptID(kSession, 0, 2, "https");
  }
  ~Rig() {
    // The cancel function is set by start(), so each Rig has to be started. Cancelling comes
    // before the join, or a coordination still waiting for its peer would never return; a thread
    // left joinable would end the whole process when destroyed.
    cancel();
    bodyEnd.Close();
    if (runner.joinable()) runner.join();
  }

  StageHooks hooks() {
    StageHooks h;
    h.loadRoute = [this] {
      std::lock_guard lk(mu);
      return route;
    };
    h.storeRoute = [this](const OnlineTransferStage& s) {
      std::lock_guard lk(mu);
      route = s;
    };
    h.send = [this](const Context&, OnlinePolicyControl m) {
      std::lock_guard lk(mu);
      sent.push_back(std::move(m));
    };
    h.check = [this] {
      std::lock_guard lk(mu);
      return check;
    };
    h.localRateSample = [this](const std::string&) {
      std::lock_guard lk(mu);
      return local;
    };
    h.peerRateSample = [this](const std::string&, const std::optional<RateSample>& s) {
      std::lock_guard lk(mu);
      peerSamples.push_back(s);
    };
    h.rememberFinal = [this](const std::string& attempt, OnlinePolicyControl m) {
      std::lock_guard lk(mu);
      EXPECT_EQ(attempt, id);
      finals.push_back(std::move(m));
    };
    // The body runs as a task of its own, which leaves the coordination free to take messages
    // meanwhile.
    h.spawn = [this](std::function<void()> fn) { return tasks.Spawn("body", std::move(fn)); };
    return h;
  }
  OnlineStageRunner runnerParts() {
    OnlineStageRunner r;
    r.prepare = [this](const Context&, const std::string& attempt) {
      EXPECT_EQ(attempt, id);
      prepares++;
      return prepareResult;
    };
    r.run = [this](const Context& ctx, const std::string&, std::optional<int64_t> peerResume) -> StageResult {
      bodyPeerResume = peerResume;
      bodyStarted = true;
      auto end = bodyEnd.Recv(ctx);
      // Tests whether a value came, not the value: a received false is a normal end that is not
      // done. Without a value the context has ended, which is reported as its error.
      if (end) return {*end, Ok()};
      bodyCancelled = true;
      return {false, Fail(ctx.Err())};
    };
    r.close = [this](const std::string&) { closes++; };
    r.resume = resume;
    return r;
  }
  void start() {
    auto [ctx, c] = WithCancel(Context::WithClock(clock));
    cancel = c;
    runner = std::thread([this, ctx] {
      result = CoordinateOnlineStage(ctx, hooks(), call, runnerParts());
      // Set after the result is stored, so whoever sees it may read the result without a lock.
      done = true;
    });
    // A stage opens with two messages, its state and a query. One that is refused sends nothing,
    // so done ends the wait as well.
    ASSERT_TRUE(Eventually([&] { return sentCount() >= 2 || done; }));
  }
  size_t sentCount() {
    std::lock_guard lk(mu);
    return sent.size();
  }
  OnlinePolicyControl lastSent() {
    std::lock_guard lk(mu);
    return sent.back();
  }
  OnlineTransferStage stage() {
    std::lock_guard lk(mu);
    return route.value_or(OnlineTransferStage{});
  }
  // The peer's stage message, this stage's unless changed.
  void peerSays(std::string_view phase, std::string_view state = "", std::string_view outcome = "",
                bool available = true, std::function<void(OnlinePolicyControl&)> change = nullptr) {
    OnlinePolicyControl m;
    m.phase = phase;
    m.sessionID = kSession;
    m.routeAttempt = id;
    m.routeChannel = "https";
    m.routeStage = 2;
    m.routeState = state;
    m.routeOutcome = outcome;
    m.routeAvailable = available;
    m.peerRelayResume = 4096;
    m.rate = RateSample{7, 1000};
    // Applied last, so a case can spoil one field of a message that otherwise fits this stage.
    if (change) change(m);
    ASSERT_TRUE(call.inbox->TrySend(std::move(m)));
    // Taken: it is handled before the coordination waits for anything else.
    ASSERT_TRUE(Eventually([&] { return call.inbox->Size() == 0; }));
  }
  // One tick of the 250 ms ticker, handled to its end (its two messages sent).
  bool tick() {
    if (done) return false;
    // Counted before the clock moves, as the two new messages may be out before the wait below
    // begins.
    const size_t before = sentCount();
    // Waits until the ticker is armed. Moving the clock earlier would skip past a timer not yet
    // set, and the tick would be lost. The 10000 ms are real time, not the fake clock's.
    if (!clock->WaitForTimerDueIn(kStageTick, 10000ms)) return false;
    clock->Advance(kStageTick);
    return Eventually([&] { return sentCount() >= before + 2 || done; });
  }
  bool finished() { return Eventually([&] { return done.load(); }); }
};

// Every expectation of a case is checked after its script; the script acts
// as the peer and moves the clock.
struct Case {
  // The table fills the fields by position, and cases leave out the trailing ones that keep their
  // defaults. A new field therefore belongs at the end.
  const char* rule;
  bool download = true;
  bool available = true;
  std::function<void(Rig&)> script;
  bool done = false;
  std::string error;                // "" for none
  std::string outcome;              // this side's final outcome
  int closes = 1;
  int prepares = 1;
  bool bodyRan = false;
  bool bodyCancelled = false;
  bool finalSent = true;            // a final "route-state" remembered and sent
};

// Whether the stage is done follows the receiver: an uploader takes it from the peer's outcome, a
// downloader from its own body. The outcome in the table is this side's own, so the two can
// differ.
TEST(OnlineStage, StateTable) {
  const Case cases[] = {
      {"an uploader whose body waits is cancelled by the downloader's {closed, complete} and still done", false, true,
       [](Rig& r) {
         r.peerSays("route-state", "ready");
         ASSERT_TRUE(Eventually([&] { return r.bodyStarted.load(); }));
         // The downloader has the whole file, so the waiting body is cancelled and this side
         // closes as failed, yet the transfer is done.
         r.peerSays("route-state", "closed", "complete");
       },
       true, "", "failed", 1, 1, true, true},
      {"a downloader stops its body on {closed, failed}", true, true,
       [](Rig& r) {
         r.peerSays("route-state", "ready");
         ASSERT_TRUE(Eventually([&] { return r.bodyStarted.load(); }));
         r.peerSays("route-state", "closed", "failed");
       },
       false, "", "failed", 1, 1, true, true},
      {"a downloader finishes its body after the uploader's {closed, complete}; a later ready is ignored", true, true,
       [](Rig& r) {
         r.peerSays("route-state", "ready");
         ASSERT_TRUE(Eventually([&] { return r.bodyStarted.load(); }));
         r.peerSays("route-state", "closed", "complete");
         r.peerSays("route-state", "ready");
         // The uploader's complete says only that it has sent its part; the downloader may still
         // be writing, so its body must go on to its own end.
         EXPECT_FALSE(r.bodyCancelled);
         r.bodyEnd.TrySend(true);
       },
       true, "", "complete", 1, 1, true, false},
      {"an uploader is done on the peer's complete, not its own", false, true,
       [](Rig& r) {
         r.peerSays("route-state", "ready");
         ASSERT_TRUE(Eventually([&] { return r.bodyStarted.load(); }));
         r.bodyEnd.TrySend(true);
         // Waits until this side has closed, so that the peer's failed arrives after the body
         // ended and cannot cancel it.
         ASSERT_TRUE(Eventually([&] { return r.stage().outcome == "complete"; }));
         r.peerSays("route-state", "closed", "failed");
       },
       false, "", "complete", 1, 1, true, false},
      {"a body neither done nor failed is exhausted", true, true,
       [](Rig& r) {
         r.peerSays("route-state", "ready");
         ASSERT_TRUE(Eventually([&] { return r.bodyStarted.load(); }));
         r.bodyEnd.TrySend(false);
         ASSERT_TRUE(Eventually([&] { return r.stage().outcome == "failed"; }));
         // The peer's complete does not help a downloader whose own body fell short, so the result
         // stays not done.
         r.peerSays("route-state", "closed", "complete");
       },
       false, "", "failed", 1, 1, true, false},
      {"unavailable: skipped at once, and the peer's skip ends it", true, false,
       [](Rig& r) {
         EXPECT_EQ(r.stage().outcome, "skipped");
         // Prepare and close still run once each for an unavailable side.
         EXPECT_EQ(r.closes, 1) << "closed before anything is sent";
         r.peerSays("route-state", "closed", "skipped", false);
       },
       false, "", "skipped", 1, 1},
      {"a failed prepare makes this side skip", true, true,
       [](Rig& r) {
         r.peerSays("route-state", "closed", "skipped", false);
       },
       false, "", "skipped", 1, 1},
      {"a ready side skips when the waiting peer skips", false, true,
       [](Rig& r) {
         r.peerSays("route-state", "ready", "", false);
         // Ready is not enough to start the body: the peer must also say that it is available.
         EXPECT_FALSE(r.bodyStarted) << "the peer is not available";
         r.peerSays("route-state", "closed", "skipped", false);
       },
       false, "", "skipped", 1, 1},
      {"a silent peer: failed at 15 s, closure unavailable 15 s later", true, true,
       [](Rig& r) {
         const TimePoint start = r.clock->Now();
         // Sixty ticks of 250 ms make 15 s. After 59 the clock stands at 14.75 s and the stage is
         // still ready; the next tick closes it as failed. Another 60 ticks wait for the peer's
         // closure, and at 30 s the coordination gives up with an error.
         for (int i = 1; i < 60; ++i) ASSERT_TRUE(r.tick()) << i;
         EXPECT_EQ(r.stage().state, "ready") << "14.75 s";
         ASSERT_TRUE(r.tick());
         EXPECT_EQ(r.stage().outcome, "failed") << "15 s";
         EXPECT_EQ(r.clock->Now() - start, 15s);
         EXPECT_EQ(r.lastSent().routeState, "closed");
         for (int i = 1; i < 60; ++i) ASSERT_TRUE(r.tick()) << i;
         EXPECT_FALSE(r.done);
         r.tick();
         EXPECT_EQ(r.clock->Now() - start, 30s);
       },
       true, "peer transfer stage closure unavailable", "failed", 1, 1, false, false, false},
      {"another attempt, channel or index is used up and ignored", true, true,
       [](Rig& r) {
         // Each message would close the stage if it were taken, but differs from it in one field.
         // They are read from the inbox and dropped without an answer.
         r.peerSays("route-state", "closed", "failed", true, [](auto& m) { m.routeAttempt = std::string(32, 'a'); });
         r.peerSays("route-state", "closed", "failed", true, [](auto& m) { m.routeChannel = "mysql"; });
         r.peerSays("route-state", "closed", "failed", true, [](auto& m) { m.routeStage = 3; });
         r.peerSays("route-query", "", "", true, [](auto& m) { m.routeStage = 0; });
         r.peerSays("hello");
         EXPECT_EQ(r.sentCount(), 2u) << "nothing answered";
         EXPECT_EQ(r.stage().state, "ready");
         // A query of this stage is answered at once with its state.
         r.peerSays("route-query");
         ASSERT_TRUE(Eventually([&] { return r.sentCount() == 3; }));
         EXPECT_EQ(r.lastSent().phase, "route-state");
         {
           std::lock_guard lk(r.mu);
           // The query just answered carried a rate too, and the list is still expected to be
           // empty.
           EXPECT_TRUE(r.peerSamples.empty()) << "nothing of the others was taken";
         }
         // No body has started yet, so this side ends as skipped although the peer says failed.
         r.peerSays("route-state", "closed", "failed");
       },
       false, "", "skipped", 1, 1},
      {"the task check ends the stage on a tick", true, true,
       [](Rig& r) {
         {
           std::lock_guard lk(r.mu);
           // Set under the lock because the coordination reads it through the check hook; it takes
           // effect on the next tick.
           r.check = Fail("transfer_terminated");
         }
         ASSERT_TRUE(r.clock->WaitForTimerDueIn(kStageTick));
         r.clock->Advance(kStageTick);
       },
       true, "transfer_terminated", "failed", 1, 1, false, false, false},
      {"the end of the context waits for the running body", false, true,
       [](Rig& r) {
         r.peerSays("route-state", "ready");
         ASSERT_TRUE(Eventually([&] { return r.bodyStarted.load(); }));
         r.cancel();
         ASSERT_TRUE(r.finished());
         // The coordination must not return while its body still runs, since the caller may then
         // free what the body uses.
         EXPECT_TRUE(r.bodyCancelled) << "ended before the coordination returned";
       },
       true, "context canceled", "failed", 1, 1, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Rig r(c.download, c.available);
    // Chosen by the start of the rule's text, so rewording that case would leave its prepare
    // succeeding. It is set before start(), while no other thread runs.
    if (std::string_view(c.rule).starts_with("a failed prepare")) r.prepareResult = Fail("no grant");
    r.start();
    c.script(r);
    ASSERT_TRUE(r.finished());
    if (c.error.empty()) {
      EXPECT_TRUE(r.result.status) << r.result.status.error().Message();
      EXPECT_EQ(r.result.done, c.done);
    } else {
      ASSERT_FALSE(r.result.status);
      EXPECT_EQ(r.result.status.error().Message(), c.error);
      EXPECT_TRUE(r.result.done) << "an error also says done";
    }
    const OnlineTransferStage s = r.stage();
    EXPECT_EQ(s.id, r.id);
    EXPECT_EQ(s.state, "closed");
    EXPECT_EQ(s.outcome, c.outcome);
    EXPECT_EQ(r.closes, c.closes);
    EXPECT_EQ(r.prepares, c.prepares);
    EXPECT_EQ(r.bodyStarted.load(), c.bodyRan);
    EXPECT_EQ(r.bodyCancelled.load(), c.bodyCancelled);
    std::lock_guard lk(r.mu);
    // Only a stage that both sides have closed leaves a final message. The cases that end in an
    // error expect none, even where closed states were sent on the way.
    ASSERT_EQ(r.finals.size(), c.finalSent ? 1u : 0u);
    if (c.finalSent) {
      EXPECT_EQ(r.sent.back(), r.finals[0]) << "the final route-state is sent as remembered";
      EXPECT_EQ(r.finals[0].phase, "route-state");
      EXPECT_EQ(r.finals[0].routeState, "closed");
      EXPECT_EQ(r.finals[0].routeOutcome, c.outcome);
    }
    if (c.bodyRan) {
      // The 4096 comes from the messages of peerSays.
      EXPECT_EQ(r.bodyPeerResume, 4096) << "the peer's resume offset reaches the body";
    }
  }
}

TEST(OnlineStage, MessagesCarryTheStage) {
  Rig r(false);
  // No lock is needed yet, as the coordination thread starts below.
  r.local = RateSample{12, 3145728};
  r.start();
  {
    std::lock_guard lk(r.mu);
    ASSERT_EQ(r.sent.size(), 2u);
    EXPECT_EQ(r.sent[0].phase, "route-state");
    EXPECT_EQ(r.sent[1].phase, "route-query");
    for (const auto& m : r.sent) {
      EXPECT_EQ(m.routeAttempt, r.id);
      EXPECT_EQ(m.routeChannel, "https");
      EXPECT_EQ(m.routeStage, 2);
      EXPECT_EQ(m.routeState, "ready");
      EXPECT_EQ(m.routeOutcome, "");
      EXPECT_TRUE(m.routeAvailable);
      EXPECT_EQ(m.peerRelayResume, 0) << "written even at 0";
      EXPECT_EQ(m.rate, (RateSample{12, 3145728}));
    }
    r.local.reset();
  }
  // The offset is shared with the runner and read when a message is built, so the next tick
  // carries 8192 without a restart.
  r.resume->store(8192);
  ASSERT_TRUE(r.tick());
  EXPECT_EQ(r.lastSent().peerRelayResume, 8192);
  EXPECT_FALSE(r.lastSent().rate) << "no sample, no rate";
  r.peerSays("route-state", "ready", "", true, [](auto& m) { m.rate.reset(); });
  {
    std::lock_guard lk(r.mu);
    ASSERT_EQ(r.peerSamples.size(), 1u);
    EXPECT_FALSE(r.peerSamples[0]) << "a missing rate is passed on as missing";
  }
  // The peer never closes in this test, so only the end of the context stops the stage.
  r.cancel();
  ASSERT_TRUE(r.finished());
}

TEST(OnlineStage, APreviousStageMustBeThisOne) {
  // Another stage still held: nothing happens.
  {
    Rig r(true);
    // The held stage is closed and has the same channel and index, but its ID differs, and that is
    // enough to refuse. The error comes back before anything is prepared, sent or closed.
    r.route = OnlineTransferStage{std::string(32, 'b'), "https", "closed", "failed", 2, true};
    r.start();
    ASSERT_TRUE(r.finished());
    ASSERT_FALSE(r.result.status);
    EXPECT_EQ(r.result.status.error().Message(), "previous transfer stage is not closed");
    EXPECT_TRUE(r.result.done);
    EXPECT_EQ(r.sentCount(), 0u);
    EXPECT_EQ(r.prepares, 0);
    EXPECT_EQ(r.closes, 0);
  }
  // This stage, closed by an earlier attempt: re-announced, not prepared or closed again.
  {
    Rig r(true);
    // With the same ID the stored stage is taken up as it stands. The peer may have missed the
    // closing message, so it is sent again, and the stage ends once the peer has closed too.
    r.route = OnlineTransferStage{r.id, "https", "closed", "failed", 2, true};
    r.start();
    EXPECT_EQ(r.lastSent().routeState, "closed");
    EXPECT_EQ(r.lastSent().routeOutcome, "failed");
    r.peerSays("route-state", "closed", "failed");
    ASSERT_TRUE(r.finished());
    EXPECT_TRUE(r.result.status);
    // The stored outcome was failed, so the downloader is not done, and that is no error.
    EXPECT_FALSE(r.result.done);
    EXPECT_EQ(r.prepares, 0);
    EXPECT_EQ(r.closes, 0);
    EXPECT_FALSE(r.bodyStarted);
  }
}

}  // namespace
}  // namespace pelorvane::online
