// One plugin attempt of one App against a scripted peer on a fake clock:
// the phase table's edge cases, the retry hand-off, the node retry and the
// per-file preparation. Paths and children go through the fake host.
#include <future>
#include <map>

#include "app/direct/room_peer_session.h"
#include "app/plugins/plugin_attempts.h"
#include "app/transfer/transfer_fixture.h"
#include "base/crypto.h"
#include "base/scope_exit.h"
#include "core/p2p/p2p_manager.h"
#include "support/eventually.h"
#include "support/memory_part_store.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
using common::TransportPluginCandidate;
using common::TransportPluginCapability;
using common::TransportPluginPayload;
using core::TransportPluginHostCapability;
using pelorvane::testing::FakeTransportPluginHost;
using pelorvane::testing::PluginChildCounts;
using pelorvane::testing::PluginChildren;
using Caps = std::vector<TransportPluginCapability>;

// Zero-pads to 32 hex digits, so neg(1) is 31 zeros and a 1, and neg(16) ends in "10". That is the
// same length as the negotiation ids the App generates itself, which a test below checks.
std::string neg(int i) { return fmt::format("{:032x}", i); }
// The session id of every scripted message that is not answering an offer made by the App. A later
// "complete" or "retry" has to carry the same value as the offer or file context it refers to.
const std::string kSession(32, 'b');
std::string err(const Status& s) { return s ? std::string("ok") : s.error().Message(); }
// Folds both halves of a stage result into one string, so a single comparison covers them.
// "false/ok" means the stage was not handled and gave no error, which differs from "false/"
// followed by a message.
std::string err(const StageResult& r) { return fmt::format("{}/{}", r.handled, err(r.result)); }

// The App's own retry rule for received "retry" messages.
class AttemptServices : public RecordingTransferServices {
 public:
  // Null until the fixture has built the App, because the services object must exist before the
  // App that is constructed with it.
  std::atomic<App*> app{nullptr};
  // Forwards to the App's real rule so that a "retry" frame sent through the dispatcher reaches
  // the code under test. Outside the App's lifetime it returns an empty function.
  std::function<void(Error)> AcceptTransportPluginRetryLocked(TransferTask& t,
                                                              const TransportPluginPayload& p) override {
    App* a = app.load();
    return a ? a->pluginTransfers().acceptTransportPluginRetryLocked(t, p) : nullptr;
  }
};

// A wire's stream over a connection the test shares with a listener.
class SharedTestConn : public core::pluginwire::TransportPluginConn {
 public:
  // The wire takes sole ownership of its connection through a unique_ptr, while Accept hands out a
  // shared one. This adapter is what the wire owns, and it forwards each call to the shared
  // connection.
  explicit SharedTestConn(std::shared_ptr<core::pluginwire::TransportPluginConn> c) : c_(std::move(c)) {}
  Result<size_t> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  Result<size_t> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Status Close() override { return c_->Close(); }

 private:
  std::shared_ptr<core::pluginwire::TransportPluginConn> c_;
};

// One App with one active task "t1", a fake plugin host on the App's side, and helpers that play
// the peer by injecting signal frames and reading back what the App sent. Waits inside the App run
// on the fake clock, while the helpers poll in real time.
struct AttemptCase : TransferFixture {
  std::shared_ptr<AttemptServices> services;
  std::shared_ptr<FakeTransportPluginHost> host = std::make_shared<FakeTransportPluginHost>();
  pelorvane::testing::TempDir logs;
  PluginChildren how;
  // Counts children and listeners started by the test in the peer's role. They are kept apart from
  // the host's own counts so that a leak on either side shows up in clean().
  std::shared_ptr<PluginChildCounts> peerCounts = std::make_shared<PluginChildCounts>();
  TaskRef task;
  Context ctx;

  // The base is initialised before the members, so it receives its copy of the services pointer
  // before the member initialiser moves from the parameter. Swapping which of the two moves would
  // leave the later one with null.
  AttemptCase(std::string direction, std::vector<TransportPluginHostCapability> local, Caps peerCaps,
              std::shared_ptr<AttemptServices> s = std::make_shared<AttemptServices>())
      : TransferFixture(s), services(std::move(s)), ctx(Context::WithClock(clock)) {
    services->app = app.get();
    transfer->plugins = host;
    host->setCapabilities(std::move(local));
    how.program = std::string(PV_BINARY_DIR) + "/tests/support/pv-test-plugin";
    how.logDir = logs.path().string();
    task = makeTask("t1", "transferring", std::move(direction), 4096);
    // This is the peer's list as the task knows it. Together with the host's local list it decides
    // which plugins and nodes are common to both ends.
    task->PluginCapabilities = std::move(peerCaps);
    // File contexts are refused for a task that is not the active one, so this must happen before
    // a test asks for one.
    AppTestAccess::setActiveTask(*app, task);
  }
  // Runs before the base releases the App, so a late call to the retry hook finds null and not a
  // dangling pointer.
  ~AttemptCase() { services->app = nullptr; }

  // The fields shared by all phases, addressed to this client and matching the fixture's task and
  // offer. Phase-specific fields such as session_id or candidates are added by the caller.
  nlohmann::json payload(std::string phase, std::string negotiation) {
    return {{"version", 1},    {"phase", std::move(phase)}, {"target_client_id", me},
            {"task_id", "t1"}, {"offer_id", "offer_t1"},    {"negotiation_id", std::move(negotiation)}};
  }
  // Enters through the normal frame dispatcher as "peer-b" in "room-1". Tests that check task
  // state directly after this call rely on the dispatcher having handled the frame by the time it
  // returns.
  void send(nlohmann::json p) { app->dispatchSignalFrame(peer, Frame("transport_plugin", "peer-b", std::move(p), "room-1")); }
  // An empty phase selects all plugin messages. Messages that do not parse are skipped, so a count
  // taken from this list covers well-formed payloads alone.
  std::vector<TransportPluginPayload> sent(std::string_view phase = {}) {
    std::vector<TransportPluginPayload> out;
    for (const auto& m : peer->sent("transport_plugin")) {
      auto p = common::ParseTransportPluginPayload(m.payload);
      if (p && (phase.empty() || p->phase == phase)) out.push_back(*p);
    }
    return out;
  }
  // Polls for up to 20 s of real time without moving the fake clock, so waiting here cannot run
  // out one of the App's own bounds. Gives the first message of that phase, or nullopt when none
  // arrives.
  std::optional<TransportPluginPayload> await(std::string_view phase) {
    if (!pelorvane::testing::Eventually([&] { return !sent(phase).empty(); }, 20s)) return std::nullopt;
    return sent(phase).front();
  }
  // Answers the sender's "capabilities" with an offer of one listening path.
  std::optional<TransportPluginPayload> offerOne(const core::TransportPluginEndpoint& ep) {
    // The negotiation id is chosen by the sender, so the offer can be built only after its
    // "capabilities" has been seen. The same message is returned because callers need that id for
    // later phases.
    auto caps = await("capabilities");
    if (!caps) return caps;
    nlohmann::json offer = payload("offer", caps->negotiation_id);
    offer["session_id"] = kSession;
    offer["nonce"] = std::string(64, 'c');
    offer["candidates"] = {{{"id", "etcat"}, {"address", ep.Address}, {"port", ep.Port}}};
    send(offer);
    return caps;
  }
  bool called(std::string_view prefix) {
    for (const auto& c : host->calls())
      if (c.starts_with(prefix)) return true;
    return false;
  }
  // Children exit asynchronously, so the four counts are polled until all are zero. The test must
  // close its own listeners first, or peerCounts keeps this from becoming true.
  bool clean() {
    return pelorvane::testing::Eventually(
        [&] {
          return host->liveChildren() == 0 && host->liveListeners() == 0 && peerCounts->children == 0 &&
                 peerCounts->listeners == 0;
        },
        20s);
  }
  template <class F>
  auto read(F f) {
    return TransferTestAccess::read(*app, f);
  }
};

// ---------------------------------------------------------------- the attempt

TEST(PluginAttempt, DirectFailedTenSecondsAgoSendsNothingAndTheReceiverWaits45s) {
  AttemptCase up("upload", {{"direct", 1, {}}}, {{"direct", 1, {}}});
  // Marks "direct" as failed. Ten seconds later the mark still holds, so the one common plugin is
  // skipped and the sender returns without an error before sending even its "capabilities".
  up.app->pluginTransfers().failTransportPlugin("direct", nullptr);
  up.clock->Advance(10s);
  const StageResult r = up.app->pluginTransfers().sendViaTransportPlugins(up.ctx, up.task);
  EXPECT_EQ(err(r), "false/ok");
  EXPECT_TRUE(up.sent().empty());

  // A separate App that knows nothing of the sender's failure. It waits for a "capabilities"
  // message that never comes, as the real receiver would opposite the silent sender above.
  AttemptCase down("download", {{"direct", 1, {}}}, {{"direct", 1, {}}});
  const TimePoint start = down.clock->Now();
  auto f = std::async(std::launch::async,
                      [&] { return down.app->pluginTransfers().receiveViaTransportPlugins(down.ctx, down.task); });
  // The attempt runs on another thread and its wait is on the fake clock, so time is pushed
  // forward from here until the future is ready. The elapsed fake time then shows that it did not
  // give up before 45 s.
  ASSERT_TRUE(advanceUntil(*down.clock, [&] { return f.wait_for(0s) == std::future_status::ready; }, 1s));
  EXPECT_EQ(err(f.get()), "false/context deadline exceeded");
  EXPECT_GE(down.clock->Now() - start, 45s);
}

TEST(PluginAttempt, NoCommonPluginFallsBackBothWays) {
  AttemptCase down("download", {{"tailcat", 1, {}}}, {{"etcat", 1, {}}});
  auto f = std::async(std::launch::async,
                      [&] { return down.app->pluginTransfers().receiveViaTransportPlugins(down.ctx, down.task); });
  nlohmann::json caps = down.payload("capabilities", neg(1));
  caps["capabilities"] = {{{"id", "etcat"}, {"protocol_version", 1}}};
  // The receiving thread may not have started waiting yet. The message stays in the plugin inbox
  // until an attempt takes it, so the order does not matter.
  down.send(caps);
  // tailcat here and etcat there leave nothing in common. The receiver answers with "fallback"
  // under the sender's negotiation id and reports no error, since nothing was tried.
  EXPECT_EQ(err(f.get()), "false/ok");
  auto fb = down.sent("fallback");
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].negotiation_id, neg(1));

  AttemptCase up("upload", {{"etcat", 1, {}}}, {{"etcat", 1, {}}});
  auto g = std::async(std::launch::async,
                      [&] { return up.app->pluginTransfers().sendViaTransportPlugins(up.ctx, up.task); });
  auto sentCaps = up.await("capabilities");
  ASSERT_TRUE(sentCaps);
  EXPECT_EQ(sentCaps->capabilities, (Caps{{"etcat", 1, {}}}));
  EXPECT_EQ(sentCaps->negotiation_id.size(), 32u);
  // A "fallback" in place of an offer ends the sender's attempt with an error, and the sender
  // still sends one "fallback" of its own under the same id.
  up.send(up.payload("fallback", sentCaps->negotiation_id));
  EXPECT_EQ(err(g.get()), "false/optional transport offer unavailable");
  auto back = up.sent("fallback");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].negotiation_id, sentCaps->negotiation_id);
}

TEST(PluginAttempt, AnOfferedCandidateOutsideTheCommonListIsNeverDialled) {
  AttemptCase up("upload", {{"etcat", 1, {"a"}}, {"tailcat", 1, {}}}, {{"etcat", 1, {"a"}}});
  auto g = std::async(std::launch::async,
                      [&] { return up.app->pluginTransfers().sendViaTransportPlugins(up.ctx, up.task); });
  auto caps = up.await("capabilities");
  ASSERT_TRUE(caps);
  nlohmann::json offer = up.payload("offer", caps->negotiation_id);
  offer["session_id"] = kSession;
  offer["nonce"] = std::string(64, 'c');
  // The common list is etcat through node a. The tailcat candidate is available locally but is not
  // among the peer's plugins, and node z of etcat is in neither list, so both must be dropped
  // before dialling.
  offer["candidates"] = {{{"id", "tailcat"}, {"address", "outside-address-000000000000"}, {"port", 4000}},
                         {{"id", "etcat"}, {"node_id", "z"}, {"address", "outside-address-000000000000"}, {"port", 4001}}};
  up.send(offer);
  EXPECT_EQ(err(g.get()), "false/no optional transport passed application probe");
  EXPECT_FALSE(up.called("Dial"));
  EXPECT_EQ(up.sent("fallback").size(), 1u);
}

// The peer's listening end of one path: a child the test's own host
// started, accepted and probed as the server.
struct PeerListener {
  std::shared_ptr<core::TransportPluginListener> listener;
  std::shared_ptr<core::pluginwire::TransportPluginWire> wire;
};

TEST(PluginAttempt, ADialAfterTheConnectBoundIsClosedAndLeavesNoChild) {
  AttemptCase up("upload", {{"etcat", 1, {}}}, {{"etcat", 1, {}}});
  PluginChildren slow = up.how;
  // Delays the ready signal of dialling children alone, by 1500 ms of real time. That leaves a
  // window in which the fake clock can pass the connect bound while the App's child is still
  // starting.
  slow.env = [](std::string_view op, std::string_view, std::string_view) {
    return op == "dial" ? std::vector<std::string>{"PELORVANE_TEST_CARRIER_READY_DELAY_MS=1500"}
                        : std::vector<std::string>{};
  };
  up.host->setChildren(slow);
  // Uses the undelayed settings, so the peer's listener is up at once and the late dial is the one
  // thing that can fail the path.
  auto l = pelorvane::testing::ListenWithChild(Context(), "etcat", up.how, up.peerCounts);
  ASSERT_TRUE(l) << l.error().Message();
  auto g = std::async(std::launch::async,
                      [&] { return up.app->pluginTransfers().sendViaTransportPlugins(up.ctx, up.task); });
  auto caps = up.offerOne((*l)->Endpoint());
  ASSERT_TRUE(caps);
  // The dial must have begun before the clock is advanced. Otherwise the advance could use up an
  // earlier wait and the test would end without covering the late child.
  ASSERT_TRUE(pelorvane::testing::Eventually([&] { return up.called("Dial etcat"); }, 20s));
  // The connect bound (8 s without relays) ends while the child is not ready.
  ASSERT_TRUE(advanceUntil(*up.clock, [&] { return g.wait_for(0s) == std::future_status::ready; }, 1s));
  EXPECT_EQ(err(g.get()), "false/no optional transport passed application probe");
  EXPECT_TRUE(up.sent("selected").empty());
  (*l)->Close();
  // The child that became ready after the attempt had ended must still be closed. The polling in
  // clean() gives it real time to start and exit.
  EXPECT_TRUE(up.clean());
}

TEST(PluginAttempt, AFileThatFailsOnTheSenderButCompletesOnTheReceiverCounts) {
  AttemptCase up("upload", {{"etcat", 1, {}}}, {{"etcat", 1, {}}});
  // 4096 bytes is also the size given to the task and passed to the server probe below, so the
  // three values have to change together.
  const std::string content = pelorvane::testing::PatternBytes(4096, 3);
  const auto source = up.dir.path() / "source.bin";
  pelorvane::testing::WriteText(source, content);
  // The attempt reads the source path and the hash from the task, so both are set before it starts
  // on the other thread.
  TransferTestAccess::change(*up.app, [&] {
    up.task->Path = source.string();
    up.task->FileMD5 = Md5Hex(ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  });
  up.host->setChildren(up.how);
  auto l = pelorvane::testing::ListenWithChild(Context(), "etcat", up.how, up.peerCounts);
  ASSERT_TRUE(l) << l.error().Message();
  auto g = std::async(std::launch::async,
                      [&] { return up.app->pluginTransfers().sendViaTransportPlugins(up.ctx, up.task); });
  auto caps = up.offerOne((*l)->Endpoint());
  ASSERT_TRUE(caps);
  // The peer proves the path, then drops it once "selected" is out.
  auto conn = (*l)->Accept(Context());
  ASSERT_TRUE(conn);
  core::pluginwire::TransportPluginWire wire(std::make_unique<SharedTestConn>(*conn));
  // Session, nonce, task, offer and size have to match what the offer and the task told the
  // sender, or the probe would not prove the path.
  ASSERT_TRUE(wire.ServerProbe(Context(), {kSession, std::string(64, 'c'), "t1", "offer_t1", 4096}));
  auto sel = up.await("selected");
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->selected_id, "etcat");
  // Closed only after "selected" has arrived, so the failure falls in the file transfer and not in
  // the choice of a path.
  wire.Close();
  (*l)->Close();
  nlohmann::json complete = up.payload("complete", caps->negotiation_id);
  complete["session_id"] = kSession;
  complete["selected_id"] = "etcat";
  up.send(complete);
  // The sender's own wire broke, but the peer's "complete" for the same session and path settles
  // the file. The result is handled without an error, the transfer is confirmed to the host, and
  // no "retry" is sent.
  EXPECT_EQ(err(g.get()), "true/ok");
  EXPECT_TRUE(up.called("ConfirmTransfer etcat"));
  EXPECT_TRUE(up.sent("retry").empty());
  EXPECT_TRUE(up.clean());
}

TEST(PluginAttempt, SelectedForAPathWhoseProbeFailedWaitsOutTheAcceptBound) {
  // Two common nodes of one plugin give two candidates in the offer, in the order a, b, with each
  // path having its own address and port.
  AttemptCase down("download", {{"etcat", 1, {"a", "b"}}}, {{"etcat", 1, {"a", "b"}}});
  down.host->setChildren(down.how);
  auto f = std::async(std::launch::async,
                      [&] { return down.app->pluginTransfers().receiveViaTransportPlugins(down.ctx, down.task); });
  nlohmann::json caps = down.payload("capabilities", neg(1));
  caps["capabilities"] = {{{"id", "etcat"}, {"protocol_version", 1}, {"node_ids", {"a", "b"}}}};
  down.send(caps);
  auto offer = down.await("offer");
  ASSERT_TRUE(offer);
  ASSERT_EQ(offer->candidates.size(), 2u);
  EXPECT_EQ(offer->candidates[0].node_id, "a");
  EXPECT_EQ(offer->candidates[1].node_id, "b");
  EXPECT_EQ(offer->session_id.size(), 32u);
  EXPECT_EQ(offer->nonce.size(), 64u);
  // The path through b is dialled and dropped before its probe.
  const auto& b = offer->candidates[1];
  // The test dials b with a child of its own and closes the stream without sending a probe, so the
  // receiver sees a path that connected but was never proved.
  auto s = pelorvane::testing::DialWithChild(Context(), "etcat", {b.address, b.port, "b"}, down.how, down.peerCounts);
  ASSERT_TRUE(s) << s.error().Message();
  (*s)->Close();
  // Waits until the failed probe has been recorded. Sending "selected" earlier could name a path
  // whose probe was still pending, which is a different case.
  ASSERT_TRUE(pelorvane::testing::Eventually([&] { return down.called("RecordProbe etcat"); }, 20s));
  nlohmann::json selected = down.payload("selected", neg(1));
  selected["session_id"] = offer->session_id;
  selected["selected_id"] = "etcat";
  selected["selected_node_id"] = "b";
  down.send(selected);
  // "selected" names b, for which no proved stream exists, so the receiver keeps waiting until its
  // bound ends. The outcome is a deadline error and not an immediate refusal, and no "fallback"
  // goes out.
  ASSERT_TRUE(advanceUntil(*down.clock, [&] { return f.wait_for(0s) == std::future_status::ready; }, 1s));
  EXPECT_EQ(err(f.get()), "false/context deadline exceeded");
  EXPECT_TRUE(down.sent("fallback").empty());
  EXPECT_TRUE(down.clean());
}

TEST(PluginAttempt, AttemptsRepeatOnlyForAnotherNodeAndAtMost16Times) {
  const Error other = Error::New("wire closed");
  struct Row {
    std::string name;
    // Gets the attempt number, starting at 1, so a row can change its outcome part way through.
    std::function<StageResult(int n)> result;
    bool cancelAfterFirst;
    int attempts;
  };
  // The node failure is joined behind another error, as a real attempt may return it. The repeat
  // rule therefore has to search the whole error chain and not just compare the outermost error.
  const auto nodeFailed = [&](int) { return StageResult{false, Fail(errors::Join(other, common::ErrServerRelayNodeFailed))}; };
  const std::vector<Row> rows = {
      {"every attempt leaves another node", nodeFailed, false, 16},
      {"the third succeeds", [&](int n) { return n < 3 ? nodeFailed(n) : StageResult{true, Ok()}; }, false, 3},
      {"another error stops", [&](int) { return StageResult{false, Fail(other)}; }, false, 1},
      {"not handled without an error stops", [](int) { return StageResult{}; }, false, 1},
      {"an ended context stops", nodeFailed, true, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [ctx, cancel] = WithCancel(Context::Background());
    int n = 0;
    RepeatPluginAttempts(ctx, [&] {
      ++n;
      // Cancels during the first attempt, which still returns a node failure. The count of 1 shows
      // that an ended context outweighs an error that would otherwise allow another attempt.
      if (row.cancelAfterFirst) cancel();
      return row.result(n);
    });
    // For "the third succeeds", attempts 1 and 2 fail on their node and attempt 3 is handled, so n
    // stops at 3. With a node failure each time the limit stops it at 16.
    EXPECT_EQ(n, row.attempts);
  }
}

// ---------------------------------------------------------------- retry hand-off

TEST(PluginRetry, HandOffTable) {
  struct Row {
    std::string name;
    // Each row gets a newly built case, so negotiations and pending retries from one row cannot
    // affect the next.
    std::function<void(AttemptCase&)> run;
  };
  // The peer's request to retry a file. It names negotiation, session, plugin and node, and all of
  // these describe the path of the file that failed.
  auto retry = [](AttemptCase& f, std::string negotiation, std::string node) {
    nlohmann::json r = f.payload("retry", std::move(negotiation));
    r["session_id"] = kSession;
    r["selected_id"] = "etcat";
    r["selected_node_id"] = std::move(node);
    f.send(r);
  };
  // Announces a negotiation, which makes its id the newest one the task has seen. The inbox is
  // emptied afterwards because no attempt is running here to consume it.
  auto capabilities = [](AttemptCase& f, std::string negotiation) {
    nlohmann::json c = f.payload("capabilities", std::move(negotiation));
    c["capabilities"] = {{{"id", "etcat"}, {"protocol_version", 1}, {"node_ids", {"a", "b"}}}};
    f.send(c);
    // Taken off the inbox as an attempt would.
    while (f.app->pluginTransfers().pluginInbox()->TryRecv()) {
    }
  };
  const TransportPluginCandidate nodeA{"etcat", "a", "", 0};
  const std::vector<Row> rows = {
      {"an early retry of the newest negotiation is kept, then cancels the file at once",
       [&](AttemptCase& f) {
         capabilities(f, neg(1));
         retry(f, neg(1), "a");
         // No file is running yet, so the retry is held on the task for the file context that will
         // match it.
         EXPECT_TRUE(f.read([&] { return f.task->pluginPendingRetry.has_value(); }));
         auto file =
             f.app->pluginTransfers().transportPluginFileContext(f.ctx, f.task, "room-1", neg(1), kSession, nodeA);
         ASSERT_TRUE(file);
         // The new context takes over the pending retry and is cancelled from the start, with the
         // peer's request as its cause. The held retry is cleared so that it cannot cancel a later
         // file too.
         EXPECT_TRUE(file->ctx.Done());
         EXPECT_TRUE(errors::Is(file->ctx.Cause(), common::ErrPeerTransportFileRetry));
         EXPECT_FALSE(f.read([&] { return f.task->pluginPendingRetry.has_value(); }));
         // The end that was asked sends no retry of its own.
         f.app->pluginTransfers().notifyTransportPluginRetry(f.ctx, file->ctx, f.task, "room-1", neg(1), kSession,
                                                             nodeA);
         EXPECT_TRUE(f.sent("retry").empty());
         file->cleanup();
         // A second cleanup must do no harm. After it the task has no file negotiation registered.
         file->cleanup();
         EXPECT_EQ(f.read([&] { return f.task->pluginFileNegotiationID; }), "");
       }},
      {"a retry naming another node leaves the running file alone",
       [&](AttemptCase& f) {
         capabilities(f, neg(1));
         auto file =
             f.app->pluginTransfers().transportPluginFileContext(f.ctx, f.task, "room-1", neg(1), kSession, nodeA);
         ASSERT_TRUE(file);
         // Negotiation, session and plugin all match, so the node alone keeps this retry from
         // applying. The next one names node a and cancels the same context.
         retry(f, neg(1), "b");
         EXPECT_FALSE(file->ctx.Done());
         retry(f, neg(1), "a");
         EXPECT_TRUE(file->ctx.Done());
         EXPECT_TRUE(errors::Is(file->ctx.Cause(), common::ErrPeerTransportFileRetry));
         file->cleanup();
       }},
      {"a superseded negotiation is refused with the joined error",
       [&](AttemptCase& f) {
         capabilities(f, neg(1));
         // The second announcement makes neg(2) the newest, so a file for neg(1) would belong to
         // an exchange the peer has already left.
         capabilities(f, neg(2));
         auto file =
             f.app->pluginTransfers().transportPluginFileContext(f.ctx, f.task, "room-1", neg(1), kSession, nodeA);
         ASSERT_FALSE(file);
         EXPECT_TRUE(errors::Is(file.error(), common::ErrTransportFileNegotiationSuperseded));
         // Carrying the node failure as well lets this refusal count as a reason to repeat, so
         // RepeatPluginAttempts starts another attempt and does not stop.
         EXPECT_TRUE(errors::Is(file.error(), common::ErrServerRelayNodeFailed));
         EXPECT_EQ(file.error().Message(),
                   "transport file negotiation superseded\nserver relay node failed; retrying another admitted node");
         EXPECT_TRUE(
             f.app->pluginTransfers().transportPluginFileContext(f.ctx, f.task, "room-1", neg(2), kSession, nodeA));
       }},
      {"after 16 negotiations nothing is refused and no retry is kept",
       [&](AttemptCase& f) {
         // The 17th id exceeds the 16 that are remembered and sets the overflow flag. From then on
         // the task cannot tell old from new, so even neg(1) is accepted and a retry for neg(16)
         // is not held.
         for (int i = 1; i <= 17; ++i) capabilities(f, neg(i));
         EXPECT_TRUE(f.read([&] { return f.task->pluginCapabilitiesOverflow; }));
         retry(f, neg(16), "a");
         EXPECT_FALSE(f.read([&] { return f.task->pluginPendingRetry.has_value(); }));
         auto file =
             f.app->pluginTransfers().transportPluginFileContext(f.ctx, f.task, "room-1", neg(1), kSession, nodeA);
         ASSERT_TRUE(file);
         EXPECT_FALSE(file->ctx.Done());
       }},
      {"a file context for a task that is not live is refused",
       [&](AttemptCase& f) {
         // The active task belongs to "room-1", so asking on behalf of another room is treated
         // like a cancelled context.
         auto other =
             f.app->pluginTransfers().transportPluginFileContext(f.ctx, f.task, "room-2", neg(1), kSession, nodeA);
         ASSERT_FALSE(other);
         EXPECT_EQ(other.error().Message(), "context canceled");
         // Replacing the active task makes f.task stale, and the request is now refused even with
         // the right room.
         AppTestAccess::setActiveTask(*f.app, makeTask("t2", "transferring"));
         EXPECT_FALSE(
             f.app->pluginTransfers().transportPluginFileContext(f.ctx, f.task, "room-1", neg(1), kSession, nodeA));
       }},
      {"a failed file tells the peer once, with its path",
       [&](AttemptCase& f) {
         auto file =
             f.app->pluginTransfers().transportPluginFileContext(f.ctx, f.task, "room-1", neg(1), kSession, nodeA);
         ASSERT_TRUE(file);
         // The file context was not cancelled by a peer's retry, so this end is the one that
         // noticed the failure and has to tell the other. The first row covers the opposite case,
         // where nothing is sent.
         f.app->pluginTransfers().notifyTransportPluginRetry(f.ctx, file->ctx, f.task, "room-1", neg(1), kSession,
                                                             nodeA);
         auto sent = f.sent("retry");
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_EQ(sent[0].negotiation_id, neg(1));
         EXPECT_EQ(sent[0].session_id, kSession);
         EXPECT_EQ(sent[0].selected_id, "etcat");
         EXPECT_EQ(sent[0].selected_node_id, "a");
         file->cleanup();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AttemptCase f("download", {{"etcat", 1, {"a", "b"}}}, {{"etcat", 1, {"a", "b"}}});
    row.run(f);
  }
}

TEST(PluginRetry, NodeRetryTable) {
  struct Row {
    std::string name;
    std::vector<TransportPluginHostCapability> local;
    Caps peer;
    // Path keys marked as failed before the question is asked. A plugin without nodes is listed
    // under its plain id.
    std::vector<std::string> failedKeys;
    TransportPluginCandidate failed;
    bool retry;
  };
  const std::string a = common::TransportPluginPathKey("etcat", "a");
  const std::string b = common::TransportPluginPathKey("etcat", "b");
  // A retry needs another node that both ends list and that has not failed recently. With a and b
  // common and a failed, b remains and the answer is true. If b has failed too, or the peer lists
  // just a, it is false.
  const std::vector<Row> rows = {
      {"no node, no retry", {{"etcat", 1, {"a", "b"}}, {"tailcat", 1, {}}}, {{"etcat", 1, {"a", "b"}}, {"tailcat", 1, {}}},
       {"tailcat"}, {"tailcat", "", "", 0}, false},
      {"a second common node", {{"etcat", 1, {"a", "b"}}}, {{"etcat", 1, {"a", "b"}}}, {a}, {"etcat", "a", "", 0}, true},
      {"the second node failed under 30 s", {{"etcat", 1, {"a", "b"}}}, {{"etcat", 1, {"a", "b"}}}, {a, b},
       {"etcat", "a", "", 0}, false},
      {"the second node is not the peer's", {{"etcat", 1, {"a", "b"}}}, {{"etcat", 1, {"a"}}}, {a},
       {"etcat", "a", "", 0}, false},
      {"plugins without nodes never count", {{"etcat", 1, {"a"}}, {"tailcat", 1, {}}},
       {{"etcat", 1, {"a"}}, {"tailcat", 1, {}}}, {a}, {"etcat", "a", "", 0}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AttemptCase f("upload", row.local, row.peer);
    // The clock is not moved after these marks, so each failure is still fresh when the rule looks
    // at it.
    for (const auto& k : row.failedKeys) f.app->pluginTransfers().failTransportPlugin(k, nullptr);
    EXPECT_EQ(f.app->pluginTransfers().canRetryTransportPluginNode(row.peer, row.failed), row.retry);
  }
}

// A host whose controller records what it was asked to prepare.
class PreparingHost : public FakeTransportPluginHost {
 public:
  bool builtinTailcat = false;
  std::vector<std::string> prepared;
  std::mutex mu;
  bool HasDemandPreparation() override { return true; }
  bool UsesBuiltinTailcat() override { return builtinTailcat; }
  Status PrepareForDemand(const Context&, const std::vector<std::string>& ids) override {
    std::lock_guard lk(mu);
    // An empty id list asks for every plugin and is recorded as "<all>", which keeps it distinct
    // from no call at all, where the vector stays empty.
    prepared.push_back(ids.empty() ? std::string("<all>") : fmt::format("{}", fmt::join(ids, ",")));
    return Ok();
  }
};

TEST(PluginRetry, PerFilePreparation) {
  struct Row {
    std::string name;
    bool builtin;
    std::vector<TransportPluginHostCapability> ready;
    std::vector<std::string> prepared;
  };
  const std::vector<Row> rows = {
      {"the built-in tailcat prepares tailcat alone", true, {}, {"tailcat"}},
      {"otherwise every plugin", false, {}, {"<all>"}},
      {"a ready plugin needs nothing", true, {{"etcat", 1, {}}}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AttemptCase f("download", {}, {});
    auto host = std::make_shared<PreparingHost>();
    host->builtinTailcat = row.builtin;
    host->setCapabilities(row.ready);
    // Replaces the fixture's host after construction, so preparation goes to the recording one.
    f.transfer->plugins = host;
    f.app->pluginTransfers().prepareTransportPluginsForFile(f.ctx, f.task);
    EXPECT_EQ(host->prepared, row.prepared);
  }
}

// The room socket's write deadline of each message type.
class DeadlineConn : public AnsweringConn {
 public:
  // Stores the deadline for WriteText to read and does not pass it on, as the test is interested
  // in its value and not in a real timeout.
  void SetWriteDeadline(std::optional<TimePoint> d) override {
    std::lock_guard lk(dmu);
    deadline = d;
  }
  // Notes which deadline was in force when a message of this type was written, with a later
  // message of the type overwriting it. The lock ends with the if block, so it is not held while
  // the base class answers.
  Status WriteText(std::string_view text) override {
    if (auto m = common::ParseSignalMessage(text)) {
      std::lock_guard lk(dmu);
      deadlines[m->type] = deadline;
    }
    return AnsweringConn::WriteText(text);
  }
  std::mutex dmu;
  std::optional<TimePoint> deadline;
  std::map<std::string, std::optional<TimePoint>> deadlines;
};

TEST(PluginAttempt, DirectPathOfferGoesOnTheRoomSocketWithinThreeSeconds) {
  AttemptCase f("download", {}, {});
  auto conn = std::make_shared<DeadlineConn>();
  AppTestAccess::setConn(*f.app, conn);
  // A real peer session; offers through its own (unbounded) writer are counted.
  std::atomic<int> ownWriter{0};
  core::P2PManagerOptions o;
  // No STUN servers, an empty environment and a loopback punch address keep the session
  // independent of the machine's network and settings.
  o.stunServers = std::vector<std::string>{};
  o.env = [](std::string_view) { return std::string(); };
  o.stdOut = [](std::string_view) {};
  o.punchIPs = [] { return std::vector<core::webrtc::IpAddress>{*core::webrtc::IpAddress::Parse("127.0.0.1")}; };
  o.signalWriter = [&](const common::SignalMessage& m) {
    if (m.type == "offer") ownWriter++;  // its candidates go this way as before
    return Ok();
  };
  auto core = core::P2PManager::Create(nullptr, f.me, "room-1", std::nullopt, o);
  // Closes the session on every way out, including an early return from a failed ASSERT.
  OnExit closeCore{[&] { (void)core->Close(); }};
  ASSERT_TRUE(core->Start());
  // The data channel must exist before the offer is made, as it is what puts the
  // "webrtc-datachannel" section into the SDP checked below.
  ASSERT_TRUE(core->CreateDataChannel());
  AppTestAccess::setP2P(*f.app, RoomPeerSessionOf(core));
  const TimePoint now = f.clock->Now();
  Status st = f.app->pluginTransfers().sendTransportPluginP2POffer(f.ctx);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ownWriter.load(), 0) << "the offer went through the session's unbounded writer";
  auto sent = conn->sent("offer");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].group_key, "room-1");
  EXPECT_EQ(sent[0].sender_id, f.me);
  // The description is JSON carried inside a JSON string, so it needs a second parse after the
  // signal message itself.
  ASSERT_TRUE(sent[0].payload->is_string());
  auto desc = nlohmann::json::parse(sent[0].payload->get<std::string>());
  EXPECT_EQ(desc.value("type", ""), "offer");
  EXPECT_NE(desc.value("sdp", "").find("webrtc-datachannel"), std::string::npos);
  {
    std::lock_guard lk(conn->dmu);
    ASSERT_TRUE(conn->deadlines["offer"].has_value());
    // Nothing advances the fake clock between taking now and the write, so the deadline must lie
    // after now and at most 3 s later.
    EXPECT_LE(*conn->deadlines["offer"], now + 3s);
    EXPECT_GT(*conn->deadlines["offer"], now);
  }

  // Without a peer session there is nothing to create an offer from, and the call fails with an
  // error and does not wait.
  AppTestAccess::setP2P(*f.app, nullptr);
  auto none = f.app->pluginTransfers().sendTransportPluginP2POffer(f.ctx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "direct transport unavailable");
}

}  // namespace
}  // namespace pelorvane::app
