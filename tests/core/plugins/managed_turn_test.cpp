// Managed TURN leases: the reply and URL rules, the admission check, opening
// a lease at the gateway double and the session's dialler.
#include "core/plugins/managed_turn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/crypto.h"
#include "core/plugins/transport_plugin_manager.h"
#include "core/p2p/p2p_manager.h"
#include "support/coturn_server.h"
#include "support/eventually.h"
#include "support/managed_turn_relay.h"
#include "support/p2p_loopback_room.h"
#include "support/relay_gateway.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace pelorvane::core {
namespace {

using pelorvane::testing::Eventually;
using pelorvane::testing::RelayGateway;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;
using namespace std::chrono_literals;

// Fixed time for the tests that pass the time in as an argument; the fixture's tests read clock_
// instead. Some cases below write the expiry straight into JSON text as 1700000060, which is kNow
// + 60, so changing this value means changing those literals too.
constexpr int64_t kNow = 1700000000;
// 64 lower-case hex digits, the shape a lease id must have. The refused cases break one property
// at a time: the case, the length (63) and the alphabet ('g').
const std::string kLease(64, 'a');

// Builds a well-formed reply in which a test can vary the URL, the expiry or the lease. Cases that
// need a missing field or another JSON type write their own text. Fixture tests pass an expiry
// taken from clock_, because the default is relative to kNow.
std::string reply(std::string url, int64_t expiresAt = kNow + 60, std::string lease = kLease) {
  nlohmann::json j = {{"username", "u1"}, {"password", "p1"}, {"expires_at", expiresAt},
                      {"turn_url", std::move(url)}, {"realm", "r"}, {"lease_id", std::move(lease)}};
  return j.dump();
}

// Runs a table of bodies in which a refused case is meant to break one rule, then checks the
// fields of an accepted reply and the IPv6 form of the URL.
TEST(ManagedTURNReply, RulesOfTheReplyAndTheURL) {
  const std::string url = "turns:relay.example:5349?transport=tcp";
  // The base that the size and trailing-text cases extend. The oversized case pads it with spaces
  // to one byte over the limit; trailing white space is accepted in itself, so only the length can
  // be the reason for refusal.
  const std::string ok = reply(url);
  struct Case {
    const char* name;
    std::string body;
    bool accepted;
  } cases[] = {
      {"valid", ok, true},
      {"white space after", ok + " \n\t", true},
      {"host letter case", reply("turns:RELAY.example:5349?transport=tcp"), true},
      {"realm of any type", R"({"username":"u","password":"p","expires_at":1700000060,"turn_url":")" + url +
                                R"(","realm":7,"lease_id":")" + kLease + "\"}",
       true},
      {"trailing garbage", ok + "x", false},
      {"two objects", ok + ok, false},
      {"not an object", "[" + ok + "]", false},
      {"4,098 bytes", ok + std::string(kMaxManagedTURNReplyBytes + 1 - ok.size(), ' '), false},
      {"expired", reply(url, kNow), false},
      {"outlives the ticket", reply(url, kNow + 121), false},
      {"at the ticket's expiry", reply(url, kNow + 120), true},
      {"expiry as text", R"({"username":"u","password":"p","expires_at":"1700000060","turn_url":")" + url +
                             R"(","lease_id":")" + kLease + "\"}",
       false},
      {"expiry as a fraction", R"({"username":"u","password":"p","expires_at":1700000060.5,"turn_url":")" + url +
                                   R"(","lease_id":")" + kLease + "\"}",
       false},
      {"upper-case lease", reply(url, kNow + 60, std::string(64, 'A')), false},
      {"short lease", reply(url, kNow + 60, std::string(63, 'a')), false},
      {"lease not hex", reply(url, kNow + 60, std::string(64, 'g')), false},
      {"no user name", R"({"password":"p","expires_at":1700000060,"turn_url":")" + url + R"(","lease_id":")" +
                           kLease + "\"}",
       false},
      {"user name of 129 bytes", nlohmann::json{{"username", std::string(129, 'u')}, {"password", "p"},
                                                {"expires_at", kNow + 60}, {"turn_url", url}, {"lease_id", kLease}}
                                     .dump(),
       false},
      {"password of 257 bytes", nlohmann::json{{"username", "u"}, {"password", std::string(257, 'p')},
                                               {"expires_at", kNow + 60}, {"turn_url", url}, {"lease_id", kLease}}
                                    .dump(),
       false},
      {"empty password", nlohmann::json{{"username", "u"}, {"password", ""}, {"expires_at", kNow + 60},
                                        {"turn_url", url}, {"lease_id", kLease}}
                             .dump(),
       false},
      {"// form", reply("turns://relay.example:5349?transport=tcp"), false},
      {"other host", reply("turns:other.example:5349?transport=tcp"), false},
      {"turn scheme", reply("turn:relay.example:5349?transport=tcp"), false},
      {"udp transport", reply("turns:relay.example:5349?transport=udp"), false},
      {"extra query", reply("turns:relay.example:5349?transport=tcp&x=1"), false},
      {"no query", reply("turns:relay.example:5349"), false},
      {"fragment", reply("turns:relay.example:5349?transport=tcp#f"), false},
      {"user information", reply("turns:u@relay.example:5349?transport=tcp"), false},
      {"no port", reply("turns:relay.example?transport=tcp"), false},
      {"port 0", reply("turns:relay.example:0?transport=tcp"), false},
      {"port 65536", reply("turns:relay.example:65536?transport=tcp"), false},
      {"garbage", "\x01\xff{", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    // The ticket expires at kNow + 120, which sets the window for the reply's expiry: kNow itself
    // is refused as expired, kNow + 120 is accepted and kNow + 121 is refused for outliving the
    // ticket.
    auto got = parseManagedTURNReply(c.body, kNow, kNow + 120, "relay.example");
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
    if (!got) {
      // All refusals share one message, so the error doesn't tell which rule was broken; the case
      // name in the output has to do that.
      EXPECT_EQ(got.error().Message(), "managed relay admission failed") << c.name;
      continue;
    }
    // Holds because the accepted bodies all use port 5349. A new accepted case with a different
    // port would need its own expectation.
    EXPECT_EQ(got->address.port, 5349) << c.name;
  }
  auto v = parseManagedTURNReply(ok, kNow, kNow + 120, "relay.example");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->username, "u1");
  EXPECT_EQ(v->password, "p1");
  EXPECT_EQ(v->turnURL, url);
  EXPECT_EQ(v->address.Text(), "relay.example:5349");
  // The expected host is given without brackets while the URL carries them, and Text() puts them
  // back. Without brackets in the URL the last colon could belong to the address or to the port,
  // so the second form is refused.
  auto v6 = parseManagedTURNURL("turns:[fd00::1]:443?transport=tcp", "fd00::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Text(), "[fd00::1]:443");
  EXPECT_FALSE(parseManagedTURNURL("turns:fd00::1:443?transport=tcp", "fd00::1"));
}

// Checks the authorizer's answer before it is used. The limits are tested from both sides: 125 s
// ahead passes and 126 s fails, 1 s passes and 0 s fails, 8,192 ticket bytes pass and 8,193 fail.
TEST(ManagedTURNReply, AdmissionCheck) {
  // A grant that passes for any lifetime from 1 to 125 s. The refused cases start from a 60 s
  // grant and spoil one field, so the lifetime can't be the cause.
  auto grant = [](int64_t ahead) {
    common::RelayAdmissionResponse r;
    r.node_id = "node-1";
    r.plugin_id = "turn";
    r.ticket = "t";
    r.expires_at = kNow + ahead;
    return r;
  };
  struct Case {
    const char* name;
    // Holds a Result and not a bare response, so that a failed authorizer call goes through the
    // same check as a bad answer.
    Result<common::RelayAdmissionResponse> reply;
    bool accepted;
  } cases[] = {
      {"125 s", grant(125), true},
      {"1 s", grant(1), true},
      {"126 s", grant(126), false},
      {"expired", grant(0), false},
      {"authorizer failed", Fail("no"), false},
      {"error text", [&] { auto g = grant(60); g.error = "denied"; return g; }(), false},
      {"empty ticket", [&] { auto g = grant(60); g.ticket.clear(); return g; }(), false},
      {"8,192-byte ticket", [&] { auto g = grant(60); g.ticket.assign(8192, 't'); return g; }(), true},
      {"8,193-byte ticket", [&] { auto g = grant(60); g.ticket.assign(8193, 't'); return g; }(), false},
      {"other node", [&] { auto g = grant(60); g.node_id = "node-2"; return g; }(), false},
      {"other plugin", [&] { auto g = grant(60); g.plugin_id = "etcat"; return g; }(), false},
  };
  for (const auto& c : cases) {
    Status st = checkManagedTURNGrant(c.reply, "node-1", kNow);
    EXPECT_EQ(static_cast<bool>(st), c.accepted) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().Message(), "managed relay file authorization rejected") << c.name;
    }
  }
}

// Joins a real plugin manager to a gateway double on loopback. Opening a lease first asks the
// authorizer lambda for a ticket, then posts that ticket to the gateway, which answers with the
// body from setReply. Expiries follow clock_, so tests make grants lapse by advancing it.
class ManagedTURN : public ::testing::Test {
 protected:
  // The order matters: the gateway needs the certificate, the digest needs the file, and both
  // turnURL and node_config need the gateway's port. The manager comes last because its
  // configuration uses all of these.
  void SetUp() override {
    // The end date comes from the real clock, a day ahead, so the certificate is current by wall
    // time whatever clock_ says. It names both localhost and 127.0.0.1.
    auto node = pelorvane::testing::MakeSelfSignedCertificateWithKey({"localhost"}, {"127.0.0.1"}, 1600000000,
                                                                     Clock::Real()->UnixSeconds() + 86400);
    ASSERT_TRUE(node);
    nodeCert_ = node->cert;
    nodeKey_ = node->key;
    certFile_ = (dir_ / "node.pem").string();
    WriteText(certFile_, node->cert);
    std::string why;
    gateway_ = RelayGateway::Start({node->cert, node->key, 0}, &why);
    ASSERT_TRUE(gateway_) << why;
    // The digest is read back from the written file, so the value pinned in the configuration
    // matches the certificate the gateway serves.
    auto cert = privateRelayCertificate(certFile_, clock_->UnixSeconds());
    ASSERT_TRUE(cert);
    digest_ = cert->SHA256Hex();
    setReply(reply(turnURL(), clock_->UnixSeconds() + 60));

    TransportPluginConfig c;
    // The node is listed under this plugin, yet leases are authorized under the plugin id "turn",
    // as the first fixture test checks.
    c.ID = "etcat";
    c.Enabled = true;
    c.Relay = node_config();
    TransportPluginManagerOptions o;
    o.clock = clock_;
    // Captures the clock by value, so the check shares ownership of it and judges the trust expiry
    // on fake time.
    o.relayCheck = [clock = clock_](std::string_view id, const TransportPluginRelayConfig& n) {
      return validatePrivateRelayConfig(id, n, clock->UnixSeconds());
    };
    manager_ = std::make_unique<TransportPluginManager>(std::vector<TransportPluginConfig>{c}, std::nullopt, o);
    manager_->SetRelayAuthorizer(
        [this](const Context&, const common::RelayAdmissionRequest& r) -> Result<common::RelayAdmissionResponse> {
          std::lock_guard lk(mu_);
          // Recorded before the refusal below, so refused attempts count too and use up a ticket
          // number.
          calls_.push_back(r);
          if (failRenewals_) return Fail("renewal refused");
          common::RelayAdmissionResponse resp;
          // Node and plugin are echoed from the request because the grant check refuses an answer
          // that names others.
          resp.node_id = r.node_id;
          resp.plugin_id = r.plugin_id;
          // The number is the count of calls so far, so the first opening carries "ticket-1",
          // which the test then finds in the Authorization header.
          resp.ticket = "ticket-" + std::to_string(calls_.size());
          resp.expires_at = clock_->UnixSeconds() + ticketSeconds_;
          return resp;
        });
  }

  // Valid only once gateway_ and digest_ are set. The URL ends in a slash on purpose: the gateway
  // must still see the target /v1/turn/register, without a doubled slash.
  TransportPluginRelayConfig node_config() {
    TransportPluginRelayConfig n;
    n.NodeID = "node-1";
    n.GatewayURL = gateway_->URL() + "/";
    n.CertificateFile = certFile_;
    n.CertificateSHA256 = digest_;
    n.TrustExpiresAt = clock_->UnixSeconds() + 3600;
    return n;
  }

  // The relay address is the gateway's own port, so the dialling tests connect to the double
  // itself.
  std::string turnURL() { return "turns:127.0.0.1:" + std::to_string(gateway_->Port()) + "?transport=tcp"; }
  // Also sets the status back to 200, which undoes a case that changed it.
  void setReply(std::string body) {
    gateway_->SetStatus(std::string(kManagedTURNRegisterPath), 200);
    gateway_->SetBody(std::string(kManagedTURNRegisterPath), std::move(body));
  }

  // Leaves out the node, the plugin and the device key: the node is an argument of
  // OpenManagedTURN, and the recorded request shows all three filled in.
  static common::RelayAdmissionRequest scope() {
    common::RelayAdmissionRequest r;
    r.task_id = "task-1";
    r.offer_id = "offer-1";
    r.peer_id = "peer-1";
    r.session_id = std::string(32, 'b');
    return r;
  }

  // Reports a failure and returns null, since a fatal assertion can't be used in a function that
  // returns a value; callers must check the pointer. The cast gives tests access to the dialling
  // and slot counters of the implementation.
  std::shared_ptr<ManagedTURNSessionImpl> open() {
    auto s = manager_->OpenManagedTURN(Context::WithClock(clock_), "node-1", scope());
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      return nullptr;
    }
    return std::dynamic_pointer_cast<ManagedTURNSessionImpl>(*s);
  }

  TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::string certFile_, digest_, nodeCert_, nodeKey_;
  std::unique_ptr<RelayGateway> gateway_;
  std::unique_ptr<TransportPluginManager> manager_;
  // Guards calls_, which the authorizer lambda appends to while tests read it.
  std::mutex mu_;
  std::vector<common::RelayAdmissionRequest> calls_;
  // Lifetime of the tickets issued from now on. It is atomic, as is failRenewals_, because tests
  // set both without taking mu_.
  std::atomic<int64_t> ticketSeconds_{120};
  // Refuses any authorizer call, openings included, so a test must set it only after its session
  // is open.
  std::atomic<bool> failRenewals_{false};
};

TEST_F(ManagedTURN, OpensALeaseAtTheGateway) {
  auto s = open();
  ASSERT_TRUE(s);
  const auto cfg = s->Configuration();
  EXPECT_EQ(cfg.urls, std::vector<std::string>{turnURL()});
  EXPECT_EQ(cfg.username, "u1");
  EXPECT_EQ(cfg.credential, "p1");
  EXPECT_EQ(s->Address(), "127.0.0.1:" + std::to_string(gateway_->Port()));
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].plugin_id, "turn");
    EXPECT_EQ(calls_[0].node_id, "node-1");
    EXPECT_EQ(calls_[0].task_id, "task-1");
    EXPECT_EQ(calls_[0].session_id, std::string(32, 'b'));
    EXPECT_FALSE(calls_[0].probe);
    EXPECT_TRUE(IsLowerHex(calls_[0].device_key, 64));
  }
  auto seen = gateway_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/turn/register");
  EXPECT_EQ(seen[0].authorization, "Bearer ticket-1");
  {
    std::lock_guard lk(mu_);
    // Ties the two halves together: the device key sent for authorization is the SHA-256 of the
    // public key the client then presents in the TLS handshake.
    EXPECT_EQ(seen[0].clientSPKISHA256, calls_[0].device_key);
  }
  s->Close();
  EXPECT_TRUE(s->Closed());
}

// Covers three stages, told apart by message: a request refused as "authorization unavailable", a
// bad ticket or gateway reply reported as "admission failed", and no authorizer at all. An
// overlong ticket shows here as "admission failed", not with the message of the grant check
// itself.
TEST_F(ManagedTURN, RefusedOpenings) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string node = "node-1";
    // May be null, which leaves the request from scope() unchanged.
    std::function<void(common::RelayAdmissionRequest&)> change;
    std::string error;
  } cases[] = {
      {"unknown node", [] {}, "node-2", nullptr, "managed relay file authorization unavailable"},
      {"probe request", [] {}, "node-1", [](auto& r) { r.probe = true; },
       "managed relay file authorization unavailable"},
      {"no task", [] {}, "node-1", [](auto& r) { r.task_id.clear(); }, "managed relay file authorization unavailable"},
      {"no peer", [] {}, "node-1", [](auto& r) { r.peer_id.clear(); }, "managed relay file authorization unavailable"},
      {"126 s ticket", [this] { ticketSeconds_ = 126; }, "node-1", nullptr, "managed relay admission failed"},
      {"gateway garbage", [this] { setReply("<html>"); }, "node-1", nullptr, "managed relay admission failed"},
      {"status 204", [this] { gateway_->SetStatus(std::string(kManagedTURNRegisterPath), 204); }, "node-1", nullptr,
       "managed relay admission failed"},
      {"4,098 bytes", [this] { setReply(std::string(4098, ' ')); }, "node-1", nullptr,
       "managed relay admission failed"},
      {"another host", [this] {
         // The certificate also covers localhost and the port is right, so the only thing wrong is
         // that the host differs from the one in the node's gateway URL.
         setReply(reply("turns:localhost:" + std::to_string(gateway_->Port()) + "?transport=tcp",
                        clock_->UnixSeconds() + 60));
       },
       "node-1", nullptr, "managed relay admission failed"},
      {"outlives the ticket", [this] { setReply(reply(turnURL(), clock_->UnixSeconds() + 121)); }, "node-1", nullptr,
       "managed relay admission failed"},
  };
  for (const auto& c : cases) {
    // Restores a ticket and reply that would succeed, because the changes made by arrange outlast
    // their case.
    ticketSeconds_ = 120;
    setReply(reply(turnURL(), clock_->UnixSeconds() + 60));
    c.arrange();
    auto req = scope();
    if (c.change) c.change(req);
    auto s = manager_->OpenManagedTURN(Context::WithClock(clock_), c.node, req);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.error) << c.name;
  }
  // Done last, as no opening on this manager can succeed afterwards.
  manager_->SetRelayAuthorizer(nullptr);
  auto s = manager_->OpenManagedTURN(Context::WithClock(clock_), "node-1", scope());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "managed relay authorizer unavailable");
}

// A session gives out at most four connections, and only to its lease's address over "tcp" or
// "tcp4". A slot is held from the dial until the connection or the session closes.
TEST_F(ManagedTURN, DialsOnlyTheLeaseWithinFourSlots) {
  auto s = open();
  ASSERT_TRUE(s);
  const std::string addr = s->Address();
  std::vector<std::shared_ptr<TransportPluginConn>> conns;
  for (int i = 0; i < 4; ++i) {
    auto c = s->Dial(i % 2 ? "tcp4" : "tcp", addr);
    ASSERT_TRUE(c) << i << ": " << c.error().Message();
    // Keeps the connection alive so that its slot stays taken for the checks that follow.
    conns.push_back(*c);
  }
  EXPECT_EQ(s->OpenConnections(), 4u);
  struct Case {
    const char* name;
    std::string network, address, error;
  } cases[] = {
      {"a fifth", "tcp", addr, "managed relay connection capacity reached"},
      {"udp", "udp", addr, "managed relay endpoint is not authorized"},
      {"tcp6", "tcp6", addr, "managed relay endpoint is not authorized"},
      {"another address", "tcp", "127.0.0.1:1", "managed relay endpoint is not authorized"},
  };
  // All four slots are taken here, yet a wrong network or address is still reported as not
  // authorized: that check takes precedence over the capacity error.
  for (const auto& c : cases) {
    auto got = s->Dial(c.network, c.address);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
  ASSERT_TRUE(conns.back()->Close());
  conns.pop_back();
  EXPECT_EQ(s->TakenSlots(), 3u) << "a close gives the slot back";
  auto again = s->Dial("tcp", addr);
  ASSERT_TRUE(again) << again.error().Message();
  conns.push_back(*again);

  // Closing the session closes its connections and refuses further dials.
  s->Close();
  EXPECT_EQ(s->OpenConnections(), 0u);
  EXPECT_EQ(s->TakenSlots(), 0u);
  uint8_t b[1];
  // The caller still holds this connection, so the failed read shows that closing the session
  // ended the stream itself and not just the count.
  EXPECT_FALSE(conns.front()->Read(b));
  auto after = s->Dial("tcp", addr);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "managed relay session is closed");
  EXPECT_EQ(s->TakenSlots(), 0u);
}

TEST_F(ManagedTURN, ClosedWhenTheGrantLapses) {
  auto s = open();
  ASSERT_TRUE(s);
  auto c = s->Dial("tcp", s->Address());
  ASSERT_TRUE(c) << c.error().Message();
  // The dialler refuses a lapsed grant at once; the monitor closes on its next tick.
  ASSERT_TRUE(clock_->WaitForTimerDueIn(kManagedTURNMonitorInterval));
  // The ticket lasts 120 s and the lease 60 s, so 121 s is past both. The wait before it makes
  // sure the monitor has set its timer; otherwise the timer could be set from the later time.
  clock_->Advance(std::chrono::seconds(121));
  auto late = s->Dial("tcp", s->Address());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "managed relay endpoint is not authorized");
  EXPECT_TRUE(Eventually([&] {
    // Advances on each poll, since fake time stands still by itself and the monitor acts only when
    // its timer falls due.
    clock_->Advance(kManagedTURNMonitorInterval);
    return s->Closed() && s->OpenConnections() == 0;
  }));
  EXPECT_EQ(s->TakenSlots(), 0u);
}

// Shows the two ways a session ends when renewal fails. With a 120 s ticket, the failures at 20,
// 40, 60 and 80 s are tolerated, and the one at 100 s, with 20 s left, closes it. With a 15 s
// ticket no renewal falls due in time, so the monitor closes it at 15 s.
TEST_F(ManagedTURN, FailingRenewalClosesAtGrantExpiryOrWithTwentySecondsLeft) {
  struct Case {
    const char* name;
    int64_t ticketSeconds;
    int64_t closesAt;  // seconds after opening
  } cases[] = {
      {"renewal, 20 s left", 120, 100},
      {"monitor, grant expired", 15, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ticketSeconds_ = c.ticketSeconds;
    failRenewals_ = false;
    // The lease ends 5 s before the ticket. In the second case that is at 10 s, yet the session is
    // expected to stay open up to 14 s, so it is the ticket's expiry that closes it.
    setReply(reply(turnURL(), clock_->UnixSeconds() + c.ticketSeconds - 5));
    auto s = open();
    ASSERT_TRUE(s);
    // Set only after opening, which needs the authorizer to succeed.
    failRenewals_ = true;
    for (int64_t t = 0; t < c.closesAt; ++t) {
      // Renewal is asleep again after each attempt; the monitor has looked at t.
      if (t % 20 == 0) {
        ASSERT_TRUE(clock_->WaitForTimerDueIn(kPrivateRelayRenewInterval)) << t;
      }
      ASSERT_TRUE(clock_->WaitForTimerDueIn(kManagedTURNMonitorInterval)) << t;
      // Checked before each one-second step, so closing too early fails at the exact second. After
      // the last step the clock stands at closesAt.
      ASSERT_FALSE(s->Closed()) << t;
      clock_->Advance(1s);
    }
    EXPECT_TRUE(Eventually([&] { return s->Closed(); }));
    s->Close();
  }
}

// Checks the adapter handed to the WebRTC stack: it follows the same address rule and draws on the
// same slots as the session's own Dial.
TEST_F(ManagedTURN, StackDiallerUsesTheLeaseAndNoSecondTLS) {
  auto s = open();
  ASSERT_TRUE(s);
  auto to = webrtc::SocketAddress::Parse(s->Address());
  ASSERT_TRUE(to);
  auto dialer = s->Dialer();
  auto c = dialer->Dial(Context::Background(), webrtc::DialTarget{"127.0.0.1", *to, true});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->Protocol(), "tls");
  EXPECT_EQ(s->TakenSlots(), 1u);
  // Resets the pointer held inside the Result, which destroys the stream. No Close is called, so
  // destruction alone must free the slot.
  c->reset();
  EXPECT_EQ(s->TakenSlots(), 0u) << "the stream's end gives its slot back";
  auto other = dialer->Dial(Context::Background(), webrtc::DialTarget{"127.0.0.1", *webrtc::SocketAddress::Parse("127.0.0.1:9"), true});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "managed relay endpoint is not authorized");
}

// Two peers, relay-only, each through its own lease: ICE takes the lease's
// TURN configuration and reaches coturn only through the session's dialler.
// The relay's TLS 1.3 (node certificate) ends at a front that carries the
// stream to coturn's TCP port.
TEST_F(ManagedTURN, TwoPeersMoveEightMiBThroughTheLeasedRelay) {
  if (!pelorvane::testing::CoturnServer::Available()) GTEST_SKIP() << "coturn not installed";
  std::string why;
  auto turn = pelorvane::testing::CoturnServer::Start({}, &why);
  ASSERT_TRUE(turn) << why;
  // The front uses the fixture's certificate and key, so it matches the digest pinned in the
  // node's configuration.
  auto front = pelorvane::testing::StartTURNFront(*turn, nodeCert_, nodeKey_, &why);
  ASSERT_TRUE(front) << why;
  // Replaces the reply from SetUp and must come before open(). Registration still goes to the
  // gateway double; only the relay address now points at the front.
  setReply(pelorvane::testing::TURNLeaseReply(*turn, front->Port(), clock_->UnixSeconds() + 60));
  auto sa = open();
  auto sb = open();
  ASSERT_TRUE(sa && sb);
  auto opts = [](const std::shared_ptr<ManagedTURNSessionImpl>& s) {
    auto o = pelorvane::testing::loopback();
    o.iceProxyDialer = s->Dialer();
    return o;
  };
  {
    // Both peers take their TURN configuration from the first session. That works because both
    // leases came from the same reply, while each peer still dials through its own session.
    pelorvane::testing::Room room(opts(sa), opts(sb), sa->Configuration());
    room.a->SetRelayOnly(true);
    room.b->SetRelayOnly(true);
    room.connect();
    ASSERT_TRUE(Eventually([&] { return room.a->RefreshPathState().Route == "relay"; }));
    EXPECT_EQ(room.a->PathState().RelayProtocol, "tls");
    EXPECT_GE(sa->OpenConnections(), 1u);
    EXPECT_GE(sb->OpenConnections(), 1u);

    const std::string piece(64 << 10, 'm');
    constexpr size_t kPieces = 128;  // 8 MiB
    for (size_t i = 0; i < kPieces; ++i) {
      // Keeps the send queue bounded: a piece is added only while less than 1 MiB is waiting, so
      // at most about 1 MiB + 64 KiB is buffered.
      ASSERT_TRUE(Eventually([&] { return room.a->DataChannel()->BufferedAmount() < (1u << 20); }, 60s));
      ASSERT_TRUE(room.a->Send({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()}));
    }
    ASSERT_TRUE(Eventually([&] { return room.inboxB.all().size() == kPieces; }, 120s));
    size_t total = 0;
    for (const auto& m : room.inboxB.all()) total += m.size();
    // 128 pieces of 65,536 bytes make 8,388,608. The count of messages alone would not reveal a
    // shortened piece, so the bytes are summed as well.
    EXPECT_EQ(total, size_t{8} << 20);

    // Closing a session closes its relay connections.
    sa->Close();
    EXPECT_EQ(sa->OpenConnections(), 0u);
    EXPECT_EQ(sa->TakenSlots(), 0u);
  }
  // Runs after the room has been destroyed at the end of the block, so no peer is still using this
  // session.
  sb->Close();
}

}  // namespace
}  // namespace pelorvane::core
