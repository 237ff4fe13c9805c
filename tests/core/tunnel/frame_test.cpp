/*
 * Checks the frame layer: eight header bytes, little-endian, followed by the body. Where exact
 * bytes or cuts matter, one end of a socket pair is a bare TcpConn that reads or writes raw bytes,
 * while the other is the UnderlayTCP under test; elsewhere both ends speak frames. Together the
 * tests fix the rules callers depend on: a read cut by a deadline resumes, an oversized length is
 * refused from the header alone, a stalled write ends, and writers on several tasks do not mix
 * their bytes.
 */
#include "core/tunnel/frame.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/tunnel/bounds.h"
#include "tunnel_fixture.h"

namespace pelorvane::core::tunnel {
namespace {

using namespace testing;

TEST(Frame, HeaderIsLittleEndianAndWrittenBeforeTheBody) {
  uint8_t h[kHeaderSize];
  // Each byte of the three fields has its own value, so a swapped order shows: 0x04030201 becomes
  // 1, 2, 3, 4, then 0x0605 gives 5, 6 and 0x0807 gives 7, 8.
  EncodeHeader(Header{0x04030201, 0x0605, 0x0807}, h);
  EXPECT_EQ(std::vector<uint8_t>(h, h + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  Header back = DecodeHeader(h);
  EXPECT_EQ(back.DataLen, 0x04030201u);
  EXPECT_EQ(back.MainType, 0x0605);
  EXPECT_EQ(back.SubType, 0x0807);

  // On the wire: 05 00 00 00 | 02 00 | 01 00 | "hello".
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  UnderlayTCP writer(std::make_unique<TcpConn>(fds[0]));
  TcpConn reader(fds[1]);
  ASSERT_TRUE(writer.WriteMessage(2, 1, Bytes("hello")));
  // Eight header bytes and the five of "hello".
  std::vector<uint8_t> got(13);
  size_t off = 0;
  reader.SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  // A stream may hand over fewer bytes than asked for, so the loop reads on until all 13 are
  // there.
  while (off < got.size()) {
    auto n = reader.Read(std::span(got).subspan(off));
    ASSERT_TRUE(n.has_value()) << n.error();
    off += *n;
  }
  EXPECT_EQ(got, (std::vector<uint8_t>{5, 0, 0, 0, 2, 0, 1, 0, 'h', 'e', 'l', 'l', 'o'}));
}

TEST(Frame, EmptyBodyAndRelayDataLayout) {
  auto [a, b] = SocketPair();
  ASSERT_TRUE(a->WriteMessage(kMainKeepAlive, kSubKeepAliveReply, {}));
  uint8_t target[8];
  StoreU64LE(0x0102030405060708ull, target);
  // The id and the payload are passed as two parts but travel as one body of 8 + 3 = 11 bytes.
  ASSERT_TRUE(a->WriteMessageParts(kMainData, kSubRelayData, target, Bytes("xyz")));

  auto ka = b->ReadMessage();
  ASSERT_TRUE(ka.has_value()) << ka.error();
  EXPECT_EQ(ka->header.MainType, 1);
  EXPECT_EQ(ka->header.SubType, 1);
  EXPECT_EQ(ka->header.DataLen, 0u);
  EXPECT_TRUE(ka->body.empty());

  auto relay = b->ReadMessage();
  ASSERT_TRUE(relay.has_value()) << relay.error();
  ASSERT_EQ(relay->body.size(), 11u);
  EXPECT_EQ(LoadU64LE(relay->body.data()), 0x0102030405060708ull);
  EXPECT_EQ(relay->body.data()[0], 0x08);  // little-endian id first
  EXPECT_EQ(Text(relay->body.span().subspan(8)), "xyz");
}

// A frame cut by deadlines, in the header and in the body, completes at a
// later read without losing or repeating a byte; the next frame follows.
TEST(Frame, PartialProgressSurvivesDeadlines) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  // The bare end can stop at any byte, which WriteMessage could not do.
  TcpConn raw(fds[0]);
  UnderlayTCP reader(std::make_unique<TcpConn>(fds[1]), ClientFrameBound);

  std::string body(100'000, 0);
  // Neighbouring bytes differ and the pattern repeats only after 256, so a lost or repeated byte
  // shifts the rest and fails the comparison.
  for (size_t i = 0; i < body.size(); i++) body[i] = char(i * 7 + 3);
  uint8_t h[kHeaderSize];
  EncodeHeader(Header{uint32_t(body.size()), kMainData, kSubData}, h);

  auto shortRead = [&] {
    reader.SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
    auto f = reader.ReadMessage();
    // Clears the deadline, so an expired one does not fail the plain ReadMessage at the end of the
    // test.
    reader.SetReadDeadline(std::nullopt);
    return f;
  };
  // Three of the eight header bytes: the first cut falls inside the length field.
  ASSERT_TRUE(raw.Write(std::span<const uint8_t>(h, 3)));
  auto f1 = shortRead();
  ASSERT_FALSE(f1.has_value());
  EXPECT_TRUE(IsTimeout(f1.error()));

  ASSERT_TRUE(raw.Write(std::span<const uint8_t>(h + 3, 5)));
  // The header is now complete and 40,000 of 100,000 body bytes have come, so the second cut falls
  // in the body.
  ASSERT_TRUE(raw.Write(Bytes(body).subspan(0, 40'000)));
  auto f2 = shortRead();
  ASSERT_FALSE(f2.has_value());
  EXPECT_TRUE(IsTimeout(f2.error()));

  // The rest of the body and a second frame.
  std::thread writer([&] {
    ASSERT_TRUE(raw.Write(Bytes(body).subspan(40'000)));
    uint8_t h2[kHeaderSize];
    EncodeHeader(Header{2, kMainData, kSubData}, h2);
    ASSERT_TRUE(raw.Write(std::span<const uint8_t>(h2, kHeaderSize)));
    ASSERT_TRUE(raw.Write(Bytes("ok")));
  });
  // Starts as an error so that the loop below runs at least once.
  Result<Frame> whole = Fail("unread");
  // Each round may time out after 20 ms and the next one goes on where it stopped. Any error other
  // than a time-out fails the test.
  for (int i = 0; i < 10'000 && !whole; i++) {
    whole = shortRead();
    if (!whole) {
      ASSERT_TRUE(IsTimeout(whole.error())) << whole.error();
    }
  }
  writer.join();
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->header.DataLen, body.size());
  EXPECT_EQ(Text(whole->body.span()), body);
  // Reads the second frame properly only if the first consumed exactly its own bytes.
  auto next = reader.ReadMessage();
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(Text(next->body.span()), "ok");
}

TEST(Frame, BoundsOfEachReader) {
  struct Case {
    BodyBound bound;
    uint16_t mainType, subType;
    uint64_t largest;
  };
  // The limit depends on the reader and on the frame's types. A full block as relay data may have
  // 8 + 56 + 28 + 2,097,152 = 2,097,244 bytes on its way to the node; the client's data frame has
  // no eight-byte id, which leaves 2,097,236. Keep-alives must be empty, and types nobody knows
  // get the handshake limit.
  const Case cases[] = {
      {NodeFirstFrameBound, 0, 0, kMaxHandshakeBody},
      {NodeFirstFrameBound, 2, 1, kMaxHandshakeBody},
      {NodeTunnelFrameBound, 2, 1, 8 + 56 + 28 + 2 * 1024 * 1024},  // a sealed block: nonce and tag
      {NodeTunnelFrameBound, 1, 0, 0},
      {NodeTunnelFrameBound, 2, 0, kMaxHandshakeBody},
      {NodeTunnelFrameBound, 7, 7, kMaxHandshakeBody},
      {NodeProbeFrameBound, 2, 0, 1024 * 1024},
      {NodeProbeFrameBound, 2, 1, 1024 * 1024},
      {ClientFrameBound, 2, 0, 56 + 28 + 2 * 1024 * 1024},
      {ClientFrameBound, 0, 1, kMaxHandshakeBody},
      {ClientFrameBound, 1, 1, 0},
      {ClientFrameBound, 2, 1, kMaxHandshakeBody},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bound(c.mainType, c.subType), c.largest) << c.mainType << "/" << c.subType;
}

// A 4 GiB announcement fails at once, before any body byte arrives, and the
// connection stays failed.
TEST(Frame, OversizedBodyRefusedBeforeReading) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  TcpConn raw(fds[0]);
  UnderlayTCP reader(std::make_unique<TcpConn>(fds[1]), ClientFrameBound);
  uint8_t h[kHeaderSize];
  EncodeHeader(Header{0xFFFFFFFFu, kMainData, kSubData}, h);
  ASSERT_TRUE(raw.Write(std::span<const uint8_t>(h, kHeaderSize)));
  reader.SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  auto f = reader.ReadMessage();
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(errors::Is(f.error(), ErrFrameTooLarge)) << f.error();
  // The 30 s deadline is still far off, so the refusal must not look like a time-out, after which
  // a caller could simply read again.
  EXPECT_FALSE(IsTimeout(f.error()));
  // The refused body was never consumed, so the next frame's start is unknown. The error stays
  // instead of later bytes being taken for a header.
  auto again = reader.ReadMessage();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(errors::Is(again.error(), ErrFrameTooLarge));
}

TEST(Frame, DefaultWriteTimeoutEndsAStalledWrite) {
  auto [a, b] = SocketPair(16 * 1024);
  EXPECT_TRUE(a->SetDefaultWriteTimeout(200ms));
  // Far more than the socket pair takes in while nobody reads, so the write has to stall and only
  // the 200 ms default can end it.
  std::vector<uint8_t> big(8 * 1024 * 1024, 1);
  auto st = a->WriteMessage(kMainData, kSubData, big);  // nobody reads b
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsTimeout(st.error())) << st.error();
}

// Writers on several tasks never interleave their frames.
TEST(Frame, ConcurrentWritersKeepFramesWhole) {
  auto [a, b] = SocketPair();
  constexpr int kWriters = 4, kFrames = 200;
  TaskGroup g;
  for (int w = 0; w < kWriters; w++) {
    g.Spawn("writer", [&, w] {
      // Length and letter both follow from the writer's number: 1000 bytes of 'a', 1333 of 'b',
      // 1666 of 'c', 1999 of 'd'. Bytes from another writer would break one or the other.
      std::string body(1000 + w * 333, char('a' + w));
      for (int i = 0; i < kFrames; i++) ASSERT_TRUE(a->WriteMessage(kMainData, uint16_t(w), Bytes(body)));
    });
  }
  int counts[kWriters] = {};
  b->SetReadDeadline(std::chrono::steady_clock::now() + 60s);
  // Reads all 4 * 200 = 800 frames while the writers run. Joining them first could block, as their
  // writes need a reader once the buffers are full.
  for (int i = 0; i < kWriters * kFrames; i++) {
    auto f = b->ReadMessage();
    ASSERT_TRUE(f.has_value()) << f.error();
    // The sub type carries the writer's number, which tells what length and letter to expect.
    // Frames of different writers may come in any order.
    int w = f->header.SubType;
    ASSERT_LT(w, kWriters);
    ASSERT_EQ(f->body.size(), size_t(1000 + w * 333));
    for (uint8_t c : f->body.span()) ASSERT_EQ(c, uint8_t('a' + w));
    counts[w]++;
  }
  g.Join();
  for (int c : counts) EXPECT_EQ(c, kFrames);
}

}  // namespace
}  // namespace pelorvane::core::tunnel
