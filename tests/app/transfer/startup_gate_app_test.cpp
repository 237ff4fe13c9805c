#include <gtest/gtest.h>

#include <thread>

#include "app/transfer/transfer_fixture.h"
#include "core/startup/startup_gate.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;

// A download request that cannot be written goes out again every second
// while the task is the room's pending download; the runner starts once it
// went out, and never for a task that stopped being the pending one.
TEST(StartupGateApp, AFailedDownloadRequestIsWrittenAgain) {
  for (bool endsMeanwhile : {false, true}) {
    SCOPED_TRACE(endsMeanwhile);
    TransferFixture f;
    auto task = makeTask("t1", "pending");
    AppTestAccess::setActiveTask(*f.app, task);
    {
      std::lock_guard lk(f.peer->mu);
      f.peer->failWrites = true;
    }
    std::atomic<bool> done{false};
    std::thread begin([&] {
      f.app->beginDownloadAfterStartupProbe(task);
      done = true;
    });
    // Three failed writes, each a second apart.
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(f.clock->WaitForTimerDueIn(1s));
      f.clock->Advance(1s);
    }
    ASSERT_TRUE(f.clock->WaitForTimerDueIn(1s));
    if (endsMeanwhile) {
      TransferTestAccess::change(*f.app, [&] { task->Status = "terminated"; });
    } else {
      std::lock_guard lk(f.peer->mu);
      f.peer->failWrites = false;
    }
    f.clock->Advance(1s);
    begin.join();
    // The runner that starts once the request went out may write a capability refresh of its own.
    auto reqs = f.peer->sent("file_req");
    std::erase_if(reqs, [](const common::SignalMessage& m) { return m.payload->contains("capability_refresh"); });
    EXPECT_EQ(reqs.size(), endsMeanwhile ? 0u : 1u);
    if (!endsMeanwhile) {
      EXPECT_EQ((*reqs[0].payload)["task_id"], "t1");
    }
  }
}

TEST(StartupGateApp, StartupSignalsOnlyFromTheTasksPeerForThisClient) {
  TransferFixture f;
  auto task = makeTask("t1", "pending", "download", core::kStartupProbeGateBytes + 1);
  task->startupProbeRequested = true;
  task->startupProbeSignals = std::make_shared<Chan<common::SignalMessage>>(4);
  AppTestAccess::setActiveTask(*f.app, task);
  auto frame = [&](std::string sender, std::string target, std::string taskID) {
    json p = {{"version", 1},           {"phase", "startup_ready"}, {"target_client_id", target},
              {"task_id", taskID},      {"offer_id", "offer_t1"},   {"negotiation_id", std::string(32, 'a')}};
    return Frame("transport_plugin", sender, p);
  };
  f.feed(frame("intruder", f.me, "t1"));
  f.feed(frame("peer-b", "someone-else", "t1"));
  f.feed(frame("peer-b", f.me, "t2"));
  EXPECT_FALSE(task->startupProbeSignals->Ready());
  f.feed(frame("peer-b", f.me, "t1"));
  EXPECT_TRUE(task->startupProbeSignals->TryRecv());
  // A flood fills the queue and is dropped beyond it, never blocking.
  for (int i = 0; i < 100; i++) f.feed(frame("peer-b", f.me, "t1"));
  int queued = 0;
  while (task->startupProbeSignals->TryRecv()) queued++;
  EXPECT_EQ(queued, 4);
}

}  // namespace
}  // namespace pelorvane::app
