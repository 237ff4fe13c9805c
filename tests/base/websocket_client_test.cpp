/*
 * Exercises the WebSocket client from URL parsing and proxy choice up to live connections over ws
 * and wss. The fixture starts a local server with a signalling hub on "/ws"; a test dials it,
 * joins room1 and then steers the hub to stall, kill the connection or send oversize messages.
 * After a join the hub sends member_list and then config, so many tests read twice before the part
 * they are about. Failures are told apart by error identity with errors::Is, and Closed() shows
 * whether the connection survived. The CONNECT proxy at the end is a small server of its own with
 * one accepting thread.
 */
#include "base/websocket_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/task.h"
#include "support/product_server.h"
#include "support/signal_hub.h"

namespace pelorvane::websocket {
namespace {

using namespace std::chrono_literals;
using testing::ProductServer;
using testing::SignalHub;

TEST(WebSocketURL, ParseTable) {
  struct Case {
    std::string in;
    bool ok;
    std::string scheme, host, port, hostPort, target;
  };
  // The scheme is lowered, but the host keeps its case and trailing dot. IPv6 brackets are removed
  // from host and kept in hostPort. The target is never empty: no path gives "/", a bare query
  // gives "/?q", and the fragment is dropped. User info, port 0 and ports above 65535 are refused.
  // Rows that must fail leave the remaining fields empty, as they are not compared.
  const Case cases[] = {
      {"ws://127.0.0.1:50010/ws", true, "ws", "127.0.0.1", "50010", "127.0.0.1:50010", "/ws"},
      {"WSS://Example.COM./ws?x=1#frag", true, "wss", "Example.COM.", "", "Example.COM.", "/ws?x=1"},
      {"ws://[::1]:8080", true, "ws", "::1", "8080", "[::1]:8080", "/"},
      {"ws://host?q", true, "ws", "host", "", "host", "/?q"},
      {"http://host/ws", false},
      {"ws://", false},
      {"ws://user:pw@host/ws", false},
      {"ws://host:0/ws", false},
      {"ws://host:65536/ws", false},
      {"ws://::1/ws", false},
      {"ws://ho st/ws", false},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    if (!c.ok) {
      EXPECT_TRUE(errors::Is(u.error(), ErrBadURL)) << c.in;
      continue;
    }
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->hostPort, c.hostPort) << c.in;
    EXPECT_EQ(u->target, c.target) << c.in;
  }
}

TEST(WebSocketProxy, FromEnvironmentTable) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> env;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"ws://example.com/ws", {{"http_proxy", "proxy:3128"}}, "http://proxy:3128"},
      {"ws://example.com/ws", {{"HTTP_PROXY", "http://up:1"}}, "http://up:1"},
      {"ws://example.com/ws", {{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"}}, "http://low:1"},
      {"wss://example.com/ws", {{"http_proxy", "http://p:1"}}, std::nullopt},
      {"wss://example.com/ws", {{"https_proxy", "http://s:1"}}, "http://s:1"},
      {"ws://localhost/ws", {{"http_proxy", "http://p:1"}}, std::nullopt},
      {"ws://127.0.0.9/ws", {{"http_proxy", "http://p:1"}}, std::nullopt},
      {"ws://[::1]/ws", {{"http_proxy", "http://p:1"}}, std::nullopt},
      {"ws://a.example.com/ws", {{"http_proxy", "http://p:1"}, {"no_proxy", "example.com"}}, std::nullopt},
      {"ws://example.com/ws", {{"http_proxy", "http://p:1"}, {"no_proxy", ".example.com"}}, "http://p:1"},
      {"ws://b.example.com/ws", {{"http_proxy", "http://p:1"}, {"no_proxy", ".example.com"}}, std::nullopt},
      {"ws://notexample.com/ws", {{"http_proxy", "http://p:1"}, {"no_proxy", "example.com"}}, "http://p:1"},
      {"ws://10.1.2.3/ws", {{"http_proxy", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, std::nullopt},
      {"ws://11.1.2.3/ws", {{"http_proxy", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://p:1"},
      {"ws://host:8080/ws", {{"http_proxy", "http://p:1"}, {"no_proxy", "host:9090"}}, "http://p:1"},
      {"ws://host:8080/ws", {{"http_proxy", "http://p:1"}, {"no_proxy", "other, host:8080"}}, std::nullopt},
      {"ws://host/ws", {{"http_proxy", "http://p:1"}, {"no_proxy", "*"}}, std::nullopt},
      {"ws://host/ws", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u) << c.url;
    // The lookup is passed in, so the table does not touch the process's environment. Like getenv
    // it returns null for an unset name; the returned pointer stays valid because the map in the
    // case outlives the call.
    auto got = ProxyFromEnvironment(*u, [&](const char* n) -> const char* {
      auto it = c.env.find(n);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, c.want) << c.url;
  }
}

// The product server double with the signalling hub on "/ws".
class WebSocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = ProductServer::Start(testing::ListenMode::Both, &why);
    ASSERT_TRUE(server_) << why;
    hub_ = SignalHub::Attach(*server_);
  }
  void TearDown() override {
    // The hub is attached to the server, so it goes first.
    hub_.reset();
    server_.reset();
  }
  std::string wsURL() const { return "ws://" + server_->hostPort() + "/ws"; }
  std::string wssURL() const { return "wss://" + server_->hostPort() + "/ws"; }
  // Options that accept the server's test CA. The five-second handshake limit also serves as the
  // yardstick for the cancellation test, which must end well before it.
  DialOptions trusted() const {
    DialOptions o;
    o.extraCAFile = server_->caFile();
    o.handshakeTimeout = 5s;
    return o;
  }
  // Dials, sends the join and waits until the hub lists a member in room1, so that the hub calls
  // that follow find the client by its id. Returns null when the dial fails, which callers check
  // with ASSERT_TRUE before use.
  std::unique_ptr<Conn> dialJoined(const std::string& url, const std::string& id, DialOptions o) {
    auto c = Conn::Dial(Context::Background(), url, o);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (!c) return nullptr;
    std::string join = R"({"type":"join","group_key":"room1","sender_id":")" + id + R"(","payload":null})";
    EXPECT_TRUE((*c)->WriteText(join));
    EXPECT_TRUE(hub_->WaitUntil([&](const SignalHub& h) { return !h.Members("room1").empty(); }));
    return std::move(*c);
  }

  std::unique_ptr<ProductServer> server_;
  std::unique_ptr<SignalHub> hub_;
};

TEST_F(WebSocketClientTest, PlainAndTLSExchangeWithHeaders) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    DialOptions o = trusted();
    o.headers = {{"X-Pelorvane-Route-Device", "v1"}};
    std::string id = tls ? "c-tls" : "c-plain";
    auto c = dialJoined(tls ? wssURL() : wsURL(), id, o);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->responseStatus(), 101);
    // The hub answers the extra request header with a challenge on wss only.
    EXPECT_EQ(c->ResponseHeader("x-pelorvane-route-device").has_value(), tls);
    // Reads the upgrade request as the hub received it, which shows the headers the client really
    // sent, including those it must leave out.
    auto joins = hub_->Joins();
    ASSERT_FALSE(joins.empty());
    EXPECT_EQ(joins.back().upgrade.Header("X-Pelorvane-Route-Device"), "v1");
    EXPECT_FALSE(joins.back().upgrade.Header("Origin").has_value());
    EXPECT_FALSE(joins.back().upgrade.Header("Sec-WebSocket-Extensions").has_value());
    auto m = c->Read();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_FALSE(m->binary);
    EXPECT_NE(m->data.find("\"member_list\""), std::string::npos);
    ASSERT_EQ(c->tls().has_value(), tls);
    if (tls) {
      EXPECT_TRUE(c->tls()->handshakeComplete);
      EXPECT_TRUE(c->tls()->chainVerified);
      EXPECT_EQ(c->tls()->serverName, "");  // none for an IP address
      ASSERT_FALSE(c->tls()->peerCertificates.empty());
      EXPECT_TRUE(CertificateValidForHost(*c->tls(), "127.0.0.1"));
      EXPECT_TRUE(CertificateValidForHost(*c->tls(), "localhost"));
      EXPECT_FALSE(CertificateValidForHost(*c->tls(), "example.com"));
      // With chainVerified cleared, the earlier verification no longer counts and the certificates
      // have to be checked against a CA again. Passing the test CA file makes that succeed;
      // without it the same state is refused.
      TLSState unverified = *c->tls();
      unverified.chainVerified = false;
      EXPECT_TRUE(CertificateValidForHost(unverified, "127.0.0.1", server_->caFile()));
      EXPECT_FALSE(CertificateValidForHost(unverified, "127.0.0.1"));  // the test CA is not a system root
    }
    c->Close();
  }
}

TEST_F(WebSocketClientTest, DialFailures) {
  // No trust in the test CA: the certificate is refused.
  auto untrusted = Conn::Dial(Context::Background(), wssURL(), DialOptions{});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Message().find("tls handshake"), std::string::npos) << untrusted.error().Message();

  // The certificate does not name the host used.
  auto wrongHost = Conn::Dial(Context::Background(), "wss://localhost:" + std::to_string(server_->port()) + "/ws", trusted());
  EXPECT_TRUE(wrongHost) << "localhost is in the certificate";
  if (wrongHost) {
    // A host name is sent as the server name; the verified chain ends at the test CA.
    const auto& st = (*wrongHost)->tls();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->serverName, "localhost");
    ASSERT_EQ(st->verifiedChains.size(), 1u);
    EXPECT_GE(st->verifiedChains[0].size(), 2u);
    // The verified chain starts with the server's own certificate and has at least one issuer
    // after it.
    EXPECT_EQ(st->verifiedChains[0].front(), st->peerCertificates.front());
  }

  // A refused upgrade carries its status.
  server_->Respond("/ws", {.status = 403, .body = "no"});
  auto refused = Conn::Dial(Context::Background(), wsURL(), trusted());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrBadHandshake));
  EXPECT_NE(refused.error().Message().find("403"), std::string::npos);

  // A server that never answers the upgrade costs the handshake time-out.
  server_->Respond("/ws", {.hang = true});
  DialOptions quick = trusted();
  quick.handshakeTimeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto hung = Conn::Dial(Context::Background(), wsURL(), quick);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(errors::Is(hung.error(), ErrHandshakeTimeout));
  // The lower limit shows that the dial really waited for the time-out and did not fail early for
  // another reason.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

  // Cancellation ends the dial with the context's error.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture gives the thread its own copy of the cancel function.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  // The server still hangs, and the options allow five seconds. Getting ErrCanceled therefore
  // means that the cancel after 100 ms ended the dial, not the time-out.
  auto cancelled = Conn::Dial(ctx, wsURL(), trusted());
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errors::Is(cancelled.error(), ErrCanceled));
  // Lets go of the requests the server is still holding from the two hung dials.
  server_->ReleaseHangs();

  // Nothing listens.
  auto refusedTCP = Conn::Dial(Context::Background(), "ws://127.0.0.1:1/ws", trusted());
  EXPECT_FALSE(refusedTCP);
}

TEST_F(WebSocketClientTest, OversizeMessageIsRefusedAndClosed) {
  DialOptions o = trusted();
  o.maxMessageBytes = 64 << 10;
  auto c = dialJoined(wsURL(), "c1", o);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Read());  // member_list
  ASSERT_TRUE(c->Read());  // config
  // One byte over the bound of 65536.
  ASSERT_TRUE(hub_->SendOversize("c1", (64 << 10) + 1));
  auto m = c->Read();
  ASSERT_FALSE(m);
  EXPECT_TRUE(errors::Is(m.error(), ErrMessageTooLarge));
  // The failure is final: without skipOversizeMessages a second read gets nothing either.
  EXPECT_FALSE(c->Read());
  EXPECT_TRUE(c->Closed());
}

// Skipping: an oversize message (just over the bound, or many times it) is read
// past and dropped; the connection stays open and the next message arrives
// whole, over ws and wss.
TEST_F(WebSocketClientTest, OversizeMessageIsSkippedAndTheConnectionStays) {
  for (const std::string& url : {wsURL(), wssURL()}) {
    SCOPED_TRACE(url);
    DialOptions o = trusted();
    o.maxMessageBytes = 64 << 10;
    o.skipOversizeMessages = true;
    auto c = dialJoined(url, "c1", o);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Read());  // member_list
    ASSERT_TRUE(c->Read());  // config
    // The sizes are 65537 and 3145728 bytes, so the skip is tried both for a single excess byte
    // and for a message 48 times the bound. Both run on the same connection, which shows that it
    // stays usable after each.
    for (size_t n : {size_t(64 << 10) + 1, size_t(3) << 20}) {
      ASSERT_TRUE(hub_->SendOversize("c1", n));
      auto m = c->Read();
      ASSERT_FALSE(m);
      EXPECT_TRUE(errors::Is(m.error(), ErrMessageTooLarge));
      EXPECT_FALSE(c->Closed());
    }
    // Exactly 65536 bytes, which is still allowed. Equal content shows that nothing of the skipped
    // messages leaked into this one.
    const std::string fits(64 << 10, 'y');
    ASSERT_TRUE(hub_->SendText("c1", fits));
    auto next = c->Read();
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(next->data, fits);
    c->Close();
    // The next pass joins with the same id. Unless the hub has dropped the old member first, the
    // wait in dialJoined would be satisfied by it at once.
    ASSERT_TRUE(hub_->WaitUntil([](const SignalHub& h) { return h.Members("room1").empty(); }));
  }
}

TEST_F(WebSocketClientTest, CloseFromAnotherThreadEndsRead) {
  auto c = dialJoined(wssURL(), "c1", trusted());
  ASSERT_TRUE(c);
  // These two reads take member_list and config, so that the reader thread below finds nothing
  // waiting and blocks.
  ASSERT_TRUE(c->Read());
  ASSERT_TRUE(c->Read());
  Signal readEnded;
  // The reader thread assigns this, and the test looks at it after the join, so no lock is needed.
  // The initial empty message is a success, which the failure check below would catch if the read
  // never stored its result.
  Result<Message> got = Message{};
  std::thread reader([&] {
    got = c->Read();
    readEnded.Fire();
  });
  std::this_thread::sleep_for(50ms);
  // Confirms that the read is still waiting when Close is called; otherwise the test would not
  // show that Close wakes it.
  EXPECT_FALSE(readEnded.Fired());
  c->Close();
  EXPECT_TRUE(readEnded.WaitFor(30s));
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrClosed));
  EXPECT_TRUE(errors::Is(c->WriteText("x").error(), ErrClosed));
}

TEST_F(WebSocketClientTest, ServerKillEndsRead) {
  auto c = dialJoined(wsURL(), "c1", trusted());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Read());
  ASSERT_TRUE(c->Read());
  // The hub drops the connection from its side, and the client reports the same ErrClosed as for
  // its own Close.
  ASSERT_TRUE(hub_->Kill("c1"));
  auto m = c->Read();
  ASSERT_FALSE(m);
  EXPECT_TRUE(errors::Is(m.error(), ErrClosed));
}

TEST_F(WebSocketClientTest, WriteDeadline) {
  auto c = dialJoined(wsURL(), "c1", trusted());
  ASSERT_TRUE(c);
  // A deadline already passed fails at once and leaves the connection usable.
  c->SetWriteDeadline(std::chrono::steady_clock::now() - 1ms);
  EXPECT_TRUE(errors::Is(c->WriteText("x").error(), ErrWriteTimeout));
  // Removes the deadline. If the expired one stayed in place, the next write would fail as well.
  c->SetWriteDeadline(std::nullopt);
  EXPECT_TRUE(c->WriteText(R"({"type":"ping_test","group_key":"room1","sender_id":"c1","payload":null})"));

  // A peer that reads nothing: a write stuck past its deadline fails and closes.
  ASSERT_TRUE(hub_->Stall("c1", true));
  // A stalled peer does not stop a write at once, as the socket buffers take the first data.
  // Writing 1 MiB up to 256 times fills them until one write blocks. The deadline is absolute, so
  // it is set again before each write.
  std::string big(1 << 20, 'a');
  Status last = Ok();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 256 && last; ++i) {
    c->SetWriteDeadline(std::chrono::steady_clock::now() + 200ms);
    last = c->WriteText(big);
  }
  ASSERT_FALSE(last);
  EXPECT_TRUE(errors::Is(last.error(), ErrWriteTimeout)) << last.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  // Unlike the write whose deadline had already passed, this one may have sent part of a frame.
  // The stream could not go on from there, so the connection is closed.
  EXPECT_TRUE(c->Closed());
  hub_->Stall("c1", false);
}

TEST_F(WebSocketClientTest, PingPongAndReadDeadline) {
  auto c = dialJoined(wsURL(), "c1", trusted());
  ASSERT_TRUE(c);
  // Atomic because the handler and the test thread may touch it at the same time.
  std::atomic<int> pongs{0};
  c->SetPongHandler([&] { ++pongs; });
  // Pongs arrive in the incoming stream, so something has to keep reading for the handler to be
  // called. The loop ends when Close makes Read fail, which is why Close comes before the join.
  std::thread reader([&] {
    while (c->Read()) {
    }
  });
  // The hub answers pings while it reads; each pong reaches the handler.
  ASSERT_TRUE(c->WritePing("", std::chrono::steady_clock::now() + 5s));
  // Polls for up to 30 s (3000 times 10 ms) but leaves as soon as a pong is seen.
  for (int i = 0; i < 3000 && pongs.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(pongs.load(), 1);
  // A deadline already passed fails the ping at once.
  EXPECT_TRUE(errors::Is(c->WritePing("", std::chrono::steady_clock::now() - 1ms).error(), ErrWriteTimeout));
  c->Close();
  reader.join();

  // A peer that stops answering: the read ends at the read deadline.
  auto d = dialJoined(wsURL(), "c2", trusted());
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->Read());
  ASSERT_TRUE(d->Read());
  ASSERT_TRUE(hub_->Stall("c2", true));
  d->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
  // Messages sent before the stall may still arrive, so reads go on until one fails. The deadline
  // is a fixed point in time, and successful reads do not push it back.
  Result<Message> m = d->Read();
  while (m) m = d->Read();
  EXPECT_TRUE(errors::Is(m.error(), ErrReadTimeout)) << m.error().Message();
  EXPECT_TRUE(d->Closed());
  hub_->Stall("c2", false);
}

// A minimal CONNECT proxy on loopback: one tunnel, its request recorded.
class ConnectProxy {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
  // thread starts last because run() accepts on the listening socket at once.
  ConnectProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // Shutting down the listening socket wakes a thread still waiting in accept, which then returns
  // without a client. Without that, the join could wait forever when nobody connected.
  ~ConnectProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // Written by the proxy thread while it reads the request and left alone once the tunnel is open.
  // A test should read it after its dial through the proxy has succeeded.
  std::string request;

 private:
  // Serves one client: reads the CONNECT request, opens the onward connection, answers 200 and
  // then copies bytes both ways until both directions have ended.
  void run() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // The request may come in several pieces, so reading goes on until the blank line that ends
    // the headers.
    while (request.find("\r\n\r\n") == std::string::npos) {
      long n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // "CONNECT 127.0.0.1:port HTTP/1.1"
    size_t sp = request.find(' '), colon = request.find(':', sp), sp2 = request.find(' ', colon);
    int port = std::stoi(request.substr(colon + 1, sp2 - colon - 1));
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      ::close(c);
      return;
    }
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    [[maybe_unused]] auto w = ::write(c, ok.data(), ok.size());
    // One direction runs on a second thread and the other on this one, since each copy blocks in
    // its own read. The sockets are closed after both have ended, as either copy still uses both
    // of them.
    std::thread back([c, up] { pipe(up, c); });
    pipe(c, up);
    back.join();
    ::close(up);
    ::close(c);
  }
  static void pipe(int from, int to) {
    char buf[16384];
    for (;;) {
      long n = ::read(from, buf, sizeof buf);
      // End of input, an error and a short write all end the copy. The shutdown after the loop
      // passes the end on to the other side but leaves the opposite direction open.
      if (n <= 0 || ::write(to, buf, static_cast<size_t>(n)) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(WebSocketClientTest, ThroughConnectProxy) {
  ConnectProxy proxy;
  DialOptions o = trusted();
  // Replaces the choice from the environment, which would bypass a proxy for a loopback address
  // such as the server's.
  o.proxy = [&](const URL&) { return std::optional<std::string>("http://user:pw@127.0.0.1:" + std::to_string(proxy.port())); };
  auto c = dialJoined(wssURL(), "c1", o);
  ASSERT_TRUE(c);
  // The proxy just relays bytes, so a message read here shows that the TLS handshake and the
  // upgrade both ran through the tunnel.
  ASSERT_TRUE(c->Read());
  // The tunnel is requested for the server's host and port, not for the proxy's own address.
  EXPECT_TRUE(proxy.request.starts_with("CONNECT " + server_->hostPort() + " HTTP/1.1\r\n")) << proxy.request;
  // The user and password from the proxy URL are sent as Basic credentials in the CONNECT request.
  EXPECT_NE(proxy.request.find("Proxy-Authorization: Basic dXNlcjpwdw=="), std::string::npos);
  // Ends the tunnel from the client's side, so the copies can finish and the proxy's destructor
  // can join its thread.
  c->Close();
}

}  // namespace
}  // namespace pelorvane::websocket
