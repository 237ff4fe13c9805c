/*
 * Runs the message exchange of the PG stage on real threads with a fake worker and a fake clock,
 * so limits of many seconds pass quickly. Side supplies the host callbacks: each message the stage
 * sends is recorded with its fake time, then put into a peer's inbox or given to a script whose
 * replies return to the side's own inbox. TimeDriver moves the clock from a thread of its own, as
 * soon as enough timers are pending. Peer, script and results to fake must be set before start(),
 * because the stage's thread reads them without a lock, and outcomes are read once the side has
 * finished.
 */
#include "online/online_pg_stage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "support/eventually.h"

namespace pelorvane::online {
namespace {

using namespace std::chrono_literals;

constexpr int64_t MiB = 1048576;
// With chunks of 2 MiB this makes five whole ones and a sixth of 5 bytes, so the end of the file
// is not on a chunk boundary.
constexpr int64_t kSize = 10 * MiB + 5;

TEST(OnlinePGOffsets, StartOffsetsAndChunks) {
  // The sender rounds an offset down to its chunk and the receiver rounds up: 5,000,000 /
  // 2,097,152 is 2.38, giving 2 and 3. A valid start is a chunk boundary within the file or the
  // exact size, which marks a complete copy; 12 MiB is aligned but past the end. The chunk
  // functions return a number for offsets that are not valid too, so they do not replace the
  // validity check.
  struct Case {
    int64_t offset;
    bool valid;
    int64_t senderChunk, receiverChunk;
  } cases[] = {
      {0, true, 0, 0},
      {6 * MiB, true, 3, 3},
      {kSize, true, 5, 6},
      {5'000'000, false, 2, 3},
      {-1, false, 0, 0},
      {kSize + 1, false, 5, 6},
      {12 * MiB, false, 6, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(ValidPGStartOffset(c.offset, kSize), c.valid);
    EXPECT_EQ(PGStartChunk(c.offset, true), c.senderChunk);
    EXPECT_EQ(PGStartChunk(c.offset, false), c.receiverChunk);
  }
}

struct Sent {
  std::string phase;
  int64_t bytes = 0;
  TimePoint at{};
};

// One side of the stage with a fake worker; what it sends goes to the
// peer's inbox, to a script, or nowhere.
struct Side {
  std::shared_ptr<FakeClock> clock;
  bool upload;
  // Senders use TrySend and ignore its result, so a message is not guaranteed to arrive when 32
  // are waiting; the stage has to get by through repeating itself.
  std::shared_ptr<Chan<OnlinePolicyControl>> inbox = std::make_shared<Chan<OnlinePolicyControl>>(32);
  Side* peer = nullptr;
  // Answers of a scripted peer to what this side sent.
  std::function<std::vector<OnlinePolicyControl>(const OnlinePolicyControl&, TimePoint)> script;
  // Bytes the fake preparation claims to hold already; a receiver announces them in its pg-ready.
  int64_t resume = 0;
  Status runResult = Ok();
  Status prepareResult = Ok();
  PGPrepareFunc custom;  // replaces the fake worker

  // Guards the records below that the callbacks write on the stage's thread, since a test may read
  // them through of() while the stage is running.
  std::mutex mu;
  std::vector<Sent> sent;
  std::vector<std::string> receipts;
  std::string final;
  // Stays empty when the worker was never run, which is not the same as a run from offset 0.
  std::optional<int64_t> started;
  // Counted rather than flagged, so that cleaning up twice is noticed as well as not at all.
  int closed = 0, released = 0;
  std::atomic<bool> running{false};
  PGStageResult result;
  std::thread thread;

  Side(std::shared_ptr<FakeClock> c, bool up) : clock(std::move(c)), upload(up) {}
  ~Side() {
    // Destroying a thread that is still joinable ends the program, and a failed ASSERT can leave a
    // test before its own join.
    if (thread.joinable()) thread.join();
  }

  PGStageHost host() {
    PGStageHost h;
    h.upload = upload;
    h.fileSize = kSize;
    h.inbox = inbox;
    h.send = [this](const Context&, std::string_view phase, int64_t bytes) {
      OnlinePolicyControl c;
      c.phase = std::string(phase);
      c.bytes = bytes;
      {
        // The lock covers only the record and is gone before the inbox or the script is reached,
        // so a script may look at the record itself. Recording first also means that a peer cannot
        // react to a message that is not yet in the list.
        std::lock_guard lk(mu);
        sent.push_back({c.phase, bytes, clock->Now()});
      }
      if (peer) (void)peer->inbox->TrySend(c);
      if (script) {
        for (auto& r : script(c, clock->Now())) (void)inbox->TrySend(r);
      }
    };
    h.answerHello = [this](const Context& ctx) {
      std::lock_guard lk(mu);
      sent.push_back({"ready", 0, clock->Now()});
    };
    h.remember = [this](std::string_view phase) {
      std::lock_guard lk(mu);
      receipts.emplace_back(phase);
    };
    h.finalPhase = [this] {
      std::lock_guard lk(mu);
      return final;
    };
    h.setFinalPhase = [this](std::string_view p) {
      std::lock_guard lk(mu);
      final = std::string(p);
    };
    // The outside checks pass throughout, so the outcome of a test depends on messages and time
    // alone.
    h.terminated = [] { return Ok(); };
    h.checkTask = [] { return Ok(); };
    h.confirming = [] {};
    return h;
  }
  PGPrepareFunc prepare() {
    if (custom) return custom;
    return [this](const Context&) -> Result<OnlinePGPrepared> {
      // A failed preparation hands over no worker, so its close and release are never called and
      // both counts stay 0.
      if (!prepareResult) return Fail(prepareResult.error());
      OnlinePGPrepared p;
      p.resume = resume;
      // The fake transfer ends at once and uses up no fake time; it only notes the offset it was
      // given.
      p.run = [this](const Context&, int64_t offset) {
        std::lock_guard lk(mu);
        started = offset;
        return runResult;
      };
      p.close = [this] {
        std::lock_guard lk(mu);
        ++closed;
      };
      p.release = [this] {
        std::lock_guard lk(mu);
        ++released;
      };
      return p;
    };
  }
  void start(bool finishing = false) {
    // Set before the thread exists: otherwise TimeDriver or finishes() could see false and take
    // the side for finished before it began.
    running = true;
    thread = std::thread([this, finishing] {
      const Context ctx = Context::WithClock(clock);
      result = finishing ? FinishOnlinePGAttempt(ctx, host()) : CoordinatePGAttempt(ctx, host(), prepare());
      // Cleared after the result is stored. The flag is atomic, so whoever reads false here may
      // read the result too.
      running = false;
    });
  }
  // Returns copies made under the lock, so the caller can walk through them while the stage keeps
  // sending.
  std::vector<Sent> of(std::string_view phase) {
    std::lock_guard lk(mu);
    std::vector<Sent> out;
    for (const auto& s : sent) {
      if (s.phase == phase) out.push_back(s);
    }
    return out;
  }
};

// Moves the fake clock a tick at a time once every running side waits on
// its timers (with a real-time fallback so a slow side never hangs it).
class TimeDriver {
 public:
  TimeDriver(std::shared_ptr<FakeClock> clock, std::function<size_t()> timers)
      : clock_(std::move(clock)), timers_(std::move(timers)), thread_([this] { loop(); }) {}
  ~TimeDriver() {
    stop_ = true;
    thread_.join();
  }

 private:
  void loop() {
    auto last = std::chrono::steady_clock::now();
    while (!stop_) {
      const size_t want = timers_();
      // 200 ms of real time without a step let the clock move even if a side has not set its timer
      // yet. This is why time stamps can run a little ahead, and why the tests allow some slack.
      const bool waited = std::chrono::steady_clock::now() - last > 200ms;
      // Moving on before each running side waits would let fake time pass while a slow thread is
      // still working, and it would then miss limits it should meet. A count of 0 means nobody is
      // running, and the clock stands still.
      if (want > 0 && (clock_->PendingTimers() >= want || waited)) {
        std::this_thread::sleep_for(1ms);
        clock_->Advance(kPGStageTick);
        last = std::chrono::steady_clock::now();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  std::shared_ptr<FakeClock> clock_;
  std::function<size_t()> timers_;
  std::atomic<bool> stop_{false};
  // Has to stay the last member: members are built in order of declaration, and the loop uses the
  // clock, the callback and stop_ as soon as the thread starts.
  std::thread thread_;
};

std::string errText(const PGStageResult& r) { return r.status ? "" : r.status.error().Message(); }

OnlinePolicyControl control(std::string_view phase, int64_t bytes = 0) {
  OnlinePolicyControl c;
  c.phase = std::string(phase);
  c.bytes = bytes;
  return c;
}

bool finishes(Side& s) {
  return pelorvane::testing::Eventually([&] { return !s.running.load(); }, 120000ms);
}

// Two sides on one clock: the edge cases of an attempt between peers.
TEST(OnlinePGStage, TwoSidesAgreeOnTheOffsetAndTheEnd) {
  // The sender starts where the receiver's pg-ready says. At kSize its worker still runs, with
  // nothing left to move. 5,000,000 is no chunk boundary, so neither side transfers and both
  // close. Done being false with an empty error text is thus a proper end of the attempt that both
  // sides know of, not a fault of the stage.
  struct Case {
    std::string name;
    int64_t receiverResume;
    bool senderDone, receiverDone;
    std::string senderErr, receiverErr;
    std::optional<int64_t> senderStart;  // none: the sender never started
    std::string senderFinal, receiverFinal;
    Status receiverPrepare = Ok();
  } cases[] = {
      {"a verified copy moves no chunk", kSize, true, true, "", "", kSize, "pg-committed", "pg-complete"},
      {"a 6 MiB checkpoint", 6 * MiB, true, true, "", "", 6 * MiB, "pg-committed", "pg-complete"},
      {"an unaligned offset fails and closes", 5'000'000, false, false, "", "", std::nullopt, "pg-closed",
       "pg-closed"},
      {"a failed preparation closes both", 0, false, false, "", "", std::nullopt, "pg-closed", "pg-closed",
       Fail("saved checkpoint requires another route")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    Side up(clock, true), down(clock, false);
    up.peer = &down;
    down.peer = &up;
    down.resume = c.receiverResume;
    down.prepareResult = c.receiverPrepare;
    // Declared after the sides, so it is destroyed first and its thread stops reading their flags
    // before they are gone.
    TimeDriver time(clock, [&] { return size_t(up.running) + size_t(down.running); });
    up.start();
    down.start();
    ASSERT_TRUE(finishes(up));
    ASSERT_TRUE(finishes(down));
    up.thread.join();
    down.thread.join();
    EXPECT_EQ(up.result.done, c.senderDone);
    EXPECT_EQ(down.result.done, c.receiverDone);
    EXPECT_EQ(errText(up.result), c.senderErr);
    EXPECT_EQ(errText(down.result), c.receiverErr);
    EXPECT_EQ(up.started, c.senderStart);
    if (c.senderStart) {
      EXPECT_EQ(PGStartChunk(*c.senderStart, true), *c.senderStart / (2 * MiB));
    }
    EXPECT_EQ(up.final, c.senderFinal);
    EXPECT_EQ(down.final, c.receiverFinal);
    const bool prepared = static_cast<bool>(c.receiverPrepare);
    EXPECT_EQ(down.of("pg-ready").empty(), !prepared);
    if (prepared) {
      EXPECT_EQ(down.of("pg-ready").front().bytes, c.receiverResume);
    }
    EXPECT_EQ(up.released, 1);
    // Only the receiver's count depends on its preparation. The sender's own one succeeded in each
    // case, so it has a worker to close and release even if that worker never ran.
    EXPECT_EQ(down.released, prepared ? 1 : 0);
    EXPECT_EQ(up.closed, 1);
    EXPECT_EQ(down.closed, prepared ? 1 : 0);
    if (c.senderDone && c.receiverDone && errText(up.result).empty()) {
      EXPECT_EQ(down.of("pg-confirmed").size(), 1u);
      EXPECT_EQ(down.of("pg-confirmed").front().bytes, kSize);
      // Compared with a list of the same length: how often the sender remembered its commit is
      // left open, but no other phase may be among them.
      EXPECT_EQ(up.receipts, std::vector<std::string>(up.receipts.size(), "pg-committed"));
      EXPECT_EQ(down.receipts, std::vector<std::string>{"pg-confirmed"});
    } else {
      EXPECT_FALSE(up.of("pg-failed").empty());
      EXPECT_FALSE(up.of("pg-closed").empty());
      EXPECT_EQ(up.receipts, std::vector<std::string>{"pg-closed"});
    }
  }
}

// One side against a scripted peer: the deadlines.
TEST(OnlinePGStage, DeadlinesAgainstAScriptedPeer) {
  using Script = std::function<std::vector<OnlinePolicyControl>(const OnlinePolicyControl&, TimePoint)>;
  struct Case {
    std::string name;
    bool upload;
    Script script;  // none: the peer is silent
    bool done;
    std::string err;
    std::string firstFailedPhase;
    Duration failedAfter;  // the first "pg-failed", from the start
  };
  // The scripts and checks measure from this instant, which assumes that a new FakeClock starts at
  // the same time; each case asserts that.
  const TimePoint t0 = FakeClock().Now();
  std::vector<Case> cases;
  // Two ends of the same timeout: with a silent peer the outcome stays unknown and is reported as
  // done with an error, while a peer that answers pg-failed with pg-closed settles it, giving done
  // false and no error.
  cases.push_back({"no pg-ready in 20 s, the peer silent", false, {}, true, "peer transfer confirmation unavailable",
                   "pg-failed", kPGStartLimit});
  cases.push_back({"no pg-ready in 20 s, the peer closes", false,
                   [](const OnlinePolicyControl& m, TimePoint) {
                     std::vector<OnlinePolicyControl> out;
                     if (m.phase == kPhasePGFailed) out.push_back(control(kPhasePGClosed));
                     return out;
                   },
                   false, "", "pg-failed", kPGStartLimit});
  // The receiver keeps the sender waiting with "pg-progress" for 50 s.
  cases.push_back({"pg-progress renews the 35 s", true,
                   [t0](const OnlinePolicyControl& m, TimePoint now) {
                     std::vector<OnlinePolicyControl> out;
                     if (m.phase == kPhasePGReady) out.push_back(control(kPhasePGReady));
                     // The last answer goes out shortly before 50 s and the 35 s count from there,
                     // so the failure is due at about 85 s. Without the renewal it would come at
                     // about 35 s. The two ticks taken off the expected time allow for the gap
                     // between that last answer and 50 s.
                     if (m.phase == kPhasePGProgress && now - t0 < 50s) out.push_back(control(kPhasePGProgress));
                     return out;
                   },
                   true, "peer transfer confirmation unavailable", "pg-failed", 50s - 2 * kPGStageTick + kPGConfirmLimit});
  // A receiver whose download succeeded hears "pg-closed" and keeps
  // completing until its deadline, then closes too.
  cases.push_back({"pg-closed after success", false,
                   [](const OnlinePolicyControl& m, TimePoint) {
                     std::vector<OnlinePolicyControl> out;
                     if (m.phase == kPhasePGReady) out.push_back(control(kPhasePGReady));
                     if (m.phase == kPhasePGComplete) out.push_back(control(kPhasePGClosed));
                     return out;
                   },
                   false, "", "pg-failed", kPGConfirmLimit});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    ASSERT_EQ(clock->Now(), t0);
    Side side(clock, c.upload);
    side.script = c.script;
    TimeDriver time(clock, [&] { return size_t(side.running); });
    side.start();
    ASSERT_TRUE(finishes(side));
    side.thread.join();
    EXPECT_EQ(side.result.done, c.done);
    EXPECT_EQ(errText(side.result), c.err);
    auto failed = side.of(c.firstFailedPhase);
    ASSERT_FALSE(failed.empty());
    // The lower bound shows that the limit was not cut short. The 2 s above it are for the clock,
    // which moves in whole ticks and may get ahead of the stage.
    EXPECT_GE(failed.front().at - t0, c.failedAfter);
    EXPECT_LE(failed.front().at - t0, c.failedAfter + 2s);
    EXPECT_EQ(side.released, 1);
    if (!c.err.empty()) {
      // After its first pg-failed the side goes on trying for at least kPGFailLimit before it
      // reports an error. Should the status be ok after all, the zero duration makes the check
      // fail instead of letting the clock alone satisfy it.
      EXPECT_GE(side.result.status ? Duration{} : clock->Now() - failed.front().at, kPGFailLimit);
    }
    if (c.name == "pg-closed after success") {
      EXPECT_GE(side.of("pg-complete").size(), 100u) << "one every tick for 35 s";
      // The peer's pg-closed does not replace this phase, although the attempt as a whole ends
      // with done false.
      EXPECT_EQ(side.final, "pg-complete");
    }
    // Throttled: no phase twice within 200 ms. A send is stamped when it
    // reaches the host, which can be a tick after the stage read the clock,
    // so two neighbours may share a stamp; every other one may not.
    for (std::string_view phase : {kPhasePGReady, kPhasePGProgress, kPhasePGFailed, kPhasePGComplete}) {
      auto s = side.of(phase);
      // Stamps of 1.0, 1.2, 1.2 and 1.4 s pass, since entries two apart are 200 ms apart; three
      // equal stamps in a row would fail.
      for (size_t i = 2; i < s.size(); ++i) EXPECT_GE(s[i].at - s[i - 2].at, kPGPhaseInterval) << phase;
    }
  }
}

// A peer flooding one phase gets no more than one answer per 200 ms.
TEST(OnlinePGStage, AFloodedPeerGetsThrottledAnswers) {
  auto clock = std::make_shared<FakeClock>();
  Side side(clock, false);
  // No TimeDriver yet: the clock stands still during the flood, so all the messages fall into one
  // 200 ms window and hardly any may be answered.
  side.start();
  ASSERT_TRUE(pelorvane::testing::Eventually([&] { return !side.of("pg-ready").empty(); }, 30000ms));
  // Started by the first "pg-ready"; every later one asks for another "pg-ready".
  for (int i = 0; i < 2000; ++i) (void)side.inbox->TrySend(control(kPhasePGReady));
  // An empty inbox means that the stage has taken out whatever part of the 2000 messages found
  // room.
  ASSERT_TRUE(pelorvane::testing::Eventually([&] { return side.inbox->Size() == 0; }, 30000ms));
  EXPECT_LE(side.of("pg-ready").size(), 2u);
  // Time starts only now, so that the stage can reach its limits and the thread can end.
  TimeDriver time(clock, [&] { return size_t(side.running); });
  ASSERT_TRUE(finishes(side));
}

// A second attempt only finishes the exchange the first one left.
TEST(OnlinePGStage, ASecondAttemptResendsTheFinalPhase) {
  struct Case {
    std::string name;
    bool upload;
    // The phase the first attempt stopped at. It is what the side resends, and the script waits
    // for it before giving its answers.
    std::string final;
    std::vector<OnlinePolicyControl> answers;  // given after the first resend
    bool done;
    std::string err;
    // Differs from the starting phase in one case: a sender that had closed gets a pg-complete
    // with the full size and moves on to pg-committed. A size that is one byte off is ignored, so
    // that case runs into the time limit like a silent peer.
    std::string finalAfter;
    std::vector<std::string> receipts;
  } cases[] = {
      {"a silent peer, 10 s of resends", false, "pg-complete", {}, true, "context deadline exceeded", "pg-complete",
       {}},
      {"committed, then confirmed", false, "pg-complete", {control(kPhasePGCommitted, kSize)}, true, "",
       "pg-complete", {"pg-confirmed"}},
      {"the receiver completes late", true, "pg-closed",
       {control(kPhasePGComplete, kSize), control(kPhasePGConfirmed, kSize)}, true, "", "pg-committed",
       {"pg-committed"}},
      {"both closed", true, "pg-closed", {control(kPhasePGClosed)}, false, "", "pg-closed", {"pg-closed"}},
      {"a wrong size answers nothing", false, "pg-complete", {control(kPhasePGCommitted, kSize - 1)}, true,
       "context deadline exceeded", "pg-complete", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    const TimePoint t0 = clock->Now();
    Side side(clock, c.upload);
    side.final = c.final;
    // The answers are given once, so a message that leads nowhere is followed by silence for the
    // rest of the attempt.
    bool answered = false;
    side.script = [&](const OnlinePolicyControl& m, TimePoint) {
      if (answered || m.phase != c.final) return std::vector<OnlinePolicyControl>{};
      answered = true;
      return c.answers;
    };
    // Two timers are needed here, because the deadline of the context is one as well as the wait
    // between resends. A single pending timer would not yet show that the stage is waiting.
    TimeDriver time(clock, [&] { return side.running ? size_t(2) : size_t(0); });
    side.start(true);
    ASSERT_TRUE(finishes(side));
    side.thread.join();
    EXPECT_EQ(side.result.done, c.done);
    EXPECT_EQ(errText(side.result), c.err);
    EXPECT_EQ(side.final, c.finalAfter);
    EXPECT_EQ(side.receipts, c.receipts);
    if (c.answers.empty() || !c.err.empty()) {
      // Can be exact because the clock moves only while the side is running.
      EXPECT_EQ(clock->Now() - t0, kPGFinishLimit);
      const size_t resends = side.of(c.final).size();
      // One send at the start and one for each 250 ms of the 10 s would make 41; the lower bound
      // leaves room for a few that were skipped.
      EXPECT_GE(resends, 35u);
      EXPECT_LE(resends, 41u);
    }
  }
}

}  // namespace
}  // namespace pelorvane::online
