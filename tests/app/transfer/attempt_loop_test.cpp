// The attempt loop on a fake clock with scripted modes.
#include <cstdlib>
#include <future>

#include "app/sanitize_error.h"
#include "core/directchunk/chunk_send.h"
#include "app/transfer/transfer_fixture.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kSmall = int64_t(100) << 20;
constexpr int64_t kLarge = int64_t(600) << 20;

common::P2PAdvertisePayload relayPeer(std::string id) {
  common::P2PAdvertisePayload p;
  p.client_id = std::move(id);
  p.can_relay = true;
  return p;
}

struct LoopCase : TransferFixture {
  std::shared_ptr<TransferTask> task;
  explicit LoopCase(int64_t size = kSmall, std::string direction = "download") {
    task = makeTask("t1", "transferring", direction, size);
    AppTestAccess::setActiveTask(*app, task);
  }
  std::string errorOf(const Status& st) { return st ? std::string("ok") : st.error().Message(); }
};

// Each case sets the room up for one attempt; the modes fail unless told.
TEST(ModeLadder, OneAttemptTable) {
  struct Case {
    const char* rule;
    int64_t size;
    std::function<void(LoopCase&)> setup;
    std::vector<std::string> modes;
    std::string err;
  };
  auto p2p = [](LoopCase& f) { AppTestAccess::setP2P(*f.app, std::make_shared<FakeP2P>(f.fakes.rec)); };
  auto turn = [](LoopCase& f) { f.transfer->turn = {{"turn:127.0.0.1:3478"}, "u", "p"}; };
  auto twoFreshRelays = [](LoopCase& f) {
    f.transfer->relayPeers = {relayPeer("r1"), relayPeer("r2"), relayPeer("r3"), relayPeer("r4")};
    f.transfer->freshProbes = {"r1", "r2"};
  };
  const Case cases[] = {
      {"600 MiB and no route at all", kLarge, [](LoopCase&) {}, {}, "暂时未能连接，正在查找其他可用线路"},
      {"100 MiB runs the database relay twice", kSmall, [](LoopCase&) {}, {"PGRelay", "PGRelay"}, "PGRelay failed"},
      {"the direct error wins over the size text", kLarge, p2p, {"DirectP2P", "DirectP2P"}, "DirectP2P failed"},
      {"a shared plugin alone: the server relay once", kSmall,
       [](LoopCase& f) { f.transfer->sharedPlugin = true; },
       {"Plugin", "PGRelay", "PGRelay"},
       "PGRelay failed"},
      {"TURN first, then the plugins, once", kLarge,
       [&](LoopCase& f) {
         p2p(f);
         turn(f);
       },
       {"DirectP2P", "DirectP2P", "ServerSTUNRelay", "Plugin"},
       "Plugin failed"},
      {"TURN error when no plugin takes it", kLarge,
       [&](LoopCase& f) {
         p2p(f);
         turn(f);
         f.transfer->pluginHandles = false;
       },
       {"DirectP2P", "DirectP2P", "ServerSTUNRelay"},
       "ServerSTUNRelay failed"},
      {"one relay peer is never enough", kLarge,
       [](LoopCase& f) {
         f.transfer->relayPeers = {relayPeer("r1")};
         f.transfer->freshProbes = {"r1"};
       },
       {},
       "暂时未能连接，正在查找其他可用线路"},
      {"two accepting relay peers among the best three", kLarge, twoFreshRelays, {"PeerRelay", "PeerRelay"},
       "PeerRelay failed"},
      {"a success ends the attempt", kSmall,
       [&](LoopCase& f) {
         p2p(f);
         auto n = std::make_shared<std::atomic<int>>(0);
         f.transfer->onMode = [n](const std::string&, const TaskRef&) -> Status {
           return ++*n == 2 ? Ok() : Status(Fail("flaky"));
         };
       },
       {"DirectP2P", "DirectP2P"},
       "ok"},
  };
  for (const auto& c : cases) {
    LoopCase f(c.size);
    c.setup(f);
    Status st = f.app->executeTransfer(f.task);
    EXPECT_EQ(f.transfer->modes(), c.modes) << c.rule;
    EXPECT_EQ(f.errorOf(st), c.err) << c.rule;
  }
}

TEST(ModeLadder, TestOverrideValues) {
  struct Case {
    const char* force;
    int64_t size;
    std::vector<std::string> modes;
    std::string err;
  };
  const Case cases[] = {
      {"pg", kLarge, {}, "暂时未能连接，正在查找其他可用线路"},
      {"pg", kSmall, {"PGRelay", "PGRelay"}, "PGRelay failed"},
      {" p2p_fail_then_pg ", kSmall, {"DirectP2P", "DirectP2P", "PGRelay", "PGRelay"}, "PGRelay failed"},
      {"p2p", kSmall, {"DirectP2P", "DirectP2P"}, "DirectP2P failed"},
  };
  for (const auto& c : cases) {
    LoopCase f(c.size);
    AppTestAccess::setP2P(*f.app, std::make_shared<FakeP2P>(f.fakes.rec));
    f.transfer->turn = {{"turn:127.0.0.1:3478"}, "u", "p"};
    f.transfer->sharedPlugin = true;
    f.transfer->relayPeers = {relayPeer("r1"), relayPeer("r2")};
    f.transfer->freshProbes = {"r1", "r2"};
    setenv(transfer::kForceTransportVar, c.force, 1);
    Status st = f.app->executeTransfer(f.task);
    unsetenv(transfer::kForceTransportVar);
    EXPECT_EQ(f.transfer->modes(), c.modes) << c.force;
    EXPECT_EQ(f.errorOf(st), c.err) << c.force;
  }
  // "p2p" without a manager: the only rung is not usable.
  LoopCase f;
  setenv(transfer::kForceTransportVar, "p2p", 1);
  Status st = f.app->executeTransfer(f.task);
  unsetenv(transfer::kForceTransportVar);
  EXPECT_TRUE(f.transfer->modes().empty());
  EXPECT_EQ(f.errorOf(st), "transport failed after trying all modes");
}

TEST(ModeLadder, CandidatesAnsweringAfterTheDeadlineCountAsNone) {
  LoopCase f(kLarge);
  AppTestAccess::setP2P(*f.app, std::make_shared<FakeP2P>(f.fakes.rec));
  f.transfer->relayPeers = {relayPeer("r1"), relayPeer("r2")};
  f.transfer->freshProbes = {"r1", "r2"};
  f.transfer->sharedPlugin = true;
  Signal entered, release;
  f.transfer->onRelayPeerCount = [&] {
    entered.Fire();
    release.WaitFor(10s);
  };
  auto run = std::async(std::launch::async, [&] { return f.app->executeTransfer(f.task); });
  // The candidate check's timer runs out while the relay count hangs.
  ASSERT_TRUE(entered.WaitFor(10s));
  ASSERT_TRUE(f.clock->WaitForTimers(1));
  f.clock->Advance(1200ms);
  const bool ended = run.wait_for(10s) == std::future_status::ready;
  release.Fire();
  ASSERT_TRUE(ended);
  EXPECT_EQ(f.errorOf(run.get()), "Plugin failed");
  EXPECT_EQ(f.transfer->modes(), (std::vector<std::string>{"Plugin"}));
}

TEST(ModeLadder, PhasesOfAnAttempt) {
  LoopCase f(kLarge);
  AppTestAccess::setP2P(*f.app, std::make_shared<FakeP2P>(f.fakes.rec));
  (void)f.app->executeTransfer(f.task);
  std::vector<std::string> phases;
  for (const auto& e : f.task->connectionDiagnostics->events) phases.push_back(e.phase);
  EXPECT_EQ(phases, (std::vector<std::string>{"network_probe", "candidate_check", "server_unavailable",
                                              "direct_connect", "path_failed", "path_failed"}));
  EXPECT_EQ(f.count("transport_mode", "开始下载"), 1u);
  EXPECT_TRUE(f.transfer->rec.has("handshake 8"));
  EXPECT_EQ(TransferTestAccess::read(*f.app, [&] { return f.task->Transport; }), "DirectP2P");
  // The capability refresh went to the peer and was answered.
  auto refresh = f.peer->sent("file_req");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ((*refresh[0].payload)["capability_refresh"], "request");
}

// Runs the loop on a task of its own; the test moves the clock.
struct RunningLoop : LoopCase {
  explicit RunningLoop(std::string direction = "download") : LoopCase(kSmall, std::move(direction)) {}
  std::future<Status> result;
  void start() {
    result = std::async(std::launch::async, [this] { return app->executeTransferUntilSuccess(task); });
  }
  bool finished() { return result.wait_for(0s) == std::future_status::ready; }
  ~RunningLoop() {
    if (result.valid() && !finished()) AppTestAccess::setActiveTask(*app, nullptr);
    if (result.valid()) advanceUntil(*clock, [&] { return finished(); }, 500ms);
  }
};

TEST(AttemptLoop, WaitsFiveSecondsUpToAttemptFiftyThenTenMoreEach) {
  RunningLoop f;
  // Each attempt tries the database relay twice; the 61st succeeds.
  auto n = std::make_shared<std::atomic<int>>(0);
  f.transfer->onMode = [n](const std::string&, const TaskRef&) -> Status {
    return ++*n >= 121 ? Ok() : Status(Fail("pg down"));
  };
  f.start();
  ASSERT_TRUE(advanceUntil(*f.clock, [&] { return f.finished(); }, 1s, std::chrono::milliseconds(60000)));
  EXPECT_TRUE(f.result.get());
  EXPECT_EQ(f.count("transport_mode", "传输受阻，5s 后自动重试（第 50 次）"), 1u);
  EXPECT_EQ(f.count("transport_mode", "传输受阻，15s 后自动重试（第 51 次）"), 1u);
  EXPECT_EQ(f.count("transport_mode", "传输受阻，105s 后自动重试（第 60 次）"), 1u);
  EXPECT_EQ(f.count("transport_mode", "第 61 次"), 0u);
  // The time between the attempts: at least the wait, plus what the driver
  // spent on the other timers of an attempt.
  std::vector<TimePoint> starts;
  for (size_t i = 0; i < f.transfer->calls.size(); i += 2) starts.push_back(f.transfer->calls[i].second);
  ASSERT_EQ(starts.size(), 61u);
  for (int n : {50, 51, 60}) {
    Duration gap = starts[n] - starts[n - 1];
    EXPECT_GE(gap, transfer::RetryWait(n)) << n;
    EXPECT_LT(gap, transfer::RetryWait(n) + 5s) << n;
  }
  EXPECT_EQ(f.task->connectionDiagnostics->attempt, 61);
}

TEST(AttemptLoop, ATerminationDuringTheWaitEndsItWithin500ms) {
  struct Case {
    const char* rule;
    std::function<void(RunningLoop&)> stop;
    std::string err;
  };
  const Case cases[] = {
      {"no longer the active task", [](RunningLoop& f) { f.app->terminateTransferTask(nullptr); },
       "transfer_terminated"},
      {"still active but relay-exhausted",
       [](RunningLoop& f) {
         f.app->handleRelayExhausted(common::RelayExhaustedPayload{.task_id = "t1", .reason = "sender offline"});
       },
       "user_cancelled"},
  };
  for (const auto& c : cases) {
    RunningLoop f;
    f.start();
    ASSERT_TRUE(advanceUntil(*f.clock, [&] { return f.count("transport_mode", "传输受阻") > 0; }, 100ms)) << c.rule;
    ASSERT_TRUE(f.clock->WaitForTimers(1)) << c.rule;
    c.stop(f);
    f.clock->Advance(500ms);
    ASSERT_EQ(f.result.wait_for(10s), std::future_status::ready) << c.rule;
    EXPECT_EQ(f.errorOf(f.result.get()), c.err) << c.rule;
  }
}

TEST(AttemptLoop, AUserTerminationErrorOrAnExhaustedRelayEndsWithTheAttemptsError) {
  RunningLoop f;
  f.transfer->onMode = [&](const std::string&, const TaskRef&) -> Status {
    f.app->handleRelayExhausted(common::RelayExhaustedPayload{.task_id = "t1", .reason = "sender offline"});
    return Fail("peer_offline");
  };
  f.start();
  ASSERT_EQ(f.result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.errorOf(f.result.get()), "peer_offline");
  // The mark stops the ladder after the first try.
  EXPECT_EQ(f.transfer->modes().size(), 1u);
}

// A download whose sender left the room does not try again while it is away:
// its card says that it waits, and the next attempt starts once the sender is
// back. An upload is not held up by this.
TEST(AttemptLoop, ADownloadWaitsForItsDepartedSender) {
  RunningLoop f;
  auto n = std::make_shared<std::atomic<int>>(0);
  f.transfer->onMode = [n](const std::string&, const TaskRef&) -> Status {
    return ++*n >= 3 ? Ok() : Status(Fail("pg down"));
  };
  AppTestAccess::setDeparted(*f.app, "peer-b", true);
  f.start();
  ASSERT_TRUE(advanceUntil(
      *f.clock, [&] { return f.app->GetTaskConnectionDiagnostics("t1").Phase == "sender_offline"; }, 100ms));
  // Minutes go by without another attempt while the sender is away.
  for (int i = 0; i < 600; ++i) f.clock->Advance(500ms);
  EXPECT_FALSE(f.finished());
  EXPECT_EQ(f.transfer->modes().size(), 2u);
  EXPECT_EQ(f.count("transport_mode", "传输受阻"), 0u);
  EXPECT_EQ(f.app->GetTaskConnectionDiagnostics("t1").PhaseText, "发送方已离开房间，等待对方回来…");

  AppTestAccess::setDeparted(*f.app, "peer-b", false);
  ASSERT_TRUE(advanceUntil(*f.clock, [&] { return f.finished(); }, 500ms, std::chrono::milliseconds(120000)));
  EXPECT_TRUE(f.result.get());
  EXPECT_EQ(f.transfer->modes().size(), 3u);
}

// An upload ends instead of trying again once its receiver stops asking: a
// lost confirmation after the quiet limit since the last request, any other
// failure after the sender's wait limit. A request meanwhile (a request
// written again, an offer, a missing-chunk request) moves the end.
TEST(AttemptLoop, AnUploadItsReceiverNoLongerAsksForEnds) {
  struct Case {
    const char* rule;
    std::string err;           // every mode's error
    std::optional<Duration> askAt;  // a request of the receiver this long after the start
    Duration end;              // no earlier than this after the start
    Duration slack;            // and within this of it: the waits between attempts grow after the 50th
  } cases[] = {
      {"a lost confirmation", "the receiver did not confirm the file", std::nullopt, 30s, 15s},
      {"a lost confirmation asked for again", "the receiver did not confirm the file", 20s, 50s, 15s},
      {"an upload nobody reads", "context deadline exceeded", std::nullopt, 300s, 50s},
      {"an upload nobody reads asked for again", "context deadline exceeded", 100s, 400s, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    RunningLoop f("upload");
    const TimePoint t0 = f.clock->Now();
    // The loop counts from its start: the task came with no request noted.
    TransferTestAccess::change(*f.app, [&] { f.task->PeerID = "receiver"; });
    auto asked = std::make_shared<std::atomic<bool>>(false);
    f.transfer->onMode = [&, asked](const std::string&, const TaskRef&) -> Status {
      if (c.askAt && f.clock->Now() - t0 >= *c.askAt && !asked->exchange(true)) f.app->noteReceiverRequest("receiver");
      if (c.err == "context deadline exceeded") return Fail(c.err);
      return Fail(core::directchunk::ErrUploadNotConfirmed);
    };
    f.start();
    ASSERT_TRUE(advanceUntil(*f.clock, [&] { return f.finished(); }, 1s, std::chrono::milliseconds(60000)));
    EXPECT_EQ(f.errorOf(f.result.get()), "the receiver did not confirm the file");
    // The clock stops moving once the loop returned.
    const Duration took = f.clock->Now() - t0;
    EXPECT_GE(took, c.end);
    EXPECT_LT(took, c.end + c.slack);
  }
}

}  // namespace
}  // namespace pelorvane::app
