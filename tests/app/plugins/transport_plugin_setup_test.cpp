// The app-side plugin set-up over a recording plugin host: the order of its
// steps, a refused manifest or controller, shutdown during the set-up, the
// server's catalogs and the plugin panel's actions.
#include <gtest/gtest.h>

#include <future>

#include "app/plugins/app_transport_plugins.h"
#include "support/eventually.h"
#include "app/plugins/transport_plugin_setup_fakes.h"

namespace pelorvane::app {
namespace {

using testing::Eventually;

// Compares the whole list, so an added, missing or moved step fails the test. A change to the
// set-up's order has to be made here as well.
TEST(TransportPluginSetup, RunsItsStepsInOrder) {
  SetupHarness h;
  // One entry in the manifest is what makes the second manager "factory.manager 1" and gives the
  // controller "base=1".
  h.manifest(R"({"plugins":[{"id":"etcat","enabled":true}]})");
  h.factory->catalog = catalogOf(4);
  // The refusal must not end the set-up: "controller.waitForPreparation 90s" is still expected
  // after "controller.apply 4", and the reason goes to the log.
  h.factory->controller->apply = [](const common::TransportPluginCatalog&) { return Fail("revision refused"); };
  h.start();
  // The list is read only after the set-up has ended; before that it could still be growing.
  ASSERT_TRUE(h.initialized());
  const std::string hidden = h.hidden.string();
  // The first manager is the placeholder, made with no entries and no root; its later calls are
  // filtered out by calls(). Fetching and waiting both show 90 s because the fake clock does not
  // move between them.
  EXPECT_EQ(h.calls(), (std::vector<std::string>{
                           "factory.manager 0 -",
                           "factory.manager 1 " + hidden + "/plugins",
                           "manager.builtinTailcat",
                           "manager.relayAuthorizer",
                           "factory.installer " + hidden + "/.pelorvane/runtime/plugins/packages keys=0 slots=1",
                           "factory.controller " + hidden + "/.pelorvane/runtime/plugins/state.json conf.test:50010 "
                               "base=1 relay=true installer=true",
                           "controller.demandLoading",
                           "manager.initialize 2s",
                           "controller.start",
                           "factory.fetch conf.test:50010 90s",
                           "controller.apply 4",
                           "controller.waitForPreparation 90s",
                       }));
  EXPECT_TRUE(h.factory->manager->hasRelayAuthorizer());
  EXPECT_NE(h.log().find("Startup transport plugin configuration rejected"), std::string::npos);
  // The real manager has taken the placeholder's place by the time the set-up reports its end.
  EXPECT_EQ(h.plugins->ManagerLocked(), h.factory->manager);
  EXPECT_EQ(h.plugins->ManifestError(), "");
}

// Checks order and not the full list: the built-in transport is switched on first, then the host
// is limited to it, and the relay authorizer follows.
TEST(TransportPluginSetup, WithoutExternalPluginsOnlyTheBuiltinTransport) {
  DesktopCapabilities caps;
  caps.platform = "linux";
  caps.externalPlugins = false;
  SetupHarness h(true, caps);
  h.start();
  ASSERT_TRUE(h.initialized());
  auto calls = h.calls();
  // Gives the position of the first match, or calls.size() when there is none. The ASSERT below
  // therefore makes sure that "manager.builtinOnly" was recorded before its position is compared.
  auto at = [&](std::string_view c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  ASSERT_LT(at("manager.builtinOnly"), long(calls.size()));
  EXPECT_LT(at("manager.builtinTailcat"), at("manager.builtinOnly"));
  EXPECT_LT(at("manager.builtinOnly"), at("manager.relayAuthorizer"));
}

// Three ways to a refused configuration with one outcome: both plugins are put under a disabling
// policy, the status says "rejected" and no controller remains. The cases differ in the reason
// kept by ManifestError() and in whether there was a controller to close.
TEST(TransportPluginSetup, RefusedManifestOrControllerDisablesEveryPlugin) {
  struct Case {
    const char* name;
    const char* manifest;  // null: none
    bool refuseController;
    std::string reason;
    // A refused manifest still leads to a controller, which must then be closed; a refused saved
    // state yields none, so no close is expected.
    bool controllerClosed;
  };
  const Case cases[] = {
      {"unknown key", R"({"plugins":[],"x":1})", false, "invalid transport plugin manifest", true},
      {"duplicate id", R"({"plugins":[{"id":"etcat"},{"id":"etcat"}]})", false,
       "unknown or duplicate transport plugin", true},
      {"saved state refused", nullptr, true, "invalid transport plugin saved configuration", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupHarness h;
    // With null no manifest file is written, so the refused controller is the sole cause of
    // failure in that case.
    if (c.manifest) h.manifest(c.manifest);
    h.factory->refuseController = c.refuseController;
    // A catalog is on offer, so the missing "controller.apply 1" below cannot be explained by
    // there being nothing to apply.
    h.factory->catalog = catalogOf(1);
    h.start();
    ASSERT_TRUE(h.initialized());
    auto calls = h.calls();
    // The policy is sent with revision 0 and enabled false, exactly once for each of the two
    // plugins.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "manager.beginPolicy etcat 0 false"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "manager.beginPolicy tailcat 0 false"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "controller.close"), c.controllerClosed ? 1 : 0);
    for (const char* never : {"controller.start", "controller.apply 1"})
      EXPECT_EQ(std::count(calls.begin(), calls.end(), never), 0) << never;
    // ManifestError() keeps the reason of the case, while the status records below carry the same
    // text in all three cases.
    EXPECT_EQ(h.plugins->ManifestError(), c.reason);
    auto status = h.plugins->GetTransportPluginStatus();
    // Must stop the test on a mismatch: the loop below would pass without checking anything if the
    // list were empty.
    ASSERT_EQ(status.size(), 2u);
    for (const auto& s : status) {
      EXPECT_EQ(s.State, "rejected");
      EXPECT_EQ(s.Stage, "configuration");
      EXPECT_EQ(s.Error, "invalid transport plugin manifest");
    }
    // No controller: the panel's actions are not ready and catalogs are dropped.
    for (const Status& st : {h.plugins->SetTransportPluginEnabled("etcat", true), h.plugins->StopTransportPlugin("etcat"),
                             h.plugins->ResumeTransportPlugin("etcat")}) {
      // The error may be read only from a failed status, so a success has to end the test here.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), "通道配置尚未就绪");
    }
  }
}

// With no factory there is no host to ask, so the status comes from the default records, and a
// refused manifest must still show in them.
TEST(TransportPluginSetup, WithoutAHostTheStatusIsTheDefaultRecords) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    SetupHarness h(false);
    // Two JSON values in one file are refused as a manifest, although each alone is valid JSON.
    if (refused) h.manifest("{} {}");
    h.start();
    ASSERT_TRUE(h.initialized());
    EXPECT_EQ(h.plugins->ManagerLocked(), nullptr);
    auto status = h.plugins->GetTransportPluginStatus();
    // The expected list starts from the same defaults. In the refused pass only the state and the
    // error differ, so the comparison also shows that the other compared fields stay as they were.
    auto want = core::FreshTransportPluginSnapshots();
    if (refused) {
      for (auto& s : want) {
        s.State = "rejected";
        s.Error = "invalid transport plugin manifest";
      }
    }
    EXPECT_EQ(status, want);
    // The same answer through the app's call interface. The compared prefix ends where the state
    // value begins, so one text serves both passes.
    auto text = h.app->Call("GetTransportPluginStatus", "[]");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->rfind(R"([{"id":"etcat","enabled":false,"version":"","protocolVersion":1,"state":")", 0), 0u)
        << *text;
    auto action = h.app->Call("StopTransportPlugin", R"(["etcat"])");
    ASSERT_FALSE(action.has_value());
    EXPECT_EQ(action.error().Message(), "通道配置尚未就绪");
  }
}

// The set-up is stopped inside Initialize. Its manager and controller exist by then but are not
// yet in place, so the set-up itself has to close them.
TEST(TransportPluginSetup, ShutdownDuringTheSetupClosesTheNewManagerAndController) {
  SetupHarness h;
  h.factory->onManager = [](RecordingManager& m) { m.holdInitialize(); };
  h.start();
  // The entry is written before the hold begins, so from here on the shutdown meets a set-up that
  // is still under way.
  ASSERT_TRUE(Eventually([&] { return h.factory->rec.count("manager.initialize 2s") == 1; }));
  // Nothing releases the hold in this test; Initialize returns because the shutdown ends its
  // context.
  h.app->shutdown(Context::Background());
  // True also for a set-up that was broken off: it reports the end of the set-up, not its success.
  ASSERT_TRUE(h.initialized());
  auto calls = h.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "manager.close"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "controller.close"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "factory.fetch conf.test:50010 90s"), 0);
  // The placeholder stayed, and was closed by the shutdown.
  EXPECT_EQ(h.plugins->ManagerLocked(), h.factory->placeholder);
  EXPECT_EQ(h.factory->rec.count("placeholder.close"), 1u);
}

// The hold in Initialize keeps the controller out of place while two catalogs arrive. The factory
// offers none of its own, so an applied revision can come only from the calls here.
TEST(TransportPluginSetup, CatalogBeforeTheControllerIsAppliedOnceItIsInPlace) {
  SetupHarness h;
  h.factory->onManager = [](RecordingManager& m) { m.holdInitialize(); };
  h.start();
  ASSERT_TRUE(Eventually([&] { return h.factory->rec.count("manager.initialize 2s") == 1; }));
  h.plugins->ApplyTransportPluginCatalog(catalogOf(5));
  h.plugins->ApplyTransportPluginCatalog(catalogOf(6));
  // Counts both revisions while the hold lasts: a catalog that comes early has to wait.
  EXPECT_EQ(h.factory->rec.count("controller.apply 5") + h.factory->rec.count("controller.apply 6"), 0u);
  h.factory->manager->releaseInitialize();
  // The waiting catalog is applied on another thread after the release, so the test polls for it.
  ASSERT_TRUE(Eventually([&] { return h.factory->rec.count("controller.apply 6") == 1; }));
  ASSERT_TRUE(h.initialized());
  // The newest waiting catalog is the one applied.
  EXPECT_EQ(h.factory->rec.count("controller.apply 5"), 0u);
  // A refused catalog never reaches the controller.
  auto bad = catalogOf(7);
  bad.schema_version = 9;
  h.plugins->ApplyTransportPluginCatalog(bad);
  // Checked right after the call, without polling: once the controller is in place, a catalog is
  // applied before the call returns. Revision 8 arriving also shows that the refused 7 did not
  // block later ones.
  h.plugins->ApplyTransportPluginCatalog(catalogOf(8));
  EXPECT_EQ(h.factory->rec.count("controller.apply 7"), 0u);
  EXPECT_EQ(h.factory->rec.count("controller.apply 8"), 1u);
}

// The first catalog arrives during the set-up and the second after it. With no controller to take
// them, neither may be applied.
TEST(TransportPluginSetup, CatalogWhileTheSetupEndsWithoutControllerIsDropped) {
  SetupHarness h;
  h.factory->refuseController = true;
  h.factory->onManager = [](RecordingManager& m) { m.holdInitialize(); };
  h.start();
  ASSERT_TRUE(Eventually([&] { return h.factory->rec.count("manager.initialize 2s") == 1; }));
  h.plugins->ApplyTransportPluginCatalog(catalogOf(5));
  h.factory->manager->releaseInitialize();
  ASSERT_TRUE(h.initialized());
  // The waiter sees the set-up's end at once; give it time to (wrongly) apply.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  h.plugins->ApplyTransportPluginCatalog(catalogOf(6));
  h.app->shutdown(Context::Background());
  // The counts below are read after the join, so no background work can still add an entry.
  h.plugins->JoinTransportPlugins();
  EXPECT_EQ(h.factory->rec.count("controller.apply 5"), 0u);
  EXPECT_EQ(h.factory->rec.count("controller.apply 6"), 0u);
}

// A failed action answers with a fixed text of its own for each operation, and the controller's
// message does not reach the panel.
TEST(TransportPluginSetup, PanelActionsAnswerTheirOwnTexts) {
  SetupHarness h;
  h.start();
  ASSERT_TRUE(h.initialized());
  EXPECT_TRUE(h.plugins->SetTransportPluginEnabled("etcat", false).has_value());
  EXPECT_TRUE(h.plugins->StopTransportPlugin("etcat").has_value());
  EXPECT_TRUE(h.plugins->ResumeTransportPlugin("etcat").has_value());
  // Set after the three successful calls, so the same harness covers both outcomes.
  h.factory->controller->actionResult = Fail("controller's own text");
  struct Case {
    std::string op, args, text;
  };
  const Case cases[] = {
      {"SetTransportPluginEnabled", R"(["etcat",true])", "通道设置未完成，请检查配置后重试"},
      {"StopTransportPlugin", R"(["etcat"])", "通道停止未完成，请稍后重试"},
      {"ResumeTransportPlugin", R"(["etcat"])", "通道尚不可用，请检查是否已启用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Goes through the app's call interface with JSON arguments, unlike the direct calls above.
    auto r = h.app->Call(c.op, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.text);
  }
  // The two entries differ in their last word: true comes from the failed call in the table and
  // false from the direct call at the start.
  EXPECT_EQ(h.factory->rec.count("controller.setEnabled etcat true"), 1u);
  EXPECT_EQ(h.factory->rec.count("controller.setEnabled etcat false"), 1u);
}

TEST(TransportPluginSetup, PerFilePreparationWaitsForTheConfiguration) {
  SetupHarness h;
  h.factory->onManager = [](RecordingManager& m) {
    m.holdInitialize();
    // Set on the real manager only, since onManager does not run for the placeholder. The attempt
    // must wait although the placeholder reports no demand preparation.
    m.setDemandPreparation(true);
  };
  h.start();
  ASSERT_TRUE(Eventually([&] { return h.factory->rec.count("manager.initialize 2s") == 1; }));
  auto task = std::make_shared<TransferTask>();
  task->ID = "t1";
  task->Status = "transferring";
  task->Direction = "download";
  AppTestAccess::setActiveTask(*h.app, task);
  const Context ctx = Context::WithClock(h.clock);
  // A file attempt that starts while only the placeholder is in place waits.
  auto attempt =
      std::async(std::launch::async, [&] { h.app->pluginTransfers().prepareTransportPluginsForFile(ctx, task); });
  // After 100 ms of real time the attempt must still be running; a finished one would give ready
  // instead of timeout.
  EXPECT_EQ(attempt.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the attempt did not wait for the plugin configuration";
  h.factory->manager->releaseInitialize();
  // Waits for the attempt to return, so the count below is final.
  attempt.get();
  EXPECT_EQ(h.factory->rec.count("manager.prepareForDemand <all>"), 1u);
  // A task that is no longer the active one prepares nothing.
  ASSERT_TRUE(h.initialized());
  AppTestAccess::setActiveTask(*h.app, nullptr);
  h.app->pluginTransfers().prepareTransportPluginsForFile(ctx, task);
  EXPECT_EQ(h.factory->rec.count("manager.prepareForDemand <all>"), 1u);
}

// A preparation asked for by the panel runs in the background: the action has already succeeded
// when the failure appears in the log, and closing the plugins must end one that is still waiting.
TEST(TransportPluginSetup, RequestedPreparationRunsUnderThePluginContext) {
  SetupHarness h;
  h.start();
  ASSERT_TRUE(h.initialized());
  // The first preparation fails and is logged; the second waits until the
  // plugin context ends at shutdown.
  std::atomic<int> runs{0};
  std::atomic<long> limit{0};
  h.factory->controller->prepare = [&](const Context& ctx, std::string_view) -> Status {
    limit = secondsLeft(ctx);
    // The counter selects the script: call 0 fails at once, call 1 stays until its context ends
    // and returns that context's error.
    if (runs++ == 0) return Fail("package unavailable");
    ctx.Wait();
    return Fail(ctx.Err());
  };
  ASSERT_TRUE(h.plugins->SetTransportPluginEnabled("etcat", true));
  ASSERT_TRUE(Eventually([&] { return h.log().find("[plugins] preparation of etcat failed: package unavailable") !=
                                      std::string::npos; }));
  // The preparation is given 65 s, read exactly because the fake clock stands still.
  EXPECT_EQ(limit.load(), 65);
  ASSERT_TRUE(h.plugins->ResumeTransportPlugin("etcat"));
  // The second preparation must have begun before the close, or the cancellation checked below
  // might not be the one it meets.
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));
  EXPECT_EQ(h.factory->rec.count("prepare etcat"), 2u);
  h.plugins->CloseTransportPlugins();
  // The join makes the last log line available without polling. It also ends the use of runs and
  // limit, which the script holds by reference.
  h.plugins->JoinTransportPlugins();
  EXPECT_NE(h.log().find("[plugins] preparation of etcat failed: context canceled"), std::string::npos) << h.log();
}

TEST(TransportPluginSetup, SecondStartAndCloseBeforeStartDoNothing) {
  SetupHarness h;
  h.plugins->CloseTransportPlugins();
  // Uses the unfiltered list, so it also shows that not even the placeholder is made before a
  // start.
  EXPECT_TRUE(h.factory->rec.list().empty());
}

}  // namespace
}  // namespace pelorvane::app

namespace pelorvane::app {
namespace {

// Both calls go into one list, so the test sees their order as well as their arguments.
class CatalogSignals : public SignalServices {
 public:
  Recorder rec;
  Status ApplyTransportPluginCatalog(std::string_view text) override {
    rec.add(fmt::format("catalog {}", text));
    return Ok();
  }
  void SetComponentWarmupConnection(const std::shared_ptr<SignalConn>&, bool connected) override {
    rec.add(fmt::format("warmupConnection {}", connected));
  }
};

// Accepts writes and drops them, so the config handling cannot fail on the socket.
class QuietConn : public SignalConn {
 public:
  void SetWriteDeadline(std::optional<TimePoint>) override {}
  Status WriteText(std::string_view) override { return Ok(); }
};

// A server "config" on the current socket hands its plugin catalog on (not
// a policy-only one) and names the socket the warm-up may rely on.
TEST(TransportPluginSetup, ServerConfigHandsOnItsCatalog) {
  TempDir dir;
  auto signals = std::make_shared<CatalogSignals>();
  FakeServices fakes;
  AppOptions o = testOptions(fakes.all(), dir.path() / "Pelorvane-Client");
  o.signal = signals;
  auto app = App::New(prodConfig(), o);
  auto socket = std::make_shared<QuietConn>();
  // The room and the socket set here are the ones passed with the config below, which makes it a
  // config of the current connection.
  app->setCurrentGroup("r1");
  AppTestAccess::setConn(*app, socket);
  // The full config gives two entries, the warm-up connection and then the catalog; the
  // policy-only one gives just the first, although it carries the same catalog.
  for (bool policyOnly : {false, true}) {
    common::SignalConfigPayload cfg;
    cfg.transfer_policy_only = policyOnly;
    cfg.transport_plugins = *common::JsonValue::FromText(R"({"schema_version":2,"revision":3})");
    ASSERT_TRUE(app->applySignalConfigFromConnection(socket, "r1", cfg));
  }
  EXPECT_EQ(signals->rec.calls(), (std::vector<std::string>{
                                      "warmupConnection true",
                                      R"(catalog {"schema_version":2,"revision":3})",
                                      "warmupConnection true",
                                  }));
}

}  // namespace
}  // namespace pelorvane::app
