/*
 * Exercises an App as a tunnel relay and as the user of one: which tokens its node admits, how
 * long leases last, how tokens are refreshed, how two ends reach one block key, when the client
 * may offer itself, and how the disclosure mark is stored. The tests call the services
 * RelayFixture binds to the App or feed it signalling frames, then check its answers, the frames
 * it sent and its log. Leases and tickers run on the fake clock, so a test has to advance it
 * before anything expires or fires.
 */
#include <cstdlib>
#include <thread>

#include "app/transfer/transfer_fixture.h"
#include "base/crypto.h"
#include "base/scope_exit.h"
#include "core/netinfo/network_profile.h"
#include "core/relay/relay_task_keys.h"
#include "core/relay/relay_tunnel_token.h"
#include "core/tunnel/tunnel_fixture.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace relaypath = core::relaypath;

// An App in a room with the relay contribution's own transfer services.
struct RelayFixture : TransferFixture {
  // Built apart from the App and tied to it by Bind in the constructor; the base fixture has made
  // the App by then.
  std::shared_ptr<AppTransferServices> steps = std::make_shared<AppTransferServices>();
  RelayFixture() {
    steps->Bind(app.get());
    // The variables belong to the whole process. A secret left over from outside would make
    // signatures count, and tokens ending in a plain "sig" would be refused.
    for (auto v : {relaypath::kRelayTokenSecretVar, relaypath::kRelayTokenStrictVar, relaypath::kRelayTokenWindowVar})
      unsetenv(std::string(v).c_str());
  }
  // Keeps a secret set by one test from reaching the next, even if that test returns before its
  // own unsetenv.
  ~RelayFixture() { unsetenv(std::string(relaypath::kRelayTokenSecretVar).c_str()); }
  int64_t now() { return clock->UnixSeconds(); }
  // Joins task, relay, expiry and signature with bars. At clock second 1000, token("t1", "r") is
  // "t1|r|4600|sig". Two calls without a clock step between them give the same text.
  std::string token(std::string_view task, std::string_view relay, std::string_view sig = "sig") {
    return fmt::format("{}|{}|{}|{}", task, relay, now() + 3600, sig);
  }
  // Records an assignment as if the server had sent it. An empty relay means this client. An
  // expireTs of 0 does not mean expired: such a lease still stands 30 s later.
  void lease(std::string tok, std::string task, std::vector<int64_t> blocks = {}, int64_t expireTs = 0,
             std::string relay = {}) {
    common::RelayTunnelAssignPayload a;
    a.task_id = std::move(task);
    a.relay_client_id = relay.empty() ? me : relay;
    a.relay_token = std::move(tok);
    a.expire_ts = expireTs;
    for (int64_t b : blocks) a.blocks.push_back({b, 0, 1, ""});
    steps->RecordRelayTunnelLease(a);
  }
  size_t logCount(std::string_view line) {
    const std::string text = logText();
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
    return n;
  }
};

// The real relay node on loopback, checking tokens with the App.
struct AppRelayNode : core::tunnel::testing::NodeServer {
  // The validator keeps a reference to the App, so the App has to outlive the node; the test
  // declares its fixture first for that.
  explicit AppRelayNode(App& app)
      : NodeServer(4, {}, [&app](std::string_view t) { return app.relayPaths().validateRelayTunnelToken(t); }) {}
  // The dial's error text; empty when a tunnel registered.
  std::string dial(uint64_t own, uint64_t peer, std::string tok,
                   std::vector<std::shared_ptr<core::tunnel::RelayTunnel>>& keep) {
    auto t = core::tunnel::DialRelayNode(addr(), core::tunnel::testing::TunnelReq(own, peer, std::move(tok)));
    if (!t) return t.error().Message();
    // Holds the tunnel past this call, because the slots in use are counted after several dials.
    keep.push_back(*t);
    return "";
  }
};

TEST(RelayTunnelTokens, TheRelayNodeAdmitsOnlyLeasedTokens) {
  RelayFixture f;
  AppRelayNode relay(*f.app);
  std::vector<std::shared_ptr<core::tunnel::RelayTunnel>> tunnels;
  // Declared after the node and the list, so it runs before either is destroyed, whichever way the
  // test ends.
  OnExit closeAll{[&] {
    for (auto& t : tunnels) t->Close();
  }};
  const std::string leased = f.token("t1", f.me);
  f.lease(leased, "t1");
  // This token is on record but for another relay. Dialling with the very same text below is
  // refused, so having seen an assignment is not enough.
  f.lease(f.token("t1", "relay-other"), "t1", {}, 0, "relay-other");
  const std::string refused = "relay handshake rejected: invalid token";

  // Differs from the leased token only in its last part. Even without a secret to check
  // signatures, the token has to be the leased one.
  EXPECT_EQ(relay.dial(1, 2, f.token("t1", f.me, "other"), tunnels), refused);  // no lease
  EXPECT_EQ(relay.dial(1, 2, f.token("t1", "relay-other"), tunnels), refused);  // another relay's
  EXPECT_EQ(relay.dial(1, 2, f.token("t2", f.me), tunnels), refused);
  // Blanks around the token are ignored.
  EXPECT_EQ(relay.dial(1, 2, "\t" + leased + " ", tunnels), "");
  // The mirrored ids make this the other end of the dial above, so the two tunnels share one slot.
  EXPECT_EQ(relay.dial(2, 1, leased, tunnels), "");
  EXPECT_EQ(relay.node->UsedSlots(), 1);

  // A refreshed token replaces the lease; the old one is refused.
  const std::string rotated = f.token("t1", f.me, "sig2");
  f.signalling->RotateRelayTunnelLease("t1", f.me, rotated, 0);
  EXPECT_EQ(relay.dial(3, 4, leased, tunnels), refused);
  EXPECT_EQ(relay.dial(3, 4, rotated, tunnels), "");

  // With a secret in the environment the signature counts, read at each check.
  setenv(std::string(relaypath::kRelayTokenSecretVar).c_str(), "k", 1);
  // The lease for this token still stands; "sig2" is simply not the signature the secret yields.
  EXPECT_EQ(relay.dial(5, 6, rotated, tunnels), refused);
  const std::string text = fmt::format("t1|{}|{}", f.me, f.now() + 60);
  // The signature is the hex HMAC-SHA256, keyed with the secret, of everything before the last
  // bar.
  const std::string signedToken = text + "|" + HexEncode(HmacSha256("k", text));
  // Recording adds a lease beside the rotated one and does not replace it, so the rotated token is
  // admitted again once the secret is gone.
  f.lease(signedToken, "t1");
  EXPECT_EQ(relay.dial(5, 6, signedToken, tunnels), "");
  unsetenv(std::string(relaypath::kRelayTokenSecretVar).c_str());

  // A lease ends before its token: refused from then on.
  EXPECT_EQ(relay.dial(7, 8, rotated, tunnels), "");
  // The token's own expiry is 3600 s ahead, so after 300 s the refusal can come only from the
  // lease, which was rotated in with an expiry of 0.
  f.clock->Advance(300s);
  EXPECT_EQ(relay.dial(9, 10, rotated, tunnels), refused);
}

TEST(RelayTunnelLeases, RefreshesFromTheServerAndLeavingTheRoom) {
  RelayFixture f;
  f.lease("tok-a", "t1", {0, 2});
  f.lease("tok-b", "t1", {2, 5}, f.now() + 30);
  f.lease("tok-c", "t1", {9}, 0, "relay-other");
  // The answer is the union over this relay's live leases: {0, 2} and {2, 5} give {0, 2, 5}. Block
  // 9 was leased to another relay and stays out.
  EXPECT_EQ(f.steps->RelayLeaseAllowedBlocks("t1"), (std::set<int64_t>{0, 2, 5}));
  EXPECT_EQ(f.steps->RelayLeaseAllowedBlocks("t3"), std::nullopt);
  // Lands exactly on the expiry of tok-b, which already counts as over. Block 5 goes with it;
  // block 2 stays because tok-a grants it too.
  f.clock->Advance(30s);
  EXPECT_EQ(f.steps->RelayLeaseAllowedBlocks("t1"), (std::set<int64_t>{0, 2}));

  // The server's refresh: only the items for this relay count; a task
  // without a lease gets one without blocks.
  const std::string fresh = f.token("t9", f.me);
  json items = json::array({{{"relay_client_id", f.me}, {"relay_token", fresh}, {"expire_ts", 0}},
                            {{"relay_client_id", "relay-other"}, {"relay_token", "other"}, {"expire_ts", 0}}});
  f.feed(Frame("relay_token_refresh", "server", {{"task_id", "t9"}, {"refreshed_tokens", items}}));
  f.feed(Frame("relay_token_refresh", "peer-b", {{"task_id", "t9"}, {"refreshed_tokens", items}}));
  EXPECT_TRUE(f.app->relayPaths().validateRelayTunnelToken(fresh));
  // A lease that lists no blocks answers like no lease at all: nullopt, not an empty set.
  EXPECT_EQ(f.steps->RelayLeaseAllowedBlocks("t9"), std::nullopt);
  // A number where the task id should be text fails to decode, which leaves one log line and
  // nothing else to clean up.
  f.feed(Frame("relay_token_refresh", "server", {{"task_id", 7}}));
  EXPECT_EQ(f.logCount("relay token refresh decode failed: "), 1u);

  f.app->LeaveGroup();
  // The token and its lease had time left; leaving the room alone ends them.
  EXPECT_FALSE(f.app->relayPaths().validateRelayTunnelToken(fresh));
  EXPECT_EQ(f.steps->RelayLeaseAllowedBlocks("t1"), std::nullopt);
}

TEST(RelayTokenRefreshTicker, AsksEveryIntervalUntilStoppedOrTheTaskEnds) {
  RelayFixture f;
  auto task = makeTask("t1", "transferring", "upload");
  AppTestAccess::setActiveTask(*f.app, task);
  auto refreshes = [&] { return f.peer->sent("relay_token_refresh").size(); };

  // Nothing starts for an interval of 0 or a blank task.
  const size_t tasksBefore = AppTestAccess::runningTasks(*f.app);
  // The trailing parentheses call the returned stop function. It has to be callable even when no
  // ticker started, since calling an empty std::function throws.
  f.steps->StartRelayTokenRefreshTicker("t1", 0s)();
  f.steps->StartRelayTokenRefreshTicker(" ", 25s)();
  EXPECT_EQ(AppTestAccess::runningTasks(*f.app), tasksBefore);

  std::function<void()> stop = f.steps->StartRelayTokenRefreshTicker("t1", 25s);
  for (size_t n = 1; n <= 2; n++) {
    // The ticker arms its timer on its own thread. Advancing before that would move the clock past
    // nothing, and the tick would then fall due 25 s later than the test expects.
    ASSERT_TRUE(f.clock->WaitForTimerDueIn(25s));
    f.clock->Advance(25s);
    ASSERT_TRUE(eventuallyTrue([&] { return refreshes() == n; })) << n;
  }
  const common::SignalMessage m = f.peer->sent("relay_token_refresh").back();
  EXPECT_EQ(m.group_key, "room-1");
  EXPECT_EQ(m.sender_id, f.me);
  EXPECT_EQ(m.payload->dump(), json({{"task_id", "t1"}, {"group_key", "room-1"}, {"sender_id", f.me}}).dump());

  // A failed write is logged and the next tick tries again.
  auto failWrites = [&](bool on) {
    std::lock_guard lk(f.peer->mu);
    f.peer->failWrites = on;
  };
  failWrites(true);
  ASSERT_TRUE(f.clock->WaitForTimerDueIn(25s));
  f.clock->Advance(25s);
  ASSERT_TRUE(eventuallyTrue([&] { return f.logCount("relay_token_refresh send failed: task=t1 err=") == 1; }));
  failWrites(false);

  stop();
  // A second stop has to be harmless.
  stop();
  // Its last step is done; the thread it ran on is released right after.
  EXPECT_TRUE(eventuallyTrue([&] { return AppTestAccess::runningTasks(*f.app) == tasksBefore; }));
  f.clock->Advance(25s);
  // Still two: the failed write is not among the sent frames, and no tick follows the stop.
  EXPECT_EQ(refreshes(), 2u);

  // It ends by itself with the task; its stop still works.
  stop = f.steps->StartRelayTokenRefreshTicker("t1", 25s);
  ASSERT_TRUE(f.clock->WaitForTimerDueIn(25s));
  // The timer is already armed here, so the ticker learns of the end at its next tick and finishes
  // without sending.
  TransferTestAccess::change(*f.app, [&] { task->Status = "completed"; });
  f.clock->Advance(25s);
  ASSERT_TRUE(eventuallyTrue([&] { return AppTestAccess::runningTasks(*f.app) == tasksBefore; }));
  EXPECT_EQ(refreshes(), 2u);
  stop();

  // Outside a room nothing is sent.
  TransferTestAccess::change(*f.app, [&] { task->Status = "transferring"; });
  f.app->setCurrentGroup("");
  f.app->relayPaths().sendRelayTokenRefresh("t1");
  EXPECT_EQ(refreshes(), 2u);
}

TEST(RelayTaskKeys, BothEndsAgreeThroughTheAssignment) {
  RelayFixture f;
  // Makes the key pair on first use and returns the public half as 64 hex digits, which is 32
  // bytes. Later calls for the task, blanks around its id ignored, return the same one.
  const std::string pub = f.steps->EnsureRelayTaskCrypto("t1");
  EXPECT_TRUE(IsLowerHex(pub, 64)) << pub;
  EXPECT_EQ(f.steps->EnsureRelayTaskCrypto(" t1 "), pub);
  // There is no block key until the other end's public key has arrived.
  EXPECT_TRUE(f.steps->RelayTaskEncryptionKey("t1").empty());

  // The receiver's end, and the server's assignment that names this client
  // as the sender with the receiver's key.
  relaypath::RelayTaskKeyTable receiver;
  const std::string receiverPub = *receiver.Ensure("t1");
  f.feed(Frame("relay_tunnel_assign", "server",
               {{"task_id", "t1"},
                {"sender_id", f.me},
                {"receiver_id", "peer-b"},
                {"expire_ts", 0},
                {"receiver_pubkey", receiverPub}}));
  const Bytes key = f.steps->RelayTaskEncryptionKey(" t1");
  ASSERT_EQ(key.size(), 32u);
  // The answer has two layers, an error outside and a possibly absent key inside, so both are
  // tested before the double dereference.
  auto theirs = receiver.Derive("t1", *relaypath::DecodeRelayPublicKey(pub));
  ASSERT_TRUE(theirs && *theirs);
  EXPECT_EQ(HexEncode(key), HexEncode(**theirs));
  EXPECT_EQ(f.app->relayPaths().rememberPeerPubKeyAndDerive("t1", receiverPub), key);

  // Bad keys give none, a log line each, and leave the key.
  struct Case {
    std::string key, line;
  };
  // The rows fail at successive stages: an odd number of digits, a character that is no hex digit,
  // 32 digits that decode to only 16 bytes, and a well-formed key that the key agreement itself
  // turns down.
  for (const Case& c : std::vector<Case>{
           {std::string(63, 'a'), "relay peer pubkey decode failed for task=t1 err=hex: odd length 63"},
           {std::string(62, 'a') + "xy", "relay peer pubkey decode failed for task=t1 err=hex: illegal character"},
           {std::string(32, 'a'),
            "relay peer pubkey decode failed for task=t1 err=peer public key must be 32 bytes, got 16"},
           {std::string(64, '0'), "relay shared-key derive failed for task=t1 err=curve25519 ECDH: "}}) {
    EXPECT_TRUE(f.app->relayPaths().rememberPeerPubKeyAndDerive("t1", c.key).empty()) << c.key;
    EXPECT_EQ(f.logCount(c.line), 1u) << c.line;
  }
  EXPECT_EQ(f.steps->RelayTaskEncryptionKey("t1"), key);
  // A key for a task this end never made a pair for is ignored silently.
  EXPECT_TRUE(f.app->relayPaths().rememberPeerPubKeyAndDerive("t2", receiverPub).empty());

  f.steps->DropRelayTaskCrypto(" t1 ");
  EXPECT_TRUE(f.steps->RelayTaskEncryptionKey("t1").empty());
  // Dropping forgets the pair, so the next call makes a new one with another public key.
  EXPECT_NE(f.steps->EnsureRelayTaskCrypto("t1"), pub);
}

TEST(RelayContribution, CanActAsRelayFromTheRuntimeProfile) {
  RelayFixture f;
  config::RelayContributionSettings on;
  on.CanRelay = on.ShareBandwidth = true;
  ASSERT_TRUE(f.app->relayContribution().SaveRelayContributionSettings(on));
  const WallTime now = f.clock->WallNow();
  core::NetworkProfile ready = core::BuildNetworkProfile(f.me, "Cone NAT", "stun:3478", "network profile ready",
                                                         now - 1h);
  ready.Relay.AutoEligible = true;
  // Each variant changes one field of the profile that passes, so a refusal has a single possible
  // cause.
  core::NetworkProfile expired = ready;
  expired.ExpiresAt = now - 1s;
  core::NetworkProfile notEligible = ready;
  notEligible.Relay.AutoEligible = false;

  EXPECT_FALSE(f.signalling->CanActAsRelay());  // no profile
  f.fakes.direct->setProfile(expired);
  EXPECT_FALSE(f.signalling->CanActAsRelay());
  f.fakes.direct->setProfile(notEligible);
  EXPECT_FALSE(f.signalling->CanActAsRelay());
  f.fakes.direct->setProfile(ready);
  EXPECT_TRUE(f.signalling->CanActAsRelay());
  // The flag alone turns the answer while settings and profile stay good. It is cleared again
  // before the settings are tried.
  AppTestAccess::setRelayCounters(*f.app, 0, true);
  EXPECT_FALSE(f.signalling->CanActAsRelay());
  AppTestAccess::setRelayCounters(*f.app, 0, false);
  ASSERT_TRUE(f.app->relayContribution().SaveRelayContributionSettings({}));
  EXPECT_FALSE(f.signalling->CanActAsRelay());
}

TEST(RelayContribution, DisclosureMarkIsSavedOrTakenBack) {
  RelayFixture f;
  EXPECT_EQ(*f.app->Call("HasShownRelayDisclosure", "[]"), "false");
  // conf.ini cannot be replaced: the mark falls back.
  const fs::path conf = config::ConfIniPath(nullptr, f.dir.path());
  // Creating a child makes the conf path a directory that is not empty, so no file can take its
  // place.
  fs::create_directories(conf / "blocker");
  // The call answers "null" whether or not the mark was stored; a failure shows only in the log
  // and in the next query.
  EXPECT_EQ(*f.app->Call("MarkRelayDisclosureShown", "[]"), "null");
  EXPECT_EQ(*f.app->Call("HasShownRelayDisclosure", "[]"), "false");
  EXPECT_EQ(f.logCount("persist relay disclosure state failed: "), 1u);

  fs::remove_all(conf);
  EXPECT_EQ(*f.app->Call("MarkRelayDisclosureShown", "[]"), "null");
  EXPECT_TRUE(f.app->relayContribution().HasShownRelayDisclosure());
  EXPECT_NE(readFile(conf).find("relay_disclosure_shown=true\n"), std::string::npos);
}

}  // namespace
}  // namespace pelorvane::app
