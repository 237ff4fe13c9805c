// Plugin negotiation in one App on the scripted socket and a fake clock:
// own capabilities under the failure memory, the routing of received
// "transport_plugin" messages, the status message and the phase wait.
#include "app/transfer/transfer_fixture.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
using common::TransportPluginCapability;
using common::TransportPluginPayload;
using Caps = std::vector<TransportPluginCapability>;

// Negotiation ids are 32 hex digits: neg(16) is thirty zeros followed by 10.
std::string neg(int i) { return fmt::format("{:032x}", i); }
const std::string kSession(32, 'b');

// Records the retries the App asks about; answers with the scripted cancel.
class RetryServices : public RecordingTransferServices {
 public:
  std::function<void(Error)> retryCancel;
  Recorder asked;
  std::function<void(Error)> AcceptTransportPluginRetryLocked(TransferTask& t,
                                                              const TransportPluginPayload& p) override {
    asked.add(fmt::format("acceptRetry {} {}", t.ID, p.selected_id));
    return retryCancel;
  }
};

// One active task t1 in room-1 whose peer is peer-b, on a fake plugin host. Tests feed it frames
// with send() and see with drain() which of them reached the plugin inbox.
struct PluginCase : TransferFixture {
  std::shared_ptr<RetryServices> retry;
  std::shared_ptr<pelorvane::testing::FakeTransportPluginHost> host =
      std::make_shared<pelorvane::testing::FakeTransportPluginHost>();
  std::shared_ptr<TransferTask> task;

  // The base takes its copy of r before retry moves from it, as bases are initialised ahead of
  // members; fixture and test therefore share one services object.
  explicit PluginCase(std::string direction = "download", std::shared_ptr<RetryServices> r = std::make_shared<RetryServices>())
      : TransferFixture(r), retry(std::move(r)) {
    transfer->plugins = host;
    task = makeTask("t1", "transferring", std::move(direction));
    AppTestAccess::setActiveTask(*app, task);
  }
  // Fills the fields that the phases share with values that fit the active task, so a message is
  // taken unless a test spoils something. Fields of single phases, such as selected_id or
  // wait_seconds, are added by the tests.
  json payload(std::string phase, std::string negotiation = neg(1)) {
    return {{"version", 1},       {"phase", std::move(phase)}, {"target_client_id", me},
            {"task_id", "t1"},    {"offer_id", "offer_t1"},    {"negotiation_id", std::move(negotiation)}};
  }
  void send(json p, std::string sender = "peer-b", std::string group = "room-1") {
    app->dispatchSignalFrame(peer, Frame("transport_plugin", sender, std::move(p), group));
  }
  // Empties the inbox, so each count covers only what came since the last drain. It also makes
  // room, as the inbox holds eight messages.
  std::vector<TransportPluginPayload> drain() {
    auto inbox = app->pluginTransfers().pluginInbox();
    std::vector<TransportPluginPayload> out;
    while (auto p = inbox->TryRecv()) out.push_back(*p);
    return out;
  }
  template <class F>
  auto read(F f) {
    return TransferTestAccess::read(*app, f);
  }
};

TEST(PluginCapabilities, FailedPathsStayOut30Seconds) {
  PluginCase f;
  // etcat has two nodes, each of which fails under its own key; tailcat has none and fails under
  // its plain id.
  f.host->setCapabilities({{"etcat", 1, {"a", "b"}}, {"tailcat", 1, {}}});
  const std::string a = common::TransportPluginPathKey("etcat", "a");
  const std::string b = common::TransportPluginPathKey("etcat", "b");
  EXPECT_EQ(f.app->pluginTransfers().transportPluginCapabilities(),
            (Caps{{"etcat", 1, {"a", "b"}}, {"tailcat", 1, {}}}));

  f.app->pluginTransfers().failTransportPlugin(a, nullptr);
  f.clock->Advance(10s);
  EXPECT_EQ(f.app->pluginTransfers().transportPluginCapabilities(), (Caps{{"etcat", 1, {"b"}}, {"tailcat", 1, {}}}));
  // The plugin's own key is not looked at for a plugin with nodes.
  f.app->pluginTransfers().failTransportPlugin("etcat", nullptr);
  // These two fail at 10 s, a failed at 0 s. A plugin whose nodes have all failed drops out whole;
  // an empty node list would read like a plugin without nodes.
  f.app->pluginTransfers().failTransportPlugin(b, nullptr);
  f.app->pluginTransfers().failTransportPlugin("tailcat", nullptr);
  EXPECT_EQ(f.app->pluginTransfers().transportPluginCapabilities(), Caps{});
  f.clock->Advance(20s);  // a failed 30 s ago, b and tailcat 20 s ago
  EXPECT_EQ(f.app->pluginTransfers().transportPluginCapabilities(), (Caps{{"etcat", 1, {"a"}}}));
  // Now 39 s in: b failed 29 s ago and is still left out. One second later the age is exactly 30
  // s, and that is enough to return.
  f.clock->Advance(9s);  // 29 s
  EXPECT_EQ(f.app->pluginTransfers().transportPluginCapabilities(), (Caps{{"etcat", 1, {"a"}}}));
  f.clock->Advance(1s);  // 30 s
  EXPECT_EQ(f.app->pluginTransfers().transportPluginCapabilities(),
            (Caps{{"etcat", 1, {"a", "b"}}, {"tailcat", 1, {}}}));

  // The peer's list decides what can be negotiated.
  TransferTestAccess::change(*f.app, [&] { f.task->PluginCapabilities = {{"etcat", 1, {"b", "c"}}}; });
  EXPECT_TRUE(f.app->pluginTransfers().canNegotiateServerPlugins(f.task));
  TransferTestAccess::change(*f.app, [&] { f.task->PluginCapabilities = {{"tailcat", 2, {}}}; });
  // The version has to match as well: the peer offers tailcat 2, the App has 1.
  EXPECT_FALSE(f.app->pluginTransfers().canNegotiateServerPlugins(f.task));

  // Without a manager nothing is offered.
  f.transfer->plugins = nullptr;
  EXPECT_TRUE(f.app->pluginTransfers().transportPluginCapabilities().empty());
}

TEST(PluginCapabilities, FailuresOfAForeignTaskAreNotRecordedAndACancelledTaskUndoesItsOwn) {
  PluginCase f;
  const WallTime t0 = f.clock->WallNow();
  f.app->pluginTransfers().failTransportPlugin("etcat", nullptr);  // before the task: stays
  f.clock->Advance(1s);
  // Neither a task that is not active nor a completed one may record a failure, even if the latter
  // carries the active task's id. A time of WallTime{} means that no failure is stored.
  auto foreign = makeTask("t9", "transferring");
  f.app->pluginTransfers().failTransportPlugin("tailcat", foreign);
  EXPECT_EQ(f.app->pluginTransfers().transportPluginHistory("tailcat").first, WallTime{});
  auto done = makeTask("t1", "completed");
  f.app->pluginTransfers().failTransportPlugin("tailcat", done);
  EXPECT_EQ(f.app->pluginTransfers().transportPluginHistory("tailcat").first, WallTime{});

  f.app->pluginTransfers().failTransportPlugin("etcat", f.task);
  f.app->pluginTransfers().failTransportPlugin("tailcat", f.task);
  f.clock->Advance(1s);
  // The task first wrote etcat at t0 + 1 s over the value t0. Its second write at t0 + 2 s moves
  // the failure time but keeps t0 as the value to go back to.
  f.app->pluginTransfers().failTransportPlugin("etcat", f.task);  // keeps the first previous time
  EXPECT_EQ(f.app->pluginTransfers().transportPluginHistory("etcat").first, t0 + 2s);
  EXPECT_EQ(f.read([&] { return f.task->pluginFailureWrites.at("etcat").previous; }), std::optional<WallTime>(t0));

  // Another failure of tailcat after this task's write is not this task's to undo.
  f.clock->Advance(1s);
  f.app->pluginTransfers().failTransportPlugin("tailcat", nullptr);
  // Terminating undoes the task's own writes. etcat still holds the time this task wrote, so it
  // returns to t0; tailcat was overwritten at t0 + 3 s by another failure, so that later time
  // stays.
  ASSERT_TRUE(f.app->TerminateTask());
  EXPECT_EQ(f.app->pluginTransfers().transportPluginHistory("etcat").first, t0);
  EXPECT_EQ(f.app->pluginTransfers().transportPluginHistory("tailcat").first, t0 + 3s);
}

TEST(PluginCapabilities, SelectionMarksTheManagersNode) {
  PluginCase f;
  f.app->pluginTransfers().selectTransportPlugin(common::TransportPluginPathKey("etcat", "a"), 42, f.task);
  // The length 7 is needed because the key joins plugin and node with a zero byte, where a plain
  // literal would end. The selected path comes back even for an id that was not selected, so x
  // will do.
  EXPECT_EQ(f.app->pluginTransfers().transportPluginHistory("x").second, std::string("etcat\0a", 7));
  EXPECT_EQ(f.read([&] { return f.task->LatencyMS; }), 42);
  // Without a task there is no latency to store, and a key without a node marks the plugin with an
  // empty node name, hence the trailing space in the record.
  f.app->pluginTransfers().selectTransportPlugin("tailcat", 7, nullptr);
  EXPECT_EQ(f.host->calls(), (std::vector<std::string>{"MarkSelectedNode etcat a", "MarkSelectedNode tailcat "}));
}

TEST(PluginRouting, EveryMisaddressedFieldIsDropped) {
  // Each row after the first spoils one thing. Every row runs for all three phases on a fixture of
  // its own, so no state carries over.
  struct Row {
    std::string name;
    std::function<void(PluginCase&, json&, std::string& sender, std::string& group)> change;
    bool taken;
  };
  const std::vector<Row> rows = {
      {"addressed right", [](PluginCase&, json&, std::string&, std::string&) {}, true},
      {"other room", [](PluginCase&, json&, std::string&, std::string& g) { g = "room-2"; }, false},
      {"other target", [](PluginCase&, json& p, std::string&, std::string&) { p["target_client_id"] = "x"; }, false},
      {"other task", [](PluginCase&, json& p, std::string&, std::string&) { p["task_id"] = "t2"; }, false},
      {"other offer", [](PluginCase&, json& p, std::string&, std::string&) { p["offer_id"] = "o2"; }, false},
      {"other sender", [](PluginCase&, json&, std::string& s, std::string&) { s = "intruder"; }, false},
      {"malformed", [](PluginCase&, json& p, std::string&, std::string&) { p["version"] = 2; }, false},
      {"completed task",
       [](PluginCase& f, json&, std::string&, std::string&) {
         TransferTestAccess::change(*f.app, [&] { f.task->Status = "completed"; });
       },
       false},
      {"terminated by peer",
       [](PluginCase& f, json&, std::string&, std::string&) {
         TransferTestAccess::change(*f.app, [&] { f.task->Status = "terminated_by_peer"; });
       },
       false},
      {"no task", [](PluginCase& f, json&, std::string&, std::string&) { AppTestAccess::setActiveTask(*f.app, nullptr); },
       false},
  };
  for (const auto& phase : {"offer", "capabilities", "selected"}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(phase) + ": " + r.name);
      // An offer is addressed to the uploading side, the other two phases to the downloading side.
      // With the wrong direction a message could be dropped for that reason and hide what the row
      // is about.
      PluginCase f(phase == std::string("offer") ? "upload" : "download");
      json p = f.payload(phase);
      // phase is a C string here; going through std::string compares the text and not the
      // pointers.
      if (phase == std::string("offer")) {
        p["session_id"] = kSession;
        p["nonce"] = std::string(64, 'c');
      }
      if (phase == std::string("selected")) {
        p["session_id"] = kSession;
        p["selected_id"] = "etcat";
      }
      std::string sender = "peer-b", group = "room-1";
      // Runs after the phase's own fields are set, so that nothing overwrites the row's change.
      r.change(f, p, sender, group);
      f.send(p, sender, group);
      auto got = f.drain();
      ASSERT_EQ(got.size(), r.taken ? 1u : 0u);
      if (r.taken) {
        EXPECT_EQ(got[0].phase, phase);
      }
    }
  }
}

TEST(PluginRouting, CapabilitiesAreTakenOncePerNegotiationAndSixteenAtMost) {
  PluginCase f;
  std::vector<Error> cancels;
  // A file is running under negotiation 1, and its cancel only records the cause.
  TransferTestAccess::change(*f.app, [&] {
    f.task->pluginFileNegotiationID = neg(1);
    f.task->pluginFileCancel = [&](Error e) { cancels.push_back(e); };
  });
  // A peer repeating one frame 10,000 times: one entry, one ID.
  for (int i = 0; i < 10000; i++) f.send(f.payload("capabilities", neg(1)));
  EXPECT_EQ(f.drain().size(), 1u);
  EXPECT_TRUE(cancels.empty());  // the running file's own negotiation

  // A new negotiation cancels the running file of another one.
  f.send(f.payload("capabilities", neg(2)));
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_TRUE(errors::Is(cancels[0], common::ErrTransportFileNegotiationSuperseded));
  EXPECT_EQ(cancels[0].Message(), "transport file negotiation superseded");
  EXPECT_EQ(f.drain().size(), 1u);

  // Ids 3 to 16 bring the remembered ones to sixteen, the limit. Draining after each keeps the
  // inbox of eight from filling up and blurring the effect of that limit.
  for (int i = 3; i <= 16; i++) {
    f.send(f.payload("capabilities", neg(i)));
    f.drain();
  }
  EXPECT_EQ(f.read([&] { return f.task->pluginSeenCapabilitiesIDs.size(); }), 16u);
  EXPECT_FALSE(f.read([&] { return f.task->pluginCapabilitiesOverflow; }));
  const size_t cancelled = cancels.size();
  // The seventeenth reaches the inbox, records nothing and cancels nothing.
  f.send(f.payload("capabilities", neg(17)));
  EXPECT_EQ(f.drain().size(), 1u);
  EXPECT_TRUE(f.read([&] { return f.task->pluginCapabilitiesOverflow; }));
  EXPECT_EQ(f.read([&] { return f.task->pluginSeenCapabilitiesIDs.size(); }), 16u);
  EXPECT_EQ(f.read([&] { return f.task->pluginLatestCapabilitiesID; }), neg(16));
  EXPECT_EQ(cancels.size(), cancelled);

  // A flood of distinct negotiations keeps at most the inbox's eight.
  for (int i = 100; i < 10100; i++) f.send(f.payload("capabilities", neg(i)));
  // Past the limit new ids are no longer remembered, so the size of the inbox is what bounds a
  // flood.
  EXPECT_EQ(f.drain().size(), 8u);
  EXPECT_EQ(f.read([&] { return f.task->pluginSeenCapabilitiesIDs.size(); }), 16u);
}

TEST(PluginRouting, ANewNegotiationDropsAPendingRetryOfAnother) {
  PluginCase f;
  TransportPluginPayload pending;
  pending.negotiation_id = neg(1);
  TransferTestAccess::change(*f.app, [&] { f.task->pluginPendingRetry = pending; });
  // The retry belongs to negotiation 1, so a message of that negotiation leaves it pending; a
  // different one makes it stale.
  f.send(f.payload("capabilities", neg(1)));
  EXPECT_TRUE(f.read([&] { return f.task->pluginPendingRetry.has_value(); }));
  f.send(f.payload("capabilities", neg(2)));
  EXPECT_FALSE(f.read([&] { return f.task->pluginPendingRetry.has_value(); }));
}

TEST(PluginRouting, RetryIsAskedOnlyForTheActiveTaskAndCancelsWithThePeersCause) {
  PluginCase f;
  std::vector<Error> cancels;
  f.retry->retryCancel = [&](Error e) { cancels.push_back(e); };
  json r = f.payload("retry");
  r["session_id"] = kSession;
  r["selected_id"] = "etcat";
  json other = r;
  other["task_id"] = "t2";
  // A retry for another task must be dropped before the service is asked, not after.
  f.send(other);
  EXPECT_TRUE(f.retry->asked.calls().empty());
  f.send(r);
  EXPECT_EQ(f.retry->asked.calls(), std::vector<std::string>{"acceptRetry t1 etcat"});
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].Message(), "peer transport file retry");
  EXPECT_TRUE(f.drain().empty());  // never reaches the inbox
}

TEST(PluginRouting, StartupPhasesGoToTheDownloadsProbeQueueOnly) {
  for (std::string direction : {"upload", "download"}) {
    for (bool requested : {false, true}) {
      SCOPED_TRACE(direction + (requested ? " requested" : ""));
      PluginCase f(direction);
      TransferTestAccess::change(*f.app, [&] { f.task->startupProbeRequested = requested; });
      json w = f.payload("startup_wait");
      w["wait_seconds"] = 30;
      // A hundred waits and one ready are sent, and the count of four below shows the bound of the
      // queue.
      for (int i = 0; i < 100; i++) f.send(w);
      f.send(f.payload("startup_ready"));
      auto q = f.read([&] { return f.task->startupProbeSignals; });
      // Both conditions are needed: an upload, or a download that did not request the startup
      // probe, takes none of these signals.
      const bool taken = direction == "download" && requested;
      size_t n = 0;
      while (q && q->TryRecv()) n++;
      EXPECT_EQ(n, taken ? 4u : 0u);
      EXPECT_TRUE(f.drain().empty());
    }
  }
}

TEST(PluginMessages, PluginSignalFillsTheTaskAndTheWaitKeepsItsPhase) {
  PluginCase f;
  TransportPluginPayload p;
  p.phase = "fallback";
  p.negotiation_id = neg(5);
  // The caller sets only phase and negotiation. Target, task and offer are filled in from the
  // task, and the payload that was sent must parse back with all three.
  ASSERT_TRUE(f.app->pluginTransfers().pluginSignal(Context::Background(), f.task, p));
  auto sent = f.peer->sent("transport_plugin");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].group_key, "room-1");
  EXPECT_EQ(sent[0].sender_id, f.me);
  auto back = common::ParseTransportPluginPayload(sent[0].payload);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->target_client_id, "peer-b");
  EXPECT_EQ(back->task_id, "t1");
  EXPECT_EQ(back->offer_id, "offer_t1");

  auto inbox = f.app->pluginTransfers().pluginInbox();
  auto put = [&](std::string phase, std::string n) {
    TransportPluginPayload q;
    q.phase = std::move(phase);
    q.negotiation_id = std::move(n);
    ASSERT_TRUE(inbox->TrySend(q));
  };
  put("selected", neg(9));  // another negotiation
  put("offer", neg(1));     // another phase
  put("selected", neg(1));
  // The wait skips messages of another negotiation or phase and takes them out of the inbox for
  // good, so what is queued ahead of the match is lost to later waits.
  auto got = f.app->pluginTransfers().waitTransportPluginSignal(Context::Background(), inbox, "selected", neg(1));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->negotiation_id, neg(1));
  EXPECT_FALSE(inbox->Ready());  // the others were discarded
  put("fallback", neg(1));
  // A fallback of the same negotiation ends a wait for selected too, so a caller must look at the
  // phase of what it gets.
  EXPECT_EQ(f.app->pluginTransfers().waitTransportPluginSignal(Context::Background(), inbox, "selected", neg(1))->phase,
            "fallback");
  put("complete", neg(3));
  // An empty negotiation id accepts a message of any negotiation.
  EXPECT_EQ(
      f.app->pluginTransfers().waitTransportPluginSignal(Context::Background(), inbox, "complete", "")->negotiation_id,
      neg(3));

  // The inbox is empty and the context has already ended, so the wait must return with the
  // context's error instead of blocking.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto none = f.app->pluginTransfers().waitTransportPluginSignal(ctx, inbox, "selected", "");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(errors::Is(none.error(), ErrCanceled));
}

TEST(PluginMessages, StatusMessageGolden) {
  PluginCase f;
  // The host lists tailcat first, but the message must have etcat first: the order of the
  // snapshots is not kept.
  common::TransportPluginSnapshot tail;
  tail.ID = "tailcat";
  tail.Enabled = true;
  tail.Version = "0.7.0";
  tail.ProtocolVersion = 1;
  tail.State = "pending";
  // A stage of on-demand goes out as configuration, as the expected text below shows.
  tail.Stage = "on-demand";
  tail.ActualPath = "unknown";
  tail.Runtime = std::string(core::kBuiltinTransportRuntime);
  tail.ControlAPI = 1;
  common::TransportPluginSnapshot et;
  et.ID = "etcat";
  et.ProtocolVersion = 1;
  et.State = "disabled";
  et.Stage = "configuration";
  et.Runtime = "etcat-cli-v1";
  f.host->setSnapshots({tail, et});
  f.app->pluginTransfers().sendTransportPluginStatus(Context::Background());
  // Times that were not set are written as this zero time and not left out. Other unset fields do
  // disappear: etcat has no actualPath and no controlApi in the expected text. The built-in
  // runtime of tailcat is left out as well.
  const std::string zero = "0001-01-01T00:00:00Z";
  const std::string common = R"("observedAt":")" + zero +
                             R"(","observedRxBytes":0,"observedTxBytes":0,"activeSessions":0,"selected":false,)"
                             R"("handshakeMs":0,"goodputMbps":0,"probeGoodputMbps":0,"probeAt":")" +
                             zero + R"(","probeSuccess":false,)";
  const std::string want =
      R"({"type":"transport_plugin_status","group_key":"room-1","sender_id":")" + f.me +
      R"(","payload":{"plugins":[)"
      R"({"id":"etcat","enabled":false,"version":"","protocolVersion":1,"state":"disabled","stage":"configuration",)" +
      common + R"("runtime":"etcat-cli-v1","localDisabled":false},)"
               R"({"id":"tailcat","enabled":true,"version":"0.7.0","protocolVersion":1,"state":"pending",)"
               R"("stage":"configuration","actualPath":"unknown",)" +
      common + R"("controlApi":1,"localDisabled":false}]}})";
  std::vector<std::string> written;
  {
    // The raw lines are shared with the peer's writer, so they are copied under its mutex. The
    // comparison is on exact text, so key order and the closing newline count.
    std::lock_guard lk(f.peer->mu);
    written = f.peer->written;
  }
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], want + "\n");

  // Without a manager: the two plugins of a fresh one.
  f.transfer->plugins = nullptr;
  f.app->pluginTransfers().sendTransportPluginStatus(Context::Background());
  auto sent = f.peer->sent("transport_plugin_status");
  ASSERT_EQ(sent.size(), 2u);
  const json& plugins = (*sent[1].payload)["plugins"];
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0]["id"], "etcat");
  EXPECT_EQ(plugins[1]["state"], "disabled");

  // Outside a room nothing is sent.
  f.app->setCurrentGroup("");
  f.app->pluginTransfers().sendTransportPluginStatus(Context::Background());
  EXPECT_EQ(f.peer->sent("transport_plugin_status").size(), 2u);
}

// The watch runs on the context's clock (real time in these fixtures).
TEST(PluginContext, EndsWhenTheTaskOrTheRoomChanges) {
  struct Row {
    std::string name;
    std::function<void(PluginCase&)> change;
    bool ends;
  };
  const std::vector<Row> rows = {
      {"terminated", [](PluginCase& f) { TransferTestAccess::change(*f.app, [&] { f.task->Status = "terminated"; }); },
       true},
      {"terminated by peer",
       [](PluginCase& f) { TransferTestAccess::change(*f.app, [&] { f.task->Status = "terminated_by_peer"; }); }, true},
      {"another task", [](PluginCase& f) { AppTestAccess::setActiveTask(*f.app, makeTask("t2", "pending")); }, true},
      {"another room", [](PluginCase& f) { f.app->setCurrentGroup("room-2"); }, true},
      // A failed task keeps its context: only its own end cancels it.
      {"failed", [](PluginCase& f) { TransferTestAccess::change(*f.app, [&] { f.task->Status = "failed"; }); }, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    PluginCase f;
    auto [ctx, cancel] = f.app->transportPluginTaskContext(f.task);
    ASSERT_FALSE(ctx.Done());
    r.change(f);
    if (r.ends) {
      // The watch may notice a change a little later and not at once, so the check polls.
      EXPECT_TRUE(eventuallyTrue([&] { return ctx.Done(); }));
    } else {
      // Nothing signals that a context stays open, so real time has to pass before the check means
      // anything.
      std::this_thread::sleep_for(std::chrono::milliseconds(350));
      EXPECT_FALSE(ctx.Done());
    }
    cancel();
  }
  // A task that is not the active one gets an ended context at once.
  PluginCase f;
  auto [ctx, cancel] = f.app->transportPluginTaskContext(makeTask("t7", "pending"));
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace pelorvane::app
