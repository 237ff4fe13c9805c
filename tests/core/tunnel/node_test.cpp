/*
 * Runs the relay node over loopback connections and over local socket pairs, checking handshake
 * replies, the probe exchange, forwarding, slot counts and how slow or closed connections end.
 * Listener tests go through NodeServer, whose thread runs Serve. The others put tunnels straight
 * into a bare node and hold the far end themselves, so nothing reads a tunnel there unless the
 * test starts ReadLoop. Counters and registrations change on other threads, so where a test cannot
 * know that a change has happened it polls with Eventually.
 */
#include "core/tunnel/relay_node.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/tunnel/bounds.h"
#include "core/tunnel/handshake.h"
#include "core/tunnel/relay_listener.h"
#include "tunnel_fixture.h"

namespace pelorvane::core::tunnel {
namespace {

using namespace testing;

// The reply frame a raw connection gets for a first frame, or none.
std::optional<std::string> replyTo(const std::string& addr, uint16_t mainType, std::string_view body) {
  RawConn raw(addr);
  EXPECT_TRUE(raw.send(uint32_t(body.size()), mainType, 0, Bytes(body)));
  // The frame reader takes over the socket here, so everything sent through raw has to go out
  // before this move.
  UnderlayTCP u(std::move(raw.conn));
  u.SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  auto f = u.ReadMessage();
  if (!f) return std::nullopt;
  EXPECT_EQ(f->header.MainType, 0);
  EXPECT_EQ(f->header.SubType, 1);
  auto after = u.ReadMessage();  // the node closes the connection after its reply
  EXPECT_TRUE(!after && errors::Is(after.error(), ErrEOF)) << (after ? "a frame" : after.error().Message());
  return Text(f->body.span());
}

TEST(RelayListener, RepliesToEachKindOfRequest) {
  NodeServer s(1, {}, [](std::string_view token) { return token == "good"; });

  // Broken JSON and valid JSON with a string where the id belongs must be indistinguishable to the
  // client.
  EXPECT_EQ(replyTo(s.addr(), 0, "{not json"), R"({"ok":false,"peer_tunnel_id":0,"error":"bad request"})");
  EXPECT_EQ(replyTo(s.addr(), 0, R"({"tunnel_id":"seven"})"), R"({"ok":false,"peer_tunnel_id":0,"error":"bad request"})");
  // A first frame that is no handshake gets no reply.
  EXPECT_EQ(replyTo(s.addr(), 2, "{}"), std::nullopt);

  auto refused = DialRelayNode(s.addr(), TunnelReq(1, 2, "bad"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "relay handshake rejected: invalid token");

  auto a = DialRelayNode(s.addr(), TunnelReq(1, 2, "good"));
  ASSERT_TRUE(a.has_value()) << a.error();
  // One registered tunnel counts as 0 used slots and two count as 1, so with a limit of 1 it is
  // the third tunnel that gets refused.
  EXPECT_EQ(s.node->UsedSlots(), 0);
  auto b = DialRelayNode(s.addr(), TunnelReq(2, 1, "good"));
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(s.node->UsedSlots(), 1);
  auto third = DialRelayNode(s.addr(), TunnelReq(3, 4, "good"));
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().Message(), "relay handshake rejected: relay slots exhausted: 1/1");
  EXPECT_EQ(s.node->UsedSlots(), 1);

  // Probes skip the token check and never take a slot.
  auto probe = ProbeRelayNode(s.addr(), 10s, 1000);
  EXPECT_FALSE(probe.error) << probe.error;
  EXPECT_EQ(s.node->UsedSlots(), 1);

  // The reply echoes the peer tunnel.
  RawConn raw(s.addr());
  // The validator refuses this token, so an ok reply can only be due to the probe flag set next.
  HandshakeReq probeReq = TunnelReq(5, 6, "wrong");
  probeReq.probe = true;
  const std::string probeText = EncodeHandshakeReq(probeReq);
  ASSERT_TRUE(raw.send(uint32_t(probeText.size()), 0, 0, Bytes(probeText)));
  UnderlayTCP u(std::move(raw.conn));
  u.SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  auto rsp = u.ReadMessage();
  ASSERT_TRUE(rsp.has_value()) << rsp.error();
  EXPECT_EQ(Text(rsp->body.span()), R"({"ok":true,"peer_tunnel_id":6})");
  (*a)->Close();
  (*b)->Close();
}

TEST(RelayListener, ProbeExchange) {
  NodeServer s;
  // Sends a probe handshake announcing the given byte count, consumes the reply and returns the
  // connection ready for whatever follows. The deadline set here also covers the caller's later
  // reads, so it has to stay well above the 2 s the node waits for a payload.
  auto probeConn = [&](int64_t bytes) {
    RawConn raw(s.addr());
    HandshakeReq r;
    r.client_id = r.token = r.task_id = "probe";
    r.probe = true;
    r.probe_bytes = bytes;
    const std::string text = EncodeHandshakeReq(r);
    EXPECT_TRUE(raw.send(uint32_t(text.size()), 0, 0, Bytes(text)));
    auto u = std::make_unique<UnderlayTCP>(std::move(raw.conn));
    u->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
    auto rsp = u->ReadMessage();
    EXPECT_TRUE(rsp.has_value());
    return u;
  };
  // No payload announced: the connection ends right after the reply.
  auto none = probeConn(0);
  auto end = none->ReadMessage();
  EXPECT_TRUE(!end && errors::Is(end.error(), ErrEOF));

  // A payload that never comes: closed after 2 s without an acknowledgement.
  auto silent = probeConn(10);
  // Only ErrEOF will do: a timeout would mean that this end's own deadline passed while the node
  // kept the connection open.
  auto noAck = silent->ReadMessage();
  EXPECT_TRUE(!noAck && errors::Is(noAck.error(), ErrEOF)) << (noAck ? "a frame" : noAck.error().Message());

  // A payload of any data sub type is acknowledged by (1,1).
  auto sent = probeConn(3);
  ASSERT_TRUE(sent->WriteMessage(2, 1, Bytes("abc")));
  auto ack = sent->ReadMessage();
  ASSERT_TRUE(ack.has_value()) << ack.error();
  EXPECT_EQ(ack->header.MainType, 1);
  EXPECT_EQ(ack->header.SubType, 1);
  EXPECT_TRUE(ack->body.empty());
  EXPECT_TRUE(Eventually([&] { return s.listener->PendingHandshakes() == 0; })) << "probe connections end";
}

TEST(RelayNode, ForwardsOnlyToTheDeclaredPeer) {
  NodeServer s;
  TunnelPair p(s.addr(), 1, 2);
  ASSERT_TRUE(p.forwards("hello"));
  // Counted once each write has returned.
  EXPECT_TRUE(Eventually([&] { return s.node->GetStats().ForwardedPkts == 2; }));
  auto st = s.node->GetStats();
  // "hello-1" and "hello-2" are 7 bytes each, so the total is 14: the 8-byte target id in front of
  // each payload is not counted.
  EXPECT_EQ(st.ForwardedBytes, int64_t(std::string("hello-1").size() * 2));
  EXPECT_EQ(st.DropCount, 0);

  // Tunnel 5 declared peer 7 but names tunnel 9, which is registered.
  auto t5 = DialRelayNode(s.addr(), TunnelReq(5, 7));
  // Tunnel 9 names 5 as its peer, but that does not entitle 5 to reach it: the sender's own
  // declaration decides.
  auto t9 = DialRelayNode(s.addr(), TunnelReq(9, 5));
  ASSERT_TRUE(t5 && t9);
  ASSERT_TRUE((*t5)->WriteRelayData(9, Bytes("not yours")));
  ASSERT_TRUE(Eventually([&] { return s.node->GetStats().DropCount == 1; }));
  // Its declared peer is not registered: dropped and counted as well.
  ASSERT_TRUE((*t5)->WriteRelayData(7, Bytes("nobody")));
  ASSERT_TRUE(Eventually([&] { return s.node->GetStats().DropCount == 2; }));
  // Both drops are already counted, so a late delivery is not expected. A timeout, rather than a
  // closed connection, also shows that tunnel 9 stayed up.
  auto nothing = (*t9)->ReadDirectData(200ms);
  EXPECT_TRUE(!nothing && nothing.error().Same(ErrRelayTunnelReadTimeout));

  // 7 bytes are ignored without a count or a line; exactly 8 forward an
  // empty frame; a (2,0) frame is logged as unknown; keep-alives answered.
  ASSERT_TRUE(p.a->Conn().WriteMessage(2, 1, Bytes("1234567")));
  ASSERT_TRUE(p.a->Conn().WriteMessage(2, 0, Bytes("direct")));
  uint8_t target[8];
  // Id 2 becomes the byte 02 followed by seven zeros: a complete target with no payload behind it.
  StoreU64LE(2, target);
  ASSERT_TRUE(p.a->Conn().WriteMessage(2, 1, target));
  // Frames of one connection arrive in order, so once the empty frame reaches b the node has read
  // the two before it, and the drop count can be checked without polling.
  auto empty = p.b->ReadDirectData(30s);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(s.node->GetStats().DropCount, 2);
  EXPECT_TRUE(Eventually([&] { return s.log.has("[relay] tunnel 1 unknown msg 2/0"); }));
  ASSERT_TRUE(p.a->Conn().WriteMessage(1, 0, {}));
  p.a->Conn().SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  auto answer = p.a->Conn().ReadMessage();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->header.MainType, 1);
  EXPECT_EQ(answer->header.SubType, 1);
  for (auto& line : s.log.lines()) EXPECT_EQ(line.find("unknown msg 2/1"), std::string::npos) << line;
  ASSERT_TRUE(p.forwards("after"));
  (*t5)->Close();
  (*t9)->Close();
}

// Tunnels registered directly over socket pairs.
struct Registered {
  std::shared_ptr<UnderlayTCP> far;  // the client's end
  std::shared_ptr<RelayTunnel> tunnel;
};
// Registers a tunnel on one end of a new pair and returns the other end with it. No ReadLoop is
// started, so frames written to far stay unread unless the test runs the loop. Registration has to
// succeed here; a test that expects a refusal builds its tunnel by hand.
Registered registerPair(RelayNode& node, uint64_t id, uint64_t peer) {
  auto [near, far] = SocketPair();
  auto t = std::make_shared<RelayTunnel>(id, "client", near);
  EXPECT_TRUE(node.RegisterTunnel(t, peer));
  return {far, t};
}

TEST(RelayNode, ReplacementKeepsCapacityAndOnlyItsOwnCloseUnregisters) {
  auto node = NewRelayNode(0, 1);
  auto first = registerPair(*node, 1, 2);
  auto second = registerPair(*node, 1, 2);  // replaces the first
  EXPECT_EQ(node->UsedSlots(), 0);
  auto other = registerPair(*node, 2, 1);
  EXPECT_EQ(node->UsedSlots(), 1);
  EXPECT_TRUE(first.tunnel->Running()) << "a replaced tunnel is not closed";

  // The table is full: even a replacement is refused.
  auto [n, f] = SocketPair();
  // Ids 1 and 2 fill the single slot. Id 1 is refused although replacing it would add no entry, so
  // room has to be left for a replacement.
  auto extra = std::make_shared<RelayTunnel>(1, "client", n);
  auto full = node->RegisterTunnel(extra, 2);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().Message(), "relay slots exhausted: 1/1");

  // The replaced tunnel shares its id with the second one. If closing it removed the entry by id
  // alone, the count would fall to 0 and the Forward below would find no target.
  first.tunnel->Close();
  EXPECT_EQ(node->UsedSlots(), 1);
  ASSERT_TRUE(node->Forward(1, Bytes("to the second")));
  second.far->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  auto got = second.far->ReadMessage();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(Text(got->body.span()), "to the second");

  second.tunnel->Close();
  EXPECT_EQ(node->UsedSlots(), 0);
  auto gone = node->Forward(1, Bytes("x"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "relay target tunnel 1 not found");
  other.tunnel->Close();
  // The refused tunnel is still open but was never counted, so closing the three registered ones
  // is enough to reach 0.
  EXPECT_EQ(node->LiveTunnels(), 0);
}

// Registering one id again and again cannot pile up open connections.
TEST(RelayNode, RepeatedReplacementsAreBounded) {
  auto node = NewRelayNode(0, 1);
  std::vector<Registered> all;
  for (int i = 0; i < 50; i++) all.push_back(registerPair(*node, 1, 2));
  // With one slot the bound is 1 + 2 * 1 = 3, so at least 47 of the 50 tunnels no longer count as
  // live.
  EXPECT_LE(node->LiveTunnels(), 1 + 2 * node->MaxSlots());
  EXPECT_TRUE(all.back().tunnel->Running());
  EXPECT_TRUE(all.front().tunnel->Running());
  // This also closes tunnels that have already ended, so a repeated Close must not lower the
  // counts a second time.
  for (auto& r : all) r.tunnel->Close();
  EXPECT_EQ(node->LiveTunnels(), 0);
  EXPECT_EQ(node->UsedSlots(), 0);
}

TEST(RelayNode, StalledReceiverIsClosedAfterTheWriteTimeout) {
  NodeServer s(4, {WithRelayWriteTimeout(300ms)});
  TunnelPair p(s.addr(), 1, 2);
  ASSERT_TRUE(p.forwards("before"));
  // b stops reading; a keeps sending until the node gives b up.
  std::vector<uint8_t> block(1024 * 1024, 7);
  std::atomic<bool> stop{false};
  // Up to 1,000 blocks of 1 MiB are far more than the socket buffers hold, so the node's writes to
  // b have to stall. The loop ends early on stop or when a's own write fails.
  std::thread sender([&] {
    for (int i = 0; i < 1000 && !stop; i++)
      if (!p.a->WriteRelayData(2, block)) break;
  });
  EXPECT_TRUE(Eventually([&] { return s.log.has("[relay] tunnel 2 write timeout, closing slow consumer: "); }, 120s));
  // Only a is left: one live tunnel, which is again 0 used slots.
  EXPECT_TRUE(Eventually([&] { return s.node->UsedSlots() == 0 && s.node->LiveTunnels() == 1; }));
  stop = true;
  // The thread uses p, block and stop, so it has to end before they go out of scope.
  sender.join();
  // How many blocks are lost depends on timing, so only a lower bound is checked.
  EXPECT_GE(s.node->GetStats().DropCount, 1);
}

TEST(RelayNode, ForwardingWaitsForTheLimiterOnTheClock) {
  auto clock = std::make_shared<FakeClock>();
  auto node = NewRelayNode(1, 1, {WithRelayClock(clock)});  // 125,000 bytes/s, 250,000 deep
  ASSERT_TRUE(node->Limiter());
  EXPECT_EQ(node->Limiter()->Available(), 250'000);
  auto a = registerPair(*node, 1, 2);
  auto b = registerPair(*node, 2, 1);
  std::vector<uint8_t> payload(300'000, 1);
  std::atomic<bool> done{false};
  // Forward blocks while the limiter sleeps, so it needs a thread of its own while the test moves
  // the clock.
  std::thread fwd([&] {
    EXPECT_TRUE(node->Forward(2, payload));
    done = true;
  });
  // The clock may move only once the sleep is pending; time advanced before that would not count
  // towards it.
  ASSERT_TRUE(clock->WaitForTimers(1, 30s));  // 50,000 bytes short: 400 ms
  clock->Advance(399ms);
  EXPECT_EQ(clock->PendingTimers(), 1u);
  EXPECT_FALSE(done);
  clock->Advance(1ms);
  b.far->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  // Read before joining: 300,000 bytes may not fit in the socket buffers, and then Forward returns
  // only after this end has drained them.
  auto got = b.far->ReadMessage();
  fwd.join();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->body.size(), payload.size());
  a.tunnel->Close();
  b.tunnel->Close();
}

// A client that asks for keep-alives and never reads their answers: once
// an answer cannot be written, the tunnel is closed.
TEST(RelayNode, KeepAliveAnswerThatCannotBeWrittenClosesTheTunnel) {
  LogCapture log;
  auto node = NewRelayNode(0, 1, {WithRelayWriteTimeout(100ms), WithRelayLog(log.sink())});
  // Small buffers let the unread answers block the node's writes after few frames.
  auto [near, far] = SocketPair(4096);
  auto t = std::make_shared<RelayTunnel>(1, "client", near);
  ASSERT_TRUE(node->RegisterTunnel(t, 2));
  std::thread loop([&] { node->ReadLoop(t); });
  far->SetWriteDeadline(std::chrono::steady_clock::now() + 30s);
  while (t->Running() && far->WriteMessage(1, 0, {})) {
  }
  // Sampled before far is closed, because that close also ends ReadLoop and stops the tunnel,
  // which would hide whether the write timeout had done it.
  const bool closedByNode = !t->Running();
  far->Close();
  loop.join();
  EXPECT_TRUE(closedByNode);
  EXPECT_TRUE(log.has("[relay] tunnel 1 write error, closing: "));
  EXPECT_EQ(node->LiveTunnels(), 0);
}

TEST(RelayNode, ReadLoopEndsAndUnregistersWhenTheConnectionEnds) {
  auto node = NewRelayNode(0, 2, {WithRelayLog([](std::string_view) {})});
  auto a = registerPair(*node, 1, 2);
  std::thread loop([&] { node->ReadLoop(a.tunnel); });
  // The test never closes the tunnel itself, so the checks below hold only if ReadLoop does so on
  // its way out.
  a.far->Close();
  loop.join();
  EXPECT_FALSE(a.tunnel->Running());
  EXPECT_EQ(node->LiveTunnels(), 0);
}

}  // namespace
}  // namespace pelorvane::core::tunnel
