#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_fakes.h"
#include "common/relay_payloads.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;

// A socket that records whole messages and notices interleaved writes.
class RecordingConn : public SignalConn {
 public:
  void SetWriteDeadline(std::optional<TimePoint> d) override {
    std::lock_guard lk(mu);
    deadlines.push_back(d);
  }
  Status WriteText(std::string_view text) override {
    if (writing.exchange(true)) overlapped = true;
    if (hold) hold->Wait(Context::Background());
    std::this_thread::sleep_for(2ms);
    {
      std::lock_guard lk(mu);
      written.emplace_back(text);
    }
    writing = false;
    return Ok();
  }
  std::mutex mu;
  std::vector<std::string> written;
  std::vector<std::optional<TimePoint>> deadlines;
  std::atomic<bool> writing{false}, overlapped{false};
  std::shared_ptr<Signal> hold;
};

struct RoomFixture {
  TempDir dir;
  FakeServices fakes;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  EventLog events;
  std::unique_ptr<App> app;
  explicit RoomFixture(bool fakeClock = true) {
    AppOptions o = testOptions(fakes.all(), dir.path() / "Pelorvane-Client");
    if (fakeClock) o.clock = clock;
    app = App::New(prodConfig(), o);
    app->SetWindowHooks(events.hooks());
    app->initLogger();
  }
};

TEST(WriteWS, ConcurrentWritesAreWholeAndLineTerminated) {
  RoomFixture f(false);  // the waiting writer polls on real time
  auto conn = std::make_shared<RecordingConn>();
  AppTestAccess::setConn(*f.app, conn);
  const TimePoint before = Clock::Real()->Now();
  std::thread a([&] { EXPECT_TRUE(f.app->writeWS(R"({"type":"a"})")); });
  std::thread b([&] { EXPECT_TRUE(f.app->writeWS(R"({"type":"b"})")); });
  a.join();
  b.join();
  const TimePoint after = Clock::Real()->Now();
  EXPECT_FALSE(conn->overlapped);
  std::vector<std::string> got = conn->written;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"{\"type\":\"a\"}\n", "{\"type\":\"b\"}\n"}));
  // Each write set a deadline 3 s ahead, then cleared it.
  ASSERT_EQ(conn->deadlines.size(), 4u);
  for (size_t i = 0; i < 4; i += 2) {
    ASSERT_TRUE(conn->deadlines[i].has_value());
    EXPECT_GE(*conn->deadlines[i], before + 3s);
    EXPECT_LE(*conn->deadlines[i], after + 3s);
    EXPECT_FALSE(conn->deadlines[i + 1].has_value());
  }
}

TEST(WriteWS, BusyWriterTimesOutAfterThreeSeconds) {
  RoomFixture f;
  auto conn = std::make_shared<RecordingConn>();
  AppTestAccess::setConn(*f.app, conn);
  std::unique_lock busy(AppTestAccess::wsWriteMu(*f.app));  // another writer holds the socket
  Result<void> got;
  std::thread waiter([&] { got = f.app->writeWS("{}"); });
  // The waiter polls every 10 ms within its 3 s budget.
  ASSERT_TRUE(f.clock->WaitForTimers(2));
  f.clock->Advance(2990ms);
  std::this_thread::sleep_for(5ms);
  f.clock->Advance(20ms);
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrDeadlineExceeded));
  busy.unlock();
  EXPECT_TRUE(conn->written.empty());
}

TEST(WriteWS, ShellEndingCancelsTheWait) {
  RoomFixture f;
  auto [ctx, cancel] = WithCancel(Context::WithClock(f.clock));
  AppTestAccess::setContext(*f.app, ctx);
  AppTestAccess::setConn(*f.app, std::make_shared<RecordingConn>());
  std::unique_lock busy(AppTestAccess::wsWriteMu(*f.app));
  Result<void> got;
  std::thread waiter([&] { got = f.app->writeWS("{}"); });
  ASSERT_TRUE(f.clock->WaitForTimers(2));
  cancel();
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrCanceled));
}

TEST(WriteWS, ClosingTheAppEndsTheWait) {
  RoomFixture f;  // the fake clock never reaches the budget
  AppTestAccess::setConn(*f.app, std::make_shared<RecordingConn>());
  std::unique_lock busy(AppTestAccess::wsWriteMu(*f.app));
  Result<void> got;
  std::thread waiter([&] { got = f.app->writeWS("{}"); });
  ASSERT_TRUE(f.clock->WaitForTimers(2));
  AppTestAccess::endLife(*f.app);
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrCanceled));
}

TEST(WriteWS, NoSocketDropsTheMessageWithSuccess) {
  RoomFixture f;
  EXPECT_TRUE(f.app->writeWS("{}"));
  EXPECT_TRUE(f.app->writeWSValue(nlohmann::json{{"type", "leave"}}));
}

TEST(SetCurrentGroup, ChangingTheRoomDropsItsState) {
  struct Case {
    const char* rule;
    std::string from, to;
    std::vector<std::string> members;
    bool profiles;
    std::vector<std::string> wantEvents;
    bool cleared;
  };
  const std::vector<Case> cases = {
      {"change with members and profiles", "room-a", "room-b", {"peer"}, true,
       {"members_updated [[]]", "member_profiles_updated [{}]"}, true},
      {"change with nothing to drop", "room-a", "", {}, false, {}, true},
      {"same key keeps everything", "room-a", "room-a", {"peer"}, true, {}, false},
  };
  for (const auto& c : cases) {
    RoomFixture f;
    AppTestAccess::setContext(*f.app, Context::WithClock(f.clock));
    f.app->setCurrentGroup(c.from);
    AppTestAccess::setRoomState(*f.app, c.members, c.profiles, "postgres://x");
    f.events.take();
    f.app->setCurrentGroup(c.to);
    std::vector<std::string> got;
    for (auto& [n, d] : f.events.take()) got.push_back(n + " " + d);
    EXPECT_EQ(got, c.wantEvents) << c.rule;
    EXPECT_EQ(f.app->getCurrentGroup(), c.to) << c.rule;
    EXPECT_EQ(f.app->getPgDSN().empty(), c.cleared) << c.rule;
    EXPECT_EQ(AppTestAccess::adaptivePathVersion(*f.app) == 0, c.cleared) << c.rule;
    if (c.cleared) {
      EXPECT_EQ(AppTestAccess::memberCount(*f.app), 0u) << c.rule;
    }
    // The warm-up hears of every call, changed or not.
    EXPECT_TRUE(f.fakes.rec.has("plugins.notify false")) << c.rule;
  }
}

TEST(SetCurrentGroup, NoEventsBeforeTheShellContextIsStored) {
  RoomFixture f;
  f.app->setCurrentGroup("a");
  AppTestAccess::setRoomState(*f.app, {"peer"}, true, "");
  f.app->setCurrentGroup("b");
  EXPECT_TRUE(f.events.take().empty());
  EXPECT_EQ(AppTestAccess::memberCount(*f.app), 0u);
}

TEST(TerminationQueries, Table) {
  struct Case {
    const char* rule;
    std::optional<TransferTask> task;
    std::optional<std::string> exhaustedReason;  // a relay notice for the task
    bool terminated;
    std::string reason, terminationReason;
    bool active;
  };
  const std::vector<Case> cases = {
      {"no task", std::nullopt, std::nullopt, true, "active_task_nil", "transfer_terminated", false},
      {"terminated with error", TransferTask{"t1", "terminated", " peer_cancelled ", ""}, std::nullopt, true,
       "status_terminated", "peer_cancelled", false},
      {"terminated without error", TransferTask{"t1", "terminated", "", ""}, std::nullopt, true, "status_terminated",
       "user_cancelled", false},
      {"terminated by peer is not counted", TransferTask{"t1", "terminated_by_peer", "", ""}, std::nullopt, false, "",
       "transfer_terminated", true},
      {"sender offline in any stage", TransferTask{"t1", "transferring", "", "P2P"}, "Sender went OFFLINE", true,
       "relay_exhausted(peer_offline)", "peer_offline", true},
      {"pool exhausted in its stage", TransferTask{"t1", "transferring", "", "PGRelay"}, "no relay", true,
       "relay_exhausted(relay_pool_exhausted)", "relay_pool_exhausted", true},
      {"pool exhausted outside its stage", TransferTask{"t1", "transferring", "", "P2P"}, "no relay", false, "",
       "transfer_terminated", true},
      {"running", TransferTask{"t1", "transferring", "", "P2P"}, std::nullopt, false, "", "transfer_terminated", true},
  };
  for (const auto& c : cases) {
    RoomFixture f;
    if (c.task) AppTestAccess::setActiveTask(*f.app, std::make_shared<TransferTask>(*c.task));
    if (c.exhaustedReason) f.app->handleRelayExhausted(common::RelayExhaustedPayload{.task_id = " t1 ", .reason = *c.exhaustedReason});
    auto [terminated, reason] = f.app->isTaskTerminatedWithReason();
    EXPECT_EQ(terminated, c.terminated) << c.rule;
    EXPECT_EQ(reason, c.reason) << c.rule;
    EXPECT_EQ(f.app->terminationReason(), c.terminationReason) << c.rule;
    EXPECT_EQ(f.app->isTaskActive(), c.active) << c.rule;
    EXPECT_EQ(f.app->isTaskTerminated(), c.terminated) << c.rule;
  }
}

TEST(TerminationQueries, LogsEachNewReasonOnce) {
  RoomFixture f;
  for (int i = 0; i < 3; i++) f.app->isTaskTerminated();
  AppTestAccess::setActiveTask(*f.app, std::make_shared<TransferTask>(TransferTask{"t9", "terminated", "", ""}));
  f.app->isTaskTerminated();
  const std::string log = readFile(f.dir.path() / "pelorvane.log");
  auto count = [&](const std::string& s) {
    size_t n = 0;
    for (size_t p = log.find(s); p != std::string::npos; p = log.find(s, p + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("[isTaskTerminated] true reason=active_task_nil task_id=<nil>"), 1u);
  EXPECT_EQ(count("[isTaskTerminated] true reason=status_terminated task_id=t9"), 1u);
}

TEST(RelayExhausted, EmitsTheNoticeAndTheTask) {
  RoomFixture f;
  AppTestAccess::setContext(*f.app, Context::WithClock(f.clock));
  AppTestAccess::setActiveTask(*f.app, std::make_shared<TransferTask>(TransferTask{"t1", "transferring", "", "TunnelPeerRelay"}));
  f.app->handleRelayExhausted(common::RelayExhaustedPayload{.task_id = "t1", .reason = "history not found"});
  f.app->handleRelayExhausted(common::RelayExhaustedPayload{.task_id = "  ", .reason = "x"});  // ignored
  auto ev = f.events.take();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].first, "relay_exhausted");
  EXPECT_EQ(ev[0].second, R"([{"task_id":"t1","reason":"peer_offline"}])");
  EXPECT_EQ(ev[1].first, "task_updated");
  EXPECT_EQ(ev[2].first, "task_connection_updated");
  EXPECT_EQ(App::normalizeRelayExhaustedReason(""), "relay_pool_exhausted");
}

TEST(GlobalStatus, JoinsTheTransferStatusUnlessIdle) {
  RoomFixture f;
  AppTestAccess::setContext(*f.app, Context::WithClock(f.clock));
  f.app->updateGlobalStatus();
  f.app->setSignalingStatus("🟢 已连接");
  f.app->setTransferStatus("传输中");
  f.app->updateGlobalStatus();
  auto ev = f.events.take();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].second, R"(["🔴 未连接"])");
  EXPECT_EQ(ev[1].second, R"(["🟢 已连接 | 传输中"])");
}

}  // namespace
}  // namespace pelorvane::app
