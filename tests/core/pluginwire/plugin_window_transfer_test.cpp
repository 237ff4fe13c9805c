// The windowed chunk loop: between two wires, and against a scripted peer
// that writes the frames of the other side at will.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/crypto.h"
#include "core/pluginwire/plugin_wire.h"
#include "wire_fixture.h"

namespace pelorvane::core::pluginwire {
namespace {

using namespace std::chrono_literals;
// Checks the chunk loop that keeps several 2 MiB chunks in flight before their commits return. The
// first tests join two wires and compare data, commit offsets and window figures, also across a
// hand-off to a second pair. The later ones put a raw peer at one end: OpenWindowed agrees on a
// window of 4, a thread plays the peer's script, and the test's own thread runs SendFile or
// ReceiveFile. A script can thus send frames that a real wire would not, and the test checks which
// error comes back, which offsets were committed and whether the wire closed.
constexpr int64_t MiB = 1048576;
constexpr int64_t KiB = 1024;

// The parameter is the window in chunks; the tests run once with 2 and once with 4.
class Windowed : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Window, Windowed, ::testing::Values(2, 4),
                         [](const auto& info) { return "w" + std::to_string(info.param); });

TEST_P(Windowed, FilesArriveWholeWithCommitsInOrder) {
  struct Case {
    const char* name;
    // resume is the number of bytes the receiver already holds, from 0 up to the full size.
    int64_t size, resume;
  };
  const Case cases[] = {
      {"empty", 0, 0},
      {"one byte", 1, 0},
      {"100 KiB", 100 * KiB, 0},
      {"2 MiB and 100 KiB", 2 * MiB + 100 * KiB, 0},
      {"nine chunks and 5 bytes", 18 * MiB + 5, 0},
      {"resumed at 4 MiB", 9 * MiB, 4 * MiB},
      {"resumed at the size", 5 * MiB + 3, 5 * MiB + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MakeWirePair(true, nullptr, GetParam());
    // dest starts with the first resume bytes of the source, so the comparison below also shows
    // that the receiver kept that prefix.
    MemFile src(RandomData(size_t(c.size))), dest(Bytes(src.data.begin(), src.data.begin() + c.resume));
    auto o = Transfer(p, src, dest, {.size = c.size, .resume = c.resume});
    ASSERT_TRUE(o.send.has_value()) << o.send.error().Message();
    ASSERT_TRUE(o.receive.has_value()) << o.receive.error().Message();
    EXPECT_EQ(dest.data, src.data);
    std::vector<int64_t> commits;
    // Commits fall every 2 MiB from the resume offset, and the last is cut to the size. With size
    // 9 MiB and resume 4 MiB they are 6, 8 and 9 MiB. With resume equal to size there are none.
    for (int64_t m = c.resume; m < c.size;) commits.push_back(m = std::min(m + 2 * MiB, c.size));
    EXPECT_EQ(o.commits, commits);
    // The sender's callback gets the resume offset before the commits, so that example gives 4, 6,
    // 8, 9 MiB. An empty file still gives a single 0.
    std::vector<int64_t> acks{c.resume};
    acks.insert(acks.end(), commits.begin(), commits.end());
    EXPECT_EQ(o.acks, acks);
    for (auto* w : {p.client.get(), p.server.get()}) {
      auto s = w->WindowStats();
      EXPECT_EQ(s.windowChunks, GetParam());
      EXPECT_EQ(s.windowBytes, GetParam() * 2 * MiB);
      EXPECT_EQ(s.inFlightBytes, 0);
    }
  }
}

TEST(WindowedTransfer, InFlightBytesStayWithinTheWindow) {
  auto p = MakeWirePair(true, nullptr, 4);
  std::atomic<bool> done{false};
  std::atomic<int64_t> highest{0};
  std::atomic<int> samples{0};
  // Polls both wires while the transfer runs. Nothing ties a sample to a step of the transfer, so
  // the checks inside must hold at any moment.
  std::thread sampler([&] {
    while (!done) {
      for (auto* w : {p.client.get(), p.server.get()}) {
        auto s = w->WindowStats();
        // A fresh wire shows window 1 until its file starts.
        EXPECT_TRUE(s.windowChunks == 4 || (s.windowChunks == 1 && s.inFlightBytes == 0));
        // Window 1 gives 2097152 bytes and window 4 gives 8388608.
        EXPECT_EQ(s.windowBytes, s.windowChunks * 2097152);
        EXPECT_GE(s.inFlightBytes, 0);
        EXPECT_LE(s.inFlightBytes, 8388608);
        // The separate compare and store are enough because this thread is the sole writer of
        // highest.
        if (s.inFlightBytes > highest) highest = s.inFlightBytes;
      }
      samples++;
    }
  });
  // Twenty chunks, five times the window, so the sender has to wait for commits to go on.
  const int64_t size = 40 * MiB;
  MemFile src(RandomData(size_t(size))), dest;
  auto o = Transfer(p, src, dest, {.size = size});
  // Set before the join, or the sampler would not stop. Both come before the ASSERT, because
  // returning with the thread still joinable would end the process.
  done = true;
  sampler.join();
  ASSERT_TRUE(o.send && o.receive);
  EXPECT_EQ(dest.data, src.data);
  EXPECT_GT(samples.load(), 0);
  // Shows that some sample saw bytes in flight; without it the bounds could have been checked on
  // idle wires alone.
  EXPECT_GT(highest.load(), 0);
  for (auto* w : {p.client.get(), p.server.get()}) {
    EXPECT_EQ(w->WindowStats().windowChunks, 4);
    EXPECT_EQ(w->WindowStats().windowBytes, 8388608);
  }
}

// A hand-off in the middle: the rest goes over a second pair from the
// committed offset, and the file is whole.
TEST(WindowedTransfer, HandedOffFileContinuesOnASecondWire) {
  // Eleven chunks, the last one 1 MiB and 77 bytes long.
  const int64_t size = 21 * MiB + 77;
  MemFile src(RandomData(size_t(size))), dest;
  int64_t committed = -1;
  {
    auto p = MakeWirePair(true, nullptr, 4);
    auto o = Transfer(p, src, dest, {.size = size, .ack = [&](int64_t v) -> Status {
                                       committed = v;
                                       // Asks for the hand-off once, at 4 MiB; commits for chunks
                                       // already on the way still arrive here and move committed
                                       // forward.
                                       return v == 4 * MiB ? Fail(ErrTransportFileHandedOff) : Ok();
                                     },
                                     .handoff = true});
    ASSERT_FALSE(o.send.has_value());
    EXPECT_TRUE(errors::Is(o.send.error(), ErrTransportFileHandedOff)) << o.send.error().Message();
    ASSERT_FALSE(o.receive.has_value());
    EXPECT_TRUE(errors::Is(o.receive.error(), ErrTransportFileHandedOff)) << o.receive.error().Message();
    ASSERT_FALSE(o.commits.empty());
    // Both ends must agree on the last committed offset, since the second transfer resumes there.
    EXPECT_EQ(o.commits.back(), committed);
    EXPECT_GE(committed, 4 * MiB);
    // At 4 MiB up to three more chunks can be in flight with a window of 4, so the last commit is
    // at most 4 + 3 * 2 = 10 MiB.
    EXPECT_LE(committed, 10 * MiB);
    EXPECT_EQ(committed % (2 * MiB), 0);
    // Neither end closed its wire: a frame still passes.
    auto got = std::async(std::launch::async, [&] { return p.server->readFrame(Context()); });
    // The kind and value of this frame do not matter to the check, which is about it getting
    // through.
    ASSERT_TRUE(p.client->writeFrame(Context(), kCompletion, 1, {}));
    EXPECT_TRUE(got.get().has_value());
  }
  auto p = MakeWirePair(true, nullptr, 4);
  // dest still holds the committed prefix from the first pair, so this transfer adds the rest to
  // it.
  auto o = Transfer(p, src, dest, {.size = size, .resume = committed});
  ASSERT_TRUE(o.send.has_value()) << o.send.error().Message();
  ASSERT_TRUE(o.receive.has_value()) << o.receive.error().Message();
  EXPECT_EQ(o.acks.front(), committed);
  EXPECT_EQ(dest.data, src.data);
}

// ---------------------------------------------------------------- scripted peers

// Opens the wire as the probe server of a raw client asking for window 4.
void OpenWindowed(TransportPluginWire& wire, RawPeer& peer) {
  // The client needs its own thread because ServerProbe and the raw client wait for each other's
  // frames: hello, answer, probe, answer.
  std::thread client([&] {
    TransportPluginHello h;
    h.identity = TestIdentity();
    h.request_chunk_progress = true;
    h.request_window_chunks = 4;
    peer.Send(kHello, 0, EncodeTransportPluginHello(h));
    ASSERT_TRUE(peer.Read().has_value());
    Bytes probe = RandomData(kProbeSize, 3);
    peer.Send(kProbe, 0, probe);
    ASSERT_TRUE(peer.Read().has_value());
  });
  ASSERT_TRUE(wire.ServerProbe(Context(), TestIdentity()).has_value());
  client.join();
  ASSERT_EQ(wire.WindowChunks(), 4);
}

// True when no byte is waiting on the peer's end after a while: the wire
// wrote nothing more.
bool NothingWaiting(RawPeer& peer) {
  // Gives the wire time to write a frame it should not; an immediate look could miss one.
  std::this_thread::sleep_for(200ms);
  uint8_t b;
  // MSG_PEEK leaves a waiting byte in place for the next Read. A closed stream makes recv return
  // 0, so an ended wire does not count as a quiet one.
  return ::recv(peer.fd(), &b, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
}

// The raw peer as the receiver: what a script does after the resume.
struct ReceiverScript {
  RawPeer& peer;
  // The same file object the wire sends from, so the expected chunk lengths and bytes come
  // straight from it.
  MemFile& src;
  // Reads the next chunk frame and checks that it is the one at offset.
  void chunk(int64_t offset) {
    auto f = peer.Read();
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->kind, kChunk);
    ASSERT_EQ(f->value, offset);
    // The last chunk may be short: in a 5 MiB file the chunk at 4 MiB has 1 MiB.
    const int64_t n = std::min<int64_t>(2 * MiB, int64_t(src.data.size()) - offset);
    // The data follows a 32-byte digest, which is skipped in the comparison below.
    ASSERT_EQ(f->payload.size(), size_t(n) + 32);
    EXPECT_TRUE(std::equal(f->payload.begin() + 32, f->payload.end(), src.data.begin() + offset));
  }
  // Sends whatever value it is given, so a script can commit out of order or at an offset that
  // ends no chunk.
  void commit(int64_t end) { peer.Send(kCommit, uint64_t(end), {}); }
  // Completion, confirm and final.
  void finish() {
    auto completion = peer.Read();
    ASSERT_TRUE(completion.has_value());
    ASSERT_EQ(completion->kind, kCompletion);
    EXPECT_EQ(ByteView(completion->payload).str(), Sha256Hex(ByteView(src.data)));
    // The confirm repeats the value and the hex digest from the completion; the sender answers it
    // with the final frame.
    peer.Send(kConfirm, uint64_t(completion->value), completion->payload);
    auto final = peer.Read();
    ASSERT_TRUE(final.has_value());
    EXPECT_EQ(final->kind, kFinal);
  }
};

// One script with the result it must lead to. acks lists the callback values in order, and it
// starts with the resume offset 0 even where the send fails later.
struct SenderCase {
  const char* name;
  int64_t size;
  // Which callback result asks for a hand-off (-1: none).
  int64_t handoffAt;
  std::function<void(ReceiverScript&)> script;
  const Error* err;  // none: success
  std::vector<int64_t> acks;
};

TEST(WindowedSender, AgainstAScriptedReceiver) {
  const SenderCase cases[] = {
      {"the fifth chunk starts only after the first commit", 10 * MiB, -1,
       [](ReceiverScript& r) {
         // Chunks at 0, 2, 4 and 6 MiB fill the window. The commit at 2 MiB frees one place, which
         // lets the chunk at 8 MiB go.
         for (int i = 0; i < 4; i++) r.chunk(i * 2 * MiB);
         EXPECT_TRUE(NothingWaiting(r.peer));
         r.commit(2 * MiB);
         r.chunk(8 * MiB);
         for (int i = 2; i <= 5; i++) r.commit(i * 2 * MiB);
         r.finish();
       },
       nullptr,
       {0, 2 * MiB, 4 * MiB, 6 * MiB, 8 * MiB, 10 * MiB}},
      {"a commit for the second chunk first", 10 * MiB, -1,
       [](ReceiverScript& r) {
         r.chunk(0);
         r.chunk(2 * MiB);
         // The oldest chunk in flight ends at 2 MiB, so a commit at 4 MiB skips it. Commits must
         // come in chunk order.
         r.commit(4 * MiB);
       },
       &ErrInvalidDurableWindowAck,
       {0}},
      {"a commit at another end", 10 * MiB, -1,
       [](ReceiverScript& r) {
         r.chunk(0);
         // The chunk in flight ends at 2 MiB; a commit inside a chunk is refused as well.
         r.commit(1 * MiB);
       },
       &ErrInvalidDurableWindowAck,
       {0}},
      {"progress for a committed chunk", 10 * MiB, -1,
       [](ReceiverScript& r) {
         r.chunk(0);
         r.chunk(2 * MiB);
         r.commit(2 * MiB);
         // 65536 lies inside the first chunk, which the commit at 2 MiB has already closed.
         r.peer.Send(kChunkProgress, 65536, {});
       },
       &ErrOutOfWindowProgress,
       {0, 2 * MiB}},
      {"progress out of step", 10 * MiB, -1,
       [](ReceiverScript& r) {
         r.chunk(0);
         r.peer.Send(kChunkProgress, 65536, {});
         // Progress moves in steps of 65536. After the first step 131072 is due, but 196608 comes.
         r.peer.Send(kChunkProgress, 3 * 65536, {});
       },
       &ErrOutOfWindowProgress,
       {0}},
      {"progress at the resume offset", 10 * MiB, -1,
       [](ReceiverScript& r) {
         r.chunk(0);
         // Progress must be past the resume offset. This gives the error for an invalid frame, not
         // the one for a frame outside the window.
         r.peer.Send(kChunkProgress, 0, {});
       },
       &ErrInvalidWindowProgress,
       {0}},
      {"a frame of another kind", 10 * MiB, -1,
       [](ReceiverScript& r) {
         r.chunk(0);
         r.peer.Send(kConfirm, 0, {});
       },
       &ErrInvalidWindowProgress,
       {0}},
      {"a commit with a payload", 10 * MiB, -1,
       [](ReceiverScript& r) {
         r.chunk(0);
         // The value is the right one for this chunk, so the one-byte payload alone causes the
         // refusal.
         r.peer.Send(kCommit, 2 * MiB, Bytes(1));
       },
       &ErrInvalidWindowAck,
       {0}},
      {"a commit value with the top bit set", 10 * MiB, -1,
       [](ReceiverScript& r) {
         r.chunk(0);
         // The value becomes negative as int64_t, and commit() casts it back to the same bits. It
         // is refused as a malformed ack, not as one outside the window.
         r.commit(int64_t(1ULL << 63));
       },
       &ErrInvalidWindowAck,
       {0}},
      {"a hand-off with three chunks on the way carries the end of the third", 20 * MiB, 2 * MiB,
       [](ReceiverScript& r) {
         for (int i = 0; i < 4; i++) r.chunk(i * 2 * MiB);
         // The callback asks for the hand-off at the first of these commits. The freed places are
         // then not filled: after the fourth commit the next frame is the request, with 4 * 2 MiB
         // = 8 MiB.
         for (int i = 1; i <= 4; i++) r.commit(i * 2 * MiB);
         auto f = r.peer.Read();
         ASSERT_TRUE(f.has_value());
         EXPECT_EQ(f->kind, kHandoffRequest);
         EXPECT_EQ(f->value, 8 * MiB);
         EXPECT_TRUE(f->payload.empty());
         r.peer.Send(kHandoffAck, 8 * MiB, {});
       },
       &ErrTransportFileHandedOff,
       {0, 2 * MiB, 4 * MiB, 6 * MiB, 8 * MiB}},
      {"a hand-off acknowledged at another offset", 20 * MiB, 2 * MiB,
       [](ReceiverScript& r) {
         for (int i = 0; i < 4; i++) r.chunk(i * 2 * MiB);
         for (int i = 1; i <= 4; i++) r.commit(i * 2 * MiB);
         ASSERT_TRUE(r.peer.Read().has_value());
         // 6 MiB was committed too, but the answer must repeat the offset of the request, 8 MiB.
         r.peer.Send(kHandoffAck, 6 * MiB, {});
       },
       &ErrInvalidHandoffAck,
       {0, 2 * MiB, 4 * MiB, 6 * MiB, 8 * MiB}},
      {"a hand-off at the last commit is ignored", 5 * MiB, 5 * MiB,
       [](ReceiverScript& r) {
         for (int i = 0; i < 3; i++) r.chunk(i * 2 * MiB);
         r.commit(2 * MiB);
         r.commit(4 * MiB);
         // The callback fails at 5 MiB, where the whole file is committed and nothing is left to
         // hand over, so the send ends with the normal completion.
         r.commit(5 * MiB);
         r.finish();
       },
       nullptr,
       {0, 2 * MiB, 4 * MiB, 5 * MiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = MakeWireAndPeer();
    OpenWindowed(*w.wire, *w.peer);
    w.wire->EnableHandoff();
    MemFile src(RandomData(size_t(c.size)));
    std::vector<int64_t> acks;
    std::thread peer([&] {
      // The receiver opens the file exchange: it asks for its resume offset, and chunks follow
      // once the sender has accepted it.
      w.peer->Send(kResumeRequest, 0, {});
      auto accepted = w.peer->Read();
      ASSERT_TRUE(accepted.has_value());
      ASSERT_EQ(accepted->kind, kResumeAccepted);
      ReceiverScript r{*w.peer, src};
      c.script(r);
    });
    auto st = w.wire->SendFile(Context(), src, c.size, [&](int64_t v) -> Status {
      acks.push_back(v);
      return v == c.handoffAt ? Fail(ErrTransportFileHandedOff) : Ok();
    });
    const bool handedOff = c.err == &ErrTransportFileHandedOff;
    // For the other failures the test does not call Close(), so that SeesEnd below shows the wire
    // closing itself.
    if (!c.err || handedOff) w.wire->Close();  // ends the peer's reads
    peer.join();
    if (!c.err) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(errors::Is(st.error(), *c.err)) << st.error().Message();
      // Every failure but a hand-off closed the wire and cleared the flight.
      if (!handedOff) {
        EXPECT_TRUE(w.peer->SeesEnd());
      }
      EXPECT_EQ(w.wire->WindowStats().inFlightBytes, 0);
    }
    EXPECT_EQ(acks, c.acks);
  }
}

// The writer reads ahead of the chunk it sends; a read that came up short
// still fails the send only when that chunk's turn comes (after a credit).
TEST(WindowedSender, ShortSourceFailsAtItsOwnChunk) {
  auto w = MakeWireAndPeer();
  OpenWindowed(*w.wire, *w.peer);
  const int64_t size = 12 * MiB;
  MemFile src(RandomData(size_t(size)));
  // The fifth chunk covers 8 to 10 MiB and finds 1 MiB there, while SendFile is still told 12 MiB.
  src.data.resize(size_t(9 * MiB));  // the fifth chunk is short
  std::thread peer([&] {
    w.peer->Send(kResumeRequest, 0, {});
    auto accepted = w.peer->Read();
    ASSERT_TRUE(accepted.has_value());
    ReceiverScript r{*w.peer, src};
    for (int i = 0; i < 4; i++) r.chunk(i * 2 * MiB);
    EXPECT_TRUE(NothingWaiting(r.peer));  // still open: no credit for the fifth yet
    // Frees a place for the fifth chunk. Its turn comes, the short read counts, and the peer sees
    // the stream end with no further frame.
    r.commit(2 * MiB);
    EXPECT_TRUE(w.peer->SeesEnd());
  });
  auto st = w.wire->SendFile(Context(), src, size);
  peer.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), ErrSourceChanged)) << st.error().Message();
  EXPECT_EQ(w.wire->WindowStats().inFlightBytes, 0);
}

// A receiver that stops answering while chunks are on the way: the idle
// time-out cuts the send and closes the wire.
TEST(WindowedSender, SilentReceiverIsCutByTheIdleTimeout) {
  // Time on the wire moves when the test calls Advance, so the long idle limit costs no real
  // waiting.
  auto clock = std::make_shared<FakeClock>();
  auto w = MakeWireAndPeer(clock);
  OpenWindowed(*w.wire, *w.peer);
  MemFile src(RandomData(size_t(10 * MiB)));
  auto result = std::async(std::launch::async, [&] { return w.wire->SendFile(Context(), src, 10 * MiB); });
  w.peer->Send(kResumeRequest, 0, {});
  ASSERT_TRUE(w.peer->Read().has_value());
  ReceiverScript r{*w.peer, src};
  // With the window full the sender can do nothing but wait for a commit, and none will come.
  for (int i = 0; i < 4; i++) r.chunk(i * 2 * MiB);
  // Advancing before a timer is set would move the clock with nothing there to expire.
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(119s);
  // 119 s is still within the limit, so the send must not have ended yet.
  EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
  // The writer's last touch may land after the peer read its bytes: step on
  // until the limit has passed since then too.
  for (int i = 0; i < 240 && result.wait_for(10ms) == std::future_status::timeout; i++) clock->Advance(1s);
  // This 30 s is real time and keeps a stuck send from hanging the test.
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  auto st = result.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(w.peer->SeesEnd());
  EXPECT_EQ(w.wire->WindowStats().inFlightBytes, 0);
}

// The raw peer as the sender of a file to a windowed receiver.
TEST(WindowedReceiver, AgainstAScriptedSender) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&, const Bytes&)> script;
    const Error* err;
    int64_t committed;  // the last commit the receiver made
  };
  // Builds a valid chunk payload, the SHA-256 of the part followed by the part itself: 32 +
  // 2097152 bytes for a full chunk. Scripts then damage a copy or send it at another offset.
  auto chunkFrame = [](const Bytes& data, int64_t off) {
    const int64_t n = std::min<int64_t>(2 * MiB, int64_t(data.size()) - off);
    ByteView part(data.data() + off, size_t(n));
    Sha256Digest d = Sha256(part);
    Bytes payload(d.begin(), d.end());
    payload.insert(payload.end(), part.data(), part.data() + part.size());
    return payload;
  };
  const Case cases[] = {
      {"a chunk at the wrong offset after a good one",
       [&](RawPeer& p, const Bytes& data) {
         p.Send(kChunk, 0, chunkFrame(data, 0));
         // After the first chunk the receiver is at 2 MiB, so a sound chunk marked 4 MiB leaves a
         // gap. The commit already made at 2 MiB stands.
         p.Send(kChunk, 4 * MiB, chunkFrame(data, 4 * MiB));
       },
       &ErrChunkBoundary, 2 * MiB},
      {"a chunk of the wrong length",
       [&](RawPeer& p, const Bytes& data) {
         Bytes f = chunkFrame(data, 0);
         // One byte short of the length due at offset 0, so the boundary error comes and not the
         // checksum one.
         f.pop_back();
         p.Send(kChunk, 0, f);
       },
       &ErrChunkBoundary, 0},
      {"a chunk whose digest differs",
       [&](RawPeer& p, const Bytes& data) {
         Bytes f = chunkFrame(data, 0);
         // Byte 40 is past the 32-byte digest, so it is data byte 8 that changes; the length stays
         // right and the digest no longer fits.
         f[40] ^= 1;
         p.Send(kChunk, 0, f);
       },
       &ErrChunkChecksum, 0},
      {"a hand-off request with a payload",
       [&](RawPeer& p, const Bytes& data) {
         p.Send(kChunk, 0, chunkFrame(data, 0));
         p.SendHeader(kHandoffRequest, 2 * MiB, 1);
       },
       &ErrInvalidHandoffBoundary, 2 * MiB},
      {"the stream ends after two chunks",
       [&](RawPeer& p, const Bytes& data) {
         p.Send(kChunk, 0, chunkFrame(data, 0));
         // Both chunks are committed before the end of the stream is reported. The shutdown that
         // follows closes just the peer's writing side, so the commits can still reach it.
         p.Send(kChunk, 2 * MiB, chunkFrame(data, 2 * MiB));
         ::shutdown(p.fd(), SHUT_WR);
       },
       &ErrEndOfStream, 4 * MiB},
      {"a hand-off at the committed offset",
       [&](RawPeer& p, const Bytes& data) {
         p.Send(kChunk, 0, chunkFrame(data, 0));
         p.Send(kHandoffRequest, 2 * MiB, {});
         auto f = p.Read();
         // Other frames, such as the commit for the first chunk, come before the ack and are
         // passed over.
         for (; f && f->kind != kHandoffAck; f = p.Read()) {
         }
         ASSERT_TRUE(f.has_value());
         EXPECT_EQ(f->value, 2 * MiB);
       },
       &ErrTransportFileHandedOff, 2 * MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = MakeWireAndPeer();
    OpenWindowed(*w.wire, *w.peer);
    w.wire->EnableHandoff();
    const Bytes data = RandomData(size_t(10 * MiB));
    MemFile dest;
    int64_t committed = 0;
    std::thread peer([&] {
      // The receiver speaks first with its resume request; accepting 0 lets the script send chunks
      // from the start.
      auto req = w.peer->Read();
      ASSERT_TRUE(req.has_value());
      w.peer->Send(kResumeAccepted, 0, {});
      c.script(*w.peer, data);
    });
    auto st = w.wire->ReceiveFile(Context(), dest, 10 * MiB, 0, [&](int64_t m) -> Status {
      committed = m;
      return Ok();
    });
    // A hand-off leaves the wire open and the test must close it; in the other cases SeesEnd below
    // shows that the receiver did so itself.
    if (c.err == &ErrTransportFileHandedOff) w.wire->Close();
    peer.join();
    ASSERT_FALSE(st.has_value());
    // The reading task's error, not the closed queue.
    EXPECT_TRUE(errors::Is(st.error(), *c.err)) << st.error().Message();
    EXPECT_EQ(committed, c.committed);
    if (c.err != &ErrTransportFileHandedOff) {
      EXPECT_TRUE(w.peer->SeesEnd());
      EXPECT_EQ(w.wire->WindowStats().inFlightBytes, 0);
    }
    // Nothing beyond the committed offset is kept as committed; what was
    // written is exactly the committed prefix.
    EXPECT_EQ(int64_t(dest.data.size()), committed);
  }
}

}  // namespace
}  // namespace pelorvane::core::pluginwire
