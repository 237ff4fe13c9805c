// The channel adapters of a task's attempt and the driver that walks the
// channel list in rounds, on one App with a scripted socket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <future>

#include "app/online/online_access.h"
#include "app/transfer/transfer_fixture.h"
#include "base/crypto.h"
#include "online/control.h"
#include "online/session.h"
#include "online/stage.h"
#include "online/test_policy.h"
#include "online/transport_rates.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Adapters = std::map<std::string, online::OnlineChannelAdapter>;

// Tests two layers that decide how a task's file travels: the adapters built for an attempt, and
// the driver that walks the policy's channel order. The registry tests run real adapters, with the
// peer played through the session's inbox and stores that block on a signal. The driver tests swap
// in scripted adapters and watch the route index and round kept on the session, which carry over
// from one attempt to the next. Because the App shares that session state, tests take its mutex to
// touch it once the App may be using it.
const std::string kSession = "0123456789abcdef0123456789abcdef";
const std::string kMD5 = "d41d8cd98f00b204e9800998ecf8427e";
// The database limit is exclusive: the availability table expects pg to be refused at 4096 bytes
// and offered at 4095.
constexpr int64_t kLimit = 4096;

// A plugin manager with the given managed TURN nodes.
class TurnNodes : public pelorvane::testing::FakeTransportPluginHost {
 public:
  explicit TurnNodes(std::vector<std::string> n) { setTURNNodes(std::move(n)); }
};

// Starts from a policy that validates and changes what these tests depend on. The flag switches
// just the pion resource; pg stays enabled, so a missing pg in a result has another cause.
common::TransferPolicy policy(bool pion = true) {
  auto p = online::testing::ValidPolicy();
  p.pg_size_limit_bytes = kLimit;
  p.resources = std::vector<common::TransferResourcePolicy>{{"pg-default", "pg", true}, {"pion-default", "pion", pion}};
  return p;
}

// The active task of the fixture with a negotiated session.
std::shared_ptr<TransferTask> sessionTask(TransferFixture& f, int64_t size = 1000, std::string direction = "download",
                                          std::optional<common::TransferPolicy> negotiated = policy()) {
  // Passing no policy gives a session that has finished negotiating and agreed on none, which
  // differs from one that has yet to negotiate. The first is left unhandled by the driver, the
  // second makes it read the peer's hello.
  auto t = makeTask("t1", "transferring", std::move(direction), size);
  t->FileMD5 = kMD5;
  t->adaptiveVersion = 1;
  t->onlinePolicy = online::NewOnlinePolicySession(kSession, nullptr, "postgres://relay.test/db", 1);
  t->onlinePolicy->negotiated = true;
  t->onlinePolicy->policy = std::move(negotiated);
  {
    // The origin has its own mutex, apart from the App's. The mysql stage later reports this
    // origin as its base URL, while the HTTPS stores use the account API address.
    auto& secure = *t->onlinePolicy->fileRoute->secure;
    std::lock_guard lk(secure.mu);
    secure.origin = "https://signal.test";
  }
  // Registering comes last, so the session is complete before the App can reach it and the writes
  // above need no App lock.
  AppTestAccess::setActiveTask(*f.app, t);
  return t;
}

// An adapter without an availability check counts as available, so a channel is left out just when
// its own check says no.
std::set<std::string> availableChannels(App& app, const std::shared_ptr<TransferTask>& t) {
  std::set<std::string> out;
  for (const auto& [name, a] : OnlineTestAccess::channelAdapters(app, t))
    if (!a.available || a.available()) out.insert(name);
  return out;
}

TEST(OnlineChannelRegistry, NineRowsInOrderWithFreshAdaptersPerAttempt) {
  std::vector<std::string> names;
  // Order has to be read from the registry rows, since the adapters come back in a map sorted by
  // name.
  for (const auto& row : App::onlineChannelRegistry()) names.emplace_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"pg", "pion", "p2p", "mysql", "server_relay", "peer_relay", "ark_files",
                                             "bailian_files", "priority_https"}));
  TransferFixture f;
  auto t = sessionTask(f);
  auto first = OnlineTestAccess::channelAdapters(*f.app, t);
  auto second = OnlineTestAccess::channelAdapters(*f.app, t);
  EXPECT_EQ(first.size(), 9u);
  // Indexing a map creates an empty adapter for a missing name, so the function is tested before
  // it is called.
  ASSERT_TRUE(first["mysql"].prepare && second["mysql"].prepare);
  online::FileRouteRequest a, b;
  ASSERT_TRUE(first["mysql"].prepare(Context::Background(), a));
  ASSERT_TRUE(second["mysql"].prepare(Context::Background(), b));
  // 32 bytes are 256 bits; at 6 bits a character that takes 42.67, rounded up to 43 with no
  // padding.
  EXPECT_EQ(a.publicKey.size(), 43u) << "32 bytes, unpadded base64url";
  EXPECT_NE(a.publicKey, b.publicKey) << "every attempt makes its own key pair";
  EXPECT_GE(a.resumeBytes, 0);
}

TEST(OnlineChannelRegistry, AvailabilityTable) {
  const std::set<std::string> all = {"pg",        "p2p",       "mysql",         "server_relay",  "peer_relay",
                                     "ark_files", "pion",      "bailian_files", "priority_https"};
  const std::set<std::string> https = {"ark_files", "bailian_files", "priority_https"};
  // The set is taken by value, so the full set stays intact for the next row.
  auto without = [&](std::set<std::string> s, const std::set<std::string>& drop) {
    for (const auto& d : drop) s.erase(d);
    return s;
  };
  // The defaults describe a task for which every channel is open. A row overrides the one input
  // its rule is about, so a channel that disappears can be traced to that input.
  struct Case {
    const char* rule;
    std::string baseURL = "https://api.test/v1";
    int64_t size = 1000;
    std::vector<std::string> turn = {"turn-1"};
    bool manager = true;
    bool pion = true;
    std::set<std::string> available;
  };
  // The base URL affects just the three HTTPS stores: the scheme must be https in either case,
  // with no user information and no query, even an empty one after the question mark. Zero bytes
  // rule out the four part-store channels but leave pg and the streaming channels open. Without a
  // plugin manager pion, p2p and server_relay go, while peer_relay stays.
  const Case cases[] = {
      {.rule = "every channel", .available = all},
      {.rule = "an http base URL", .baseURL = "http://api.test/v1", .available = without(all, https)},
      {.rule = "a base URL with a query", .baseURL = "https://api.test/v1?x=1", .available = without(all, https)},
      {.rule = "a base URL with an empty query", .baseURL = "https://api.test/v1?", .available = without(all, https)},
      {.rule = "an upper-case https scheme", .baseURL = "HTTPS://api.test/v1", .available = all},
      {.rule = "user information", .baseURL = "https://u:p@api.test/v1", .available = without(all, https)},
      {.rule = "zero bytes", .size = 0, .available = without(all, {"mysql", "ark_files", "bailian_files",
                                                                    "priority_https"})},
      {.rule = "a file at the database limit", .size = kLimit, .available = without(all, {"pg"})},
      {.rule = "a file just below the limit", .size = kLimit - 1, .available = all},
      {.rule = "pion without a managed TURN node", .turn = {}, .available = without(all, {"pion"})},
      {.rule = "pion not enabled by the policy", .pion = false, .available = without(all, {"pion"})},
      {.rule = "no plugin manager", .manager = false, .available = without(all, {"pion", "p2p", "server_relay"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    TransferFixture f;
    OnlineTestAccess::setAccountAPIBaseURL(*f.app, c.baseURL);
    OnlineTestAccess::setAdaptivePathVersion(*f.app, 1);
    // With no manager in the row the fixture is left as it was made, which the last row relies on.
    // An empty node list is a different case: the manager exists and pion alone is lost.
    if (c.manager) f.transfer->plugins = std::make_shared<TurnNodes>(c.turn);
    auto t = sessionTask(f, c.size, "download", policy(c.pion));
    EXPECT_EQ(availableChannels(*f.app, t), c.available);
  }
}

// Separates a refusal before the stage runs, which leaves pg available, from a stage that ran
// without finishing, which closes pg for the rest of the session.
TEST(OnlineChannelRegistry, DatabaseStageThatRanWithoutCompletingEndsTheChannelForTheSession) {
  TransferFixture f;
  auto t = sessionTask(f);
  auto adapters = OnlineTestAccess::channelAdapters(*f.app, t);
  ASSERT_TRUE(adapters["pg"].available());

  // Names the server gives are checked before anything runs.
  online::FileRouteReply bad;
  // Used as a path, this name would climb out of its directory, so the adapter must reject it
  // before touching any file.
  bad.storageName = "../x";
  bad.partName = "part";
  auto refused = adapters["pg"].run(Context::Background(), 0, bad);
  EXPECT_FALSE(refused.done);
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.Message(), "invalid transfer object names");
  // The refusal did not use up the channel; a later reply with valid names can still run it.
  EXPECT_TRUE(adapters["pg"].available());

  // A stage left closed, confirmed closed by the peer: not done, no error.
  {
    std::unique_lock lk = OnlineTestAccess::lock(*f.app);
    t->onlinePolicy->pgFinalPhase = std::string(online::kPhasePGClosed);
  }
  online::OnlinePolicyControl closed;
  closed.phase = std::string(online::kPhasePGClosed);
  // The peer's confirmation is queued before the run, so the stage finds both sides closed and can
  // return without moving data.
  ASSERT_TRUE(t->onlinePolicy->inbox->TrySend(closed));
  auto ran = adapters["pg"].run(Context::Background(), 0, {});
  EXPECT_FALSE(ran.done);
  EXPECT_FALSE(ran.err) << ran.err.Message();

  EXPECT_FALSE(adapters["pg"].available());
  // A newly built adapter gives the same answer, so the closed mark lives outside the adapter and
  // outlasts the attempt.
  EXPECT_FALSE(OnlineTestAccess::channelAdapters(*f.app, t)["pg"].available());
  {
    std::unique_lock lk = OnlineTestAccess::lock(*f.app);
    // A new round changes the stage attempt IDs, yet must not bring the database channel back.
    t->onlinePolicy->routeRound = 3;
  }
  EXPECT_FALSE(OnlineTestAccess::channelAdapters(*f.app, t)["pg"].available()) << "later rounds too";
}

// Admission needs two things, a key pair from prepare and a token from the reply. The two calls
// withhold one at a time and expect the same error.
TEST(OnlineChannelRegistry, PartStoreStageWithoutAdmission) {
  TransferFixture f;
  OnlineTestAccess::setAccountAPIBaseURL(*f.app, "https://api.test/v1");
  auto t = sessionTask(f);
  auto adapters = OnlineTestAccess::channelAdapters(*f.app, t);
  online::FileRouteReply ready;
  ready.token = "role-token";
  // No key pair yet (prepare never ran), then no token.
  auto noKey = adapters["ark_files"].run(Context::Background(), 0, ready);
  ASSERT_TRUE(noKey.err);
  EXPECT_EQ(noKey.err.Message(), "cloud route admission unavailable");
  online::FileRouteRequest open;
  // Prepare and run must go through the same adapter object, because the key pair made here is
  // what the run looks for.
  ASSERT_TRUE(adapters["ark_files"].prepare(Context::Background(), open));
  auto noToken = adapters["ark_files"].run(Context::Background(), 0, {});
  ASSERT_TRUE(noToken.err);
  EXPECT_EQ(noToken.err.Message(), "cloud route admission unavailable");
}

// One part-store stage on the App, its peer played through the session's
// inbox. The store records the plan, reports `kObserved` bytes of the stage
// and holds the body until the test releases it; then it fails.
struct HeldPartStage {
  // The offset is 400 of the task's 1000 bytes. With the 100 bytes the store reports, the task
  // should show 500 observed, which tells a count from the offset apart from one that starts at
  // zero.
  static constexpr int64_t kResume = 400;
  static constexpr int64_t kObserved = 100;

  // Declared first and so destroyed last, after the adapters and the running stage that use its
  // App.
  TransferFixture f;
  std::shared_ptr<TransferTask> task;
  std::string channel, attempt;
  Adapters adapters;
  // The store fires the first signal and then waits on the second, which gives the test a window
  // in which the body is known to be in progress.
  Signal reached, release;
  // Guards the base URL, written on the stage's thread and read on the test's.
  std::mutex mu;
  std::string baseURL;
  // The store returns done once released (else it fails).
  std::atomic<bool> succeed{false};
  CancelFunc cancel;
  std::future<online::StageOutcome> running;

  HeldPartStage(std::string name, const std::string& direction)
      : channel(std::move(name)), attempt(online::OnlineStageAttemptID(kSession, 0, 0, channel)) {
    OnlineTestAccess::setAccountAPIBaseURL(*f.app, "https://api.test/v1");
    task = sessionTask(f, 1000, direction);
    // An upload reads a real file, so the source has exactly the task's 1000 bytes and the task
    // gets that content's hash. A download needs no source.
    if (direction == "upload") {
      const auto source = f.dir.path() / "source.bin";
      const std::string content(1000, 'x');
      testing::WriteText(source, content);
      TransferTestAccess::change(*f.app, [&] {
        task->Path = source.string();
        task->FileMD5 = Md5Hex(content);
      });
    }
    // Shared body of both kinds of store. The plan is recorded and the bytes reported before the
    // signal fires, so a test that has seen the signal can check both without racing the stage.
    auto hold = [this](const online::OnlineCloudPlan& plan) -> Status {
      {
        // The lock ends with this block; held through the wait below, it would stop the test from
        // reading the base URL.
        std::lock_guard lk(mu);
        baseURL = plan.BaseURL;
      }
      plan.Observe(kObserved);
      reached.Fire();
      (void)release.WaitFor(5min);
      // Read after the release, so a test may set it at any time before it lets the body go on.
      if (succeed) return Ok();
      return Fail("no store in this test");
    };
    OnlinePartStores stores;
    stores.mysql = [hold](const Context&, std::string_view, const online::OnlineCloudPlan& plan,
                          const OnlinePartStores::Body&) { return hold(plan); };
    // This kind of store must return an object, and here it passes on the held body's error. The
    // run that needs success therefore uses mysql.
    stores.https = [hold](const online::OnlineCloudPlan& plan) -> Result<OnlinePartStores::HTTPStore> {
      Status st = hold(plan);
      return Fail(st.error());
    };
    OnlineTestAccess::setPartStores(*f.app, std::move(stores));
    adapters = OnlineTestAccess::channelAdapters(*f.app, task);
  }
  // The order matters: cancel the stage, let a blocked body go, then wait for the thread. Without
  // the release a body could sit in its wait for up to five minutes. A test that already took the
  // result leaves the future invalid, and the wait is skipped.
  ~HeldPartStage() {
    cancel();
    release.Fire();
    if (running.valid()) running.wait();
  }

  // Prepares the stage and runs it on a task of its own, the reply's offset at kResume.
  void start() {
    // The thread below keeps this reference. That holds because map elements do not move and the
    // adapters are not changed after construction.
    auto& a = adapters.at(channel);
    online::FileRouteRequest open;
    Status prepared = a.prepare(Context::Background(), open);
    ASSERT_TRUE(prepared) << prepared.error().Message();
    // The stage runs on the fixture's clock, so a test decides how much time the body appears to
    // take.
    auto [ctx, c] = WithCancel(Context::WithClock(f.clock));
    cancel = c;
    online::FileRouteReply ready;
    ready.token = "role-token";
    ready.resumeBytes = kResume;
    // The index 0 matches the one used for the attempt ID in the constructor, with the session
    // still in round 0. Finish runs on the same thread after the run, so a ready future means both
    // are over.
    running = std::async(std::launch::async, [&a, ctx, ready] {
      auto out = a.run(ctx, 0, ready);
      a.finish(false);
      return out;
    });
  }
  // The peer's stage message.
  void peerSays(std::string_view phase, std::string_view state = "", std::string_view outcome = "",
                std::optional<online::RateSample> rate = std::nullopt) {
    // The message carries this stage's session, attempt and channel, so it is addressed to the
    // running stage and not to another round's.
    online::OnlinePolicyControl m;
    m.phase = phase;
    m.sessionID = kSession;
    m.routeAttempt = attempt;
    m.routeChannel = channel;
    m.routeState = state;
    m.routeOutcome = outcome;
    m.routeAvailable = true;
    m.rate = rate;
    ASSERT_TRUE(task->onlinePolicy->inbox->TrySend(std::move(m)));
  }
  // The stage states this side sent to the peer.
  size_t statesSent() {
    size_t n = 0;
    for (const auto& m : f.peer->sent("file_req")) {
      // Other file requests go out under the same message name, so payloads that are not objects,
      // do not decode, or belong to another attempt are passed over.
      if (!m.payload.IsObject()) continue;
      auto c = online::DecodeControl(*m.payload);
      if (c && c->phase == online::kPhaseRouteState && c->routeAttempt == attempt) n++;
    }
    return n;
  }
  // Every message the peer sent so far has been handled: the stage answered a question asked after them.
  bool peerHeard() {
    // Counted before asking, so an answer that arrives at once still raises the number.
    const size_t before = statesSent();
    peerSays(online::kPhaseRouteQuery);
    return eventuallyTrue([&] { return statesSent() > before; }, 60000ms);
  }
};

// The body of each part-store channel names its transport and rates before
// it reaches its store; only the HTTPS stores exchange rates with the peer.
TEST(OnlineChannelRegistry, PartStoreStagesNameTheirTransportAndRates) {
  struct Case {
    std::string channel, direction, transport, baseURL;
    bool dual;
  };
  const Case cases[] = {
      {"mysql", "download", "TLSRelay", "https://signal.test", false},
      {"mysql", "upload", "TLSRelay", "https://signal.test", false},
      {"ark_files", "download", "CloudRelay", "https://api.test/v1", true},
      {"priority_https", "upload", "CloudRelay", "https://api.test/v1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel + " " + c.direction);
    HeldPartStage s(c.channel, c.direction);
    // A fatal assertion inside a helper returns from that helper alone; this wrapper makes it stop
    // the test as well.
    ASSERT_NO_FATAL_FAILURE(s.start());
    s.peerSays(online::kPhaseRouteState, online::kStageReady);
    ASSERT_TRUE(s.reached.WaitFor(60s)) << "the body reached its store";
    {
      std::lock_guard lk(s.mu);
      EXPECT_EQ(s.baseURL, c.baseURL);
    }
    struct Seen {
      std::string transport, rateAttempt;
      int64_t resume = 0, observed = 0;
      std::optional<bool> dual;
    };
    // All values are copied in one read while the store is still held, so they belong to the same
    // moment of a running stage.
    const Seen seen = TransferTestAccess::read(*s.f.app, [&] {
      Seen v{s.task->Transport, "", s.task->ResumeBytes, s.task->fileObservedBytes, std::nullopt};
      // If the observation is missing or of another type, the attempt stays empty and the dual
      // flag unset, and the expectations below fail rather than crash.
      if (auto* o = dynamic_cast<const online::TransportRateObservation*>(s.task->onlineTransportRate.get())) {
        v.rateAttempt = o->attemptID;
        v.dual = o->dual;
      }
      return v;
    });
    EXPECT_EQ(seen.transport, c.transport);
    EXPECT_EQ(seen.resume, HeldPartStage::kResume);
    EXPECT_EQ(seen.observed, HeldPartStage::kResume + HeldPartStage::kObserved) << "bytes counted from the offset";
    EXPECT_EQ(seen.rateAttempt, s.attempt);
    EXPECT_EQ(seen.dual, std::optional<bool>(c.dual));

    // A peer sample reaches the panel only where both legs are measured.
    s.peerSays(online::kPhaseRouteState, online::kStageReady, "", online::RateSample{1, 5000});
    // Needed for the mysql rows: they expect no peer rate, and without this wait they would pass
    // simply because the sample had not been handled yet.
    ASSERT_TRUE(s.peerHeard());
    std::vector<json> rates = s.f.take("online_transport_rates_updated");
    ASSERT_FALSE(rates.empty()) << "the start is shown";
    // The fallback is the opposite of the expected value, so a missing field fails too.
    EXPECT_EQ(rates[0].value("dual", !c.dual), c.dual);
    EXPECT_FALSE(rates[0].contains("peer"));
    size_t withPeer = 0;
    for (const auto& r : rates) {
      EXPECT_EQ(r.value("taskId", ""), "t1");
      if (r.contains("peer")) {
        withPeer++;
        EXPECT_EQ(r["peer"].value("bytesPerSecond", 0), 5000);
      }
    }
    // One sample was sent, so a channel that measures both legs shows exactly one update with a
    // peer rate.
    EXPECT_EQ(withPeer, c.dual ? 1u : 0u);

    // The store fails and the peer closes: the stage ends not done, its route failed.
    s.release.Fire();
    s.peerSays(online::kPhaseRouteState, online::kStageClosed, online::kOutcomeFailed);
    // Polling puts a limit on a stage that does not end, where taking the result directly would
    // block without one.
    ASSERT_TRUE(eventuallyTrue([&] { return s.running.wait_for(0s) == std::future_status::ready; }, 120000ms));
    const online::StageOutcome out = s.running.get();
    EXPECT_FALSE(out.done);
    EXPECT_FALSE(out.err) << out.err.Message();
    // The store's failure does not come back as a stage error; it is found in the route outcome on
    // the session.
    auto route = TransferTestAccess::read(*s.f.app, [&] { return s.task->onlinePolicy->route; });
    ASSERT_TRUE(route);
    EXPECT_EQ(route->outcome, online::kOutcomeFailed);
  }
}

// A part-store body that moved its bytes fast leaves the run's real rate on
// the task: the bytes after the offset over the body's own time.
TEST(OnlineChannelRegistry, APartStoreRunLeavesItsRateOnTheTask) {
  HeldPartStage s("mysql", "download");
  // Set before the start, so the body returns done when released.
  s.succeed = true;
  ASSERT_NO_FATAL_FAILURE(s.start());
  s.peerSays(online::kPhaseRouteState, online::kStageReady);
  ASSERT_TRUE(s.reached.WaitFor(60s)) << "the body reached its store";
  // The clock moves while the body is held, so these 250 ms are the whole of its measured time,
  // however long the test really takes.
  s.f.clock->Advance(250ms);
  s.release.Fire();
  auto figures = [&] {
    // Both figures come from one read, so the duration and the average belong to the same update.
    return TransferTestAccess::read(*s.f.app, [&] { return std::pair{s.task->Duration, s.task->AvgSpeed}; });
  };
  ASSERT_TRUE(eventuallyTrue([&] { return figures().first > 0; }, 60000ms));
  const auto [seconds, average] = figures();
  EXPECT_DOUBLE_EQ(seconds, 0.25);
  // The rate covers the 600 bytes after the offset: 600 / 1048576 is about 0.000572 MiB, and over
  // 0.25 s that gives about 0.00229 MiB/s. The 100 bytes the store reported do not enter into it.
  EXPECT_DOUBLE_EQ(average, double(1000 - HeldPartStage::kResume) / 1048576.0 / 0.25);
}

// One scripted channel: its outcome per call, and the calls it saw.
struct ScriptedChannels {
  struct Call {
    std::string channel;
    int64_t index;
    std::string attemptID;
  };
  // Outcomes are taken from the front, one per call. A channel with none left returns the default:
  // not done and no error.
  std::map<std::string, std::vector<online::StageOutcome>> script;
  std::vector<Call> calls;

  // The adapters point back to this object, so it must outlive them; the task is held by shared
  // pointer.
  Adapters adapters(const std::shared_ptr<TransferTask>& t) {
    Adapters out;
    // These two names are all that is registered, so any other name in a channel order serves as
    // an unregistered channel.
    for (const auto& name : {"p2p", "peer_relay"}) {
      online::OnlineChannelAdapter a;
      a.run = [this, t, name = std::string(name)](const Context&, int64_t index,
                                                  const online::FileRouteReply&) -> online::StageOutcome {
        // The ID is computed at call time from the current round, so a later round change does not
        // alter what was recorded.
        calls.push_back({name, index,
                         online::OnlineStageAttemptID(kSession, t->onlinePolicy->routeRound, index, name)});
        auto& left = script[name];
        if (left.empty()) return {};
        auto r = left.front();
        left.erase(left.begin());
        return r;
      };
      out.emplace(name, std::move(a));
    }
    return out;
  }
};

std::vector<json> retryRequests(TransferFixture& f) {
  std::vector<json> out;
  for (const auto& m : f.peer->sent("file_req")) {
    // Stage messages share this message type, and the resume kind is what marks a retry request.
    if (m.payload.IsObject() && m.payload->contains("resume_request_kind")) out.push_back(*m.payload);
  }
  return out;
}

TEST(OnlineConfiguredTransfer, NotHandledWithoutASessionOrANegotiatedPolicy) {
  TransferFixture f;
  auto plain = makeTask("t1", "transferring", "download");
  AppTestAccess::setActiveTask(*f.app, plain);
  EXPECT_FALSE(f.app->executeConfiguredTransfer(plain).handled);
  EXPECT_TRUE(retryRequests(f).empty());

  // Negotiated to no policy: not handled, but every attempt of the download
  // has asked again first, with or without a policy of its own.
  auto none = sessionTask(f, 1000, "download", std::nullopt);
  StageResult r = f.app->executeConfiguredTransfer(none);
  EXPECT_FALSE(r.handled);
  EXPECT_TRUE(r.result);
  EXPECT_EQ(retryRequests(f).size(), 1u);
  // A local policy alone changes nothing, because negotiation has already ended without an agreed
  // one. The request count is cumulative, hence two after the second call.
  none->onlinePolicy->local = policy();
  EXPECT_FALSE(f.app->executeConfiguredTransfer(none).handled);
  EXPECT_EQ(retryRequests(f).size(), 2u);
}

TEST(OnlineConfiguredTransfer, TheRetryRequestGoesOutAlsoWhenNegotiationFails) {
  TransferFixture f;
  auto t = sessionTask(f);
  {
    std::unique_lock lk = OnlineTestAccess::lock(*f.app);
    // Undoes what the helper set up, so the driver has to negotiate and reads the hello queued
    // below.
    t->onlinePolicy->negotiated = false;
    t->onlinePolicy->policy.reset();
    t->onlinePolicy->local = policy();
  }
  // The peer's hello carries a policy that does not validate.
  online::OnlinePolicyControl hello;
  hello.phase = std::string(online::kPhaseHello);
  hello.transferPolicy = common::TransferPolicy{};
  ASSERT_TRUE(t->onlinePolicy->inbox->TrySend(hello));

  StageResult r = f.app->executeConfiguredTransfer(t);
  // A failed negotiation counts as handled: the attempt ends with this error and is not reported
  // as having no policy.
  EXPECT_TRUE(r.handled);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().Message(), "invalid peer transfer policy");

  auto sent = retryRequests(f);
  ASSERT_EQ(sent.size(), 1u);
  const json& p = sent[0];
  EXPECT_EQ(p.value("offerId", ""), "offer_t1");
  EXPECT_EQ(p.value("task_id", ""), "t1");
  EXPECT_EQ(p.value("qos", ""), "default");
  EXPECT_EQ(p.value("resume_request_kind", ""), "retry");
  // The fallback of -1 tells a missing field from a real offset of zero.
  EXPECT_EQ(p.value("receiver_resume_bytes", -1), 0);
  EXPECT_EQ(p.value("adaptive_version", -1), 1);
  EXPECT_EQ(p.value("online_policy_version", 0), 1);
  EXPECT_EQ(p.value("online_session_id", ""), kSession);
  EXPECT_TRUE(p.contains("transport_plugins"));
  EXPECT_FALSE(p.contains("transport_plugins_extended"));

  // An upload sends none.
  TransferFixture g;
  auto up = sessionTask(g, 1000, "upload", std::nullopt);
  EXPECT_FALSE(g.app->executeConfiguredTransfer(up).handled);
  EXPECT_TRUE(retryRequests(g).empty());
}

// Follows the index and round through three attempts. A channel that ends not done moves the index
// on, an error leaves it in place, and the end of the list resets it and starts a new round.
TEST(OnlineConfiguredTransfer, RoundsAndIndexAcrossAttempts) {
  TransferFixture f;
  auto t = sessionTask(f);
  t->onlinePolicy->policy->channel_order = {"p2p", "peer_relay"};
  ScriptedChannels s;
  OnlineTestAccess::setChannelAdapters(*f.app, [&s](const TaskRef& task) { return s.adapters(task); });
  // Read with the calls in order: p2p not done, peer_relay error, peer_relay not done, p2p done.
  s.script["peer_relay"] = {{false, Error("stage broke")}, {}};
  s.script["p2p"] = {{}, {true, {}}};
  auto cursor = [&] {
    std::unique_lock lk = OnlineTestAccess::lock(*f.app);
    return std::pair{t->onlinePolicy->routeIndex, t->onlinePolicy->routeRound};
  };

  // A ends not done, B fails: the index stays at B.
  StageResult first = f.app->executeConfiguredTransfer(t);
  ASSERT_TRUE(first.handled);
  ASSERT_FALSE(first.result);
  EXPECT_EQ(first.result.error().Message(), "stage broke");
  EXPECT_EQ(cursor(), (std::pair<int64_t, uint64_t>{1, 0}));
  ASSERT_EQ(s.calls.size(), 2u);

  // The retry starts at B with the same attempt ID; B ends not done.
  StageResult second = f.app->executeConfiguredTransfer(t);
  ASSERT_FALSE(second.result);
  // This message means that a stage ran and the list then ended; a pass in which no channel ran
  // gives a different one, checked in the table of list errors.
  EXPECT_EQ(second.result.error().Message(), "configured transfer stage unavailable");
  ASSERT_EQ(s.calls.size(), 3u);
  EXPECT_EQ(s.calls[2].channel, "peer_relay");
  // The ID is built from session, round, index and channel, and none of them changed, so the retry
  // resumes the same stage attempt.
  EXPECT_EQ(s.calls[2].attemptID, s.calls[1].attemptID);
  EXPECT_EQ(cursor(), (std::pair<int64_t, uint64_t>{0, 1}));

  // The next attempt: A in round 1 with a new attempt ID, and done.
  StageResult third = f.app->executeConfiguredTransfer(t);
  EXPECT_TRUE(third.handled);
  EXPECT_TRUE(third.result) << third.result.error().Message();
  ASSERT_EQ(s.calls.size(), 4u);
  EXPECT_EQ(s.calls[3].channel, "p2p");
  EXPECT_EQ(s.calls[3].index, 0);
  EXPECT_NE(s.calls[3].attemptID, s.calls[0].attemptID);
  EXPECT_EQ(s.calls[3].attemptID, online::OnlineStageAttemptID(kSession, 1, 0, "p2p"));
  // Four channel runs but three requests: the request belongs to the attempt, not to the channel.
  EXPECT_EQ(retryRequests(f).size(), 3u) << "one request per attempt";
}

TEST(OnlineConfiguredTransfer, ATaskTerminatedBetweenChannelsEndsWithItsOwnReason) {
  TransferFixture f;
  auto t = sessionTask(f);
  t->onlinePolicy->policy->channel_order = {"p2p", "peer_relay"};
  ScriptedChannels s;
  // The first channel ends without success while the user ends the task.
  s.script["p2p"] = {{}};
  auto inner = s.adapters(t);
  OnlineTestAccess::setChannelAdapters(*f.app, [&, inner](const TaskRef&) {
    auto out = inner;
    // The original function is copied out before it is replaced, so the wrapper can still call it.
    auto run = out["p2p"].run;
    out["p2p"].run = [&, run](const Context& ctx, int64_t i, const online::FileRouteReply& r) {
      auto o = run(ctx, i, r);
      // The status changes after the scripted run but before its outcome is returned, so the
      // driver meets an ended task just as it would move on to peer_relay.
      std::unique_lock lk = OnlineTestAccess::lock(*f.app);
      t->Status = "terminated";
      t->Error = "user_cancelled";
      return o;
    };
    return out;
  });
  StageResult r = f.app->executeConfiguredTransfer(t);
  ASSERT_TRUE(r.handled);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().Message(), "user_cancelled");
  EXPECT_EQ(s.calls.size(), 1u) << "the second channel is not run";
}

TEST(OnlineConfiguredTransfer, ErrorsOfTheChannelList) {
  struct Case {
    const char* rule;
    std::vector<std::string> channels;
    int64_t startIndex;
    std::string error;
    std::pair<int64_t, uint64_t> after;
  };
  // With nothing left to run, the index returns to 0 and the round goes up, even when the start
  // index was already past the end. An unregistered name stops the walk where it stands: p2p ends
  // not done, the index moves to 1, and the round stays 0.
  const Case cases[] = {
      {"an empty list", {}, 0, "no configured route available", {0, 1}},
      {"every channel below the index", {"p2p"}, 1, "no configured route available", {0, 1}},
      {"a channel without an adapter", {"p2p", "relay_x"}, 0, "unregistered transfer channel", {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    TransferFixture f;
    auto t = sessionTask(f);
    t->onlinePolicy->policy->channel_order = c.channels;
    t->onlinePolicy->routeIndex = c.startIndex;
    ScriptedChannels s;
    OnlineTestAccess::setChannelAdapters(*f.app, [&s](const TaskRef& task) { return s.adapters(task); });
    StageResult r = f.app->executeConfiguredTransfer(t);
    EXPECT_TRUE(r.handled);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().Message(), c.error);
    std::unique_lock lk = OnlineTestAccess::lock(*f.app);
    EXPECT_EQ((std::pair{t->onlinePolicy->routeIndex, t->onlinePolicy->routeRound}), c.after);
  }
}

TEST(OnlineConfiguredTransfer, ADoneStageEndsTheTransferAttemptWithoutTheModeLadder) {
  TransferFixture f;
  auto t = sessionTask(f);
  t->onlinePolicy->policy->channel_order = {"p2p"};
  ScriptedChannels s;
  s.script["p2p"] = {{true, {}}};
  OnlineTestAccess::setChannelAdapters(*f.app, [&s](const TaskRef& task) { return s.adapters(task); });
  // Goes through the outer entry point instead of the driver, to show that a done channel settles
  // the whole attempt: it succeeds after one channel run and the fixture records no other transfer
  // call.
  EXPECT_TRUE(f.app->executeTransfer(t));
  EXPECT_EQ(s.calls.size(), 1u);
  EXPECT_TRUE(f.transfer->calls.empty());
}

}  // namespace
}  // namespace pelorvane::app
