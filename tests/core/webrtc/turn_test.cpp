/*
 * Runs the TURN client against a real coturn server over UDP, TCP and TLS, and against a scripted
 * server for answers coturn would not give. An Endpoint joins a client to its transport: the
 * client sends through a writer callback, a background task feeds what arrives to HandleInbound,
 * and relayed data ends up in a channel that the test reads with a time limit. The scripted server
 * needs no transport, as it answers from inside the writer callback. The last test covers the
 * framer that cuts a byte stream into messages.
 */
#include "core/webrtc/turn.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/task.h"
#include "core/webrtc/packet_socket.h"
#include "core/webrtc/stun.h"
#include "support/coturn_server.h"
#include "support/coturn_suite.h"

namespace pelorvane::core::webrtc {
namespace {

using pelorvane::testing::CoturnServer;
using namespace std::chrono_literals;

class TurnWithCoturn : public pelorvane::testing::CoturnSuite {};

struct Received {
  SocketAddress peer;
  std::string data;
};

// One TURN client with its transport and reader, torn down in order.
struct Endpoint {
  std::shared_ptr<UdpSocket> sock;
  std::shared_ptr<StreamConn> conn;
  std::unique_ptr<TurnClient> client;
  Chan<Received> rx{16};
  std::pair<Context, CancelFunc> life = WithCancel(Context::Background());
  TaskGroup tasks;

  // The reader task uses the client and transport through a raw pointer to this object, so it must
  // be joined before the members go. Cancelling and closing come first because they end its wait.
  // The null checks cover the transport not in use and an open that failed before the client was
  // made.
  ~Endpoint() {
    if (client) client->Close();
    life.second();
    if (conn) conn->Close();
    if (sock) sock->Close();
    tasks.Join();
  }
};

std::unique_ptr<Endpoint> open(const CoturnServer& s, const std::string& proto, const std::string& password) {
  auto e = std::make_unique<Endpoint>();
  TurnClientConfig cfg{s.user(), password};
  SocketAddress server{*IpAddress::Parse("127.0.0.1"), proto == "tls" ? s.tlsPort() : s.port()};
  if (proto == "udp") {
    e->sock = *UdpSocket::Bind(*SocketAddress::Parse("127.0.0.1:0"));
    e->client = std::make_unique<TurnClient>(cfg, [sock = e->sock, server](std::span<const uint8_t> d) {
      return sock->SendTo(server, d);
    });
    // Started only after the client exists, since the task calls it. The raw pointer stays valid
    // when the unique_ptr is returned, because the Endpoint itself does not move.
    e->tasks.Spawn("read", [ep = e.get()] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        SocketAddress from;
        auto n = ep->sock->RecvFrom(ep->life.first, buf, &from);
        // Any receive error ends the task, including the cancelled context from the destructor.
        if (!n) return;
        (void)ep->client->HandleInbound(std::span(buf.data(), *n));
      }
    });
  } else {
    cfg.stream = true;
    NetDialer dialer(NetDialerOptions{s.certFile()});
    auto c = dialer.Dial(e->life.first, DialTarget{"127.0.0.1", server, proto == "tls"});
    if (!c) {
      ADD_FAILURE() << c.error().Message();
      return nullptr;
    }
    e->conn = std::move(*c);
    e->client = std::make_unique<TurnClient>(cfg, [conn = e->conn, ctx = e->life.first](std::span<const uint8_t> d) {
      return conn->WriteAll(ctx, d);
    });
    e->tasks.Spawn("pump", [ep = e.get()] {
      (void)PumpTurnStream(ep->life.first, *ep->conn, [ep](std::span<const uint8_t> f) {
        (void)ep->client->HandleInbound(f);
        return Ok();
      });
    });
  }
  e->client->OnData([ep = e.get()](const SocketAddress& peer, std::span<const uint8_t> d) {
    // The bytes are copied into a string because the span views a buffer that belongs to the
    // reader. The result of TrySend is ignored, so a message that does not fit is lost.
    ep->rx.TrySend(Received{peer, std::string(d.begin(), d.end())});
  });
  return e;
}

// A view that owns nothing. A temporary string passed in lives until the end of the full
// expression, so the view must not be kept past the call.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Waits at most five seconds; on timeout it returns an empty Received, which makes the caller's
// comparison fail instead of hanging the test.
Received recv(Endpoint& e) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  ScopedCancel g(cancel);
  return e.rx.Recv(ctx).value_or(Received{});
}

TEST_F(TurnWithCoturn, AllocatesAndRelaysOverEveryTransport) {
  for (std::string proto : {"udp", "tcp", "tls"}) {
    SCOPED_TRACE(proto);
    auto a = open(*server_, proto, server_->password());
    auto b = open(*server_, proto, server_->password());
    ASSERT_TRUE(a && b);
    Context ctx;
    auto ra = a->client->Allocate(ctx);
    auto rb = b->client->Allocate(ctx);
    ASSERT_TRUE(ra) << ra.error().Message();
    ASSERT_TRUE(rb) << rb.error().Message();
    EXPECT_EQ(ra->relayed.ip.ToString(), "127.0.0.1");
    EXPECT_NE(ra->relayed.port, 0);
    EXPECT_GT(ra->lifetime, 0s);
    ASSERT_TRUE(a->client->Refresh(ctx, 600s));

    // Send indication one way, Data indication arrives.
    ASSERT_TRUE(a->client->CreatePermission(ctx, {rb->relayed.ip}));
    // Permissions go by IP address, without the port. Each side needs the other's: without this
    // one the server would drop what arrives from a's relay for b.
    ASSERT_TRUE(b->client->CreatePermission(ctx, {ra->relayed.ip}));
    ASSERT_TRUE(a->client->SendTo(rb->relayed, bytes("via send")));
    auto got = recv(*b);
    EXPECT_EQ(got.data, "via send");
    // The peer that b sees is a's relayed address, not the address a uses to reach the server.
    EXPECT_EQ(got.peer, ra->relayed);

    // Channels both ways: ChannelData frames, padded over streams.
    ASSERT_TRUE(a->client->ChannelBind(ctx, rb->relayed));
    ASSERT_TRUE(b->client->ChannelBind(ctx, ra->relayed));
    EXPECT_TRUE(a->client->HasChannel(rb->relayed));
    // Three bytes need one byte of padding over TCP and TLS, and that byte must not show up in the
    // received data.
    ASSERT_TRUE(b->client->SendTo(ra->relayed, bytes("odd")));
    got = recv(*a);
    EXPECT_EQ(got.data, "odd");
    EXPECT_EQ(got.peer, rb->relayed);
    ASSERT_TRUE(a->client->SendTo(rb->relayed, bytes("channel data!")));
    EXPECT_EQ(recv(*b).data, "channel data!");
    a->client->Release();
    b->client->Release();
  }
}

TEST_F(TurnWithCoturn, WrongPasswordIsRejected) {
  auto e = open(*server_, "udp", "not-the-password");
  auto r = e->client->Allocate(Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrTurnRejected)) << r.error().Message();
}

TEST_F(TurnWithCoturn, TlsRefusesAnUntrustedCertificate) {
  NetDialer dialer;  // system trust store only
  SocketAddress server{*IpAddress::Parse("127.0.0.1"), server_->tlsPort()};
  auto c = dialer.Dial(Context(), DialTarget{"127.0.0.1", server, true});
  ASSERT_FALSE(c);
  // Trusted, but for another name.
  NetDialer pinned(NetDialerOptions{server_->certFile()});
  EXPECT_FALSE(pinned.Dial(Context(), DialTarget{"turn.example.org", server, true}));
}

// A server double answering on the writer's thread.
struct ScriptedServer {
  std::function<std::optional<stun::Message>(const stun::Message&)> answer;
  TurnClient* client = nullptr;
  // Holds no key or one: when empty, answers go out unsigned.
  std::vector<std::vector<uint8_t>> key;
  Status operator()(std::span<const uint8_t> d) {
    auto req = stun::Message::Decode(d);
    if (!req) return Ok();
    // The answer reaches the client before its own write has returned, so the client must not hold
    // a lock while writing that HandleInbound needs. An empty optional from the script leaves the
    // request unanswered.
    if (auto a = answer(*req)) (void)client->HandleInbound(a->Encode(key.empty() ? std::span<const uint8_t>{} : key[0]));
    return Ok();
  }
};

TEST(TurnClientChecks, RefusesGrantsThatAreNotAuthenticated) {
  struct Case {
    const char* name;
    bool challenge;
    std::string signingPassword;  // empty: unsigned success
  };
  const Case cases[] = {
      {"granted without a challenge", false, ""},
      {"signed with another key", true, "other"},
      {"unsigned after the challenge", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = std::make_shared<ScriptedServer>();
    if (!c.signingPassword.empty()) srv->key.push_back(stun::LongTermKey("u", "r", c.signingPassword));
    srv->answer = [&](const stun::Message& req) -> std::optional<stun::Message> {
      // A request without USERNAME gets a 401 with realm and nonce, and one with USERNAME gets the
      // grant. In the last case the client is challenged, repeats the request with credentials,
      // and must refuse the unsigned success.
      if (c.challenge && !req.Has(stun::kUsername)) {
        stun::Message e(stun::Method(req.method()), stun::kError, req.transactionId());
        e.AddErrorCode(401, "Unauthorized").AddString(stun::kRealm, "r").AddString(stun::kNonce, "n");
        return e;
      }
      stun::Message ok(stun::Method(req.method()), stun::kSuccess, req.transactionId());
      ok.AddXorAddress(stun::kXorRelayedAddress, *SocketAddress::Parse("127.0.0.1:5000"));
      return ok;
    };
    TurnClient client(TurnClientConfig{"u", "p"}, [srv](std::span<const uint8_t> d) { return (*srv)(d); });
    // The client needs its writer at construction, so the pointer back can only be set afterwards,
    // and before Allocate sends. The writer shares the server object; a copy made earlier would
    // keep a null pointer.
    srv->client = &client;
    // Key material only applies to the success answer.
    auto r = client.Allocate(Context());
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrTurnIntegrity)) << r.error().Message();
  }
}

TEST(TurnStreamFramerTest, SplitsStunAndPaddedChannelDataAcrossReads) {
  stun::Message m = stun::Message::Request(stun::kRefresh);
  m.AddU32(stun::kLifetime, 600);
  auto s = m.Encode();
  std::vector<uint8_t> stream = s;
  std::vector<uint8_t> chan = {0x40, 0x01, 0x00, 0x03, 'a', 'b', 'c', 0x00};  // 3 bytes + 1 padding
  stream.insert(stream.end(), chan.begin(), chan.end());
  stream.insert(stream.end(), s.begin(), s.end());
  TurnStreamFramer f;
  std::vector<std::vector<uint8_t>> frames;
  // Three bytes is less than even the 4-byte ChannelData header, so headers as well as bodies
  // arrive in pieces.
  for (size_t i = 0; i < stream.size(); i += 3) {
    ASSERT_TRUE(f.Append(std::span(stream).subspan(i, std::min<size_t>(3, stream.size() - i))));
    while (auto fr = f.Next()) frames.push_back(*fr);
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], s);
  // Seven of the eight bytes: the header and "abc", without the padding.
  EXPECT_EQ(frames[1], std::vector<uint8_t>(chan.begin(), chan.begin() + 7));
  EXPECT_EQ(frames[2], s);
  TurnStreamFramer bad;
  // 0x99 starts with bits 10, while STUN starts with 00 and a channel number with 01. The stream
  // has no marker to resume from, so Append reports an error.
  std::vector<uint8_t> junk = {0x99, 0, 0, 0};
  EXPECT_FALSE(bad.Append(junk));
}

}  // namespace
}  // namespace pelorvane::core::webrtc
