/*
 * Runs the client half of the relay protocol, from the handshake through tunnel reads to the
 * probe, against peers played by the tests themselves. The handshake, dial and probe tests talk to
 * a ScriptedNode, whose thread accepts one connection and runs a lambda on it; the tunnel read
 * tests hold both ends of a socket pair. Results come back from a script in atomics, which a test
 * reads once done is set or once a reply proves the script got that far. Deadlines on the peer
 * side keep a failed expectation from hanging a join.
 */
#include "core/tunnel/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/tunnel/bounds.h"
#include "tunnel_fixture.h"

namespace pelorvane::core::tunnel {
namespace {

using namespace testing;

// A node double that runs a script on the first connection it accepts.
struct ScriptedNode {
  std::unique_ptr<TcpListener> ln;
  std::thread t;
  // Set after the script has returned, and also when accepting failed, so it says that the thread
  // is finished, not that the script succeeded.
  std::atomic<bool> done{false};
  // The script runs on the node's own thread. A failing ASSERT in it leaves only the script, and
  // done is still set.
  explicit ScriptedNode(std::function<void(UnderlayTCP&)> script) {
    auto l = TcpListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value()) << l.error();
    ln = std::move(*l);
    // Started last because the thread uses ln at once. It captures this, so the node has to stay
    // where it was built.
    t = std::thread([this, script = std::move(script)] {
      auto c = ln->Accept();
      if (c) {
        // This bound holds every frame to the handshake body limit. A script that expects a larger
        // payload has to call SetBodyBound first.
        UnderlayTCP u(std::move(*c), NodeFirstFrameBound);
        // Ends a script whose client never sends, so that the destructor's join cannot wait for
        // ever on a read.
        u.SetReadDeadline(std::chrono::steady_clock::now() + 60s);
        script(u);
      }
      done = true;
    });
  }
  ~ScriptedNode() {
    // Closing comes before the join: if no client connected, the thread is still waiting in
    // Accept.
    ln->Close();
    t.join();
  }
  std::string addr() const { return ln->Addr(); }
};

// Decodes the body whatever the frame's types are, so a script that cares about the header has to
// check it itself.
Result<HandshakeReq> readRequest(UnderlayTCP& u) {
  auto f = u.ReadMessage();
  if (!f) return Fail(f.error());
  return DecodeHandshakeReq(Text(f->body.span()));
}

void replyOk(UnderlayTCP& u, uint16_t sub = kSubHandshakeRsp) {
  (void)u.WriteMessage(kMainHandshake, sub, Bytes(EncodeHandshakeRsp(HandshakeRsp{true, 2, ""})));
}

// Waits for the other end to close (EOF), not for a frame.
bool peerCloses(UnderlayTCP& u) {
  // Set once, outside the loop, so 30 s covers the whole wait however many frames arrive. Frames
  // are dropped, and a time-out or any error other than ErrEOF gives false.
  u.SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  for (;;) {
    auto f = u.ReadMessage();
    if (!f) return errors::Is(f.error(), ErrEOF);
  }
}

std::unique_ptr<UnderlayTCP> connect(const std::string& addr) {
  auto c = DialTcp(addr, 10s);
  EXPECT_TRUE(c.has_value()) << c.error();
  return std::make_unique<UnderlayTCP>(std::move(*c));
}

TEST(ClientHandshake, RepliesByFrameType) {
  struct Case {
    const char* name;
    std::function<void(UnderlayTCP&)> node;
    std::string wantError;  // empty: accepted
  };
  const Case cases[] = {
      {"any sub type is a reply", [](UnderlayTCP& u) { (void)readRequest(u), replyOk(u, 7); }, ""},
      {"data is not a reply",
       [](UnderlayTCP& u) { (void)readRequest(u), (void)u.WriteMessage(kMainData, kSubData, Bytes("{}")); },
       "unexpected msg type: 2"},
      {"reply is not JSON",
       [](UnderlayTCP& u) { (void)readRequest(u), (void)u.WriteMessage(kMainHandshake, 1, Bytes("{oops")); },
       "unmarshal handshake rsp: "},
      {"no reply in time", [](UnderlayTCP& u) { (void)readRequest(u), (void)peerCloses(u); },
       "read handshake rsp: i/o timeout"},
  };
  // A node serves a single connection, so each case gets a node and a connection of its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNode node(c.node);
    auto conn = connect(node.addr());
    // Only the last case uses up the 300 ms: its node keeps the connection open in peerCloses, so
    // silence ends the wait, not EOF.
    auto rsp = ClientHandshake(*conn, 300ms, TunnelReq(1, 2));
    if (c.wantError.empty()) {
      ASSERT_TRUE(rsp.has_value()) << rsp.error();
      EXPECT_TRUE(rsp->ok);
    } else {
      ASSERT_FALSE(rsp.has_value());
      // Compared as a prefix, which leaves the parser's own detail after "unmarshal handshake rsp:
      // " open.
      EXPECT_TRUE(rsp.error().Message().starts_with(c.wantError)) << rsp.error();
    }
    // Gives a script that sits in peerCloses its EOF, so the node's destructor can join without
    // waiting out the deadline.
    conn->Close();
  }
}

TEST(DialRelayNode, RefusalClosesTheConnection) {
  // An empty address has an error value of its own, which callers can tell from a failed dial.
  auto empty = DialRelayNode("", TunnelReq(1, 2));
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Same(ErrRelayAddrEmpty));

  // Declared before the node, so it outlives the thread that writes it.
  std::atomic<bool> closed{false};
  ScriptedNode node([&](UnderlayTCP& u) {
    auto req = readRequest(u);
    EXPECT_TRUE(req.has_value());
    (void)u.WriteMessage(kMainHandshake, 1, Bytes(EncodeHandshakeRsp(HandshakeRsp{false, 0, "invalid token"})));
    closed = peerCloses(u);
  });
  auto t = DialRelayNode(node.addr(), TunnelReq(1, 2, "wrong"));
  ASSERT_FALSE(t.has_value());
  // The node's reason is passed on behind a fixed prefix.
  EXPECT_EQ(t.error().Message(), "relay handshake rejected: invalid token");
  // The script stores closed before the node sets done. Read any earlier, closed could still hold
  // its initial false.
  ASSERT_TRUE(Eventually([&] { return node.done.load(); }));
  EXPECT_TRUE(closed);
}

// The reply names tunnel 999, yet the tunnel keeps 11, the id from its own request. The data frame
// sent right behind the reply must still be there for the first read.
TEST(DialRelayNode, AcceptedTunnelNamesItsOwnId) {
  ScriptedNode node([](UnderlayTCP& u) {
    auto req = readRequest(u);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->tunnel_id, 11u);
    EXPECT_EQ(req->peer_tunnel, 12u);
    (void)u.WriteMessage(kMainHandshake, 1, Bytes(EncodeHandshakeRsp(HandshakeRsp{true, 999, ""})));
    (void)u.WriteMessage(kMainData, kSubData, Bytes("first"));
    (void)peerCloses(u);
  });
  auto t = DialRelayNode(node.addr(), TunnelReq(11, 12));
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ((*t)->ID, 11u);
  EXPECT_EQ((*t)->PeerID, "relay-node");
  auto d = (*t)->ReadDirectData(30s);
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(Text(d->span()), "first");
  (*t)->Close();
}

// Keep-alive requests are answered, replies and relay data skipped, and a
// data payload returned.
TEST(ReadDirectData, AnswersKeepAlivesAndSkipsOtherFrames) {
  auto [node, client] = SocketPair();
  RelayTunnel t(1, "relay-node", client);
  std::thread peer([node = node] {
    node->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
    // Types are written as plain numbers here: 1/0 is a keep-alive request and 1/1 its reply, 2/0
    // is data and 2/1 relay data.
    ASSERT_TRUE(node->WriteMessage(1, 0, {}));
    auto ans = node->ReadMessage();
    ASSERT_TRUE(ans.has_value()) << ans.error();
    EXPECT_EQ(ans->header.MainType, 1);
    EXPECT_EQ(ans->header.SubType, 1);
    // A reply must not be answered in turn, or two ends could go on answering each other.
    ASSERT_TRUE(node->WriteMessage(1, 1, {}));
    // Relay data starts with an eight-byte id, which "12345678" fills. The client has to skip the
    // frame whole, not return "ignored".
    ASSERT_TRUE(node->WriteMessage(2, 1, Bytes("12345678ignored")));
    ASSERT_TRUE(node->WriteMessage(9, 9, Bytes("unknown")));
    ASSERT_TRUE(node->WriteMessage(2, 0, Bytes("payload")));
    // The (1,1) was not answered: nothing more arrives.
    node->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
    auto more = node->ReadMessage();
    ASSERT_FALSE(more.has_value());
    EXPECT_TRUE(IsTimeout(more.error()));
  });
  // A time-out of 0s does not expire at once: the call waits until the payload comes.
  auto d = t.ReadDirectData(0s);
  // Joined before the assertions, since a failing ASSERT returns and destroying a thread that is
  // still joinable ends the process.
  peer.join();
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(Text(d->span()), "payload");
}

// One deadline for the whole call: keep-alives arriving all the time do not
// extend it. The cut frame comes whole at the next call.
TEST(ReadDirectData, TimeoutIsOneErrorValueAndKeepAlivesDoNotExtendIt) {
  auto [node, client] = SocketPair();
  RelayTunnel t(1, "relay-node", client);
  std::atomic<bool> stop{false};
  std::thread peer([&, node = node] {
    // Stops the keep-alives even if the read under test never returns by itself.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!stop && std::chrono::steady_clock::now() < end) {
      if (!node->WriteMessage(1, 0, {})) break;
      std::this_thread::sleep_for(10ms);
    }
    uint8_t h[kHeaderSize];
    // Announces four body bytes, of which only "ab" follows, so the frame stays cut until the test
    // sends "cd".
    EncodeHeader(Header{4, kMainData, kSubData}, h);
    (void)node->WriteMessageParts(2, 0, {}, {});  // an empty data frame first
    (void)node->WriteRaw(std::span<const uint8_t>(h, kHeaderSize));
    (void)node->WriteRaw(Bytes("ab"));
  });
  // A keep-alive comes about every 10 ms. If each one restarted the 300 ms, this call would last
  // until the peer's 60 s were over.
  auto d = t.ReadDirectData(300ms);
  const bool beforeStop = !stop.load();
  stop = true;
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Same(ErrRelayTunnelReadTimeout)) << d.error();
  EXPECT_TRUE(beforeStop);
  // After the join everything the peer wrote is queued, so the reads below do not race with it.
  peer.join();

  // Keep-alives still queued are skipped, but a data frame without a body is a result: an empty
  // payload, not an error.
  auto empty = t.ReadDirectData(30s);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->empty());
  // Takes in the header and "ab", then times out. The connection keeps those bytes, so the next
  // call needs only "cd" to return "abcd".
  auto cut = t.ReadDirectData(100ms);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().Same(ErrRelayTunnelReadTimeout));
  ASSERT_TRUE(node->WriteRaw(Bytes("cd")));
  auto whole = t.ReadDirectData(30s);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(Text(whole->span()), "abcd");
}

TEST(ReadDirectData, RefusesADataFrameAboveOneBlock) {
  auto [node, client] = SocketPair();
  RelayTunnel t(1, "relay-node", client);
  uint8_t h[kHeaderSize];
  // Only a header is sent, one byte over the limit. The error must therefore come from the
  // announced length; waiting for the body would end in a time-out instead.
  EncodeHeader(Header{uint32_t(kMaxDataBody + 1), kMainData, kSubData}, h);
  ASSERT_TRUE(node->WriteRaw(std::span<const uint8_t>(h, kHeaderSize)));
  auto d = t.ReadDirectData(30s);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(errors::Is(d.error(), ErrFrameTooLarge)) << d.error();
}

TEST(RelayTunnel, CloseRunsTheCallbackOnceAndEndsAReader) {
  auto [node, client] = SocketPair();
  auto t = std::make_shared<RelayTunnel>(1, "relay-node", client);
  int calls = 0;
  // SetOnClose tells whether the callback was taken: true on an open tunnel, false after Close, as
  // checked below.
  ASSERT_TRUE(t->SetOnClose([&] { calls++; }));
  // A placeholder that cannot be mistaken for the expected error if the reader never stores a
  // result.
  Result<FrameBody> read = Fail("unset");
  std::thread reader([&] { read = t->ReadDirectData(0s); });
  std::this_thread::sleep_for(20ms);  // usually blocked in the read by now; either way it must end
  EXPECT_TRUE(t->Close());
  // Closing again still reports success but must not run the callback a second time.
  EXPECT_TRUE(t->Close());
  // The reader's result may be read only after this join, as the variable has no lock.
  reader.join();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(t->Running());
  ASSERT_FALSE(read.has_value());
  // A reader ended by its own side's Close gets the closed error, and so does a read that starts
  // afterwards.
  EXPECT_TRUE(read.error().Same(ErrRelayTunnelClosed)) << read.error();
  EXPECT_FALSE(t->SetOnClose([] {}));
  auto after = t->ReadDirectData(0s);
  EXPECT_TRUE(!after && after.error().Same(ErrRelayTunnelClosed));
}

TEST(ProbeRelayNode, SendsAtMostOneMebibyteAndWaitsForTheAck) {
  // Starting at -1 keeps "never stored" apart from a real count of zero.
  std::atomic<int64_t> announced{-1}, received{-1};
  ScriptedNode node([&](UnderlayTCP& u) {
    auto req = readRequest(u);
    ASSERT_TRUE(req.has_value()) << req.error();
    EXPECT_TRUE(req->probe);
    EXPECT_EQ(req->token, "probe");
    announced = req->probe_bytes;
    replyOk(u);
    // The payload is larger than the first-frame bound allows, so the bound is raised after the
    // request and before this read.
    u.SetBodyBound(NodeProbeFrameBound);
    auto payload = u.ReadMessage();
    ASSERT_TRUE(payload.has_value()) << payload.error();
    received = int64_t(payload->body.size());
    (void)u.WriteMessage(1, 1, {});
    (void)peerCloses(u);
  });
  // The request announces all 5,000,000 bytes, but the payload frame stops at 1024 * 1024 =
  // 1,048,576.
  auto out = ProbeRelayNode(node.addr(), 10s, 5'000'000);
  EXPECT_FALSE(out.error) << out.error;
  EXPECT_GT(out.elapsed, Duration::zero());
  // No wait for done is needed: the probe returns without error only after the ack, which the
  // script sends after storing both numbers.
  EXPECT_EQ(announced.load(), 5'000'000);
  EXPECT_EQ(received.load(), 1'048'576);
}

TEST(ProbeRelayNode, NodeThatStopsReadingTimesOut) {
  // The node accepts the probe, then reads nothing more: the payload write
  // (or, where the socket buffers take it all, as on loopback, the wait for
  // the ack) ends with the probe's time-out, not when the node gives up.
  std::atomic<bool> probed{false};
  ScriptedNode node([&](UnderlayTCP& u) {
    (void)readRequest(u);
    replyOk(u);
    (void)Eventually([&] { return probed.load(); }, 120s);
  });
  auto out = ProbeRelayNode(node.addr(), 1s, 5'000'000);
  // Releases the script, which otherwise holds the node's destructor for up to 120 s.
  probed = true;
  EXPECT_TRUE(IsTimeout(out.error)) << out.error;
}

TEST(ProbeRelayNode, ZeroBytesEndsAfterTheReply) {
  std::atomic<bool> closedAfterReply{false};
  ScriptedNode node([&](UnderlayTCP& u) {
    auto req = readRequest(u);
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->probe_bytes, 0);
    // A zero count is left out of the JSON altogether, and decoding gives zero for the absent key.
    EXPECT_EQ(EncodeHandshakeReq(*req).find("probe_bytes"), std::string::npos);
    replyOk(u);
    closedAfterReply = peerCloses(u);  // no payload frame comes first
  });
  auto out = ProbeRelayNode(node.addr(), 10s, 0);
  EXPECT_FALSE(out.error) << out.error;
  ASSERT_TRUE(Eventually([&] { return node.done.load(); }));
  EXPECT_TRUE(closedAfterReply);
}

TEST(ProbeRelayNode, Failures) {
  // Plays a correct node up to the ack, then sends an empty data frame where 1/1 is due. The error
  // names the types that came, 2/0.
  ScriptedNode wrongAck([](UnderlayTCP& u) {
    (void)readRequest(u);
    replyOk(u);
    u.SetBodyBound(NodeProbeFrameBound);
    (void)u.ReadMessage();
    (void)u.WriteMessage(2, 0, {});
    (void)peerCloses(u);
  });
  auto bad = ProbeRelayNode(wrongAck.addr(), 10s, 10);
  EXPECT_EQ(bad.error.Message(), "unexpected probe ack: 2/0");

  auto empty = ProbeRelayNode("", 10s, 10);
  EXPECT_TRUE(empty.error.Same(ErrRelayAddrEmpty));
  // Nothing was dialled, so no time is reported.
  EXPECT_EQ(empty.elapsed, Duration::zero());

  // A port nobody listens on.
  std::string closedAddr;
  {
    // Port 0 lets the system pick a free port. The listener goes at the end of the block, which
    // leaves an address that refuses connections.
    auto l = TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    closedAddr = (*l)->Addr();
  }
  auto refused = ProbeRelayNode(closedAddr, 10s, 10);
  EXPECT_TRUE(refused.error);
  EXPECT_NE(refused.error.Message().find("connection refused"), std::string::npos) << refused.error;
}

}  // namespace
}  // namespace pelorvane::core::tunnel
