/*
 * Checks, mostly on a fake clock, when the transfer helpers end and with which error, then the
 * arithmetic of the speed figures and the file digest. A blocking call runs in a second thread;
 * the test waits until its timer is registered and moves the clock to just short of the limit,
 * then onto it. Advancing before the timer exists would make the limit count from the later time,
 * and the join would hang. The short real sleeps give a call that returns too early time to show
 * it.
 */
#include "core/pgrelay/transfer_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "core/pgrelay/cloud_grant.h"
#include "core/pgrelay/transfer_stats.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;

// The callback's text becomes the message; an empty text or no callback falls back to
// "transfer_terminated", so the message is not blank in these cases.
TEST(TransferContextTest, TerminationErr) {
  EXPECT_EQ(TerminationErr([] { return std::string("peer_cancelled"); }).Message(), "peer_cancelled");
  EXPECT_EQ(TerminationErr([] { return std::string(); }).Message(), "transfer_terminated");
  EXPECT_EQ(TerminationErr().Message(), "transfer_terminated");
  // A fresh value each time: callers compare texts.
  EXPECT_FALSE(errors::Is(TerminationErr(), TerminationErr()));
  // The text does not speak of a size, so recognising this refusal takes errors::Is against the
  // value, as the upload tests do.
  EXPECT_EQ(ErrPGSizeLimit.Message(), "暂时未能连接，正在查找其他可用线路");
}

TEST(TransferContextTest, IdleLimitOnTheClock) {
  auto clock = std::make_shared<FakeClock>();
  Context root = Context::WithClock(clock);

  // Ten touches 10 s apart carry the context to 100 s, well past its 30 s limit, because a touch
  // restarts the idle period. The limit then falls at 130 s: still alive at 129 s, done at 130 s.
  auto touched = newPGTransferContext(root, 30s);
  for (int i = 0; i < 10; i++) {
    clock->Advance(10s);
    touched.touch();
  }
  EXPECT_FALSE(touched.ctx.Done()) << "touched every 10 s it never ends by itself";
  clock->Advance(29s);
  EXPECT_FALSE(touched.ctx.Done());
  clock->Advance(1s);
  ASSERT_TRUE(touched.ctx.Done()) << "30 s after the last touch";
  EXPECT_TRUE(errors::Is(touched.ctx.Cause(), ErrDeadlineExceeded));
  touched.stop();
  EXPECT_TRUE(errors::Is(touched.ctx.Cause(), ErrDeadlineExceeded)) << "the first cause stays";

  auto [parent, cancelParent] = WithCancel(root);
  // The parent's own cause must reach the child unchanged, not as a plain cancellation, so that
  // the reason for an ended transfer can still be told.
  const Error own = Error::New("room left");
  auto child = newPGTransferContext(parent, 30s);
  cancelParent(own);
  EXPECT_TRUE(errors::Is(child.ctx.Cause(), own));
  child.stop();

  // A limit of 0 means no idle end at all, not an immediate one; touch and a repeated stop must
  // still work on such a context.
  auto stopped = newPGTransferContext(root, 0s);
  clock->Advance(24h);
  EXPECT_FALSE(stopped.ctx.Done()) << "no idle limit";
  stopped.touch();
  stopped.stop();
  stopped.stop();
  EXPECT_TRUE(errors::Is(stopped.ctx.Cause(), ErrCanceled));
  // The three contexts share this clock, so one left armed by any of them would show in the count.
  EXPECT_EQ(clock->PendingTimers(), 0u) << "stopped contexts leave no timer armed";
}

TEST(TransferContextTest, CancellableWait) {
  auto clock = std::make_shared<FakeClock>();
  Context root = Context::WithClock(clock);
  std::atomic<int> state{0};
  Status full;
  std::thread t([&] {
    full = waitPGTransfer(root, 1s);
    state = 1;
  });
  // The wait must be registered first. If the clock moved earlier, the second would start at 999
  // ms and the final 1 ms step would not finish it.
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(state.load(), 0);
  clock->Advance(1ms);
  t.join();
  EXPECT_TRUE(full);

  auto [ctx, cancel] = WithCancel(root);
  const Error why = Error::New("terminated");
  std::thread u([&] { full = waitPGTransfer(ctx, 1h); });
  // Makes sure the cancellation interrupts a wait in progress instead of being found on entry; the
  // hour is not run down.
  ASSERT_TRUE(clock->WaitForTimers(1));
  cancel(why);
  u.join();
  ASSERT_FALSE(full);
  EXPECT_TRUE(errors::Is(full.error(), why));
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST(CloudGrantTest, WaitForCloudToken) {
  auto clock = std::make_shared<FakeClock>();
  Context root = Context::WithClock(clock);
  Chan<std::string> queue(10);

  queue.TrySend("granted");
  queue.TrySend("denied");
  // A text already queued is answered without moving the clock. One call takes one text: the grant
  // here, the refusal in the next call.
  EXPECT_TRUE(WaitForCloudToken(queue, 0s, root));
  EXPECT_EQ(queue.Size(), 1u) << "later texts stay queued";
  auto denied = WaitForCloudToken(queue, 0s, root);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(errors::Is(denied.error(), ErrCloudResourceDenied));

  // A time-out of 0 waits 60 s.
  Status waited;
  std::atomic<bool> done{false};
  std::thread t([&] {
    waited = WaitForCloudToken(queue, 0s, root);
    done = true;
  });
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(59s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  clock->Advance(1s);
  t.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errors::Is(waited.error(), ErrCloudResourceTimeout));

  // The caller's end gives its cause; a closed queue is a refusal.
  auto [ctx, cancel] = WithCancel(root);
  const Error gone = Error::New("task ended");
  cancel(gone);
  // The queue is empty but still open here, so the cause can come only from the cancelled context.
  auto ended = WaitForCloudToken(queue, 5s, ctx);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(errors::Is(ended.error(), gone));
  queue.Close();
  auto closed = WaitForCloudToken(queue, 5s, root);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(errors::Is(closed.error(), ErrCloudResourceDenied));
}

TEST(CloudGrantTest, Heartbeat) {
  auto clock = std::make_shared<FakeClock>();
  std::atomic<int> beats{0};
  // An interval of 0 becomes 30 s: no beat at 29 s, the first at 30 s, the second at 60 s.
  auto stop = StartTokenHeartbeat(0s, [&] { beats++; }, clock);
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(29s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(beats.load(), 0) << "the first beat comes one interval in";
  clock->Advance(1s);
  ASSERT_TRUE(testing::Eventually([&] { return beats.load() == 1; }));
  // The next beat needs a newly registered timer; advancing straight after the first could come
  // before it.
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(30s);
  ASSERT_TRUE(testing::Eventually([&] { return beats.load() == 2; }));

  // Two threads stop at the same time and a third call follows, so stopping must tolerate both
  // overlap and repetition.
  std::thread other([&] { stop(); });
  stop();
  other.join();
  stop();  // acts once; returns at once
  clock->Advance(10min);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(beats.load(), 2) << "no beat after the stop";

  // Without a callback the returned stop function must still be callable, more than once.
  auto none = StartTokenHeartbeat(1s, nullptr, clock);
  none();
  none();
}

TEST(TransferStatsTest, SpeedStatsAndDigest) {
  // The average is the amount over the seconds, not the mean of the samples: 40 over 8 gives 5,
  // though the samples are 3.5, 9 and 1.25. NaN samples are skipped for peak and lowest, and
  // seconds of -1 give an average of 0 while being reported as they are.
  struct Case {
    std::vector<double> samples;
    double mb, s;
    SpeedStats want;
  } cases[] = {
      {{3.5, 9, 1.25}, 40, 8, {5, 9, 1.25, 8}},
      {{}, 0, 0, {0, 0, 0, 0}},
      {{}, 10, 4, {2.5, 0, 0, 4}},
      {{NAN, 2, NAN}, 1, -1, {0, 2, 2, -1}},
      {{NAN}, 3, 1, {3, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    auto got = ComputeSpeedStats(c.samples, c.mb, c.s);
    EXPECT_DOUBLE_EQ(got.average, c.want.average);
    EXPECT_DOUBLE_EQ(got.peak, c.want.peak);
    EXPECT_DOUBLE_EQ(got.lowest, c.want.lowest);
    EXPECT_DOUBLE_EQ(got.seconds, c.want.seconds);
  }

  testing::TempDir dir;
  testing::WriteText(dir / "empty", "");
  EXPECT_EQ(ComputeFileMD5(dir / "empty").value(), "d41d8cd98f00b204e9800998ecf8427e");
  testing::WriteText(dir / "abc", "abc");
  EXPECT_EQ(ComputeFileMD5(dir / "abc").value(), "900150983cd24fb0d6963f7d28e17f72");
  // A file that cannot be opened is an error, not the digest of empty input.
  EXPECT_FALSE(ComputeFileMD5(dir / "missing"));
}

// What one run moved and when, and the figures its end gives.
TEST(TransferStatsTest, RunSpeedMeterFigures) {
  constexpr int64_t MiB = 1 << 20;
  const TimePoint t0{};
  // The bytes are the running position in the file, not an increment. Going from 30 MiB at 1 s to
  // 40 MiB at 2 s is therefore a sample of 10 MiB/s.
  struct Step {
    bool moved;  // false: taken over
    int64_t bytes;
    Duration at;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t end;
    Duration endAt;
    SpeedStats want;
  } cases[] = {
      {"a run under a second is one sample of its real rate",
       {{false, 0, 0ms}, {true, 50 * MiB, 200ms}, {true, 100 * MiB, 400ms}},
       100 * MiB,
       500ms,
       {200, 200, 200, 0.5}},
      {"a checkpoint's bytes moved nothing",
       {{false, 40 * MiB, 0ms}, {true, 70 * MiB, 1s}, {true, 100 * MiB, 2s}},
       100 * MiB,
       2s,
       {30, 30, 30, 2}},
      {"bytes received again after a reset count as moved",
       {{true, 10 * MiB, 500ms}, {false, 0, 600ms}, {true, 10 * MiB, 1s}},
       10 * MiB,
       1500ms,
       {20 / 1.5, 20, 20, 1.5}},
      {"one sample a second, the last part of a second none",
       {{true, 30 * MiB, 1s}, {true, 40 * MiB, 2s}},
       50 * MiB,
       2500ms,
       {20, 30, 10, 2.5}},
      {"the end's count is moved when no progress came", {}, 8 * MiB, 2s, {4, 4, 4, 2}},
      {"no time and nothing moved", {}, 0, 0ms, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSpeedMeter m(t0);
    for (const auto& s : c.steps) {
      // TakeOver sets the position without counting it as moved. After 10 MiB, a reset to 0 and 10
      // MiB again, the total moved is 20 MiB, and over 1.5 s that averages 13.3 MiB/s.
      if (s.moved) m.Moved(s.bytes, t0 + s.at);
      else m.TakeOver(s.bytes);
    }
    // The final position can add bytes that no step reported: 50 MiB after a last step at 40 MiB
    // gives 50 over 2.5 s, or 20 MiB/s, while the closing half second gives no sample.
    const SpeedStats got = m.Finish(c.end, t0 + c.endAt);
    EXPECT_DOUBLE_EQ(got.average, c.want.average);
    EXPECT_DOUBLE_EQ(got.peak, c.want.peak);
    EXPECT_DOUBLE_EQ(got.lowest, c.want.lowest);
    EXPECT_DOUBLE_EQ(got.seconds, c.want.seconds);
  }
}

}  // namespace
}  // namespace pelorvane::core
