/*
 * Checks how the transfer rate of an upload is measured, shown and exchanged with the peer.
 * Progress reports carry running byte totals, a window task turns them into a rate about once a
 * second, and each new snapshot is stored on the task and usually emitted as an event. The rig
 * owns one task and its current observation, and each case gets a fresh rig whose start event has
 * been taken already. The clock may be moved through a window only once the window task has armed
 * its timer, which the rig's helpers wait for.
 */
#include <gtest/gtest.h>

#include "app/transfer/transfer_fixture.h"
#include "online/transport_rates.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
using online::RateSample;
using transfer::OnlineTransportRate;
using transfer::OnlineTransportRates;

const std::string kAttempt = "fedcba9876543210fedcba9876543210";
constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kStartMs = 1700000000000;  // the fake clock's calendar start

// One observation of an active upload on the fake clock.
struct RateRig {
  TransferFixture f;
  // The size of 8 MiB matters to the cases that report the last bytes, as a total of that size
  // completes the file.
  std::shared_ptr<TransferTask> task = makeTask("t1", "transferring", "upload", 8 * kMiB);
  Context ctx;
  CancelFunc cancel;
  std::function<void(int64_t)> progress;
  // Kept across calls of events(), so sequences must keep rising even when a new observation
  // replaces the old one.
  uint64_t lastSequence = 0;

  explicit RateRig(bool dual) {
    AppTestAccess::setActiveTask(*f.app, task);
    std::tie(ctx, cancel) = WithCancel(Context::WithClock(f.clock));
    begin(dual);
  }
  // Cancelling ends the observation, and the wait lets the window task finish before the fixture
  // is destroyed. Cases that have cancelled already pass through here too.
  ~RateRig() {
    cancel();
    AppTestAccess::waitIdle(*f.app);
  }
  // Can be called again to replace the observation. The progress callback is replaced with it, so
  // later reports go to the new one.
  void begin(bool dual, const std::string& attempt = kAttempt) {
    progress = f.app->onlineTransfer().beginOnlineTransportRate(ctx, task, attempt, dual);
    ASSERT_TRUE(f.clock->WaitForTimerDueIn(1s)) << "the window task waits";
  }
  // Moves the clock by d, through the end of the window, and waits until
  // the window task has handled it (the next window waits).
  void window(Duration d = 1s) {
    // A window is measured over the time that really passed. After an advance of 250 ms the
    // remaining 750 ms end it, and an advance of 2 s makes one long window.
    f.clock->Advance(d);
    ASSERT_TRUE(f.clock->WaitForTimerDueIn(1s)) << "the next window waits";
  }
  // The events since the last call, each with a sequence above the one before.
  std::vector<OnlineTransportRates> events() {
    std::vector<OnlineTransportRates> out;
    // Taking the events removes them, so the next call returns just what came after. Events of
    // other names are discarded on the way.
    for (auto& [name, text] : f.events.take()) {
      if (name != "online_transport_rates_updated") continue;
      const json e = json::parse(text).at(0);
      OnlineTransportRates r{e.at("taskId"), e.at("sequence"), e.at("direction"), e.at("dual"), e.value("closed", false)};
      // A missing key means that there is no reading, which is kept apart from a reading of zero.
      auto reading = [&](const char* k) -> std::optional<OnlineTransportRate> {
        if (!e.contains(k)) return std::nullopt;
        return OnlineTransportRate{e[k].at("bytesPerSecond"), e[k].at("lastDataAtUnixMs")};
      };
      r.local = reading("local");
      r.previous = reading("previous");
      r.peer = reading("peer");
      EXPECT_GT(r.sequence, lastSequence);
      lastSequence = r.sequence;
      // Writes the parsed snapshot out again and compares the text, so a changed key order or an
      // empty reading that is not left out fails here.
      EXPECT_EQ("[" + transfer::OnlineTransportRatesJson(r) + "]", text) << "keys, order and omissions";
      out.push_back(std::move(r));
    }
    return out;
  }
  // The latest snapshot kept on the task, which can be newer than the last event.
  std::optional<OnlineTransportRates> stored() {
    return TransferTestAccess::read(*f.app, [&] { return task->OnlineTransportRates; });
  }
  std::optional<RateSample> sample() { return f.app->onlineTransfer().onlineTransportRateSample(task, kAttempt); }
};

TEST(OnlineTransportRates, Table) {
  struct Case {
    const char* rule;
    bool dual;
    std::function<void(RateRig&)> script;
  };
  const Case cases[] = {
      {"an idle window gives no event and keeps the last reading", true,
       [](RateRig& r) {
         r.progress(1000);
         r.window();
         ASSERT_EQ(r.events().size(), 1u);
         r.window();
         EXPECT_TRUE(r.events().empty());
         ASSERT_TRUE(r.stored()->local);
         EXPECT_EQ(r.stored()->local->bytesPerSecond, 1000);
       }},
      {"3 MiB in one second gives 3,145,728", true,
       [](RateRig& r) {
         // The data arrives 250 ms into the window. The rate still counts the full second, 3 x
         // 1,048,576 bytes, while the time stamp is that of the data.
         r.f.clock->Advance(250ms);
         r.progress(3 * kMiB);
         r.window(750ms);
         auto e = r.events();
         ASSERT_EQ(e.size(), 1u);
         EXPECT_EQ(e[0].local, (OnlineTransportRate{3145728, kStartMs + 250}));
         EXPECT_FALSE(e[0].previous) << "a local snapshot carries no previous reading";
       }},
      {"1 byte in two seconds gives 1", true,
       [](RateRig& r) {
         // Half a byte per second is shown as 1, so a window that carried data does not read as
         // idle.
         r.progress(1);
         r.window(2s);
         auto e = r.events();
         ASSERT_EQ(e.size(), 1u);
         EXPECT_EQ(e[0].local->bytesPerSecond, 1);
       }},
      {"peer samples: sequence 1 to 2^53-1 above the last, 1 to 2^40 bytes per second", true,
       [](RateRig& r) {
         // Pairs of a sample and whether it is taken. A refused sample does not raise the last
         // sequence: 2^53 is turned down, and 2^53-1 is still accepted after it. The final 5 is
         // then too low.
         const std::pair<RateSample, bool> steps[] = {
             {{0, 5000}, false},
             {{1, 5000}, true},
             {{1, 6000}, false},
             {{2, 0}, false},
             {{3, (int64_t{1} << 40) + 1}, false},
             {{uint64_t{1} << 53, 1}, false},
             {{9007199254740991, int64_t{1} << 40}, true},
             {{5, 7000}, false},
         };
         for (const auto& [s, taken] : steps) {
           SCOPED_TRACE(s.sequence);
           r.f.app->onlineTransfer().applyPeerOnlineTransportRateSample(r.task, kAttempt, s);
           auto e = r.events();
           ASSERT_EQ(e.size(), taken ? 1u : 0u);
           if (taken) {
             // The sample brings no time of its own. The stamp is this App's clock on arrival,
             // which has not moved yet.
             EXPECT_EQ(e[0].peer, (OnlineTransportRate{s.bytesPerSecond, kStartMs}));
           }
         }
         r.f.app->onlineTransfer().applyPeerOnlineTransportRateSample(r.task, std::string(32, 'a'),
                                                                      RateSample{9007199254740991, 1});
         r.f.app->onlineTransfer().applyPeerOnlineTransportRateSample(r.task, kAttempt, std::nullopt);
         EXPECT_TRUE(r.events().empty()) << "another attempt, or no sample";
         r.progress(100);
         r.window();
         auto e = r.events();
         ASSERT_EQ(e.size(), 1u);
         EXPECT_EQ(e[0].peer->bytesPerSecond, int64_t{1} << 40) << "the peer's reading stays";
       }},
      {"a sample is offered while the last data is at most 1.5 s old", true,
       [](RateRig& r) {
         EXPECT_FALSE(r.sample()) << "no reading yet";
         r.progress(4096);
         r.window();
         // The sample offered to the peer reuses the sequence of the snapshot it was taken from.
         const uint64_t seq = r.events().at(0).sequence;
         EXPECT_EQ(r.sample(), (RateSample{seq, 4096}));
         EXPECT_FALSE(r.f.app->onlineTransfer().onlineTransportRateSample(r.task, std::string(32, 'a')))
             << "another attempt";
         // The data came at the start and the window took 1 s, so this reaches an age of exactly
         // 1.5 s, which still counts. One more millisecond makes it stale.
         r.f.clock->Advance(500ms);
         EXPECT_TRUE(r.sample());
         r.f.clock->Advance(1ms);
         EXPECT_FALSE(r.sample()) << "stale";
       }},
      {"a non-dual observation measures, but never samples or fills previous", false,
       [](RateRig& r) {
         r.progress(2048);
         r.window();
         auto e = r.events();
         ASSERT_EQ(e.size(), 1u);
         EXPECT_EQ(e[0].local->bytesPerSecond, 2048);
         EXPECT_FALSE(e[0].dual);
         EXPECT_FALSE(r.sample());
         r.f.app->onlineTransfer().applyPeerOnlineTransportRateSample(r.task, kAttempt, RateSample{1, 10});
         EXPECT_TRUE(r.events().empty());
         // Completes the file, which in a dual observation would give an event without waiting for
         // the window.
         r.progress(8 * kMiB);
         EXPECT_TRUE(r.events().empty()) << "only dual stages show their last bytes at once";
         r.begin(false, std::string(32, 'c'));
         e = r.events();
         ASSERT_EQ(e.size(), 1u);
         EXPECT_FALSE(e[0].previous);
       }},
      {"a new dual observation shows the last reading of the one before", true,
       [](RateRig& r) {
         r.progress(1000);
         r.window();
         // The first window ended at 1 s. The data comes at 1.5 s and the replacement at 1.75 s,
         // so the last 250 ms are idle and must not lower the rate.
         r.f.clock->Advance(500ms);
         r.progress(3000);
         r.f.clock->Advance(250ms);
         r.begin(true, std::string(32, 'c'));
         auto e = r.events();
         ASSERT_EQ(e.size(), 2u);
         EXPECT_EQ(e[0].local->bytesPerSecond, 1000);
         // The open window completed at its last data: 2000 bytes in 0.5 s.
         EXPECT_EQ(e[1].previous, (OnlineTransportRate{4000, kStartMs + 1500}));
         EXPECT_FALSE(e[1].local);
         EXPECT_FALSE(r.f.app->onlineTransfer().onlineTransportRateSample(r.task, std::string(32, 'c')))
             << "no reading yet";
         EXPECT_FALSE(r.sample()) << "the old attempt's observation has ended";
         // The old window task finds itself replaced and stops without an event.
         r.f.clock->Advance(250ms);
         AppTestAccess::waitIdle(*r.f.app);
         EXPECT_TRUE(r.events().empty());
       }},
      {"the last bytes of a dual stage are shown at once", true,
       [](RateRig& r) {
         r.f.clock->Advance(500ms);
         r.progress(8 * kMiB);
         auto e = r.events();
         ASSERT_EQ(e.size(), 1u);
         // 8 MiB in half a second, with no window ended.
         EXPECT_EQ(e[0].local->bytesPerSecond, 16 * kMiB);
       }},
      {"the progress observer advances the task's observation", true,
       [](RateRig& r) {
         auto fp = r.f.app->beginTaskFileProgress(r.ctx, r.task);
         // The observer and the callback feed the same observation. The lower total of 4000 that
         // follows is ignored, which leaves 5000 bytes for the second.
         fp.observe(5000);
         r.progress(4000);
         r.window();
         auto e = r.events();
         ASSERT_EQ(e.size(), 1u);
         EXPECT_EQ(e[0].local->bytesPerSecond, 5000);
       }},
      {"the end of the stage closes the observation and shows it", true,
       [](RateRig& r) {
         r.progress(1000);
         r.window();
         const auto local = r.events().at(0).local;
         r.cancel();
         // The closing runs on the window task after the cancel, so the event has to be awaited.
         ASSERT_TRUE(eventuallyTrue([&] { return r.f.count("online_transport_rates_updated") > 0; }));
         auto e = r.events();
         ASSERT_EQ(e.size(), 1u);
         EXPECT_TRUE(e[0].closed);
         // Closing moves the last local reading to previous and leaves local empty.
         EXPECT_EQ(e[0].previous, local);
         EXPECT_FALSE(e[0].local);
         EXPECT_EQ(r.stored(), e[0]);
       }},
      {"a terminated task's closed snapshot is stored, not emitted", true,
       [](RateRig& r) {
         r.progress(1000);
         r.window();
         r.events();
         TransferTestAccess::change(*r.f.app, [&] { r.task->Status = "terminated"; });
         r.progress(2000);
         // Advances the clock directly instead of through window(), because the task stops at the
         // end of this window and arms no further timer.
         r.f.clock->Advance(1s);
         ASSERT_TRUE(eventuallyTrue([&] {
           return TransferTestAccess::read(*r.f.app, [&] { return r.task->onlineTransportRate == nullptr; });
         }));
         EXPECT_TRUE(r.events().empty());
         ASSERT_TRUE(r.stored());
         EXPECT_TRUE(r.stored()->closed);
         EXPECT_EQ(r.stored()->previous->bytesPerSecond, 1000) << "the ended task's report took no bytes";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    RateRig r(c.dual);
    // Takes the start event, so that a script's first call of events() returns only what the
    // script caused.
    auto first = r.events();
    ASSERT_EQ(first.size(), 1u) << "the start is shown";
    EXPECT_EQ(first[0].taskId, "t1");
    EXPECT_EQ(first[0].direction, "upload");
    EXPECT_EQ(first[0].dual, c.dual);
    EXPECT_FALSE(first[0].closed || first[0].local || first[0].peer || first[0].previous);
    c.script(r);
  }
}

TEST(OnlineTransportRates, NothingStartsForAnEndedTaskOrWithoutAnAttempt) {
  TransferFixture f;
  auto task = makeTask("t1", "completed", "upload");
  AppTestAccess::setActiveTask(*f.app, task);
  const Context ctx = Context::WithClock(f.clock);
  // A callback is returned even when nothing starts, and calling it has no effect, so callers need
  // not test it. This call is refused for the task's status.
  f.app->onlineTransfer().beginOnlineTransportRate(ctx, task, kAttempt, true)(10);
  TransferTestAccess::change(*f.app, [&] { task->Status = "transferring"; });
  f.app->onlineTransfer().beginOnlineTransportRate(ctx, task, "", true)(10);
  // Status and attempt are now both valid, so the unknown direction alone must prevent the start.
  TransferTestAccess::change(*f.app, [&] { task->Direction = "sideways"; });
  f.app->onlineTransfer().beginOnlineTransportRate(ctx, task, kAttempt, true)(10);
  EXPECT_EQ(f.count("online_transport_rates_updated"), 0u);
  EXPECT_FALSE(TransferTestAccess::read(*f.app, [&] { return task->onlineTransportRate != nullptr; }));
}

}  // namespace
}  // namespace pelorvane::app
