/*
 * Tests the startup network probe in three layers: its pure rules, STUN exchanges with a scripted
 * local server, and STUN and TURN checks against a real coturn server. A probe returns one overall
 * state and a result for each channel, and most checks compare the two, because a channel's state
 * does not always become the overall one. Timing tests run the probe on another thread and share
 * one fake clock between it and the fake servers. They wait for the requests to arrive before
 * moving the clock, so that the probe is known to be under way.
 */
#include "core/startup/startup_probe.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "core/startup/startup_probe_internal.h"
#include "support/coturn_server.h"
#include "support/stun_fake.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;
using probe_internal::EndpointResult;
using testing::CoturnOptions;
using testing::CoturnServer;
using testing::StunFake;
using testing::StunRequest;
namespace wire = testing::stunwire;

// Channel order is fixed, STUN first and TURN second, and both entries are present even when not
// configured. The reference is valid as long as the result it came from.
const StartupNetworkChannelResult& stunOf(const StartupNetworkProbeResult& r) { return r.Channels.at(0); }
const StartupNetworkChannelResult& turnOf(const StartupNetworkProbeResult& r) { return r.Channels.at(1); }

std::unique_ptr<StunFake> startFake(std::shared_ptr<Clock> clock = nullptr) {
  std::string why;
  auto f = StunFake::Start(StunFake::Options{"127.0.0.1", std::move(clock)}, &why);
  EXPECT_NE(f, nullptr) << why;
  return f;
}

std::string tcpURI(const StunFake& f) { return "stun:" + f.hostPort() + "?transport=tcp"; }

// ---- rules without a network ----

TEST(StartupProbeRules, ChannelStateFromResultsInFinishingOrder) {
  struct Case {
    std::vector<EndpointResult> finished;
    std::string state;
    bool verified;
    int64_t latency;
  };
  // One ready result makes the channel ready, with the smallest ready latency: 120 and 40 give 40
  // in either order. Without one, timeout outranks not_verified and failed, not_verified outranks
  // failed, and cancelled outranks failed. The order of finishing does not matter, and an empty
  // list is failed.
  const Case cases[] = {
      {{}, "failed", false, 0},
      {{{"timeout", 8000}, {"failed", 3}}, "timeout", false, 0},
      {{{"failed", 3}, {"timeout", 8000}}, "timeout", false, 0},
      {{{"failed", 3}, {"not_verified", 1}}, "not_verified", false, 0},
      {{{"not_verified", 1}, {"failed", 3}}, "not_verified", false, 0},
      {{{"not_verified", 1}, {"timeout", 8000}}, "timeout", false, 0},
      {{{"cancelled", 5}, {"failed", 6}}, "cancelled", false, 0},
      {{{"ready", 40}, {"ready", 120}}, "ready", true, 40},
      {{{"ready", 120}, {"ready", 40}}, "ready", true, 40},
      {{{"timeout", 8000}, {"ready", 70}, {"failed", 2}}, "ready", true, 70},
      {{{"ready", 70}, {"timeout", 8000}}, "ready", true, 70},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    auto ch = probe_internal::CombineEndpointResults("stun", cases[i].finished);
    EXPECT_EQ(ch.State, cases[i].state) << "case " << i;
    EXPECT_EQ(ch.Verified, cases[i].verified) << "case " << i;
    EXPECT_EQ(ch.LatencyMS, cases[i].latency) << "case " << i;
    // Holds for the empty list too: having no results is not the same as having no endpoints.
    EXPECT_TRUE(ch.Configured);
  }
}

TEST(StartupProbeRules, EndpointSelection) {
  // Entries are trimmed before they are compared, so " a:1 " and "a:1" are one endpoint. Blanks
  // are dropped, the first-seen order is kept, and the list stops at four, which leaves out e:5.
  EXPECT_EQ(probe_internal::SelectEndpoints({" a:1 ", "", "  ", "a:1", "b:2", "c:3", "b:2", "d:4", "e:5"}),
            (std::vector<std::string>{"a:1", "b:2", "c:3", "d:4"}));
  EXPECT_TRUE(probe_internal::SelectEndpoints({" ", ""}).empty());
}

TEST(StartupProbeRules, EndpointURIs) {
  struct Case {
    // The scheme is a default for text that has none; one written in the text wins, in any letter
    // case.
    std::string text, scheme;
    bool ok;
    std::string want;  // ToString() of the parsed URI
  };
  // Without a port, stun gets 3478 while stuns and turns get 5349. A turn endpoint defaults to UDP
  // and a turns endpoint to TCP. User info, a missing host, ports outside 1 to 65535 and a text of
  // 1025 characters are refused.
  const Case cases[] = {
      {"1.2.3.4:3478", "stun", true, "stun:1.2.3.4:3478"},
      {"example.com", "stun", true, "stun:example.com:3478"},
      {"stun://example.com:19302", "stun", true, "stun:example.com:19302"},
      {"STUNS:example.com", "stun", true, "stuns:example.com:5349"},
      {"[::1]:3478", "turn", true, "turn:[::1]:3478?transport=udp"},
      {"turn://h:1?transport=tcp", "turn", true, "turn:h:1?transport=tcp"},
      {"turns:h", "turn", true, "turns:h:5349?transport=tcp"},
      {"turns:h?transport=udp", "turn", true, "turns:h:5349?transport=udp"},
      {"user@host:3478", "stun", false, ""},
      {"h:0", "stun", false, ""},
      {"h:65536", "stun", false, ""},
      {"stun:", "stun", false, ""},
      {std::string(1025, 'a'), "stun", false, ""},
  };
  for (const auto& c : cases) {
    auto u = probe_internal::ParseEndpointURI(c.text, c.scheme);
    ASSERT_EQ(u.has_value(), c.ok) << c.text;
    if (u) {
      std::string s = u->ToString();
      if (!u->IsTurn() && u->transport == "tcp" && !u->IsSecure()) s += "?transport=tcp";
      EXPECT_EQ(s, c.want);
    } else {
      EXPECT_TRUE(errors::Is(u.error(), ErrNetworkProbeFailed)) << u.error().Message();
    }
  }
  // A STUN endpoint over TCP.
  auto tcp = probe_internal::ParseEndpointURI("stun:h:9?transport=TCP", "stun");
  ASSERT_TRUE(tcp);
  // The transport is lowercased, so TCP in the text compares equal to tcp.
  EXPECT_EQ(tcp->transport, "tcp");
}

TEST(StartupProbeRules, ErrorStates) {
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  // A negative timeout gives a context that is already past its deadline, with no waiting.
  auto [expired, cancel2] = WithTimeout(Context::Background(), -1s);
  const Context live = Context::Background();
  // An ended context decides the state whatever the error says: the same error gives timeout here
  // and cancelled below.
  EXPECT_EQ(probe_internal::ErrorState(expired, Error("x")), "timeout");
  EXPECT_EQ(probe_internal::ErrorState(cancelled, Error("x")), "cancelled");
  EXPECT_EQ(probe_internal::ErrorState(live, ErrNetworkProbeNotVerified), "not_verified");
  // With a live context the error decides, and a deadline error is still recognised when wrapped.
  EXPECT_EQ(probe_internal::ErrorState(live, Error::Wrap(ErrDeadlineExceeded, "read")), "timeout");
  EXPECT_EQ(probe_internal::ErrorState(live, ErrNetworkProbeFailed), "failed");
  cancel2();
}

TEST(StartupProbeRules, ResultJson) {
  StartupNetworkProbeResult r{"partial",
                              {{"stun", true, "ready", true, 12}, {"turn", true, "failed", false, 0}}};
  // The comparison is on the exact text, so field order counts. The failed channel, with latency
  // 0, has no latency_ms field at all.
  EXPECT_EQ(StartupNetworkProbeResultJson(r),
            R"({"state":"partial","channels":[{"id":"stun","configured":true,"state":"ready","verified":true,)"
            R"("latency_ms":12},{"id":"turn","configured":true,"state":"failed","verified":false}]})");
}

// ---- STUN against the fake ----

TEST(StartupProbeStun, DefaultListWhenNoneGivenAndTurnWithoutCredential) {
  auto fake = startFake();
  StartupProbeOptions o;
  o.defaultStunServers = {fake->hostPort(), " ", fake->hostPort()};
  // With no STUN servers given, the default list is used. The TURN server has a user but an empty
  // password, so it counts as not configured and the overall state rests on STUN alone.
  auto r = ProbeStartupNetwork(Context::Background(), {}, {"turn:127.0.0.1:1"}, "user", "", o);
  EXPECT_EQ(r.State, "ready");
  EXPECT_EQ(stunOf(r).State, "ready");
  EXPECT_TRUE(stunOf(r).Verified);
  // Even an answer over loopback within a millisecond is reported as at least 1.
  EXPECT_GE(stunOf(r).LatencyMS, 1);
  EXPECT_EQ(turnOf(r).State, "not_configured");
  EXPECT_FALSE(turnOf(r).Configured);
  EXPECT_EQ(fake->Requests(), 1u);  // the repeat was not probed
}

TEST(StartupProbeStun, NothingConfiguredFails) {
  // Here the options name no default servers either, so there is nothing to fall back on.
  auto r = ProbeStartupNetwork(Context::Background(), {}, {}, "", "", {});
  EXPECT_EQ(r.State, "failed");
  EXPECT_EQ(stunOf(r).State, "not_configured");
  EXPECT_EQ(turnOf(r).State, "not_configured");
}

TEST(StartupProbeStun, MalformedAnswersFailWithoutCrashing) {
  using Make = std::function<std::vector<testing::Bytes>(const StunRequest&)>;
  const std::array<uint8_t, 4> ip{127, 0, 0, 1};
  const std::vector<std::pair<std::string, Make>> answers = {
      {"garbage", [](const StunRequest&) { return std::vector<testing::Bytes>{{1, 2, 3}}; }},
      {"header only, long length",
       [](const StunRequest& r) {
         auto b = wire::Message(0x0101, r.tid(), {});
         // Bytes 2 and 3 are the STUN length field. They now announce 0x1004, or 4100 bytes,
         // though nothing follows the header.
         b[2] = 0x10;  // 4096 + body
         b[3] = 0x04;
         return std::vector<testing::Bytes>{b};
       }},
      {"other transaction",
       [&](const StunRequest& r) {
         std::array<uint8_t, 12> other{};
         // The address is encoded properly for this other transaction, so the ID that does not
         // match the request is the reason to refuse it.
         return std::vector<testing::Bytes>{wire::Message(0x0101, other, {wire::XorMapped(ip, 5000, other)})};
       }},
      {"error response", [&](const StunRequest& r) {
         // Carries a good address, but the type 0x0111 marks an error response, so the address
         // must not count.
         return std::vector<testing::Bytes>{wire::Message(0x0111, r.tid(), {wire::XorMapped(ip, 5000, r.tid())})};
       }},
      {"request echoed", [](const StunRequest& r) { return std::vector<testing::Bytes>{r.bytes}; }},
      {"MAPPED-ADDRESS only",
       [&](const StunRequest& r) { return std::vector<testing::Bytes>{wire::Message(0x0101, r.tid(), {wire::Mapped(ip, 5000)})}; }},
      {"port 0", [&](const StunRequest& r) {
         return std::vector<testing::Bytes>{wire::Message(0x0101, r.tid(), {wire::XorMapped(ip, 0, r.tid())})};
       }},
      {"unspecified address", [](const StunRequest& r) {
         return std::vector<testing::Bytes>{wire::Message(0x0101, r.tid(), {wire::XorMapped({0, 0, 0, 0}, 9, r.tid())})};
       }},
      {"overrunning attribute", [&](const StunRequest& r) {
         auto a = wire::XorMapped(ip, 5000, r.tid());
         // Claims 200 bytes, far more than the message holds, so a parser that believed it would
         // read past the end.
         a.declaredLength = 200;
         return std::vector<testing::Bytes>{wire::Message(0x0101, r.tid(), {a})};
       }},
  };
  auto fake = startFake();
  for (const auto& [name, make] : answers) {
    fake->SetResponder(make);
    // Every answer is tried over UDP and TCP, because a datagram arrives whole while a stream
    // reader must rely on the announced length.
    for (std::string ep : {fake->hostPort(), tcpURI(*fake)}) {
      StartupProbeOptions o;
      o.endpointTimeout = 2s;  // a TCP read waiting for a body that never comes
      auto r = ProbeStartupNetwork(Context::Background(), {ep}, {}, "", "", o);
      // The exact state is left open, since the same bad answer may fail at once on one transport
      // and time out on the other.
      EXPECT_FALSE(stunOf(r).Verified) << name << " " << ep;
      EXPECT_NE(r.State, "ready") << name << " " << ep;
    }
  }
}

TEST(StartupProbeStun, TransportsNotVerified) {
  auto r = ProbeStartupNetwork(Context::Background(), {"stuns:127.0.0.1:1?transport=udp", "turn:127.0.0.1:1"}, {},
                               "", "", {});
  // Neither entry can be checked as STUN: one is stuns over UDP, the other a TURN address. The
  // channel says not_verified, but the overall state is failed.
  EXPECT_EQ(stunOf(r).State, "not_verified");
  EXPECT_EQ(r.State, "failed");
}

TEST(StartupProbeStun, FastestCorrectEndpointGivesTheLatency) {
  auto clock = std::make_shared<FakeClock>();
  auto slow = startFake(clock), fast = startFake(clock);
  // The servers delay their answers on the shared clock, so the latency can be checked as an exact
  // number.
  slow->SetDelay(120ms);
  fast->SetDelay(40ms);
  auto run = std::async(std::launch::async, [&] {
    return ProbeStartupNetwork(Context::WithClock(clock), {tcpURI(*slow), tcpURI(*fast)}, {}, "", "", {});
  });
  // Both requests must be in before the clock moves, or the time before a request would not count
  // towards its latency.
  ASSERT_TRUE(slow->WaitForRequests(1));
  ASSERT_TRUE(fast->WaitForRequests(1));
  clock->Advance(40ms);
  // The closed TCP connection shows that the fast check has taken its time at 40 ms. Advancing
  // sooner could make it read 120.
  ASSERT_TRUE(fast->WaitForClosedConnections(1));  // that check has finished
  // Brings the clock to 120 ms, when the slow server answers. Its later result must not replace
  // the 40.
  clock->Advance(80ms);
  auto r = run.get();
  EXPECT_EQ(r.State, "ready");
  EXPECT_EQ(stunOf(r).LatencyMS, 40);
}

TEST(StartupProbeStun, SilentEndpointTimesOutOnTheClock) {
  auto clock = std::make_shared<FakeClock>();
  auto silent = startFake(clock), wrong = startFake(clock);
  silent->SetResponder([](const StunRequest&) { return std::vector<testing::Bytes>{}; });
  // A one-byte answer is not a STUN message, so this endpoint cannot turn the channel ready.
  wrong->SetResponder([](const StunRequest&) { return std::vector<testing::Bytes>{{0xff}}; });
  auto run = std::async(std::launch::async, [&] {
    return ProbeStartupNetwork(Context::WithClock(clock), {silent->hostPort(), wrong->hostPort()}, {}, "", "", {});
  });
  ASSERT_TRUE(silent->WaitForRequests(1));
  // The timeout must be set before the clock jumps, or it would start counting from the later time
  // and the probe would hang.
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(kProbeEndpointTimeout);
  auto r = run.get();
  // The silent endpoint's timeout decides the channel whatever became of the other, and here the
  // overall state follows it.
  EXPECT_EQ(stunOf(r).State, "timeout");
  EXPECT_EQ(r.State, "timeout");
}

TEST(StartupProbeStun, CallerCancelledOrPastItsDeadline) {
  auto clock = std::make_shared<FakeClock>();
  auto silent = startFake(clock);
  silent->SetResponder([](const StunRequest&) { return std::vector<testing::Bytes>{}; });
  {
    auto [ctx, cancel] = WithCancel(Context::WithClock(clock));
    // Copies the context under a new name, because C++17 lambdas cannot capture a structured
    // binding directly.
    auto run = std::async(std::launch::async, [&, c = ctx] {
      return ProbeStartupNetwork(c, {silent->hostPort()}, {}, "", "", {});
    });
    ASSERT_TRUE(silent->WaitForRequests(1));
    // The clock is not moved in this block, so the cancel is what ends the probe.
    cancel();
    auto r = run.get();
    EXPECT_EQ(r.State, "cancelled");
    EXPECT_EQ(stunOf(r).State, "cancelled");
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::WithClock(clock), 5s);
    auto run = std::async(std::launch::async, [&, c = ctx] {
      return ProbeStartupNetwork(c, {silent->hostPort()}, {}, "", "", {});
    });
    // The count runs on from the block above, which made the first request, so 2 means that this
    // probe's own request has arrived.
    ASSERT_TRUE(silent->WaitForRequests(2));
    clock->Advance(5s);
    auto r = run.get();
    EXPECT_EQ(r.State, "timeout");
    EXPECT_EQ(stunOf(r).State, "timeout");
    cancel();
  }
}

// ---- STUN and TURN against coturn ----

class StartupProbeCoturn : public ::testing::Test {
 protected:
  // One server is started for the whole suite and shared by its tests, so a test must not change
  // its state.
  static void SetUpTestSuite() {
    std::string why;
    server_ = CoturnServer::Start({}, &why);
    ASSERT_NE(server_, nullptr) << why;
  }
  static void TearDownTestSuite() { server_.reset(); }
  static StartupProbeOptions options() {
    StartupProbeOptions o;
    // Makes the probe accept the test server's own certificate, which the TLS cases need.
    o.extraCAFile = server_->certFile();
    return o;
  }
  inline static std::unique_ptr<CoturnServer> server_;
};

TEST_F(StartupProbeCoturn, EveryTransportIsReady) {
  const auto& s = *server_;
  const std::string p = std::to_string(s.port()), tls = std::to_string(s.tlsPort());
  struct Case {
    std::string name, stun, turn;
  };
  // Each row checks both channels over one transport, with the STUN and TURN addresses on the same
  // server.
  const Case cases[] = {
      {"udp", "127.0.0.1:" + p, s.UdpUrl()},
      {"tcp", "stun:127.0.0.1:" + p + "?transport=tcp", s.TcpUrl()},
      {"tls", "stuns:127.0.0.1:" + tls, s.TlsUrl()},
  };
  for (const auto& c : cases) {
    auto r = ProbeStartupNetwork(Context::Background(), {c.stun}, {c.turn}, s.user(), s.password(), options());
    EXPECT_EQ(r.State, "ready") << c.name << " " << StartupNetworkProbeResultJson(r);
    EXPECT_EQ(stunOf(r).State, "ready") << c.name;
    EXPECT_EQ(turnOf(r).State, "ready") << c.name;
    EXPECT_TRUE(turnOf(r).Verified) << c.name;
    EXPECT_GE(turnOf(r).LatencyMS, 1) << c.name;
  }
}

TEST_F(StartupProbeCoturn, TlsNeedsATrustedCertificate) {
  // Same address and credentials as the TLS row above, but without the extra CA file, so the
  // certificate is what makes it fail.
  auto r = ProbeStartupNetwork(Context::Background(), {}, {server_->TlsUrl()}, server_->user(), server_->password(), {});
  EXPECT_EQ(turnOf(r).State, "failed");
}

TEST_F(StartupProbeCoturn, WrongPasswordAndIPv6OnlyAreNotVerified) {
  const auto& s = *server_;
  auto wrong = ProbeStartupNetwork(Context::Background(), {s.StunUrl()}, {s.UdpUrl(), s.TcpUrl()}, s.user(),
                                   "not-the-password", options());
  // A rejected password counts as failed, not as not_verified. STUN needs no credentials and still
  // succeeds, which makes the overall state partial.
  EXPECT_EQ(turnOf(wrong).State, "failed");
  EXPECT_EQ(wrong.State, "partial");

  // The user and password are correct here, so the IPv6 address is what leads to not_verified.
  auto v6 = ProbeStartupNetwork(Context::Background(), {}, {"turn:[::1]:" + std::to_string(s.port())}, s.user(),
                                s.password(), options());
  EXPECT_EQ(turnOf(v6).State, "not_verified");
  // TURN over DTLS also gives not_verified. Port 1 is not the server's TLS port, so the state does
  // not depend on reaching it.
  auto dtls = ProbeStartupNetwork(Context::Background(), {}, {"turns:127.0.0.1:1?transport=udp"}, s.user(),
                                  s.password(), options());
  EXPECT_EQ(turnOf(dtls).State, "not_verified");
}

TEST(StartupProbeCoturnNoAuth, AllocationWithoutChallengeIsNotVerified) {
  std::string why;
  CoturnOptions o;
  // Needs a server of its own, since the shared one asks for credentials.
  o.noAuth = true;
  auto server = CoturnServer::Start(o, &why);
  ASSERT_NE(server, nullptr) << why;
  for (const auto& url : {server->UdpUrl(), server->TcpUrl()}) {
    auto r = ProbeStartupNetwork(Context::Background(), {}, {url}, "anyone", "anything", {});
    // A server that allocates without a challenge would accept any name and password, so its
    // answer proves nothing about them. The channel is failed and unverified over both UDP and
    // TCP.
    EXPECT_EQ(turnOf(r).State, "failed") << url;
    EXPECT_FALSE(turnOf(r).Verified);
  }
}

}  // namespace
}  // namespace pelorvane::core
