// The background warm-up of the plugin components on a fake clock, over the
// recording plugin host: what it prepares and probes, what it skips, how a
// transfer, a reset and a new signalling connection change that.
#include <gtest/gtest.h>

#include <thread>

#include "app/plugins/transport_plugin_setup_fakes.h"
#include "support/eventually.h"

namespace pelorvane::app {
namespace {

using testing::Eventually;

// A connection whose writes succeed and go nowhere. The tests need it only as an object: two
// instances stand for two connections, which is how a new signalling connection is played.
class NullConn : public SignalConn {
 public:
  void SetWriteDeadline(std::optional<TimePoint>) override {}
  Status WriteText(std::string_view) override { return Ok(); }
};

// Harness for one warm-up run. A script sets snaps, builtin and the prepare hook first, then calls
// begin() for the set-up and run() to start the warm-up; the counts come from the calls that the
// factory recorded.
struct Warm : SetupHarness {
  std::vector<common::TransportPluginSnapshot> snaps = {snapshot("etcat", "disabled", false),
                                                        snapshot("tailcat", "pending")};
  bool builtin = false;

  // The hooks go in before start(), so the set-up already meets them. A prepare hook that the test
  // has set stays in place. A failed ASSERT leaves begin() only, not the script that called it.
  void begin() {
    // A preparation that works readies the plugin.
    if (!factory->controller->prepare) {
      factory->controller->prepare = [this](const Context&, std::string_view id) {
        factory->manager->setState(id, "ready");
        return Ok();
      };
    }
    // snaps and builtin are read when the manager is handed over. Changing them later does not
    // touch that manager, so scripts change later states through the manager itself.
    factory->onManager = [this](RecordingManager& m) {
      m.setSnapshots(snaps);
      m.setBuiltinTailcat(builtin);
    };
    start();
    ASSERT_TRUE(initialized());
  }
  void run() { plugins->RunBackgroundComponentWarmup(); }
  size_t prepares(std::string_view id) { return factory->rec.count(fmt::format("prepare {}", id)); }
  size_t probes(std::string_view id) { return factory->rec.count(fmt::format("manager.probe {}", id)); }
  // Waits for at least n, since extra wakes may carry the counter past it.
  bool passes(uint64_t n) {
    return Eventually([&] { return plugins->WarmupPasses() >= n; });
  }
  // Waits for the retry timer of 15 s and lets it fire.
  void retry() {
    // Advancing before the warm-up has armed its timer would be lost: the timer would then fall
    // due 15 s after the new time, and the retry would not come.
    ASSERT_TRUE(clock->WaitForTimerDueIn(kWarmupRetry));
    clock->Advance(kWarmupRetry);
  }
  void enterRoom(std::shared_ptr<SignalConn> conn) {
    // The room is set before the connection, so a pass that the connection wakes already finds the
    // App in a room.
    app->setCurrentGroup("room-1");
    plugins->SetComponentWarmupConnection(conn, true);
  }
  void transfer(std::string status) {
    auto t = std::make_shared<TransferTask>();
    t->ID = "t1";
    t->Status = std::move(status);
    AppTestAccess::setActiveTask(*app, t);
  }
  // Nothing more happens: a wake runs one pass that changes no count.
  void settles() {
    // The count is read before the wake. Read afterwards it could already include the new pass,
    // and the wait for n + 1 would need a further pass that nothing asks for. Callers compare
    // their own counts after this returns.
    const uint64_t n = plugins->WarmupPasses();
    plugins->NotifyComponentWarmup(false);
    ASSERT_TRUE(passes(n + 1));
  }
};

Status failed(const Context&, std::string_view) { return Fail("not installable"); }

TEST(ComponentWarmup, PreparesAndProbesAsTheStateAllows) {
  struct Case {
    const char* name;
    std::function<void(Warm&)> script;
  };
  // Each script gets a Warm that has not begun, so it chooses the order of begin() and run()
  // itself. A failed ASSERT ends that script alone, and the loop goes on to the next case.
  const Case cases[] = {
      {"page ready before the set-up: no warm-up in this run",
       [](Warm& w) {
         // run() comes before begin() here, the reverse of the other cases.
         w.run();
         w.begin();
         w.plugins->NotifyComponentWarmup(true);
         // No event marks a pass that must not happen, so real time is allowed for a wrong one to
         // show up.
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         EXPECT_EQ(w.plugins->WarmupPasses(), 0u);
         EXPECT_EQ(w.prepares("tailcat"), 0u);
       }},
      {"built-in tailcat: etcat is never prepared",
       [](Warm& w) {
         w.builtin = true;
         // Both plugins are pending, as in the next case, so only the built-in flag keeps etcat
         // from being prepared.
         w.snaps = {snapshot("etcat", "pending"), snapshot("tailcat", "pending")};
         w.begin();
         w.run();
         ASSERT_TRUE(w.passes(1));
         w.settles();
         EXPECT_EQ(w.prepares("tailcat"), 1u);
         EXPECT_EQ(w.prepares("etcat"), 0u);
       }},
      {"without the built-in transport both, tailcat first",
       [](Warm& w) {
         w.snaps = {snapshot("etcat", "pending"), snapshot("tailcat", "pending")};
         w.begin();
         w.run();
         ASSERT_TRUE(w.passes(1));
         auto calls = w.factory->rec.list();
         // Gives the position of a call, or the size of the list when it is missing. The order
         // check alone would accept a missing etcat, so the check after it demands that etcat was
         // prepared.
         auto at = [&](std::string_view c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
         EXPECT_LT(at("prepare tailcat"), at("prepare etcat"));
         EXPECT_LT(at("prepare etcat"), long(calls.size()));
       }},
      {"stopped, disabled, locally disabled and not enabled are skipped",
       [](Warm& w) {
         auto local = snapshot("etcat", "pending");
         local.LocalDisabled = true;
         // Two reasons to skip are tried per pass: locally disabled and stopped here, then not
         // enabled and disabled through the manager.
         w.snaps = {local, snapshot("tailcat", "stopped")};
         w.begin();
         w.run();
         ASSERT_TRUE(w.passes(1));
         w.factory->manager->setSnapshots({snapshot("etcat", "pending", false), snapshot("tailcat", "disabled")});
         w.settles();
         EXPECT_EQ(w.prepares("tailcat") + w.prepares("etcat"), 0u);
       }},
      {"a transfer cancels a preparation, which does not count",
       [](Warm& w) {
         std::atomic<int> calls{0};
         // The first preparation blocks until its context ends, which keeps it in progress for the
         // transfer to cancel. Later ones fail at once.
         w.factory->controller->prepare = [&calls](const Context& ctx, std::string_view) -> Status {
           if (calls++ == 0) {
             ctx.Wait();
             return Fail(ctx.Err());
           }
           return Fail("not installable");
         };
         w.begin();
         w.run();
         ASSERT_TRUE(Eventually([&] { return w.prepares("tailcat") == 1; }));
         w.transfer("transferring");
         w.plugins->NotifyComponentWarmup(false);  // the task runner starts
         w.settles();
         EXPECT_EQ(w.prepares("tailcat"), 1u);
         w.transfer("completed");
         w.plugins->NotifyComponentWarmup(false);  // the task runner finished
         // The clock has not moved, so it is the end of the transfer and not the retry timer that
         // brings this preparation.
         ASSERT_TRUE(Eventually([&] { return w.prepares("tailcat") == 2; }));
         w.retry();
         ASSERT_TRUE(Eventually([&] { return w.prepares("tailcat") == 3; }));
         w.settles();
         EXPECT_EQ(w.prepares("tailcat"), 3u);  // two failures after the cancelled one
       }},
      {"two failed preparations, then a reset gives two more",
       [](Warm& w) {
         w.factory->controller->prepare = failed;
         w.begin();
         w.run();
         ASSERT_TRUE(Eventually([&] { return w.prepares("tailcat") == 1; }));
         w.retry();
         ASSERT_TRUE(Eventually([&] { return w.prepares("tailcat") == 2; }));
         w.settles();
         EXPECT_EQ(w.prepares("tailcat"), 2u);
         // Enabling also asks for one preparation of its own, beside the warm-up's.
         ASSERT_TRUE(w.plugins->SetTransportPluginEnabled("tailcat", true).has_value());
         // Two earlier preparations, the one from enabling and the first after the reset make 4.
         // The retry then makes 5.
         ASSERT_TRUE(Eventually([&] { return w.prepares("tailcat") == 4; }));
         w.retry();
         ASSERT_TRUE(Eventually([&] { return w.prepares("tailcat") == 5; }));
         w.settles();
         EXPECT_EQ(w.prepares("tailcat"), 5u);
       }},
      {"a failed probe is retried once; a new connection gives two more",
       [](Warm& w) {
         w.snaps = {snapshot("etcat", "disabled", false), snapshot("tailcat", "ready")};
         w.begin();
         // The probe hook sits on the manager, so it is set after begin() has brought that up, and
         // before run() can start a probe.
         w.factory->manager->probe = [](const Context&, std::string_view id) {
           return std::vector<TransportPluginStartupProbeResult>{{std::string(id), "rejected", "no path"}};
         };
         w.enterRoom(std::make_shared<NullConn>());
         w.run();
         ASSERT_TRUE(Eventually([&] { return w.probes("tailcat") == 1; }));
         w.retry();
         ASSERT_TRUE(Eventually([&] { return w.probes("tailcat") == 2; }));
         w.settles();
         EXPECT_EQ(w.probes("tailcat"), 2u);
         w.plugins->SetComponentWarmupConnection(std::make_shared<NullConn>(), true);
         ASSERT_TRUE(Eventually([&] { return w.probes("tailcat") == 3; }));
         w.retry();
         ASSERT_TRUE(Eventually([&] { return w.probes("tailcat") == 4; }));
         w.settles();
         EXPECT_EQ(w.probes("tailcat"), 4u);
         // Four probes went with a single preparation: neither a failed probe nor the new
         // connection makes the warm-up prepare again.
         EXPECT_EQ(w.prepares("tailcat"), 1u);
       }},
      {"a good probe is not repeated",
       [](Warm& w) {
         w.snaps = {snapshot("etcat", "disabled", false), snapshot("tailcat", "running")};
         w.begin();
         w.enterRoom(std::make_shared<NullConn>());
         w.run();
         ASSERT_TRUE(Eventually([&] { return w.probes("tailcat") == 1; }));
         w.settles();
         EXPECT_EQ(w.probes("tailcat"), 1u);
       }},
      {"outside a room: prepared, not probed",
       [](Warm& w) {
         // The state is "ready" as in the failed-probe case, so the missing room and connection
         // account for the missing probe.
         w.snaps = {snapshot("etcat", "disabled", false), snapshot("tailcat", "ready")};
         w.begin();
         w.run();
         ASSERT_TRUE(w.passes(1));
         w.settles();
         EXPECT_EQ(w.prepares("tailcat"), 1u);
         EXPECT_EQ(w.probes("tailcat"), 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Warm w;
    c.script(w);
  }
}

// A catalog above every desired revision resets the attempts; one that only
// turns a plugin "pending" wakes without reset; a refused one wakes nothing.
TEST(ComponentWarmup, CatalogsWakeItAsTheyChangeThePlugins) {
  Warm w;
  auto tail = snapshot("tailcat", "pending");
  // The bar for a reset: below, catalog 3 only equals it and resets nothing, while catalog 4 lies
  // above it.
  tail.DesiredRevision = 3;
  w.snaps = {snapshot("etcat", "disabled", false), tail};
  // Only tailcat fails, so it can use up its two attempts while etcat can still become ready.
  w.factory->controller->prepare = [&w](const Context&, std::string_view id) -> Status {
    if (id == "tailcat") return Fail("not installable");
    w.factory->manager->setState(id, "ready");
    return Ok();
  };
  w.begin();
  w.run();
  ASSERT_TRUE(Eventually([&] { return w.prepares("tailcat") == 1; }));
  w.retry();
  ASSERT_TRUE(Eventually([&] { return w.prepares("tailcat") == 2; }));
  w.settles();

  // Refused by the controller: no pass at all.
  w.factory->controller->apply = [](const common::TransportPluginCatalog&) { return Fail("refused"); };
  const uint64_t before = w.plugins->WarmupPasses();
  // Revision 9 is above 3 and would reset the attempts if it were accepted, so the refusal alone
  // explains the unchanged pass count.
  w.plugins->ApplyTransportPluginCatalog(catalogOf(9));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(w.plugins->WarmupPasses(), before);
  EXPECT_NE(w.log().find("Transport plugin configuration rejected"), std::string::npos);

  // Same revision, etcat newly pending: a pass without reset.
  w.factory->controller->apply = [&w, tail](const common::TransportPluginCatalog&) {
    // The hook stands in for what an accepted catalog does to the plugins. tailcat keeps its
    // pending state and revision 3.
    w.factory->manager->setSnapshots({snapshot("etcat", "pending"), tail});
    return Ok();
  };
  w.plugins->ApplyTransportPluginCatalog(catalogOf(3));
  ASSERT_TRUE(Eventually([&] { return w.prepares("etcat") == 1; }));
  w.settles();
  // A pass ran with tailcat still pending, yet its two used attempts held it back.
  EXPECT_EQ(w.prepares("tailcat"), 2u);

  // Above every desired revision: tailcat gets new tries.
  w.plugins->ApplyTransportPluginCatalog(catalogOf(4));
  // The third preparation comes without moving the clock, so it stems from the reset and not from
  // a retry timer.
  ASSERT_TRUE(Eventually([&] { return w.prepares("tailcat") == 3; }));
}

}  // namespace
}  // namespace pelorvane::app
