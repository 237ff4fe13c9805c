/*
 * Covers the path from choosing signalling endpoints to sending the join, first as plain rules and
 * then as real dials against a local server double. A dial tries its endpoints in order, and what
 * the join carries depends on the one that connects: the config key and the device proof go out
 * over verified TLS and stay out of a plain ws join. The SignalDialTest fixture owns server, hub
 * and dialer, and the hub records the joins that the tests inspect. The reconnect loop is driven
 * through hooks, so its order of steps can be read from a log.
 */
#include "core/signal/signal_dial.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <atomic>

#include "support/product_server.h"
#include "support/signal_hub.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;
using testing::HubOptions;
using testing::ProductServer;
using testing::SignalHub;

common::SignalMessage joinFor(std::string room, std::string sender, nlohmann::json payload) {
  return {"join", std::move(room), std::move(sender), common::JsonValue(std::move(payload))};
}

// The three variables are removed first so that settings of the machine running the tests cannot
// change the outcome.
TEST(SignalDialRules, ConsoleEndpointTable) {
  ::unsetenv("PELORVANE_ENV");
  ::unsetenv("PELORVANE_SERVER_HOST");
  ::unsetenv("PELORVANE_ACCOUNT_API_BASE_URL");
  struct Case {
    std::string env, host, base;
    bool want;
  };
  // Both the host and the base URL have to match. Letter case, spaces around the host, one
  // trailing slash and an explicit :443 make no difference, but a second slash, another port,
  // plain http or an environment other than prod does.
  const Case cases[] = {
      {"prod", "API.Pelorvane.COM:50010", "https://Console.Pelorvane.com/", true},
      {"prod", " api.pelorvane.com:50010 ", "https://console.pelorvane.com:443", true},
      {"prod", "api.pelorvane.com:50010", "https://console.pelorvane.com//", false},
      {"prod", "api.pelorvane.com:50011", "https://console.pelorvane.com", false},
      {"prod", "127.0.0.1:50010", "https://console.pelorvane.com", false},
      {"prod", "api.pelorvane.com:50010", "http://console.pelorvane.com", false},
      {"dev", "api.pelorvane.com:50010", "https://console.pelorvane.com", false},
  };
  for (const auto& c : cases) {
    config::AppConfig cfg;
    cfg.Env = c.env;
    cfg.AccountAPIBaseURL = c.base;
    EXPECT_EQ(ConsoleRoomEndpointApplies(&cfg, c.host), c.want) << c.env << " " << c.host << " " << c.base;
  }
  EXPECT_FALSE(ConsoleRoomEndpointApplies(nullptr, "api.pelorvane.com:50010"));
  EXPECT_EQ(ConsoleRoomURL(), "wss://console.pelorvane.com/api/pv/offline/ws");

  // The first flag puts the console URL in front, and the last one decides whether wss or ws to
  // the host is tried first. The host is trimmed before it goes into a URL.
  EXPECT_EQ(SignalingEndpoints(true, " h:1 ", true),
            (std::vector<std::string>{ConsoleRoomURL(), "wss://h:1/ws", "ws://h:1/ws"}));
  EXPECT_EQ(SignalingEndpoints(false, "h:1", false), (std::vector<std::string>{"ws://h:1/ws", "wss://h:1/ws"}));
}

TEST(SignalDialRules, RouteDeviceEndpointAndChallenge) {
  struct Case {
    std::string url, want;
  };
  // The endpoint is always host:port in one spelling: lower case, no trailing dot, 443 when the
  // URL names no port, and brackets kept around IPv6 addresses. The signer is given this text, so
  // two spellings of one host must not differ.
  const Case cases[] = {
      {"wss://Example.COM./ws", "example.com:443"},
      {"wss://Example.COM:8443/ws", "example.com:8443"},
      {"wss://[::1]/ws", "[::1]:443"},
      {"wss://[FE80::1]:9/ws", "[fe80::1]:9"},
  };
  for (const auto& c : cases) {
    auto u = websocket::ParseURL(c.url);
    ASSERT_TRUE(u);
    EXPECT_EQ(RouteDeviceEndpoint(*u), c.want) << c.url;
  }
  std::string good = Base64RawURLEncode(Bytes(32, 7));
  ASSERT_EQ(good.size(), 43u);
  EXPECT_TRUE(ValidRouteDeviceChallenge(good));
  EXPECT_FALSE(ValidRouteDeviceChallenge(Base64URLEncode(Bytes(32, 7))));     // padded, 44 characters
  EXPECT_FALSE(ValidRouteDeviceChallenge(Base64RawURLEncode(Bytes(31, 7))));  // 31 bytes
  // 43 characters hold 258 bits for 256 bits of data, so the last character has two spare bits
  // that must be zero. The 'x' stands for 49, binary 110001, and leaves one of them set.
  std::string loose = good;
  loose.back() = 'x';  // low bits that a strict decoder refuses
  EXPECT_FALSE(ValidRouteDeviceChallenge(loose));
  // The length is right here, but '+' belongs to the standard base64 alphabet; the URL form uses
  // '-' in its place.
  EXPECT_FALSE(ValidRouteDeviceChallenge(good.substr(0, 42) + "+"));

  // offerRouteDevice works on a copy and only on joins it may extend.
  RouteDeviceSigner signer = [](auto, auto, auto, auto) { return std::pair<std::string, std::string>{"pk", "sig"}; };
  auto j = joinFor("r", "me", {{"a", 1}});
  auto out = offerRouteDevice(j, signer, "wss://h/ws", good);
  EXPECT_EQ(out.payload->at("online_route_device_key"), "pk");
  EXPECT_EQ(out.payload->at("online_route_device_proof"), "sig");
  EXPECT_EQ(j.payload->size(), 1u);
  // Over plain ws the join comes back unchanged, as a proof is only offered on wss.
  EXPECT_EQ(offerRouteDevice(j, signer, "ws://h/ws", good), j);
  EXPECT_EQ(offerRouteDevice(joinFor("r", "me", "text"), signer, "wss://h/ws", good).payload->get<std::string>(), "text");
  EXPECT_EQ(offerRouteDevice(joinFor("", "me", nullptr), signer, "wss://h/ws", good).payload.IsNull(), true);
  // Key and proof are added together or not at all, so a signer that returns an empty proof leaves
  // the join as it was.
  RouteDeviceSigner empty = [](auto, auto, auto, auto) { return std::pair<std::string, std::string>{"pk", ""}; };
  EXPECT_EQ(offerRouteDevice(j, empty, "wss://h/ws", good), j);
}

TEST(SignalDialRules, ReconnectUntilSuccess) {
  // Interval 0 sleeps 5 s; fails twice, then succeeds.
  std::vector<std::string> log;
  int attempts = 0;
  ReconnectHooks h;
  // The loop runs as long as this returns a room; an empty string tells it to stop.
  h.keepGoing = [] { return std::string("room"); };
  h.sleep = [&](Duration d) { log.push_back("sleep " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count())); };
  h.connect = [&]() -> Status {
    // The first two calls fail and the third succeeds, which gives two full failure rounds in the
    // log before "ok".
    if (++attempts < 3) return Fail("down");
    return Ok();
  };
  h.status = [&](std::string_view s) { log.push_back(std::string(s)); };
  h.onError = [&](const Error& e) { log.push_back("error " + e.Message()); };
  h.afterFailure = [&] { log.push_back("after"); };
  h.onSuccess = [&] { log.push_back("ok"); };
  EXPECT_TRUE(ReconnectUntilSuccess(h));
  // Each round reports its status and sleeps before it connects, so even the first attempt comes
  // after a wait. On failure the error is reported before the afterFailure hook runs.
  EXPECT_EQ(log, (std::vector<std::string>{"🟡 正在重连...", "sleep 5", "error down", "after", "🟡 正在重连...", "sleep 5",
                                           "error down", "after", "🟡 正在重连...", "sleep 5", "ok"}));

  // The room is left during the sleep: no connect, "🔴 未连接".
  log.clear();
  bool left = false;
  h.keepGoing = [&] { return left ? std::string() : std::string("room"); };
  // The room disappears inside the sleep itself, so the test only passes if keepGoing is asked
  // again between sleeping and connecting.
  h.sleep = [&](Duration) { left = true; };
  attempts = 0;
  EXPECT_FALSE(ReconnectUntilSuccess(h));
  EXPECT_EQ(attempts, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"🟡 正在重连...", "🔴 未连接"}));

  // No connect function: reported, and the loop goes on until stopped.
  log.clear();
  int rounds = 0;
  // The first three calls return a room and the fourth returns an empty string, which ends a loop
  // that could otherwise not succeed.
  h.keepGoing = [&] { return ++rounds > 3 ? std::string() : std::string("room"); };
  h.sleep = nullptr;
  h.connect = nullptr;
  EXPECT_FALSE(ReconnectUntilSuccess(h));
  // With the sleep hook removed nothing logs the wait, so the error directly follows the status
  // text at index 0.
  EXPECT_EQ(log[1], "error connect function is nil");
}

TEST(SignalDialRules, PayloadHelpers) {
  // Text, arrays and an absent payload all turn into an empty object, so a caller can look up
  // fields without checking the type first.
  EXPECT_TRUE(ParseRelayPayload(common::JsonValue("text")).get().empty());
  EXPECT_TRUE(ParseRelayPayload(common::JsonValue(nlohmann::json::array({1}))).IsObject());
  EXPECT_TRUE(ParseRelayPayload(common::JsonValue()).IsObject());
  EXPECT_EQ(ParseRelayPayload(common::JsonValue(nlohmann::json{{"k", 1}})).get().at("k"), 1);

  // A field of the wrong type, here text in max_slots, does not spoil the others: peer_id is still
  // read.
  auto adv = ParseP2PAdvertisePayload(common::JsonValue(nlohmann::json{{"peer_id", "p"}, {"max_slots", "many"}}));
  EXPECT_EQ(adv.peer_id, "p");
  EXPECT_TRUE(adv.addrs.empty());
  EXPECT_EQ(ParseP2PAdvertisePayload(common::JsonValue(42)), common::P2PAdvertisePayload{});
}

// Dials against the product server double with the signalling hub.
class SignalDialTest : public ::testing::Test {
 protected:
  void SetUp() override { start(testing::ListenMode::Both); }
  // The hub is attached to the server by reference, so it has to go first.
  void TearDown() override {
    hub_.reset();
    server_.reset();
  }
  // SetUp calls this, and a test may call it again for another listen mode. The old hub and server
  // are therefore dropped first, in the same order as in TearDown.
  void start(testing::ListenMode mode, HubOptions opts = {}) {
    hub_.reset();
    server_.reset();
    std::string why;
    server_ = ProductServer::Start(mode, &why);
    ASSERT_TRUE(server_) << why;
    hub_ = SignalHub::Attach(*server_, std::move(opts));
    // The double's certificate is issued by a test CA, and without this file the dialer would
    // refuse it.
    dialer_.extraCAFile = server_->caFile();
    dialer_.handshakeTimeout = 5s;
  }
  common::SignalMessage join(std::string sender = "me") {
    return joinFor("room-1", std::move(sender), {{"natType", "Full Cone"}, {"device_profile", {{"hostname", "pc"}}}});
  }
  // The returned signer notes endpoint, challenge, room and sender in signerCalls_, in that order,
  // and answers with fixed values. It captures the fixture, so it must not be used after the test
  // ends.
  RouteDeviceSigner recordingSigner() {
    return [this](std::string_view ep, std::string_view ch, std::string_view room, std::string_view sender) {
      signerCalls_.push_back({std::string(ep), std::string(ch), std::string(room), std::string(sender)});
      return std::pair<std::string, std::string>{"device-pub", "device-sig"};
    };
  }
  nlohmann::json receivedJoinPayload(size_t i = 0) {
    auto joins = hub_->Joins();
    // EXPECT_GT does not leave the function, so the next line checks the index again and returns a
    // null JSON value instead of reading past the end.
    EXPECT_GT(joins.size(), i);
    return joins.size() > i ? joins[i].message.payload.get() : nlohmann::json();
  }

  std::unique_ptr<ProductServer> server_;
  std::unique_ptr<SignalHub> hub_;
  SignalDialer dialer_;
  std::vector<std::array<std::string, 4>> signerCalls_;
};

TEST_F(SignalDialTest, VerifiedTLSJoinCarriesKeyAndProofAndOpensSealedDSN) {
  hub_->SetDSN("postgres://relay@127.0.0.1/db");
  PTCPConfigSession session;
  // The spaces around the host check that it is trimmed on the way to the socket as well.
  auto conn = dialSignaling(Context::Background(), false, " " + server_->hostPort() + " ", &dialer_, &session,
                            recordingSigner(), join());
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE(hub_->WaitForJoins(1));
  auto joins = hub_->Joins();
  EXPECT_EQ(joins[0].scheme, "https");
  EXPECT_EQ(server_->RequestsTo("/ws", "http").size(), 0u);  // ws never tried
  EXPECT_EQ(joins[0].upgrade.Header("X-Pelorvane-Route-Device"), "v1");
  auto p = receivedJoinPayload();
  EXPECT_EQ(p.at("ptcp_config_key_v1").get<std::string>().size(), 43u);
  EXPECT_EQ(p.at("online_route_device_key"), "device-pub");
  EXPECT_EQ(p.at("online_route_device_proof"), "device-sig");
  EXPECT_EQ(p.at("natType"), "Full Cone");
  ASSERT_EQ(signerCalls_.size(), 1u);
  EXPECT_EQ(signerCalls_[0][0], server_->hostPort());
  // The signer must have been given the very challenge that the hub issued for this connection.
  EXPECT_EQ(signerCalls_[0][1], joins[0].challenge);
  EXPECT_EQ(signerCalls_[0][2], "room-1");
  EXPECT_EQ(signerCalls_[0][3], "me");
  EXPECT_EQ(session.VerifiedHTTPSOrigin(), "https://" + server_->hostPort());
  // The join goes out as one JSON object followed by a newline.
  EXPECT_TRUE(joins[0].frame.ends_with("}\n"));

  // The hub's "config" carries the DSN sealed to the offered key.
  std::string dsn;
  // Other messages may arrive before "config", so up to three are read and the rest are skipped.
  for (int i = 0; i < 3 && dsn.empty(); ++i) {
    auto m = (*conn)->Read();
    ASSERT_TRUE(m);
    auto msg = common::ParseSignalMessage(m->data);
    ASSERT_TRUE(msg);
    if (msg->type != "config") continue;
    auto cfg = common::ParseSignalConfigPayload(msg->payload);
    ASSERT_TRUE(cfg);
    // Room and sender must be those of the join, or Open returns an empty string.
    dsn = session.Open(cfg->ptcp_config, "room-1", "me");
  }
  EXPECT_EQ(dsn, "postgres://relay@127.0.0.1/db");
  (*conn)->Close();
}

TEST_F(SignalDialTest, PlainWsJoinCarriesNeitherKeyNorProof) {
  start(testing::ListenMode::Http);
  PTCPConfigSession session;
  // The origin of an earlier connection is planted here; the dial has to clear it, as a plain
  // connection has no verified origin.
  session.SetOrigin("https://stale");
  // With a session wss is tried first. This server speaks no TLS, so that attempt fails and the
  // dial moves on to ws, which is allowed because no certificate was refused.
  auto conn = dialSignaling(Context::Background(), false, server_->hostPort(), &dialer_, &session,
                            recordingSigner(), join());
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE(hub_->WaitForJoins(1));
  EXPECT_EQ(hub_->Joins()[0].scheme, "http");
  auto p = receivedJoinPayload();
  EXPECT_FALSE(p.contains("ptcp_config_key_v1"));
  EXPECT_FALSE(p.contains("online_route_device_key"));
  EXPECT_FALSE(hub_->Joins()[0].upgrade.Header("X-Pelorvane-Route-Device").has_value());
  EXPECT_TRUE(signerCalls_.empty());
  EXPECT_EQ(session.VerifiedHTTPSOrigin(), "");
  EXPECT_FALSE(session.HasKey());
}

TEST_F(SignalDialTest, UntrustedCertificateEndsTheDialWithoutPlainFallBack) {
  // The server speaks TLS but its certificate is not trusted (no test CA):
  // the room key must not go out over plain ws instead.
  SignalDialer untrusting = dialer_;
  untrusting.extraCAFile.clear();
  PTCPConfigSession session;
  auto conn = dialSignaling(Context::Background(), false, server_->hostPort(), &untrusting, &session,
                            recordingSigner(), join());
  ASSERT_FALSE(conn);
  // The cause stays reachable through the added message text, so callers can tell a refused
  // certificate from a server that cannot be reached.
  EXPECT_TRUE(errors::Is(conn.error(), websocket::ErrCertificate)) << conn.error().Message();
  EXPECT_TRUE(conn.error().Message().starts_with("connect failed: tls handshake: ")) << conn.error().Message();
  EXPECT_EQ(server_->RequestsTo("/ws", "http").size(), 0u);
  EXPECT_TRUE(hub_->Joins().empty());
  // Without a session ws comes first and is not refused.
  auto plain = dialSignaling(Context::Background(), false, server_->hostPort(), &untrusting, nullptr, nullptr, join());
  ASSERT_TRUE(plain) << plain.error().Message();
  (*plain)->Close();
}

TEST_F(SignalDialTest, MalformedChallengeGivesNoProof) {
  for (std::string challenge : {Base64URLEncode(Bytes(32, 1)), Base64RawURLEncode(Bytes(31, 1)), std::string()}) {
    HubOptions o;
    o.challengeOverride = challenge;
    hub_->SetOptions(o);
    // The joins of earlier rounds stay recorded, so the count before the dial is the index of this
    // round's join. It also gives each round its own sender: m0, m1, m2.
    size_t before = hub_->Joins().size();
    auto conn = dialSignaling(Context::Background(), false, server_->hostPort(), &dialer_, nullptr, recordingSigner(),
                              join("m" + std::to_string(before)));
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_TRUE(hub_->WaitForJoins(before + 1));
    auto p = receivedJoinPayload(before);
    EXPECT_FALSE(p.contains("online_route_device_key")) << challenge;
    // No session was passed to the dial, so there is no config key to offer either.
    EXPECT_FALSE(p.contains("ptcp_config_key_v1"));
  }
  // The signer must not even be asked to sign a malformed challenge; dropping its answer
  // afterwards would not be enough.
  EXPECT_TRUE(signerCalls_.empty());
}

TEST_F(SignalDialTest, FailuresAndCancellation) {
  auto blank = dialSignaling(Context::Background(), false, "   ", &dialer_, nullptr, nullptr, join());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "empty signaling host");

  // A server that never answers the upgrade: each endpoint costs the time-out, once.
  // The time-out also covers the TLS handshake: long enough that both
  // upgrades reach the server on a slow, busy machine.
  server_->Respond("/ws", {.hang = true});
  SignalDialer hanging = dialer_;
  hanging.handshakeTimeout = 3s;
  PTCPConfigSession session;
  auto t0 = std::chrono::steady_clock::now();
  auto hung = dialSignaling(Context::Background(), false, server_->hostPort(), &hanging, &session, nullptr, join());
  ASSERT_FALSE(hung);
  // Two endpoints, wss and then ws, each use up the full 3 s, so the dial takes at least 6 s.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2 * hanging.handshakeTimeout);
  EXPECT_TRUE(hung.error().Message().starts_with("connect failed: ")) << hung.error().Message();
  EXPECT_TRUE(errors::Is(hung.error(), websocket::ErrHandshakeTimeout));
  EXPECT_EQ(server_->RequestsTo("/ws", "https").size(), 1u);
  EXPECT_EQ(server_->RequestsTo("/ws", "http").size(), 1u);
  // The waiting requests are let go and the script is removed, or the dials below would hang too.
  server_->ReleaseHangs();
  server_->ResetScripts();

  // A cancellation that fires while the join is prepared closes the socket
  // and the dial reports the cancellation, not a write error.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The signer runs once the socket is open but before the join is written, which makes it a
  // reliable place to cancel in between.
  RouteDeviceSigner cancelling = [c = cancel](auto, auto, auto, auto) {
    c();
    return std::pair<std::string, std::string>{"pk", "sig"};
  };
  // Passing a session puts wss first, and the signer is only called there; over ws the
  // cancellation would not fire.
  PTCPConfigSession fresh;
  auto cancelled = dialSignaling(ctx, false, server_->hostPort(), &dialer_, &fresh, cancelling, join());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errors::Is(cancelled.error(), ErrCanceled)) << cancelled.error().Message();

  // Already cancelled: nothing is dialled.
  server_->ClearRequests();
  auto again = dialSignaling(ctx, false, server_->hostPort(), &dialer_, nullptr, nullptr, join());
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrCanceled));
  EXPECT_TRUE(server_->RequestsTo("/ws").empty());
}

}  // namespace
}  // namespace pelorvane::core
