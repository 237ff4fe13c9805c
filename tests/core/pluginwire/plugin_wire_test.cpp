/*
 * Checks the plugin wire's frame format, its hello and probe exchange, and how it times out, is
 * cancelled and closes. Apart from the header encoding, the tests run over a socketpair, with a
 * wire on one end and a second wire or a raw peer on the other. Probes and reads block, so one
 * side runs on its own thread or future while the other answers. Chunk progress, window and
 * hand-off are state of a wire: a handshake or EnableHandoff has to come before the frames that
 * depend on them.
 */
#include "core/pluginwire/plugin_wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/eventually.h"
#include "wire_fixture.h"

namespace pelorvane::core::pluginwire {
namespace {

using namespace std::chrono_literals;

TEST(PluginWireFrames, HeaderIsBigEndian) {
  // A header is 13 bytes: one for the kind, eight for the value, four for the payload length.
  // Every byte differs from its neighbours, so a swapped order shows up in the comparison.
  auto h = EncodeFrameHeader(7, 0x0102030405060708ULL, 0x0A0B0C0D);
  EXPECT_EQ(Bytes(h.begin(), h.end()), (Bytes{7, 1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C, 0x0D}));
}

// Every kind: exactly the limit passes both ways; one byte more is refused
// on writing, and nothing of it goes out.
TEST(PluginWireFrames, LimitsOfEveryKindOnWriting) {
  // The pair has been through a handshake with chunk progress, and hand-off is switched on below.
  // Without these the reader would refuse kinds 12 to 14 and the loop could not cover them.
  auto p = MakeWirePair(true);
  p.server->EnableHandoff();
  p.client->EnableHandoff();
  for (uint8_t kind = 1; kind <= 14; kind++) {
    SCOPED_TRACE(int(kind));
    const size_t limit = FrameLimit(kind);
    EXPECT_EQ(limit, kind == 7 ? 2097184u : kind == 3 || kind == 4 ? 16384u : kind >= 12 ? 0u : 4096u);
    const Bytes payload(limit, 0x5A);
    // The reader runs beside the writer because a large payload, 2097184 bytes for kind 7, may not
    // fit in the socket's buffer; the write would then wait for a reader that had not started.
    auto got = std::async(std::launch::async, [&] { return p.server->readFrame(Context()); });
    ASSERT_TRUE(p.client->writeFrame(Context(), kind, 42, payload).has_value());
    auto f = got.get();
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ(f->kind, kind);
    EXPECT_EQ(f->value, 42);
    EXPECT_EQ(f->payload, payload);

    // For kinds 12 to 14 the limit is 0, so a single byte is already too much. The next round
    // reads from the same stream, so a header or payload byte that slipped out here would spoil
    // that frame.
    auto too = p.client->writeFrame(Context(), kind, 0, Bytes(limit + 1));
    ASSERT_FALSE(too.has_value());
    EXPECT_TRUE(errors::Is(too.error(), ErrFrameExceedsLimit));
  }
  // Numbers just outside 1 to 14, and the largest a byte can hold, name no kind and cannot be
  // written.
  for (uint8_t kind : {0, 15, 255}) EXPECT_FALSE(p.client->writeFrame(Context(), kind, 0, ByteView("x")));
  // A closing frame after all the refusals: were anything from them still in the stream, this read
  // would meet it before the kFinal frame.
  auto got = std::async(std::launch::async, [&] { return p.server->readFrame(Context()); });
  ASSERT_TRUE(p.client->writeFrame(Context(), kFinal, 9, ByteView("x")).has_value());
  auto f = got.get();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->kind, kFinal);
}

// One header as the raw peer sends it, the two options the wire has when it arrives, and whether
// readFrame accepts it.
struct ReadCase {
  const char* name;
  uint8_t kind;
  uint64_t value;
  uint32_t length;
  bool progress, handoff;
  bool ok;
};

// The reader decides from the header alone, before it allocates the payload.
TEST(PluginWireFrames, ReaderChecksKindValueAndLength) {
  // Refused rows with both options on leave just the kind, value or length to blame. Values travel
  // as unsigned 64 bits but a frame holds them signed, so 2^63-1 is the last one accepted and 2^63
  // the first refused. A commit takes up to 4096 bytes here, so 10 pass; whether a commit may
  // carry any is not the reader's decision.
  const ReadCase cases[] = {
      {"kind 0", 0, 0, 0, true, true, false},
      {"kind 15", 15, 0, 0, true, true, false},
      {"kind 255", 255, 0, 0, true, true, false},
      {"progress without chunk progress", 12, 65536, 0, false, true, false},
      {"progress with chunk progress", 12, 65536, 0, true, false, true},
      {"hand-off request without hand-off", 13, 0, 0, true, false, false},
      {"hand-off ack without hand-off", 14, 0, 0, true, false, false},
      {"hand-off request with hand-off", 13, 0, 0, false, true, true},
      {"value 2^63", 9, uint64_t(1) << 63, 0, true, true, false},
      {"value 2^64-1", 9, ~uint64_t(0), 0, true, true, false},
      {"value 2^63-1", 9, (uint64_t(1) << 63) - 1, 0, true, true, true},
      {"chunk at the limit", 7, 0, 2097184, false, false, true},
      {"chunk one byte over", 7, 0, 2097185, true, true, false},
      {"hello one byte over", 1, 0, 4097, true, true, false},
      {"probe one byte over", 3, 0, 16385, true, true, false},
      {"length 2^32-1", 7, 0, 0xFFFFFFFF, true, true, false},
      {"progress with a payload", 12, 65536, 1, true, true, false},
      {"resume request with 4096 bytes", 5, 0, 4096, true, true, true},
      {"commit with a payload passes the reader", 8, 0, 10, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = MakeWireAndPeer();
    // The handshake is what sets chunk progress. OpenAsServer joins its own peer thread before it
    // returns, so the raw peer is free for the thread started below.
    OpenAsServer(*w.wire, *w.peer, c.progress);
    if (c.handoff) w.wire->EnableHandoff();
    std::thread peer([&] {
      w.peer->SendHeader(c.kind, c.value, c.length);
      // Refused rows send no payload and leave the stream open. A reader that asked for the
      // payload before checking the length, 2^32-1 in one row, would sit waiting for bytes that
      // never come.
      if (c.ok) w.peer->Bytes_(Bytes(c.length, 1).data(), c.length);
    });
    auto f = w.wire->readFrame(Context());
    peer.join();
    if (c.ok) {
      ASSERT_TRUE(f.has_value()) << f.error().Message();
      EXPECT_EQ(f->kind, c.kind);
      EXPECT_EQ(f->payload.size(), c.length);
    } else {
      ASSERT_FALSE(f.has_value());
      EXPECT_TRUE(errors::Is(f.error(), ErrInvalidFrame)) << f.error().Message();
    }
  }
}

TEST(PluginWireFrames, StreamEndingInsideAFrame) {
  // The frame is 13 header bytes and 10 of payload. The cuts fall before it, inside the header,
  // right after the header, and after 7 of the payload bytes.
  for (size_t cut : {size_t(0), size_t(5), size_t(13), size_t(20)}) {
    SCOPED_TRACE(cut);
    auto w = MakeWireAndPeer();
    Bytes frame(13 + 10, 0);
    auto h = EncodeFrameHeader(kFinal, 1, 10);
    std::copy(h.begin(), h.end(), frame.begin());
    w.peer->Bytes_(frame.data(), cut);
    ::shutdown(w.peer->fd(), SHUT_WR);
    auto f = w.wire->readFrame(Context());
    ASSERT_FALSE(f.has_value());
    // An end between two frames is a plain end of stream; once a single byte of a frame has come,
    // it is an unexpected one. Callers can tell a finished peer from a broken one by this.
    EXPECT_TRUE(errors::Is(f.error(), cut == 0 ? ErrEndOfStream : ErrUnexpectedEndOfStream)) << f.error().Message();
  }
}

// ---------------------------------------------------------------- hello and probe

TEST(PluginWireHello, ClientSendsTheHelloPeersExpect) {
  auto w = MakeWireAndPeer();
  // ClientProbe waits for a reply after its hello, so it runs aside while the test reads the hello
  // as the peer.
  auto probe = std::async(std::launch::async, [&] { return w.wire->ClientProbe(Context(), TestIdentity(5)); });
  auto hello = w.peer->Read();
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->kind, kHello);
  // Compared as text, so key order, spacing and absent fields count. The two accepted fields
  // belong to a reply and do not appear in a client's hello.
  EXPECT_EQ(ByteView(hello->payload).str(),
            R"({"session_id":"0123456789abcdef0123456789abcdef","nonce":")" + std::string(64, 'a') +
                R"(","task_id":"task-1","offer_id":"offer-1","file_size":5,"request_chunk_progress":true,)"
                R"("request_window_chunks":4})");
  ::shutdown(w.peer->fd(), SHUT_RDWR);
  // The peer has shut the stream down without replying, which the client reports as a failed
  // handshake.
  auto rtt = probe.get();
  ASSERT_FALSE(rtt.has_value());
  EXPECT_TRUE(errors::Is(rtt.error(), ErrHandshakeFailed));
}

// What the peer answers to a client's hello, under which frame kind, and the state the wire should
// then report. The window is compared for accepted rows alone.
struct ReplyCase {
  const char* name;
  // The reply's payload from the hello the client sent; empty: not replied.
  std::function<std::string(const std::string& sent)> reply;
  uint8_t kind;
  bool ok;
  bool progress;
  int window;
};

TEST(PluginWireHello, ClientOutcomes) {
  // Builds the reply of a current server, which names what it accepted and requests nothing
  // itself.
  auto current = [](int64_t accepted, bool progressAccepted = true) {
    return [=](const std::string&) {
      TransportPluginHello h;
      h.identity = TestIdentity();
      h.chunk_progress_accepted = progressAccepted;
      h.window_chunks_accepted = accepted;
      return EncodeTransportPluginHello(h);
    };
  };
  // A hello sent back unchanged marks an older peer: the probe goes on without chunk progress and
  // with a window of 1, though that text still contains the request. A reply of its own has to
  // accept progress. Accepted windows 0 and 1 both run as 1, and 5 is refused because the client
  // asked for 4.
  const ReplyCase cases[] = {
      {"echo of an older peer", [](const std::string& s) { return s; }, kHelloReply, true, false, 1},
      {"accepted 0", current(0), kHelloReply, true, true, 1},
      {"accepted 1", current(1), kHelloReply, true, true, 1},
      {"accepted 2", current(2), kHelloReply, true, true, 2},
      {"accepted 4", current(4), kHelloReply, true, true, 4},
      {"accepted 5", current(5), kHelloReply, false, false, 1},
      {"accepted -1", current(-1), kHelloReply, false, false, 1},
      {"progress not accepted", current(0, false), kHelloReply, false, false, 1},
      {"reply of kind 1", current(0), kHello, false, false, 1},
      {"another identity",
       [](const std::string&) {
         TransportPluginHello h;
         h.identity = TestIdentity(9);
         h.chunk_progress_accepted = true;
         return EncodeTransportPluginHello(h);
       },
       kHelloReply, false, false, 1},
      {"the reply requests progress",
       [](const std::string&) {
         TransportPluginHello h;
         h.identity = TestIdentity();
         h.chunk_progress_accepted = h.request_chunk_progress = true;
         return EncodeTransportPluginHello(h);
       },
       kHelloReply, false, false, 1},
      {"not JSON", [](const std::string&) { return std::string("{"); }, kHelloReply, false, false, 1},
      {"an array", [](const std::string&) { return std::string("[]"); }, kHelloReply, false, false, 1},
      {"file size of the wrong type",
       [](const std::string& s) {
         std::string t = s;
         // The text replaced, "file_size":0 with its quotes, is 13 characters long. It is found
         // because TestIdentity has size 0 by default.
         t.replace(t.find("\"file_size\":0"), 13, "\"file_size\":\"0\"");
         return t;
       },
       kHelloReply, false, false, 1},
      {"unknown keys ignored",
       [](const std::string&) {
         // The unknown key holds an object inside an array, so the decoder has to step over nested
         // values too. No accepted window is given, which leaves the window at 1.
         return std::string(R"({"x":[1,{"y":2}],"session_id":"0123456789abcdef0123456789abcdef","nonce":")") +
                std::string(64, 'a') +
                R"(","task_id":"task-1","offer_id":"offer-1","file_size":0,"chunk_progress_accepted":true})";
       },
       kHelloReply, true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = MakeWireAndPeer();
    std::thread peer([&] {
      auto hello = w.peer->Read();
      ASSERT_TRUE(hello.has_value());
      w.peer->Send(c.kind, 0, c.reply(ByteView(hello->payload).ToString()));
      auto probe = w.peer->Read();
      // A client that refused the reply sends no probe, so the stream ends here and the peer has
      // nothing to echo.
      if (!probe) return;
      w.peer->Send(kProbeEcho, 0, probe->payload);
    });
    auto rtt = w.wire->ClientProbe(Context(), TestIdentity());
    // The peer may still be blocked reading for the probe. Closing the wire before the join makes
    // that read end; in the other order the join could wait forever.
    if (!c.ok) w.wire->Close();
    peer.join();
    if (c.ok) {
      ASSERT_TRUE(rtt.has_value()) << rtt.error().Message();
      // A round trip over a local socket can take less than a millisecond, but the reported time
      // has a floor of 1 ms.
      EXPECT_GE(*rtt, 1ms);
      EXPECT_EQ(w.wire->ChunkProgress(), c.progress);
      EXPECT_EQ(w.wire->WindowChunks(), c.window);
    } else {
      ASSERT_FALSE(rtt.has_value());
      EXPECT_TRUE(errors::Is(rtt.error(), ErrHandshakeFailed)) << rtt.error().Message();
      EXPECT_FALSE(w.wire->ChunkProgress());
    }
  }
}

TEST(PluginWireHello, ClientProbeEcho) {
  // Variant 0 flips one bit of the echo, variant 1 drops its last byte, and variant 2 returns the
  // right bytes under the wrong kind. Each has to fail as a probe, not as a handshake.
  for (int variant = 0; variant < 3; variant++) {
    SCOPED_TRACE(variant);
    auto w = MakeWireAndPeer();
    std::thread peer([&] {
      auto hello = w.peer->Read();
      ASSERT_TRUE(hello.has_value());
      // Returning the hello as it came passes for an older peer's reply, which gets the client as
      // far as its probe.
      w.peer->Send(kHelloReply, 0, hello->payload);
      auto probe = w.peer->Read();
      ASSERT_TRUE(probe.has_value());
      EXPECT_EQ(probe->kind, kProbe);
      EXPECT_EQ(probe->payload.size(), kProbeSize);
      Bytes back = probe->payload;
      if (variant == 0) back[100] ^= 1;
      if (variant == 1) back.pop_back();
      w.peer->Send(variant == 2 ? kProbe : kProbeEcho, 0, back);
    });
    auto rtt = w.wire->ClientProbe(Context(), TestIdentity());
    peer.join();
    ASSERT_FALSE(rtt.has_value());
    EXPECT_TRUE(errors::Is(rtt.error(), ErrProbeFailed));
  }
}

// A client's hello as raw text, so that malformed ones fit too, with the reply and the wire state
// the server should give for it.
struct HelloCase {
  const char* name;
  std::string hello;
  bool ok;
  bool echoed;  // the reply is the hello itself
  bool progress;
  int window = 0;  // accepted, and run when above 1
};

TEST(PluginWireHello, ServerOutcomes) {
  auto hello = [](bool progress, int64_t window, int64_t accepted = 0, bool progressAccepted = false,
                  int64_t size = 0) {
    TransportPluginHello h;
    h.identity = TestIdentity(size);
    h.request_chunk_progress = progress;
    h.request_window_chunks = window;
    h.window_chunks_accepted = accepted;
    h.chunk_progress_accepted = progressAccepted;
    return EncodeTransportPluginHello(h);
  };
  // A hello without options is answered with its own bytes. A window needs chunk progress beside
  // it, and 5 is refused outright, not lowered to 4. The accepted fields are the server's to fill,
  // so a hello that sets one is refused. Text that does not decode ends in the same
  // ErrIdentityMismatch as a wrong file size.
  const HelloCase cases[] = {
      {"older client", hello(false, 0), true, true, false},
      {"current client", hello(true, 4), true, false, true, 4},
      {"window 2", hello(true, 2), true, false, true, 2},
      {"progress without a window", hello(true, 0), true, false, true},
      {"window 2 without progress", hello(false, 2), false, false, false},
      {"window 5", hello(true, 5), false, false, false},
      {"window -1", hello(true, -1), false, false, false},
      {"accepted in a hello", hello(true, 4, 2), false, false, false},
      {"progress accepted in a hello", hello(true, 0, 0, true), false, false, false},
      {"another file size", hello(true, 0, 0, false, 7), false, false, false},
      {"not JSON", "nope", false, false, false},
      {"nonce of the wrong type",
       R"({"session_id":"0123456789abcdef0123456789abcdef","nonce":1,"task_id":"task-1","offer_id":"offer-1","file_size":0})",
       false, false, false},
      {"window as a fraction",
       R"({"session_id":"0123456789abcdef0123456789abcdef","nonce":")" + std::string(64, 'a') +
           R"(","task_id":"task-1","offer_id":"offer-1","file_size":0,"request_chunk_progress":true,"request_window_chunks":1.5})",
       false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = MakeWireAndPeer();
    std::thread peer([&] {
      w.peer->Send(kHello, 0, c.hello);
      auto reply = w.peer->Read();
      if (!c.ok) {
        // A refused client gets no reply frame that explains why; it just sees the stream end.
        EXPECT_FALSE(reply.has_value());
        return;
      }
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->kind, kHelloReply);
      if (c.echoed) {
        EXPECT_EQ(ByteView(reply->payload).str(), c.hello);
      } else {
        auto h = DecodeTransportPluginHello(reply->payload);
        ASSERT_TRUE(h.has_value());
        EXPECT_TRUE(h->identity == TestIdentity());
        EXPECT_TRUE(h->chunk_progress_accepted);
        // The reply must carry no requests of its own: ClientOutcomes shows a client refusing a
        // reply that does.
        EXPECT_FALSE(h->request_chunk_progress);
        EXPECT_EQ(h->request_window_chunks, 0);
        // The window asked for, which this build runs up to 4.
        EXPECT_EQ(h->window_chunks_accepted, c.window);
      }
      Bytes probe = RandomData(kProbeSize);
      w.peer->Send(kProbe, 0, probe);
      auto echo = w.peer->Read();
      ASSERT_TRUE(echo.has_value());
      EXPECT_EQ(echo->kind, kProbeEcho);
      EXPECT_EQ(echo->payload, probe);
    });
    auto st = w.wire->ServerProbe(Context(), TestIdentity());
    // After a refusal the peer is still waiting for its reply, and the close is sure to end that
    // wait before the join.
    if (!st) w.wire->Close();
    peer.join();
    if (c.ok) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_EQ(w.wire->ChunkProgress(), c.progress);
      // Progress without a window is accepted as 0 in the reply but runs as 1, the same as for an
      // older client.
      EXPECT_EQ(w.wire->WindowChunks(), std::max(c.window, 1));
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(errors::Is(st.error(), ErrIdentityMismatch)) << st.error().Message();
    }
  }
}

TEST(PluginWireHello, ServerProbeMustBeFullSize) {
  // Neither size is over the frame limit for probes, 16384 bytes, so what is tested is the rule
  // that a probe must not be shorter either.
  for (size_t n : {size_t(0), size_t(16383)}) {
    auto w = MakeWireAndPeer();
    std::thread peer([&] {
      TransportPluginHello h;
      h.identity = TestIdentity();
      w.peer->Send(kHello, 0, EncodeTransportPluginHello(h));
      ASSERT_TRUE(w.peer->Read().has_value());
      w.peer->Send(kProbe, 0, Bytes(n));
    });
    auto st = w.wire->ServerProbe(Context(), TestIdentity());
    peer.join();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(errors::Is(st.error(), ErrInvalidProbe));
  }
}

// A nonce of 31 bytes fails both halves before a byte goes out.
TEST(PluginWireHello, InvalidIdentitySendsNothing) {
  // Each copy breaks one field and leaves the other four valid, so every field has to be checked
  // by itself, by the client half and the server half alike.
  std::vector<TransportPluginIdentity> bad(5, TestIdentity());
  bad[0].nonce = std::string(31, 'n');
  bad[1].session_id.clear();
  bad[2].task_id.clear();
  bad[3].offer_id.clear();
  bad[4].file_size = -1;
  for (const auto& id : bad) {
    for (bool client : {true, false}) {
      auto w = MakeWireAndPeer();
      // No peer thread runs here. A probe that went on to read before it checked the identity
      // would wait for a peer that stays silent.
      Error err = client ? w.wire->ClientProbe(Context(), id).error() : w.wire->ServerProbe(Context(), id).error();
      EXPECT_TRUE(errors::Is(err, ErrInvalidIdentity)) << err.Message();
      w.wire->Close();
      uint8_t b;
      // A result of 0 is the end of the stream with nothing before it; a byte sent earlier would
      // make this read return 1.
      EXPECT_EQ(::read(w.peer->fd(), &b, 1), 0);
    }
  }
}

TEST(PluginWireHello, TwoCurrentEndsAgreeOnProgressAndReportAtLeastOneMillisecond) {
  auto clock = std::make_shared<FakeClock>();
  auto [a, b] = SocketPair();
  TransportPluginWire server(ConnOver(a), clock), client(ConnOver(b), clock);
  auto st = std::async(std::launch::async, [&] { return server.ServerProbe(Context(), TestIdentity()); });
  auto rtt = client.ClientProbe(Context(), TestIdentity());
  ASSERT_TRUE(st.get().has_value());
  ASSERT_TRUE(rtt.has_value());
  // No time passes on the fake clock.
  EXPECT_EQ(*rtt, 1ms);
  EXPECT_TRUE(server.ChunkProgress());
  EXPECT_TRUE(client.ChunkProgress());
  EXPECT_EQ(server.WindowChunks(), 4);
  EXPECT_EQ(client.WindowChunks(), 4);
}

// ---------------------------------------------------------------- guard and close

// Counts the bytes the wire read, so a test knows when they arrived.
class CountingConn : public TransportPluginConn {
 public:
  explicit CountingConn(std::unique_ptr<TransportPluginConn> c) : inner(std::move(c)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // Counted before the inner read, which may block, so a raised count tells a test that the wire
    // has entered Read. The byte count is added after it, once data has arrived.
    calls++;
    auto r = inner->Read(buf);
    if (r) read += *r;
    return r;
  }
  Result<size_t> Write(std::span<const uint8_t> buf) override { return inner->Write(buf); }
  Status Close() override {
    closes++;
    // The inner stream is closed even when closeError is set, so the peer sees the end and just
    // the returned status changes.
    auto st = inner->Close();
    if (!closeError.empty()) return Fail(closeError);
    return st;
  }
  std::unique_ptr<TransportPluginConn> inner;
  // Atomic because the wire reads or closes on one thread while the test polls from another.
  std::atomic<size_t> read{0};
  std::atomic<int> calls{0};
  std::atomic<int> closes{0};
  // Not guarded: set it before any other thread can call Close.
  std::string closeError;
};

TEST(PluginWireGuard, IdleReadClosesTheWireAfter120Seconds) {
  auto clock = std::make_shared<FakeClock>();
  auto [a, b] = SocketPair();
  auto counting = std::make_unique<CountingConn>(ConnOver(a));
  // The wire takes ownership of the connection below; this pointer stays good for as long as the
  // wire lives.
  CountingConn* conn = counting.get();
  TransportPluginWire wire(std::move(counting), clock);
  RawPeer peer(b);
  auto got = std::async(std::launch::async, [&] { return wire.readFrame(Context::WithClock(clock)); });
  // The timer has to be armed before the clock moves, or the advance would be over before the idle
  // time began to count.
  ASSERT_TRUE(clock->WaitForTimerDueIn(120s));
  clock->Advance(60s);
  // Five bytes after 60 s: the idle clock starts again.
  auto h = EncodeFrameHeader(kFinal, 3, 0);
  peer.Bytes_(h.data(), 5);
  ASSERT_TRUE(testing::Eventually([&] { return conn->read.load() == 5; }));
  // 60 s and 59 s make 119 s of silence since the five bytes, and 179 s since the read began. A
  // timer that had not started again would have closed the wire at 120 s.
  clock->Advance(60s);
  clock->Advance(59s);
  EXPECT_EQ(conn->closes.load(), 0);
  // The other 8 of the 13 header bytes. The length is 0, so they complete the frame.
  peer.Bytes_(h.data() + 5, 8);
  auto f = got.get();
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->value, 3);

  // The next read hears nothing for 120 s.
  const int before = conn->calls.load();
  auto idle = std::async(std::launch::async, [&] { return wire.readFrame(Context::WithClock(clock)); });
  // Waits for a new call to Read, so that the jump of 120 s falls inside the second frame read.
  ASSERT_TRUE(testing::Eventually([&] { return conn->calls.load() > before; }));
  clock->Advance(120s);
  auto r = idle.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrStreamClosed)) << r.error().Message();
  EXPECT_TRUE(peer.SeesEnd());
  EXPECT_EQ(conn->closes.load(), 1);
  // Every later operation fails with the stream's error.
  auto w = wire.writeFrame(Context(), kFinal, 0, {});
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(errors::Is(w.error(), ErrStreamClosed));
}

TEST(PluginWireGuard, ShorterIdleTimeoutFromTheField) {
  auto clock = std::make_shared<FakeClock>();
  auto w = MakeWireAndPeer(clock);
  // Set before the read starts; the timer is then due in 5 s, not the 120 s of the test above.
  w.wire->SetIdleTimeout(5s);
  auto got = std::async(std::launch::async, [&] { return w.wire->readFrame(Context::WithClock(clock)); });
  ASSERT_TRUE(clock->WaitForTimerDueIn(5s));
  clock->Advance(5s);
  EXPECT_FALSE(got.get().has_value());
  EXPECT_TRUE(w.peer->SeesEnd());
}

TEST(PluginWireGuard, CancelledContextEndsABlockedReadWithItsError) {
  auto [a, b] = SocketPair();
  auto counting = std::make_unique<CountingConn>(ConnOver(a));
  CountingConn* conn = counting.get();
  WireAndPeer w{std::make_unique<TransportPluginWire>(std::move(counting)), std::make_unique<RawPeer>(b)};
  auto [ctx, cancel] = WithCancel(Context());
  auto got = std::async(std::launch::async, [&, ctx = ctx] { return w.wire->readFrame(ctx); });
  // Cancelling before the read has begun would test the check on entry instead of ending a read
  // that is under way.
  ASSERT_TRUE(testing::Eventually([&] { return conn->calls.load() > 0; }));
  cancel();
  auto f = got.get();
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(errors::Is(f.error(), ErrCanceled)) << f.error().Message();
  // Cancelling one read costs the whole stream, since the peer sees it closed.
  EXPECT_TRUE(w.peer->SeesEnd());
  // An ended context touches nothing.
  auto again = w.wire->writeFrame(ctx, kFinal, 0, {});
  ASSERT_FALSE(again.has_value());
  // The stream is closed by now as well, yet the context's own error is the one the caller gets.
  EXPECT_TRUE(errors::Is(again.error(), ErrCanceled));
}

TEST(PluginWireGuard, CloseRunsOnceAndReturnsTheStreamsResultFirst) {
  auto [a, b] = SocketPair();
  ::close(b);
  auto counting = std::make_unique<CountingConn>(ConnOver(a));
  counting->closeError = "close failed";
  CountingConn* conn = counting.get();
  TransportPluginWire wire(std::move(counting));
  std::vector<Status> results(4);
  std::vector<std::thread> threads;
  // Each r refers to an element of results, whose size no longer changes, so every thread writes
  // its own slot.
  for (auto& r : results) threads.emplace_back([&] { r = wire.Close(); });
  for (auto& t : threads) t.join();
  int failed = 0;
  for (auto& r : results) failed += r.has_value() ? 0 : 1;
  // The stream's failure goes to exactly one of the four callers, whichever that is; the others,
  // and the later call below, get success.
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(conn->closes.load(), 1);
  EXPECT_TRUE(wire.Close().has_value());
}

}  // namespace
}  // namespace pelorvane::core::pluginwire
