/*
 * Moves files over the plugin wire and checks data, commits, acknowledgements, progress and errors
 * at both ends. With two real ends, Transfer runs sender and receiver over a pair of wires and
 * returns both results together with what the callbacks recorded. Where single frames or a
 * misbehaving far end matter, one wire faces a raw peer: OpenAsServer has to come first, then the
 * test scripts the peer's frames. A file passes through resume request and acceptance, chunks that
 * are each answered by a commit, and at last completion, confirm and final.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/crypto.h"
#include "core/pluginwire/plugin_wire.h"
#include "wire_fixture.h"

namespace pelorvane::core::pluginwire {
namespace {

using namespace std::chrono_literals;
constexpr int64_t MiB = 1048576;
constexpr int64_t KiB = 1024;

// The parameter switches chunk progress on or off, so the cases below run in both modes. Data,
// commits and errors are expected to be the same; the progress reports and their extra frames
// differ.
class StopAndWait : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(ChunkProgress, StopAndWait, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "progress" : "plain"; });

TEST_P(StopAndWait, FilesArriveWhole) {
  const bool progress = GetParam();
  struct Case {
    const char* name;
    int64_t size;
    std::vector<int64_t> commits;
  };
  // A chunk holds 2 MiB, and a commit carries the running total, not the chunk's length: 2 MiB and
  // 100 KiB commit at 2,097,152 and then at 2,199,552. An empty file has no commit and is still
  // confirmed. Three whole chunks end without an empty fourth one.
  const Case cases[] = {
      {"empty", 0, {}},
      {"one byte", 1, {1}},
      {"100 KiB", 100 * KiB, {100 * KiB}},
      {"2 MiB and 100 KiB", 2 * MiB + 100 * KiB, {2 * MiB, 2 * MiB + 100 * KiB}},
      {"three whole chunks", 6 * MiB, {2 * MiB, 4 * MiB, 6 * MiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MakeWirePair(progress);
    MemFile src(RandomData(size_t(c.size))), dest;
    auto o = Transfer(p, src, dest, {.size = c.size});
    ASSERT_TRUE(o.send.has_value()) << o.send.error().Message();
    ASSERT_TRUE(o.receive.has_value()) << o.receive.error().Message();
    EXPECT_EQ(dest.data, src.data);
    EXPECT_EQ(o.commits, c.commits);
    // The acknowledgement callback also runs for the starting offset, before any chunk. Its list
    // is therefore the commits with a 0 in front, and for an empty file just that 0.
    std::vector<int64_t> acks{0};
    acks.insert(acks.end(), c.commits.begin(), c.commits.end());
    EXPECT_EQ(o.acks, acks);
    EXPECT_TRUE(o.confirmed);
    // WindowStats after a stop-and-wait file: window 1, nothing in flight.
    for (auto* w : {p.client.get(), p.server.get()}) {
      auto s = w->WindowStats();
      EXPECT_EQ(s.windowChunks, 1);
      EXPECT_EQ(s.windowBytes, 2097152);
      EXPECT_EQ(s.inFlightBytes, 0);
    }
  }
}

// A last chunk of 100 KiB: one progress frame (at 64 KiB) with chunk progress.
TEST_P(StopAndWait, ProgressOfAShortLastChunk) {
  const bool progress = GetParam();
  auto p = MakeWirePair(progress);
  const int64_t size = 2 * MiB + 100 * KiB;
  MemFile src(RandomData(size_t(size))), dest;
  auto o = Transfer(p, src, dest, {.size = size});
  ASSERT_TRUE(o.send && o.receive);
  if (progress) {
    std::vector<int64_t> within;
    // 2 MiB hold 32 steps of 64 KiB. The last step is the end of the chunk, which its commit
    // reports, so 31 values remain.
    for (int64_t v = 64 * KiB; v < 2 * MiB; v += 64 * KiB) within.push_back(v);
    std::vector<int64_t> expected = within;
    expected.push_back(2 * MiB);
    // The second chunk passes one more multiple of 64 KiB and then ends at the size, because 128
    // KiB would lie beyond its 100 KiB. Sender and receiver report the same 34 values.
    expected.push_back(2 * MiB + 64 * KiB);
    expected.push_back(size);
    EXPECT_EQ(within.size(), 31u);
    EXPECT_EQ(o.sendProgress, expected);
    EXPECT_EQ(o.receiveProgress, expected);
  } else {
    EXPECT_EQ(o.sendProgress, (std::vector<int64_t>{2 * MiB, size}));
    EXPECT_EQ(o.receiveProgress, (std::vector<int64_t>{2 * MiB, size}));
  }
}

TEST_P(StopAndWait, ResumeAtACommittedOffsetOrTheSize) {
  const bool progress = GetParam();
  const int64_t size = 3 * MiB + 5;
  const Bytes file = RandomData(size_t(size));
  // A resume offset has to lie on a 2 MiB boundary or be the size itself. From 2 MiB on, 1,048,581
  // bytes remain and arrive as one short chunk, hence one write. At the size nothing is left to
  // write, and both ends still finish with success.
  for (int64_t resume : {2 * MiB, size}) {
    SCOPED_TRACE(resume);
    auto p = MakeWirePair(progress);
    MemFile src(file);
    // The destination starts with the bytes before the resume offset. They are not sent again, so
    // the comparison of the whole file depends on them.
    MemFile dest(Bytes(file.begin(), file.begin() + resume));
    auto o = Transfer(p, src, dest, {.size = size, .resume = resume});
    ASSERT_TRUE(o.send.has_value()) << o.send.error().Message();
    ASSERT_TRUE(o.receive.has_value()) << o.receive.error().Message();
    EXPECT_EQ(dest.data, file);
    EXPECT_EQ(dest.writes, resume == size ? 0 : 1);
    EXPECT_EQ(o.acks.front(), resume);
  }
}

// A resume offset of 3 MiB into a 10 MiB file is refused on both sides.
TEST_P(StopAndWait, UnalignedResumeRefusedOnBothSides) {
  const bool progress = GetParam();
  {
    // The receiver's side: 3 MiB is neither a multiple of 2 MiB nor the size, so ReceiveFile
    // refuses its own caller before it asks the peer for anything.
    auto w = MakeWireAndPeer();
    OpenAsServer(*w.wire, *w.peer, progress);
    MemFile dest;
    auto st = w.wire->ReceiveFile(Context(), dest, 10 * MiB, 3 * MiB);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(errors::Is(st.error(), ErrInvalidLocalResume));
    // Closing the wire lets the raw read below return: 0 is the end of the stream, whereas a frame
    // sent earlier would make it return 1.
    w.wire->Close();
    uint8_t b;
    EXPECT_EQ(::read(w.peer->fd(), &b, 1), 0);  // nothing was sent
  }
  // The sender's side: 3 MiB lies between two chunk boundaries and 11 MiB beyond the end of the
  // file. The request is queued before SendFile starts, so the peer needs no thread here.
  for (int64_t bad : {3 * MiB, 11 * MiB}) {
    auto w = MakeWireAndPeer();
    OpenAsServer(*w.wire, *w.peer, progress);
    MemFile src(RandomData(size_t(10 * MiB)));
    w.peer->Send(kResumeRequest, uint64_t(bad), {});
    auto st = w.wire->SendFile(Context(), src, 10 * MiB);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(errors::Is(st.error(), ErrInvalidReceiverResume));
  }
}

// A chunk with one flipped byte is neither written nor committed.
TEST_P(StopAndWait, FlippedByteIsNotWritten) {
  const bool progress = GetParam();
  auto w = MakeWireAndPeer();
  OpenAsServer(*w.wire, *w.peer, progress);
  Bytes data = RandomData(size_t(200 * KiB));
  // A chunk's payload is the 32 raw bytes of its SHA-256 followed by the data.
  Bytes payload(32 + data.size());
  auto d = Sha256(ByteView(data));
  std::copy(d.begin(), d.end(), payload.begin());
  std::copy(data.begin(), data.end(), payload.begin() + 32);
  // Changes data byte 1,000 after the digest was taken, so the digest no longer fits the data.
  payload[32 + 1000] ^= 0x01;
  std::vector<Frame> seen;
  std::thread peer([&] {
    auto req = w.peer->Read();
    ASSERT_TRUE(req.has_value());
    w.peer->Send(kResumeAccepted, 0, {});
    w.peer->Send(kChunk, 0, payload);
    while (auto f = w.peer->Read()) seen.push_back(*f);
  });
  MemFile dest;
  bool committed = false;
  auto st = w.wire->ReceiveFile(Context(), dest, int64_t(data.size()), 0, [&](int64_t) -> Status {
    committed = true;
    return Ok();
  });
  // The peer reads until the stream ends, so the wire must be closed before the join. The join in
  // turn makes seen readable here without a lock.
  w.wire->Close();
  peer.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), ErrChunkChecksum));
  EXPECT_EQ(st.error().Message(), "transport chunk checksum mismatch");
  EXPECT_EQ(dest.writes, 0);
  EXPECT_FALSE(committed);
  for (const auto& f : seen) EXPECT_EQ(f.kind, kChunkProgress);  // never a commit
  // 200 KiB contain the multiples 64, 128 and 192 KiB, hence three progress frames. They go out
  // although the chunk fails its checksum afterwards: progress tells of bytes received, not of
  // bytes accepted.
  EXPECT_EQ(seen.size(), progress ? 3u : 0u);
}

TEST_P(StopAndWait, ShrinkingSourceFailsTheSender) {
  auto p = MakeWirePair(GetParam());
  const int64_t size = 5 * MiB;
  MemFile src(RandomData(size_t(size)));
  src.data.resize(size_t(3 * MiB));  // the file got shorter after its size was taken
  MemFile dest;
  auto o = Transfer(p, src, dest, {.size = size});
  ASSERT_FALSE(o.send.has_value());
  EXPECT_TRUE(errors::Is(o.send.error(), ErrSourceChanged));
  EXPECT_FALSE(o.receive.has_value());
  // The first chunk of 2 MiB is complete and stays committed. The second needs the bytes up to 4
  // MiB, but the source ends at 3 MiB, so the sender fails and no part of that chunk reaches the
  // destination.
  EXPECT_EQ(dest.data.size(), size_t(2 * MiB));
}

TEST_P(StopAndWait, LongerDestinationPassesTheFinalCheck) {
  auto p = MakeWirePair(GetParam());
  const int64_t size = 2 * MiB + 3;
  MemFile src(RandomData(size_t(size)));
  // Leaves 4,096 old bytes behind the end of the new file. The final check covers the first size
  // bytes, and ReceiveFile does not shorten the destination.
  MemFile dest(Bytes(size_t(size) + 4096, 0xEE));
  auto o = Transfer(p, src, dest, {.size = size});
  ASSERT_TRUE(o.send.has_value()) << o.send.error().Message();
  ASSERT_TRUE(o.receive.has_value()) << o.receive.error().Message();
  EXPECT_EQ(Bytes(dest.data.begin(), dest.data.begin() + size), src.data);
  EXPECT_EQ(dest.data.size(), size_t(size) + 4096);  // cut by the caller
}

TEST_P(StopAndWait, HandOffAtTheSizeIsIgnoredAndMidFileHandsOff) {
  const bool progress = GetParam();
  // Two whole chunks and one of a single byte, so the acknowledged offsets are 0, 2 MiB, 4 MiB and
  // the size.
  const int64_t size = 4 * MiB + 1;
  {
    auto p = MakeWirePair(progress);
    MemFile src(RandomData(size_t(size))), dest;
    auto o = Transfer(
        p, src, dest,
        {.size = size, .ack = [](int64_t) -> Status { return Fail(ErrTransportFileHandedOff); }, .handoff = true});
    // Asked at 0: handed off at once.
    ASSERT_FALSE(o.send.has_value());
    EXPECT_TRUE(errors::Is(o.send.error(), ErrTransportFileHandedOff));
    EXPECT_TRUE(errors::Is(o.receive.error(), ErrTransportFileHandedOff));
  }
  {
    // Asked at the first commit: that chunk counts, both ends return the hand-off as their result,
    // and nothing after 2 MiB is committed.
    auto p = MakeWirePair(progress);
    MemFile src(RandomData(size_t(size))), dest;
    auto o =
        Transfer(p, src, dest,
                 {.size = size,
                  .ack = [&](int64_t v) -> Status { return v == 2 * MiB ? Fail(ErrTransportFileHandedOff) : Ok(); },
                  .handoff = true});
    EXPECT_TRUE(errors::Is(o.send.error(), ErrTransportFileHandedOff));
    EXPECT_TRUE(errors::Is(o.receive.error(), ErrTransportFileHandedOff));
    EXPECT_EQ(o.commits, (std::vector<int64_t>{2 * MiB}));
    // Neither end closed the wire: it still carries frames.
    auto got = std::async(std::launch::async, [&] { return p.server->readFrame(Context()); });
    // No transfer is running any more, so kFinal has no meaning here beyond being a frame that
    // must get through.
    ASSERT_TRUE(p.client->writeFrame(Context(), kFinal, 1, {}).has_value());
    EXPECT_TRUE(got.get().has_value());
  }
  {
    // Asked at the size: no data is left for another carrier, so the request is dropped and the
    // file completes normally on both ends.
    auto p = MakeWirePair(progress);
    MemFile src(RandomData(size_t(size))), dest;
    auto o = Transfer(p, src, dest,
                      {.size = size,
                       .ack = [&](int64_t v) -> Status { return v == size ? Fail(ErrTransportFileHandedOff) : Ok(); },
                       .handoff = true});
    ASSERT_TRUE(o.send.has_value()) << o.send.error().Message();
    ASSERT_TRUE(o.receive.has_value()) << o.receive.error().Message();
    EXPECT_EQ(dest.data, src.data);
  }
  {
    // The same request without the handoff option is an error of its own. The callback accepts
    // offset 0, so it is the first committed chunk that triggers it.
    auto p = MakeWirePair(progress);
    MemFile src(RandomData(size_t(size))), dest;
    auto o = Transfer(p, src, dest, {.size = size, .ack = [](int64_t v) -> Status {
                                       return v > 0 ? Fail(ErrTransportFileHandedOff) : Ok();
                                     }});
    ASSERT_FALSE(o.send.has_value());
    EXPECT_TRUE(errors::Is(o.send.error(), ErrHandoffNotEnabled));
  }
}

TEST_P(StopAndWait, ReceiverCallbacksAndTheirErrors) {
  const bool progress = GetParam();
  const int64_t size = 2 * MiB + 7;
  struct Case {
    const char* name;
    Plan run;
    const Error* expected;
    std::string text;
  };
  // Declared before the table because the callbacks and an expected pointer refer to it.
  // errors::Is has to recognise this very error in the result, so the wire must pass a callback's
  // error on.
  const Error other("callback failed");
  // Commit and confirm callbacks run at the receiver, the acknowledgement callback at the sender.
  // A null expected marks the row where the sender's result is checked instead. A hand-off asked
  // for in commit or confirm comes back as a distinct error, so that the caller does not mistake
  // it for a hand-off that took place.
  const Case cases[] = {
      {"commit asks for a hand-off",
       {.size = size, .commit = [](int64_t) -> Status { return Fail(ErrTransportFileHandedOff); }},
       &ErrReceiverHandoffInCommit,
       "transport receiver cannot request handoff during commit"},
      {"commit fails",
       {.size = size, .commit = [&](int64_t) -> Status { return Fail(other); }},
       &other,
       "callback failed"},
      {"confirm asks for a hand-off",
       {.size = size, .confirm = []() -> Status { return Fail(ErrTransportFileHandedOff); }},
       &ErrHandoffInFinalization,
       "transport file cannot hand off during finalization"},
      {"acknowledgement fails",
       {.size = size, .ack = [&](int64_t v) -> Status { return v ? Fail(other) : Ok(); }},
       nullptr,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MakeWirePair(progress);
    MemFile src(RandomData(size_t(size))), dest;
    auto o = Transfer(p, src, dest, c.run);
    if (c.expected) {
      ASSERT_FALSE(o.receive.has_value());
      EXPECT_TRUE(errors::Is(o.receive.error(), *c.expected));
      EXPECT_EQ(o.receive.error().Message(), c.text);
      // A receiver that gives up must not leave the sender with a success, even when the failure
      // comes as late as the confirm callback.
      EXPECT_FALSE(o.send.has_value());
    } else {
      ASSERT_FALSE(o.send.has_value());
      EXPECT_TRUE(errors::Is(o.send.error(), other));
    }
  }
}

TEST(PluginFileTransfer, WriteAndReadBackFailuresOfTheDestination) {
  const int64_t size = 300 * KiB;
  {
    auto p = MakeWirePair(false);
    MemFile src(RandomData(size_t(size))), dest;
    dest.failWrites = true;
    auto o = Transfer(p, src, dest, {.size = size});
    ASSERT_FALSE(o.receive.has_value());
    EXPECT_TRUE(errors::Is(o.receive.error(), ErrDestinationWrite));
  }
  // A destination that loses what it was given reads back short.
  class LosingFile : public MemFile {
   public:
    // Reports the full count and stores nothing. The chunk passes as written, and the loss shows
    // up when the receiver reads the file back at the end.
    Result<size_t> WriteAt(std::span<const uint8_t> buf, int64_t) override { return buf.size(); }
  };
  // The same loss is met in two ways: a read that fails gives ErrFinalChecksumRead, a read that
  // merely ends too early gives ErrFinalLength.
  for (bool failRead : {false, true}) {
    class Dest : public LosingFile {
     public:
      bool failRead = false;
      Result<size_t> ReadAt(std::span<uint8_t> b, int64_t o) override {
        if (failRead) return Fail("io error");
        return MemFile::ReadAt(b, o);
      }
    } dest;
    dest.failRead = failRead;
    auto p = MakeWirePair(true);
    MemFile src(RandomData(size_t(size)));
    auto o = Transfer(p, src, dest, {.size = size});
    ASSERT_FALSE(o.receive.has_value());
    EXPECT_TRUE(errors::Is(o.receive.error(), failRead ? ErrFinalChecksumRead : ErrFinalLength))
        << o.receive.error().Message();
  }
}

// A raw receiver against the wire's sender with chunk progress: the frames
// of one 100 KiB chunk byte for byte, and the progress rules.
TEST(PluginFileTransfer, SenderFramesAndProgressRules) {
  const int64_t size = 100 * KiB;
  const Bytes data = RandomData(size_t(size));
  const std::string digest = Sha256Hex(ByteView(data));
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, uint64_t>> replies;  // after the chunk
    uint32_t commitPayload;
    const Error* expected;
  };
  // In a chunk of 102,400 bytes the one valid progress value is 65,536. The next step, 131,072,
  // lies beyond the chunk, and its end is reported by the commit, not by progress. A commit must
  // carry exactly the size and no payload. Any other kind in this place, such as the confirm,
  // counts as invalid progress.
  const Case cases[] = {
      {"in step", {{kChunkProgress, 64 * KiB}, {kCommit, uint64_t(size)}}, 0, nullptr},
      {"progress skipped", {{kChunkProgress, 128 * KiB}}, 0, &ErrInvalidChunkProgress},
      {"progress at the end",
       {{kChunkProgress, 64 * KiB}, {kChunkProgress, uint64_t(size)}},
       0,
       &ErrInvalidChunkProgress},
      {"progress repeated", {{kChunkProgress, 64 * KiB}, {kChunkProgress, 64 * KiB}}, 0, &ErrInvalidChunkProgress},
      {"commit elsewhere", {{kCommit, 64 * KiB}}, 0, &ErrInvalidChunkAck},
      {"commit with a payload", {{kCommit, uint64_t(size)}}, 1, &ErrInvalidChunkAck},
      {"a confirm in place of a commit", {{kConfirm, uint64_t(size)}}, 0, &ErrInvalidChunkProgress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = MakeWireAndPeer();
    OpenAsServer(*w.wire, *w.peer, true);
    std::vector<int64_t> progress;
    w.wire->SetFileProgressHandler([&](int64_t v) { progress.push_back(v); });
    bool confirmed = false;
    std::thread peer([&] {
      w.peer->Send(kResumeRequest, 0, {});
      auto acc = w.peer->Read();
      ASSERT_TRUE(acc.has_value());
      EXPECT_EQ(acc->kind, kResumeAccepted);
      auto chunk = w.peer->Read();
      ASSERT_TRUE(chunk.has_value());
      EXPECT_EQ(chunk->kind, kChunk);
      EXPECT_EQ(chunk->value, 0);
      // 32 digest bytes and 102,400 data bytes make 102,432.
      ASSERT_EQ(chunk->payload.size(), 102432u);
      auto d = Sha256(ByteView(data));
      EXPECT_TRUE(std::equal(d.begin(), d.end(), chunk->payload.begin()));
      for (auto [kind, value] : c.replies) {
        if (kind == kCommit && c.commitPayload) {
          w.peer->Send(kind, value, Bytes(c.commitPayload));
        } else {
          w.peer->Send(kind, value, {});
        }
      }
      // No completion follows a refused reply, so the script ends here and leaves the end of the
      // stream for SeesEnd() to find.
      if (c.expected) return;
      auto completion = w.peer->Read();
      ASSERT_TRUE(completion.has_value());
      EXPECT_EQ(completion->kind, kCompletion);
      // The digest of the whole file travels as 64 hexadecimal characters, unlike the 32 raw bytes
      // in front of a chunk. The confirm has to bring the same text back.
      EXPECT_EQ(ByteView(completion->payload).str(), digest);
      w.peer->Send(kConfirm, uint64_t(size), digest);
      auto final = w.peer->Read();
      ASSERT_TRUE(final.has_value());
      EXPECT_EQ(final->kind, kFinal);
      confirmed = true;
    });
    MemFile src(data);
    auto st = w.wire->SendFile(Context(), src, size);
    // The peer thread sets confirmed without a lock, so the join has to come before it is read.
    peer.join();
    if (c.expected) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(errors::Is(st.error(), *c.expected)) << st.error().Message();
      EXPECT_TRUE(w.peer->SeesEnd());  // a failed chunk exchange closes the wire
      // The chunk was sent and not committed; a failure still has to take it out of the bytes in
      // flight.
      EXPECT_EQ(w.wire->WindowStats().inFlightBytes, 0);
    } else {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_TRUE(confirmed);
      EXPECT_EQ(progress, (std::vector<int64_t>{64 * KiB, size}));
    }
  }
}

// A raw sender against the wire's receiver: the completion exchange.
TEST(PluginFileTransfer, ReceiverCompletionRules) {
  const int64_t size = 10;
  const Bytes data = RandomData(size_t(size));
  const std::string digest = Sha256Hex(ByteView(data));
  struct Case {
    const char* name;
    uint8_t kind;
    uint64_t value;
    std::string payload;
    std::string finalPayload;
    const Error* expected;
  };
  // Has the length of a real digest, so it passes the check of the form and fails in the
  // comparison.
  const std::string wrong(64, '0');
  // A wrong kind, size or digest length makes the completion itself invalid, while a well-formed
  // digest that does not match gives ErrFinalDigest. The upper case digest stands for the same
  // value and fails too, because the comparison is by text. The last row completes correctly and
  // then breaks the echo in the final frame, which has an error of its own.
  const Case cases[] = {
      {"good", kCompletion, uint64_t(size), digest, digest, nullptr},
      {"wrong digest", kCompletion, uint64_t(size), wrong, digest, &ErrFinalDigest},
      {"upper case digest", kCompletion, uint64_t(size),
       [&] {
         std::string u = digest;
         for (auto& ch : u) ch = char(std::toupper(ch));
         return u;
       }(),
       digest, &ErrFinalDigest},
      {"short digest", kCompletion, uint64_t(size), digest.substr(1), digest, &ErrInvalidFileCompletion},
      {"another size", kCompletion, uint64_t(size + 1), digest, digest, &ErrInvalidFileCompletion},
      {"a final in place of completion", kFinal, uint64_t(size), digest, digest, &ErrInvalidFileCompletion},
      {"final differs", kCompletion, uint64_t(size), digest, wrong, &ErrCompletionAck},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = MakeWireAndPeer();
    OpenAsServer(*w.wire, *w.peer, false);
    std::thread peer([&] {
      auto req = w.peer->Read();
      ASSERT_TRUE(req.has_value());
      w.peer->Send(kResumeAccepted, 0, {});
      Bytes payload(32 + data.size());
      auto d = Sha256(ByteView(data));
      std::copy(d.begin(), d.end(), payload.begin());
      std::copy(data.begin(), data.end(), payload.begin() + 32);
      w.peer->Send(kChunk, 0, payload);
      auto commit = w.peer->Read();
      ASSERT_TRUE(commit.has_value());
      EXPECT_EQ(commit->kind, kCommit);
      EXPECT_EQ(commit->value, size);
      EXPECT_TRUE(commit->payload.empty());
      w.peer->Send(c.kind, c.value, c.payload);
      auto confirm = w.peer->Read();
      // After a refused completion no confirm arrives and this read ends with the stream. The
      // Close() ahead of the join below makes sure that it does end.
      if (!confirm) return;
      EXPECT_EQ(confirm->kind, kConfirm);
      EXPECT_EQ(ByteView(confirm->payload).str(), digest);
      w.peer->Send(kFinal, uint64_t(size), c.finalPayload);
    });
    MemFile dest;
    auto st = w.wire->ReceiveFile(Context(), dest, size, 0);
    w.wire->Close();
    peer.join();
    if (c.expected) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(errors::Is(st.error(), *c.expected)) << st.error().Message();
    } else {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_EQ(dest.data, data);
    }
  }
}

// The stream's optional abilities are found at run time and their results
// returned.
class FinishingConn : public TransportPluginConn, public GracefulCloser, public ReceiveFinisher {
 public:
  explicit FinishingConn(std::unique_ptr<TransportPluginConn> c) : inner(std::move(c)) {}
  Result<size_t> Read(std::span<uint8_t> b) override { return inner->Read(b); }
  Result<size_t> Write(std::span<const uint8_t> b) override { return inner->Write(b); }
  Status Close() override { return inner->Close(); }
  // Returns an error with a text of its own and does not close the inner stream, so the text in a
  // transfer's result can only come from this call.
  Status GracefulClose() override {
    graceful++;
    return Fail("graceful close result");
  }
  Status FinishReceive(const Context&) override {
    finished++;
    return Fail("finish receive result");
  }
  std::unique_ptr<TransportPluginConn> inner;
  std::atomic<int> graceful{0}, finished{0};
};

TEST(PluginFileTransfer, CarrierFinishesThroughItsOptionalAbilities) {
  auto [a, b] = SocketPair();
  auto sc = std::make_unique<FinishingConn>(ConnOver(a));
  auto cc = std::make_unique<FinishingConn>(ConnOver(b));
  // The wires take ownership below. These pointers keep the counters reachable and are valid as
  // long as p exists.
  FinishingConn* s = sc.get();
  FinishingConn* c = cc.get();
  WirePair p{std::make_unique<TransportPluginWire>(std::move(sc)),
             std::make_unique<TransportPluginWire>(std::move(cc))};
  MemFile src(RandomData(1000)), dest;
  // The data arrives whole, yet both results are failures: each end returns what its finishing
  // call gave, the sender from GracefulClose() and the receiver from FinishReceive().
  auto o = Transfer(p, src, dest, {.size = 1000});
  ASSERT_FALSE(o.send.has_value());
  EXPECT_EQ(o.send.error().Message(), "graceful close result");
  ASSERT_FALSE(o.receive.has_value());
  EXPECT_EQ(o.receive.error().Message(), "finish receive result");
  EXPECT_EQ(c->graceful.load(), 1);
  EXPECT_EQ(s->finished.load(), 1);
  EXPECT_EQ(c->finished.load(), 0);
  EXPECT_EQ(dest.data, src.data);
}

TEST(PluginFileTransfer, WindowStatsFreshAndReadableMidFile) {
  auto p = MakeWirePair(true);
  for (auto* w : {p.client.get(), p.server.get()}) {
    auto s = w->WindowStats();
    EXPECT_EQ(s.windowChunks, 1);
    EXPECT_EQ(s.windowBytes, 2097152);
    EXPECT_EQ(s.inFlightBytes + s.ackWaitMs + s.commitMs, 0);
  }
  std::atomic<bool> done{false};
  std::atomic<int> samples{0};
  // Samples both wires from another thread while the file moves. With a window of one chunk the
  // bytes in flight must stay between 0 and 2,097,152 at whatever moment they are read.
  std::thread reader([&] {
    while (!done) {
      for (auto* w : {p.client.get(), p.server.get()}) {
        auto s = w->WindowStats();
        EXPECT_EQ(s.windowChunks, 1);
        EXPECT_GE(s.inFlightBytes, 0);
        EXPECT_LE(s.inFlightBytes, 2097152);
      }
      samples++;
    }
  });
  const int64_t size = 16 * MiB;
  MemFile src(RandomData(size_t(size))), dest;
  auto o = Transfer(p, src, dest, {.size = size});
  // Set after the transfer, so that the sampling covers all eight chunks. The join comes before
  // the assertion, because leaving the test with a thread that is still joinable would end the
  // whole program.
  done = true;
  reader.join();
  ASSERT_TRUE(o.send && o.receive);
  EXPECT_GT(samples.load(), 0);
}

}  // namespace
}  // namespace pelorvane::core::pluginwire
