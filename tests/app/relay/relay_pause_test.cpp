// The relay pause, the live status, the counters and the contribution rank:
// locally on a fake clock, from a scripted background service while it holds
// the relay role, and the rank from the product-server double.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/relay/relay_service_fakes.h"
#include "app/transfer/transfer_fixture.h"
#include "core/relayservice/pipe_client.h"
#include "support/product_server.h"

namespace pelorvane::app {
namespace {

namespace rs = core::relayservice;
using namespace std::chrono_literals;

// Tests reach the App through the fakes, clock and pipe held here. The option callbacks capture
// this, so a fixture has to stay where it was built and must not be copied or moved.
struct PauseFixture {
  explicit PauseFixture(std::shared_ptr<config::AppConfig> cfg = prodConfig(),
                        std::function<void(AppOptions&)> tune = {}) {
    AppOptions o = testOptions(fakes.all(), dir.path() / "app" / "Pelorvane-Client");
    o.clock = clock;
    // Each query is counted, so a test can tell when the App looks at the service's state, and
    // serviceRunning is read afresh on every call.
    o.relayServiceSCMQuery = [this]() -> Result<rs::headlessSCMStatus> {
      scmQueries++;
      return svc(serviceRunning.load() ? "running" : "not_installed");
    };
    o.relayServiceCommand = [this](std::string_view c, Duration t) { return pipe.call(c, t); };
    // The tuning runs after the defaults are set, so a test can override any of them, and before
    // the App takes the options.
    if (tune) tune(o);
    app = App::New(std::move(cfg), std::move(o));
    AppTestAccess::setContext(*app, Context::Background());
    config::RelayContributionSettings s;
    // Both switches are on, so the App counts as contributing. No transfer runs in these tests, so
    // the idle share of 40 is the one the live views are expected to show, not the active 8.
    s.CanRelay = s.ShareBandwidth = true;
    s.MaxSlots = 3;
    s.IdleBandwidthMbps = 40;
    s.ActiveBandwidthMbps = 8;
    EXPECT_TRUE(app->relayContribution().SaveRelayContributionSettings(s));
  }
  ~PauseFixture() {
    // The listener is stopped while the App and the fakes behind it still exist.
    if (app) app->relayContribution().stopRelayListener();
  }
  std::string startListener() { return startLoopbackRelayListener(*app); }
  std::string listener() { return relayListenerBound(*app); }
  size_t profileRebuilds() {
    size_t n = 0;
    for (const auto& c : fakes.rec.calls()) n += c == "bg:direct.networkProfile";
    return n;
  }
  int64_t now() { return clock->UnixSeconds(); }

  // Members are destroyed in reverse order. The App is declared last so that it goes first, while
  // the pipe, counters, fakes and directories that its callbacks use are still alive.
  TempDir dir;
  TempRoots roots{dir.path() / "roots"};
  FakeServices fakes;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ScriptedServicePipe pipe;
  std::atomic<int> scmQueries{0};
  std::atomic<bool> serviceRunning{false};
  std::unique_ptr<App> app;
};

TEST(RelayPause, LocalPauseOnAFakeClock) {
  PauseFixture f;
  AppTestAccess::setRelayCounters(*f.app, 5000, false);
  ASSERT_NE(f.startListener(), "");
  const int64_t t0 = f.now();

  rs::HeadlessRelayStats s = f.app->relayContribution().PauseRelay(1800);
  EXPECT_TRUE(s.isPaused);
  EXPECT_EQ(s.pausedUntilUnix, t0 + 1800);
  EXPECT_EQ(s.forwardedBytesSession, 5000);
  EXPECT_TRUE(f.app->relayContribution().IsRelayPaused());
  // The listener stops at once; the profile is built again for the room.
  EXPECT_EQ(f.listener(), "");
  // The rebuild runs in the background, so the call is polled for instead of being read once.
  EXPECT_TRUE(eventuallyTrue([&] { return f.profileRebuilds() == 1; }));
  core::NetworkProfile offer;
  offer.Relay.CanRelay = true;
  // While the pause lasts, the policy pass takes CanRelay away from a profile that offered it.
  EXPECT_FALSE(f.app->relayContribution().applyRelayContributionPolicy(offer).Relay.CanRelay);

  // The deadline passes: not paused at once; the live view still shows the
  // old deadline until the counters clear it.
  f.clock->Advance(1800s);
  // At exactly t0 + 1800 the pause is already over, so the deadline itself does not belong to it.
  EXPECT_FALSE(f.app->relayContribution().IsRelayPaused());
  rs::HeadlessRelayLiveStatus live = f.app->relayContribution().GetRelayLiveStatus();
  EXPECT_FALSE(live.paused);
  EXPECT_EQ(live.pausedUntilUnix, t0 + 1800);
  // This read clears the expired deadline. The live view before it still shows t0 + 1800 and the
  // one after it shows 0, so the order of the three reads matters.
  s = f.app->relayContribution().GetRelayContributionStats();
  EXPECT_FALSE(s.isPaused);
  EXPECT_EQ(s.pausedUntilUnix, 0);
  EXPECT_EQ(f.app->relayContribution().GetRelayLiveStatus().pausedUntilUnix, 0);

  // Zero and negative seconds both end a pause. A 60 s pause comes first each time, so that there
  // is something to clear.
  for (int64_t clear : {int64_t(0), int64_t(-5)}) {
    SCOPED_TRACE(clear);
    f.app->relayContribution().PauseRelay(60);
    s = f.app->relayContribution().PauseRelay(clear);
    EXPECT_FALSE(s.isPaused);
    EXPECT_FALSE(f.app->relayContribution().IsRelayPaused());
    EXPECT_EQ(f.app->relayContribution().GetRelayLiveStatus().pausedUntilUnix, 0);
  }
  f.app->relayContribution().PauseRelay(60);
  EXPECT_FALSE(f.app->relayContribution().ResumeRelay().isPaused);

  // Seconds are added without wrapping.
  s = f.app->relayContribution().PauseRelay(std::numeric_limits<int64_t>::max());
  // The current time plus the largest int64_t would overflow. The sum stops at the maximum
  // instead, so the pause holds rather than landing in the past.
  EXPECT_TRUE(s.isPaused);
  EXPECT_EQ(s.pausedUntilUnix, std::numeric_limits<int64_t>::max());
  // Without delegation, none of the pauses and resumes above sends a command through the pipe.
  EXPECT_TRUE(f.pipe.commands().empty());
}

TEST(RelayPause, LocalLiveStatus) {
  PauseFixture f;
  rs::HeadlessRelayLiveStatus live = f.app->relayContribution().GetRelayLiveStatus();
  EXPECT_TRUE(live.enabled);
  EXPECT_FALSE(live.delegatedToService);
  EXPECT_FALSE(live.listening);
  EXPECT_EQ(live.maxSlots, 3);
  EXPECT_EQ(live.effectiveBandwidthMbps, 40);
  EXPECT_TRUE(live.encrypted);
  ASSERT_NE(f.startListener(), "");
  live = f.app->relayContribution().GetRelayLiveStatus();
  EXPECT_TRUE(live.listening);
  EXPECT_NE(live.listenAddr, "");

  // The same view is called by name with JSON arguments. ordered_json keeps the keys as they were
  // written, where plain json would sort them, so this pins their order as well as their names.
  auto bound = f.app->Call("GetRelayLiveStatus", "[]");
  ASSERT_TRUE(bound);
  const auto j = nlohmann::ordered_json::parse(*bound);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "delegatedToService", "listening", "active", "maxSlots",
                                            "effectiveBandwidthMbps", "encrypted", "listenAddr", "paused",
                                            "pausedUntilUnix"}));
  auto stats = f.app->Call("PauseRelay", "[30]");
  ASSERT_TRUE(stats);
  // The fake clock stands still between the call and this check, so the deadline can be compared
  // exactly. A missing key would read as 0 and fail.
  EXPECT_EQ(nlohmann::json::parse(*stats).value("pausedUntilUnix", int64_t(0)), f.now() + 30);
  EXPECT_EQ(*f.app->Call("IsRelayPaused", "[]"), "true");
}

TEST(RelayPause, DelegatedTheCommandsReachTheService) {
  PauseFixture f;
  f.serviceRunning = true;
  TransferTestAccess::setRelayDelegated(*f.app, true);
  rs::headlessRuntimeIPCStatus reply;
  reply.OK = false;  // the views read only their member
  reply.Relay.enabled = true;
  reply.Relay.listening = true;
  reply.Relay.active = 1;
  reply.Relay.maxSlots = 6;
  reply.Relay.listenAddr = "198.51.100.4:4000";
  reply.Stats.forwardedBytesSession = 777;
  reply.Stats.forwardedSessionsSession = 3;
  reply.Stats.isPaused = true;
  reply.Stats.pausedUntilUnix = 99;
  f.pipe.reply("status", rs::EncodeHeadlessRuntimeStatus(reply));
  // These replies carry no statistics, so what PauseRelay returns below has to come from the
  // status reply.
  f.pipe.reply("pause", std::string(R"({"ok":true})"));
  f.pipe.reply("resume", std::string(R"({"ok":true})"));

  rs::HeadlessRelayStats s = f.app->relayContribution().PauseRelay(600);
  EXPECT_EQ(s, reply.Stats);
  f.app->relayContribution().PauseRelay(0);
  f.app->relayContribution().PauseRelay(-1);
  f.app->relayContribution().ResumeRelay();
  std::vector<std::string> sent;
  // Status reads are left out because the test is about which commands change the pause and in
  // what order.
  for (const auto& c : f.pipe.commands())
    if (c != "status") sent.push_back(c);
  // 600 is passed on in seconds, while 0, -1 and ResumeRelay all turn into a plain resume.
  EXPECT_EQ(sent, (std::vector<std::string>{"pause 600", "resume", "resume", "resume"}));
  // The delegated pause leaves no local one behind: IsRelayPaused stays false and this App builds
  // no new profile.
  EXPECT_FALSE(f.app->relayContribution().IsRelayPaused());
  EXPECT_EQ(f.profileRebuilds(), 0u);

  rs::HeadlessRelayLiveStatus live = f.app->relayContribution().GetRelayLiveStatus();
  // The App sets delegatedToService itself and passes the service's other fields through
  // unchanged.
  rs::HeadlessRelayLiveStatus want = reply.Relay;
  want.delegatedToService = true;
  EXPECT_EQ(live, want);

  // The service unreachable: the fall-back records, and the third failed
  // read in a row starts one status observation.
  f.pipe.reply("status", Fail(std::string("dial unix: connection refused")));
  // The reads so far succeeded, so the row of failures starts at the next one: the live status is
  // the first, and the two statistics reads are the second and third.
  const int queries = f.scmQueries.load();
  live = f.app->relayContribution().GetRelayLiveStatus();
  EXPECT_TRUE(live.enabled);
  EXPECT_TRUE(live.delegatedToService);
  EXPECT_FALSE(live.listening);
  EXPECT_EQ(live.active, 0);
  // The fall-back takes slots and bandwidth from this client's own settings, 3 and 40, and not the
  // 6 slots the service last reported.
  EXPECT_EQ(live.maxSlots, 3);
  EXPECT_EQ(live.effectiveBandwidthMbps, 40);
  EXPECT_TRUE(live.encrypted);
  EXPECT_EQ(live.listenAddr, "");
  EXPECT_EQ(f.app->relayContribution().GetRelayContributionStats(), rs::HeadlessRelayStats{});
  EXPECT_EQ(f.scmQueries.load(), queries);
  f.app->relayContribution().GetRelayContributionStats();
  EXPECT_TRUE(eventuallyTrue([&] { return f.scmQueries.load() == queries + 1; }));
  // Once background work has settled, the count is read again to show that the third failure
  // started one query and not several.
  EXPECT_TRUE(AppTestAccess::waitIdle(*f.app));
  EXPECT_EQ(f.scmQueries.load(), queries + 1);
}

// The rank from the product-server double.
struct RankServer {
  // Start's result is asserted by each test before config() or trust() is called, since both
  // dereference the server.
  RankServer() : server(testing::ProductServer::Start()) {}
  std::shared_ptr<config::AppConfig> config() {
    auto c = prodConfig();
    c->ServerHost = server->hostPort();
    return c;
  }
  // The CA path is copied into the function, which therefore does not depend on this struct
  // staying alive.
  std::function<void(AppOptions&)> trust() {
    return [ca = server->caFile()](AppOptions& o) { o.productServer.http.extraCAFile = ca; };
  }
  std::unique_ptr<testing::ProductServer> server;
};

TEST(RelayContributionRank, FromTheProductServer) {
  const std::string path = "/api/contribution/rank";
  // Fields of want that a body does not set stay zero, in the order total bytes, volunteers, rank,
  // percentile.
  struct Row {
    const char* name;
    int status;
    std::string body;
    bool httpsOnly;
    MyContributionRank want;
  };
  // An error status or an unreadable body gives the empty rank. One field of the wrong type
  // discards the whole answer, even the valid myRank 2 beside it, while the unknown key x is
  // ignored.
  const Row rows[] = {
      {"200", 200, R"({"myTotalBytes":1048576,"totalVolunteers":120,"myRank":7,"percentile":94.5,"x":1})", false,
       {1048576, 120, 7, 94.5}},
      {"500", 500, R"({"myTotalBytes":5})", false, {}},
      {"not JSON", 200, "<html>rank</html>", false, {}},
      {"wrong type", 200, R"({"myTotalBytes":"lots","myRank":2})", false, {}},
      {"http refused, then https", 200, R"({"myRank":3,"totalVolunteers":4})", true, {0, 4, 3, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new server and App for each row keep one row's listen mode and recorded requests out of
    // the next.
    RankServer rank;
    ASSERT_TRUE(rank.server);
    if (r.httpsOnly) {
      rank.server->SetMode(testing::ListenMode::Https);
    }
    testing::ScriptedResponse res;
    res.status = r.status;
    res.body = r.body;
    rank.server->Respond(path, res);
    PauseFixture f(rank.config(), rank.trust());
    EXPECT_EQ(f.app->relayContribution().GetMyContributionRank(), r.want);
    const auto reqs = rank.server->Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().query, "client_id=" + f.app->GetClientID());
    // Plain http is used when the server accepts it, even though the CA file is configured. The
    // https row ends on https.
    EXPECT_EQ(reqs.back().scheme, r.httpsOnly ? "https" : "http");
  }
}

TEST(RelayContributionRank, TheServiceIdentityWhileDelegatedAndNothingWithoutAConfiguration) {
  RankServer rank;
  ASSERT_TRUE(rank.server);
  testing::ScriptedResponse res;
  res.body = R"({"myRank":1})";
  rank.server->Respond("/api/contribution/rank", res);
  PauseFixture f(rank.config(), rank.trust());
  f.serviceRunning = true;
  TransferTestAccess::setRelayDelegated(*f.app, true);
  f.pipe.reply("status", std::string(R"({"ok":true,"client_id":" svc a&b "})"));
  EXPECT_EQ(f.app->relayContribution().GetMyContributionRank().myRank, 1);
  auto reqs = rank.server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // While delegated, the id comes from the service's status. Its outer blanks are trimmed, then
  // the inner space becomes %20 and the ampersand %26, so it cannot split the query.
  EXPECT_EQ(reqs[0].query, "client_id=svc%20a%26b");

  // With a null configuration there is no server to ask, and the answer is the empty rank.
  PauseFixture none(nullptr);
  EXPECT_EQ(none.app->relayContribution().GetMyContributionRank(), MyContributionRank{});
  EXPECT_EQ(rank.server->Requests().size(), 1u);
}

}  // namespace
}  // namespace pelorvane::app
