// The data-channel carrier: over a scripted session, and between two real
// peer managers on loopback.
#include "core/pluginwire/data_channel_carrier.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "base/crypto.h"
#include "core/pluginwire/fd_stream.h"
#include "support/eventually.h"
#include "support/p2p_loopback_room.h"
#include "support/temp_dir.h"
#include "wire_fixture.h"

namespace pelorvane::core::pluginwire {
namespace {

using namespace std::chrono_literals;
using pelorvane::testing::Eventually;

// Puts the 4 prefix bytes in front of the data. Empty data gives a message of the prefix alone;
// its copy is skipped because an empty view may hold a null pointer, which memcpy need not accept.
Bytes prefixed(ByteView data) {
  Bytes m(4 + data.size());
  std::memcpy(m.data(), kCarrierPrefix, 4);
  if (!data.empty()) std::memcpy(m.data() + 4, data.data(), data.size());
  return m;
}

// A session whose messages the test delivers and whose sends it records.
class FakeSession : public CarrierSession {
 public:
  // Returns a copy taken under the lock, so that the caller can run the handler after the lock is
  // released.
  MessageHandler OnMessage() const override {
    std::lock_guard lk(mu);
    return handler;
  }
  void SetOnMessage(MessageHandler h) override {
    std::lock_guard lk(mu);
    handler = std::move(h);
  }
  std::optional<size_t> BufferedAmount() override {
    std::lock_guard lk(mu);
    return buffered;
  }
  Status Send(std::span<const uint8_t> m) override {
    std::lock_guard lk(mu);
    if (!sendResult) return sendResult;
    sent.emplace_back(m.begin(), m.end());
    return Ok();
  }
  // As the manager delivers: the handler is called outside the lock.
  void Deliver(ByteView m) {
    // A handler may block, as the carrier's does on a full queue. If mu were held during the call,
    // Close() could not put the earlier handler back and the blocked delivery would not be freed.
    MessageHandler h = OnMessage();
    if (h) h(m.span());
  }
  void SetBuffered(std::optional<size_t> b) {
    std::lock_guard lk(mu);
    buffered = b;
  }
  std::vector<Bytes> Sent() {
    std::lock_guard lk(mu);
    return sent;
  }

  // Guards the fields below. It is mutable because OnMessage() is const and locks it too.
  mutable std::mutex mu;
  MessageHandler handler;
  // Zero lets writes go out at once, a value above 1,048,576 makes them wait, and an empty
  // optional makes them fail.
  std::optional<size_t> buffered = 0;
  std::vector<Bytes> sent;
  Status sendResult;
};

// Installs a recording handler before a carrier is built on the session, so the carrier finds one
// to pass foreign messages to and to restore on Close(). The handler captures this object: declare
// it before the carrier, so that it is destroyed after it.
struct Scripted {
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::vector<Bytes> passedOn;  // what reached the handler from before
  std::mutex mu;
  Scripted() {
    session->SetOnMessage([this](std::span<const uint8_t> m) {
      std::lock_guard lk(mu);
      passedOn.emplace_back(m.begin(), m.end());
    });
  }
  std::vector<Bytes> PassedOn() {
    std::lock_guard lk(mu);
    return passedOn;
  }
};

TEST(DataChannelCarrier, WritesInPrefixedMessagesOfAtMost16KiB) {
  struct Case {
    size_t size;
    std::vector<size_t> messages;
  };
  // A message holds at most 16,384 data bytes behind its 4 prefix bytes. 40,000 bytes split into
  // 16,384 + 16,384 + 7,232, which makes messages of 16,388, 16,388 and 7,236. 16,385 leaves one
  // byte for a second message of 5, and an empty write succeeds without sending.
  const Case cases[] = {{40000, {16388, 16388, 7236}}, {1, {5}}, {16384, {16388}}, {16385, {16388, 5}}, {0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Scripted s;
    TransportPluginDataChannel carrier(Context(), s.session);
    const Bytes data = RandomData(c.size);
    auto n = carrier.Write(data);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_EQ(*n, c.size);
    Bytes joined;
    std::vector<size_t> sizes;
    for (const auto& m : s.session->Sent()) {
      sizes.push_back(m.size());
      // Stops the test before the iterators below step 4 bytes into a message that is too short,
      // and rules out a message with a prefix and no data.
      ASSERT_GE(m.size(), 5u);
      EXPECT_TRUE(std::equal(m.begin(), m.begin() + 4, kCarrierPrefix));
      joined.insert(joined.end(), m.begin() + 4, m.end());
    }
    EXPECT_EQ(sizes, c.messages);
    EXPECT_EQ(joined, data);
  }
}

TEST(DataChannelCarrier, ReadsNeverCrossAMessageAndPassOthersOn) {
  Scripted s;
  TransportPluginDataChannel carrier(Context(), s.session);
  const Bytes first = RandomData(16384, 1), second = RandomData(10, 2);
  // Not the carrier's: 3 bytes, another prefix, the prefix of another
  // version. The prefix alone carries no data.
  const std::vector<Bytes> foreign{Bytes{'p', 'V', 'P'}, Bytes{'x', 'V', 'P', 1, 9}, Bytes{'p', 'V', 'P', 2, 9}};
  for (const auto& m : foreign) s.session->Deliver(m);
  // This message must not surface as a read of 0 bytes, because 0 means the end of the stream; the
  // loop below asserts that its reads return more.
  s.session->Deliver(prefixed({}));
  s.session->Deliver(prefixed(first));
  s.session->Deliver(prefixed(second));
  EXPECT_EQ(s.PassedOn(), foreign);

  Bytes got;
  std::vector<size_t> reads;
  // The first message takes 16 reads of 1,000 bytes and one of 384. That 17th read has room for
  // the 10 bytes of the second message, which is already queued, and must still leave them for the
  // next read.
  uint8_t buf[1000];
  while (got.size() < first.size() + second.size()) {
    auto n = carrier.Read(buf);
    ASSERT_TRUE(n.has_value());
    ASSERT_GT(*n, 0u);
    reads.push_back(*n);
    got.insert(got.end(), buf, buf + *n);
  }
  std::vector<size_t> expected(16, 1000);
  expected.push_back(384);  // the rest of the first message only
  expected.push_back(10);
  EXPECT_EQ(reads, expected);
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(got, both);
  // Nothing is queued any more, so a read into an empty buffer has to return at once instead of
  // waiting for a message. This 0 does not mean that the stream has ended.
  EXPECT_EQ(*carrier.Read(std::span<uint8_t>()), 0u);
}

TEST(DataChannelCarrier, WritesWaitWhileMoreThanOneMiBIsBuffered) {
  auto clock = std::make_shared<FakeClock>();
  Scripted s;
  TransportPluginDataChannel carrier(Context::WithClock(clock), s.session);
  // The limit is inclusive: with exactly 1,048,576 bytes buffered a message still goes out, and
  // one byte more makes the writer poll every 5 ms on the context's clock.
  s.session->SetBuffered(1048576);
  ASSERT_TRUE(carrier.Write(Bytes(10)).has_value());
  EXPECT_EQ(s.session->Sent().size(), 1u);

  s.session->SetBuffered(1048577);
  auto write = std::async(std::launch::async, [&] { return carrier.Write(Bytes(10)); });
  // Once the timer exists, the writer has reached its wait. Checking Sent() earlier could pass
  // merely because the thread had not started yet.
  ASSERT_TRUE(clock->WaitForTimerDueIn(5ms));
  EXPECT_EQ(s.session->Sent().size(), 1u);
  clock->Advance(5ms);
  ASSERT_TRUE(clock->WaitForTimerDueIn(5ms));  // still above: polls again
  EXPECT_EQ(s.session->Sent().size(), 1u);
  // Lowered before the clock moves, so that the next poll sees it. In the other order the writer
  // could read the old amount and set a timer that nothing advances, and write.get() would hang.
  s.session->SetBuffered(1048576);
  clock->Advance(5ms);
  auto n = write.get();
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(s.session->Sent().size(), 2u);

  // Close while waiting: the cancellation error, nothing sent.
  s.session->SetBuffered(2 << 20);
  auto waiting = std::async(std::launch::async, [&] { return carrier.Write(Bytes(10)); });
  ASSERT_TRUE(clock->WaitForTimerDueIn(5ms));
  // The clock stands still here, so the writer leaves its wait through the cancellation and not
  // through another poll.
  carrier.Close();
  auto st = waiting.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled)) << st.error().Message();
  EXPECT_EQ(s.session->Sent().size(), 2u);
}

TEST(DataChannelCarrier, WriteFailures) {
  Scripted s;
  TransportPluginDataChannel carrier(Context(), s.session);
  s.session->SetBuffered(std::nullopt);
  auto none = carrier.Write(Bytes(40000));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(errors::Is(none.error(), ErrDataChannelUnavailable));
  EXPECT_EQ(carrier.Written(), 0u);

  // The session refuses the second message: the first one counts.
  s.session->SetBuffered(0);
  std::atomic<int> calls{0};
  class Refusing : public FakeSession {
   public:
    std::atomic<int>* calls = nullptr;
    // The counter goes up before the comparison: the first call passes, the second is refused, and
    // a third would pass again.
    Status Send(std::span<const uint8_t> m) override {
      if (++*calls == 2) return Fail("P2P connection not ready");
      return FakeSession::Send(m);
    }
  };
  auto refusing = std::make_shared<Refusing>();
  refusing->calls = &calls;
  TransportPluginDataChannel second(Context(), refusing);
  auto st = second.Write(Bytes(40000));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "P2P connection not ready");
  // Counts data without the prefix, hence 16,384 and not 16,388. Write() stops at the refusal; the
  // third message, which this session would accept, adds nothing.
  EXPECT_EQ(second.Written(), 16384u);
}

TEST(DataChannelCarrier, CloseRestoresTheHandlerAndEndsTheStream) {
  Scripted s;
  auto carrier = std::make_unique<TransportPluginDataChannel>(Context(), s.session);
  // The carrier's handler is in place: prefixed messages stay with it.
  s.session->Deliver(prefixed(Bytes{7}));
  EXPECT_TRUE(s.PassedOn().empty());
  uint8_t seven[4];
  // Empties the queue, so that the read started next has nothing to return and must wait until
  // Close() ends it.
  ASSERT_EQ(*carrier->Read(seven), 1u);
  auto read = std::async(std::launch::async, [&] {
    uint8_t b[16];
    return carrier->Read(b);
  });
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(carrier->Close().has_value());
  auto n = read.get();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);  // end of stream
  auto w = carrier->Write(Bytes(3));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(errors::Is(w.error(), ErrCanceled));
  // The handler from before is back: prefixed messages reach it too now.
  s.session->Deliver(prefixed(Bytes{1}));
  EXPECT_EQ(s.PassedOn().size(), 1u);
  // Closing twice succeeds, and neither the second Close() nor the destructor sends anything more
  // to the earlier handler.
  EXPECT_TRUE(carrier->Close().has_value());
  carrier.reset();
  EXPECT_EQ(s.PassedOn().size(), 1u);
}

// A reader that does not keep up: the 129th message waits in the handler
// (the session delivers nothing more), and reading lets it in; Close frees
// a handler that waits.
TEST(DataChannelCarrier, AFullQueueHoldsTheDeliveryBack) {
  Scripted s;
  TransportPluginDataChannel carrier(Context(), s.session);
  // Fills the queue with no reader present. These deliveries must not block, since they run on the
  // test's own thread. The index in each message shows later which one is read first.
  for (size_t i = 0; i < kCarrierQueue; i++) s.session->Deliver(prefixed(Bytes{uint8_t(i)}));
  auto held = std::async(std::launch::async, [&] { s.session->Deliver(prefixed(Bytes{200})); });
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);
  uint8_t b[4];
  // Reading takes the oldest message, the one with byte 0, and frees one place. The held delivery
  // fills it, so the queue is full again for the next attempt.
  ASSERT_EQ(*carrier.Read(b), 1u);
  EXPECT_EQ(b[0], 0);
  held.get();
  auto blocked = std::async(std::launch::async, [&] { s.session->Deliver(prefixed(Bytes{201})); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  carrier.Close();
  blocked.get();
}

// ---------------------------------------------------------------- two real managers

std::string FileDigest(const std::string& path) {
  auto d = Sha256File(path);
  return d ? *d : "";
}

// The fixed seed gives the same bytes on each run. Blocks of 65,536 bytes are written and the last
// one is cut: a size of 70,000 writes 65,536 and then 4,464, after which left is negative and the
// loop ends.
void WriteRandomFile(const std::string& path, int64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(5);
  std::vector<uint64_t> block(65536 / 8);
  for (int64_t left = size; left > 0; left -= 65536) {
    for (auto& x : block) x = rng();
    out.write(reinterpret_cast<const char*>(block.data()), std::min<int64_t>(left, 65536));
  }
}

TEST(DataChannelCarrierOverLoopback, WindowedFileBesideTheDirectMessages) {
  pelorvane::testing::Room room;
  room.connect();
  pelorvane::testing::TempDir dir;
  const int64_t size = 256 << 20;
  const std::string src = (dir.path() / "src").string(), dst = (dir.path() / "dst").string();
  WriteRandomFile(src, size);

  auto client = std::make_unique<TransportPluginWire>(
      std::make_unique<TransportPluginDataChannel>(Context(), P2PCarrierSession(room.a)));
  auto server = std::make_unique<TransportPluginWire>(
      std::make_unique<TransportPluginDataChannel>(Context(), P2PCarrierSession(room.b)));
  TransportPluginIdentity id = TestIdentity(size);
  // The server's probe runs on its own thread because the two probes need each other. They settle
  // on a window of 4 chunks, so the file below does not go by stop-and-wait.
  auto serverProbe = std::async(std::launch::async, [&] { return server->ServerProbe(Context(), id); });
  auto rtt = client->ClientProbe(Context(), id);
  ASSERT_TRUE(rtt.has_value()) << rtt.error().Message();
  ASSERT_TRUE(serverProbe.get().has_value());
  ASSERT_EQ(client->WindowChunks(), 4);

  // Unprefixed messages both ways while the file moves.
  std::atomic<bool> moving{true};
  // Both managers send the same text in each pass, so one check fits both inboxes and their counts
  // must end up equal.
  std::thread direct([&] {
    for (int i = 0; i < 200 && moving; i++) {
      const std::string m = "{\"idx\":" + std::to_string(i) + "}";
      std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(m.data()), m.size());
      EXPECT_TRUE(room.a->Send(b));
      EXPECT_TRUE(room.b->Send(b));
      std::this_thread::sleep_for(2ms);
    }
  });
  // These two objects own the descriptors, while source and dest are given the raw numbers. They
  // have to stay alive until the transfer is over.
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC)), out(::open(dst.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  FdFile source(in.get()), dest(out.get());
  auto receive = std::async(std::launch::async, [&] { return server->ReceiveFile(Context(), dest, size, 0); });
  auto st = client->SendFile(Context(), source, size);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto rs = receive.get();
  ASSERT_TRUE(rs.has_value()) << rs.error().Message();
  moving = false;
  direct.join();
  EXPECT_EQ(FileDigest(dst), FileDigest(src));

  // Every direct message arrived whole, in order, at the previous handler.
  auto check = [](std::vector<std::string> got) {
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], "{\"idx\":" + std::to_string(i) + "}");
    return got.size();
  };
  ASSERT_TRUE(Eventually([&] { return room.inboxA.all().size() == room.inboxB.all().size(); }));
  EXPECT_GT(check(room.inboxA.all()), 0u);
  EXPECT_GT(check(room.inboxB.all()), 0u);

  // Destroying a wire also destroys the carrier it owns, which hands the channel back to the
  // manager's own handler.
  client.reset();
  server.reset();
  // The managers have their handlers back and the channel stays open.
  ASSERT_TRUE(room.a->Send(prefixed(Bytes{'z'})));
  // Five bytes are the prefix and the z. The shortest direct message, {"idx":0}, has 9, so this
  // length cannot come from one of them.
  ASSERT_TRUE(Eventually([&] { return !room.inboxB.all().empty() && room.inboxB.all().back().size() == 5; }));
  EXPECT_TRUE(room.a->IsReady() && room.b->IsReady());
}

TEST(DataChannelCarrierOverLoopback, ASlowReaderHoldsTheWriterBackWithoutDeadlock) {
  pelorvane::testing::Room room;
  room.connect();
  TransportPluginDataChannel a(Context(), P2PCarrierSession(room.a)), b(Context(), P2PCarrierSession(room.b));
  // 8 MiB make 512 full messages each way, far more than one queue holds. The slow reader
  // therefore lets its queue fill up and deliveries to it block.
  const Bytes data = RandomData(8 << 20);
  // Both ways at once; b reads slowly.
  auto aWrites = std::async(std::launch::async, [&] { return a.Write(data); });
  auto bWrites = std::async(std::launch::async, [&] { return b.Write(data); });
  auto readAll = [&](TransportPluginDataChannel& c, bool slow) {
    Bytes got;
    std::vector<uint8_t> buf(16384);
    while (got.size() < data.size()) {
      auto n = c.Read(buf);
      // An error or an early end leaves the result short, so the comparison fails instead of the
      // loop running on.
      if (!n || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
      if (slow) std::this_thread::sleep_for(1ms);
    }
    return got;
  };
  auto aReads = std::async(std::launch::async, [&] { return readAll(a, false); });
  EXPECT_EQ(readAll(b, true), data);
  EXPECT_EQ(aReads.get(), data);
  ASSERT_TRUE(aWrites.get().has_value());
  ASSERT_TRUE(bWrites.get().has_value());
}

}  // namespace
}  // namespace pelorvane::core::pluginwire
