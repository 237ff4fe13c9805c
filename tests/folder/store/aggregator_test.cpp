// The event aggregator on a fake clock.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "folder/store/aggregator.h"

namespace pelorvane::folder {
namespace {

using namespace std::chrono_literals;

// Ties an aggregator to a fake clock through the context, so a test can call ingest and maybeFlush
// on its own thread and time moves only when it says so. The member order matters: ctx is built
// from clock and agg from in, so each must be declared after what it uses.
struct AggFixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = Context::WithClock(clock);
  std::shared_ptr<Chan<FSEvent>> in = std::make_shared<Chan<FSEvent>>(500);
  Aggregator agg{DefaultAggConfig(), in};

  void event(const std::string& p, FSOp op) { agg.ingest(ctx, FSEvent{p, op, clock->WallNow()}); }
  // Advances one ticker step at a time, testing the flush each second.
  void tick(int seconds) {
    // One flush test per fake second, not one long jump, so a batch leaves in the very second it
    // falls due and the cases can name that second.
    for (int i = 0; i < seconds; i++) {
      clock->Advance(1s);
      agg.maybeFlush(ctx);
    }
  }
  // Takes what is queued without blocking, so an empty result means nothing was flushed yet.
  std::vector<AggEvent> drain() {
    std::vector<AggEvent> out;
    while (auto e = agg.Out()->TryRecv()) out.push_back(*e);
    return out;
  }
};

// Writes each event as type:path:ops#batch with a space after it. A rescan has no path, hence the
// two colons in "FolderRescan::Remove#1 ".
std::string describe(const std::vector<AggEvent>& evs) {
  std::string s;
  for (const auto& e : evs)
    s += AggEventTypeString(e.Type) + ":" + e.RelPath + ":" + FSOpString(e.Op) + "#" + std::to_string(e.BatchID) + " ";
  return s;
}

TEST(Aggregator, EdgeCases) {
  struct Case {
    const char* name;
    std::function<std::string(AggFixture&)> run;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"three saves in a second give one event after the quiet time",
       [](AggFixture& f) {
         f.event("a.txt", OpCreate);
         f.event("a.txt", OpModify);
         f.event("a.txt", OpModify);
         // All three events carry the same fake time, so nine seconds of quiet give nothing and
         // the tenth flushes. The operations of one path are merged into Create|Modify.
         f.tick(9);
         std::string early = describe(f.drain());
         f.tick(1);
         return "early[" + early + "] " + describe(f.drain());
       },
       "early[] FileEvent:a.txt:Create|Modify#1 "},
      {"51 files in docs fold into one directory event, deeper changes absorbed",
       [](AggFixture& f) {
         // The limit is 50 paths per directory, so the 51st folds docs into one entry. The deeper
         // change then only adds its Modify to that entry, which is why the pending count stays 1.
         for (int i = 0; i < 51; i++) f.event("docs/f" + std::to_string(i), OpCreate);
         f.event("docs/x/y/z.txt", OpModify);
         std::string n = std::to_string(f.agg.pendingCount());
         f.tick(10);
         return n + " " + describe(f.drain());
       },
       "1 DirEvent:docs:Create|Modify#1 "},
      {"60 files in the root stay 60 file events",
       [](AggFixture& f) {
         for (int i = 0; i < 60; i++) f.event("r" + std::to_string(100 + i), OpCreate);
         f.tick(10);
         auto evs = f.drain();
         size_t files = 0;
         for (const auto& e : evs) files += e.Type == FileEvent && e.BatchID == 1;
         return std::to_string(files);
       },
       "60"},
      {"a path changing every 5 s is flushed 60 s after its first event",
       [](AggFixture& f) {
         for (int t = 0; t < 70; t++) {
           // Events come at 0, 5, ... 55 s, so ten quiet seconds never pass. After the tick of t =
           // 59 the clock stands at 60 s and the maximum delay forces the flush.
           if (t % 5 == 0) f.event("busy", OpModify);
           f.tick(1);
           auto evs = f.drain();
           if (!evs.empty()) return "at " + std::to_string(t + 1) + "s " + describe(evs);
         }
         return std::string("never");
       },
       "at 60s FileEvent:busy:Modify#1 "},
      {"the 1001st distinct path gives one rescan and an empty pending set",
       [](AggFixture& f) {
         // 1000 files over 20 directories make exactly 50 in each, so none folds and all 1000 stay
         // pending. The next path then overflows inside ingest, with no tick, and the rescan
         // carries that event's Remove.
         for (int i = 0; i < 1000; i++) f.event("d" + std::to_string(i % 20) + "/f" + std::to_string(i), OpCreate);
         std::string before = std::to_string(f.agg.pendingCount());
         f.event("one-more", OpRemove);
         return before + " " + std::to_string(f.agg.pendingCount()) + " " + describe(f.drain());
       },
       "1000 0 FolderRescan::Remove#1 "},
      {"the overflow event is a rescan",
       [](AggFixture& f) {
         f.event("a", OpCreate);
         // An empty path stands for overflow. The rescan comes at once and replaces the pending
         // "a", whose Create does not show in it.
         f.agg.ingest(f.ctx, FSEvent{"", OpModify, {}});
         return describe(f.drain()) + std::to_string(f.agg.pendingCount());
       },
       "FolderRescan::Modify#1 0"},
      {"one batch: ascending paths, one id",
       [](AggFixture& f) {
         // Paths are ordered by byte value, so "B" comes before "a". The second flush takes the
         // next batch number, 2.
         for (const char* p : {"b/2", "a", "b/1", "B"}) f.event(p, OpModify);
         f.tick(10);
         f.event("c", OpCreate);
         f.tick(10);
         return describe(f.drain());
       },
       "FileEvent:B:Modify#1 FileEvent:a:Modify#1 FileEvent:b/1:Modify#1 FileEvent:b/2:Modify#1 "
       "FileEvent:c:Create#2 "},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so batch numbers start at 1 again.
    AggFixture f;
    std::string got = c.run(f);
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(FSOpString(0), "Empty");
  EXPECT_EQ(FSOpString(OpCreate | OpModify | OpRemove | OpRename), "Create|Modify|Remove|Rename");
  EXPECT_EQ(AggEventTypeString(7), "Unknown");
  // The times and counts in the cases above, and the 64 used to fill the output below, rest on
  // these defaults.
  AggConfig d = DefaultAggConfig();
  EXPECT_EQ(d.DebounceIdle, 10s);
  EXPECT_EQ(d.MaxDelay, 60s);
  EXPECT_EQ(d.MaxPerDir, 50);
  EXPECT_EQ(d.MaxGlobal, 1000);
  EXPECT_EQ(d.OutBuffer, 64);
  EXPECT_EQ(d.TickerInterval, 1s);
}

TEST(Aggregator, FullOutputBecomesOneRescan) {
  AggFixture f;
  // 64 events fill the output exactly. Their batch number 0 tells them from anything a flush
  // produces.
  for (int i = 0; i < 64; i++) ASSERT_TRUE(f.agg.Out()->TrySend(AggEvent{FileEvent, "old", OpModify, 0}));
  f.event("x", OpModify);
  // Nothing reads while the flush finds the output full: it empties it and
  // leaves the one rescan (a reader beside it could make room first).
  f.tick(10);
  auto out = f.drain();
  ASSERT_EQ(out.size(), 1u) << describe(out);
  EXPECT_EQ(out[0].Type, FolderRescan);
  EXPECT_EQ(out[0].BatchID, 1u);
}

TEST(Aggregator, ForcedRescanEndsWithTheContext) {
  AggFixture f;
  for (int i = 0; i < 64; i++) ASSERT_TRUE(f.agg.Out()->TrySend(AggEvent{FileEvent, "old", OpModify, 0}));
  auto [ctx, cancel] = WithCancel(f.ctx);
  // Fill the queue again from another thread while the flush waits... here
  // nothing reads: the flush after the drain would wait for ever without
  // the context.
  std::thread filler([&] {
    // Refills the room that the flush makes by emptying the output, so its rescan can be kept
    // waiting. The loop ends with the same context that frees the flush.
    while (!ctx.Done()) {
      (void)f.agg.Out()->TrySend(AggEvent{FileEvent, "noise", OpModify, 0});
      std::this_thread::yield();
    }
  });
  f.event("x", OpModify);
  // Cancels after real time, because the fake clock stands still while maybeFlush blocks the test
  // thread.
  std::thread stopper([&, c = cancel]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  f.clock->Advance(10s);
  f.agg.maybeFlush(ctx);  // returns once ctx ends
  stopper.join();
  filler.join();
  EXPECT_EQ(f.agg.pendingCount(), 0u);
}

TEST(Aggregator, RunFlushesAtTheEndAndClosesOut) {
  AggFixture f;
  // The clock is never advanced here, so the event can only come out through the final flush that
  // closing the input brings about.
  std::thread run([&] { f.agg.Run(f.ctx); });
  ASSERT_TRUE(f.in->Send(FSEvent{"late", OpCreate, f.clock->WallNow()}));
  f.in->Close();
  run.join();
  auto evs = f.drain();
  EXPECT_EQ(describe(evs), "FileEvent:late:Create#1 ");
  EXPECT_TRUE(f.agg.Out()->Closed());
}

TEST(Aggregator, RunTicksOnTheClock) {
  AggFixture f;
  std::thread run([&] { f.agg.Run(f.ctx); });
  ASSERT_TRUE(f.in->Send(FSEvent{"a", OpModify, f.clock->WallNow()}));
  // Wait until the event is taken, then step the ticker.
  for (int i = 0; i < 20000 && f.agg.pendingCount() == 0; i++) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(f.agg.pendingCount(), 1u);
  for (int s = 0; s < 10; s++) {
    // Waits until Run has a timer on the clock before each step. An Advance made earlier would be
    // lost to a timer that is not set yet, and the ten seconds would fall short.
    ASSERT_TRUE(f.clock->WaitForTimers(1));
    f.clock->Advance(1s);
  }
  // Blocks, since the flush happens on Run's thread some time after the last Advance returns.
  auto e = f.agg.Out()->Recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->RelPath, "a");
  f.in->Close();
  run.join();
}

}  // namespace
}  // namespace pelorvane::folder
