/*
 * Checks the base layer for errors, contexts, clocks, channels and tasks. Contexts derive from one
 * another, so a cancellation or deadline set on one reaches those below it but not the one above.
 * Deadline tests put a fake clock at the root and advance it by hand, which makes them exact to
 * the nanosecond. The tests with threads use the real clock with short sleeps, and join their
 * threads before the locals those threads refer to go out of scope.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/task.h"

using namespace pelorvane;
using namespace std::chrono_literals;

// An error is recognised by its identity, not by its text. Wrapping adds text in front and keeps
// the identity reachable, and Cause() takes off only the outermost layer.
TEST(Error, WrapPrintsCauseAndKeepsIdentity) {
  static const Error ErrBase = Error::New("disk full");
  Error e = Error::Wrap(Error::Wrap(ErrBase, "write part"), "save file");
  EXPECT_EQ(e.Message(), "save file: write part: disk full");
  EXPECT_TRUE(errors::Is(e, ErrBase));
  EXPECT_FALSE(errors::Is(e, Error::New("disk full")));  // same text, other identity
  EXPECT_EQ(e.Cause().Message(), "write part: disk full");
  Result<int> r = Fail(e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrBase));
}

TEST(Context, CancelPropagatesToChildrenWithCause) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, childCancel] = WithCancel(parent);
  // The key is just an address. That of ErrCanceled serves because it is distinct and outlives the
  // context.
  Context value = WithValue(child, &ErrCanceled, std::string("v"));
  static const Error ErrQuit = Error::New("user quit");
  EXPECT_FALSE(value.Done());
  cancel(ErrQuit);
  EXPECT_TRUE(value.Done());
  // Err() stays the general ErrCanceled whatever was passed to cancel; the specific reason is
  // found only through Cause().
  EXPECT_TRUE(errors::Is(value.Err(), ErrCanceled));
  EXPECT_TRUE(errors::Is(value.Cause(), ErrQuit));
  ASSERT_NE(value.Value<std::string>(&ErrCanceled), nullptr);
  EXPECT_EQ(*value.Value<std::string>(&ErrCanceled), "v");
  // The child has already ended through its parent, so this also shows that a late cancel does no
  // harm.
  childCancel();
}

TEST(Context, ChildCancelLeavesParentAlone) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, childCancel] = WithCancel(parent);
  childCancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(Context, DeadlineOnFakeClock) {
  auto clock = std::make_shared<FakeClock>();
  Context root = Context::WithClock(clock);
  auto [ctx, cancel] = WithTimeout(root, 30s);
  // Asks for 600 s but may not outlive its parent, so both end at 30 s: still open after 29 s,
  // done after one more.
  auto [inner, innerCancel] = WithTimeout(ctx, 600s);  // parent's earlier deadline wins
  EXPECT_EQ(*inner.Deadline(), *ctx.Deadline());
  clock->Advance(29s);
  EXPECT_FALSE(inner.Done());
  clock->Advance(1s);
  EXPECT_TRUE(inner.Done());
  EXPECT_TRUE(errors::Is(inner.Err(), ErrDeadlineExceeded));
  cancel();
  innerCancel();
}

// A fake clock that another thread moves on right after one given read of
// Now(), as a test's Advance may while a deadline is being set.
class MovedWhileReadClock : public Clock {
 public:
  std::shared_ptr<FakeClock> fake = std::make_shared<FakeClock>();
  // Counts down on every read: 0 moves the clock after the next read, 1 after the one following.
  // Once below zero it never matches again, so -1 means no move.
  int movesAfterRead = -1;
  Duration move{};
  TimePoint Now() override {
    // Read before the move, so the caller receives a time that is already out of date.
    const TimePoint t = fake->Now();
    if (movesAfterRead-- == 0) fake->Advance(move);
    return t;
  }
  WallTime WallNow() override { return fake->WallNow(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return fake->AfterFunc(d, std::move(fn));
  }
  std::shared_ptr<Timer> AtFunc(TimePoint at, std::function<void()> fn) override {
    return fake->AtFunc(at, std::move(fn));
  }
};

TEST(Context, DeadlineHoldsWhenTheClockMovesWhileItIsSet) {
  // The clock moves by `moved` just after the deadline's set-up reads it;
  // the deadline is 500 ms from the time read.
  for (const Duration moved : {Duration(200ms), Duration(500ms), Duration(700ms)}) {
    auto clock = std::make_shared<MovedWhileReadClock>();
    const Context root = Context::WithClock(clock);
    // Reads the inner clock directly, which leaves the countdown of the wrapper untouched.
    const TimePoint deadline = clock->fake->Now() + 500ms;
    clock->move = moved;
    // Armed only once root exists, so the next read through the wrapper is the one made by
    // WithDeadline.
    clock->movesAfterRead = 0;
    auto [ctx, cancel] = WithDeadline(root, deadline);
    // With a move of 200 ms, 300 ms remain: the context is open 1 ns before that and done at it. A
    // wait of 500 ms counted from the moved clock would end 200 ms late. Moves of 500 and 700 ms
    // have already reached the deadline, so no further advance is needed.
    if (moved < 500ms) {
      EXPECT_FALSE(ctx.Done());
      clock->fake->Advance(500ms - moved - 1ns);
      EXPECT_FALSE(ctx.Done());
      clock->fake->Advance(1ns);
    }
    EXPECT_TRUE(ctx.Done()) << "moved " << moved.count();
    EXPECT_TRUE(errors::Is(ctx.Err(), ErrDeadlineExceeded));
    cancel();
  }
}

TEST(FakeClock, TimerAtAPointFiresThereOrAtTheNextAdvance) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  int fired = 0;
  auto at = clock.AtFunc(start + 1s, [&] { ++fired; });
  clock.Advance(999ms);
  EXPECT_EQ(fired, 0);
  // A point in the past does not fire inside AtFunc but at the next Advance. That one also reaches
  // start + 1s, giving 10 + 1 = 11.
  auto past = clock.AtFunc(start, [&] { fired += 10; });
  clock.Advance(1ms);
  EXPECT_EQ(fired, 11);
  EXPECT_FALSE(at->Stop());
}

TEST(FakeClock, NeverGoesBackWhenATimerAdvancesFurther) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  const WallTime wallStart = clock.WallNow();
  // Fires at 1 s and moves the clock to 11 s from within the outer Advance, whose own target is 2
  // s. Both clocks must stay at 11 s.
  auto t = clock.AfterFunc(1s, [&] { clock.Advance(10s); });
  clock.Advance(2s);
  EXPECT_EQ(clock.Now() - start, 11s);
  EXPECT_EQ(clock.WallNow() - wallStart, 11s);
}

TEST(Context, SleepWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread holds its own copy of cancel. Sleep returns false because it was cut short, long
  // before the 10 s are over.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(ctx.Sleep(10s));
  t.join();
}

TEST(Chan, BoundedSendRecvCloseAndSelect) {
  Chan<int> a(2), b(1);
  EXPECT_TRUE(a.TrySend(1));
  EXPECT_TRUE(a.TrySend(2));
  EXPECT_FALSE(a.TrySend(3));  // full: dropped
  EXPECT_EQ(*a.Recv(), 1);
  // Select returns a position in the list. b is empty and a still holds 2, so the answer is 1.
  EXPECT_EQ(Select(Context::Background(), {&b, &a}), 1);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    b.Send(7);
  });
  // Empties a, so that the next Select has to wait for the 7 from the thread. The list is turned
  // round, so b is now at position 1.
  EXPECT_EQ(*a.TryRecv(), 2);
  EXPECT_EQ(Select(Context::Background(), {&a, &b}), 1);
  EXPECT_EQ(*b.TryRecv(), 7);
  t.join();
  a.TrySend(9);
  a.Close();
  EXPECT_FALSE(a.TrySend(10));
  EXPECT_EQ(*a.Recv(), 9);  // drained after close
  EXPECT_FALSE(a.Recv().has_value());
}

TEST(Chan, RecvHonoursCancellation) {
  Chan<int> c(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(c.Recv(ctx).has_value());
  // The context has already ended in the Recv above, so Select has nothing to wait for and returns
  // -1.
  EXPECT_EQ(Select(ctx, {&c}), -1);
  cancel();
}

TEST(Tasks, GroupJoinsSignalAndWaitGroup) {
  TaskGroup g;
  WaitGroup wg;
  Signal s;
  std::atomic<int> n{0};
  wg.Add(3);
  for (int i = 0; i < 3; ++i) g.Spawn("w", [&] {
      s.Wait(Context::Background());
      n++;
      wg.Done();
    });
  // The workers are all held by the signal, so this wait has to run out. Only Fire lets them reach
  // Done.
  EXPECT_FALSE(wg.Wait(WithTimeout(Context::Background(), 10ms).first));
  s.Fire();
  wg.Wait();
  // An exception in a task must not end the program or escape from Join; it is only counted as a
  // failure.
  g.Spawn("throws", [] { throw std::runtime_error("boom"); });
  g.Join();
  EXPECT_EQ(n.load(), 3);
  EXPECT_EQ(g.Failures(), 1u);
}
