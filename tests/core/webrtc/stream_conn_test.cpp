#include "core/webrtc/stream_conn.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/closing_server.h"

namespace pelorvane::core::webrtc {
namespace {

using namespace std::chrono_literals;

// Writes to a peer that closed its end fail with an error, over TCP and over
// TLS, and never raise SIGPIPE (which would end the process here).
TEST(StreamConn, WritesToAPeerThatClosedFailWithoutSigpipe) {
  pelorvane::testing::ScopedDefaultSigpipe sigpipe;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "tcp");
    std::string why;
    auto server = pelorvane::testing::ClosingServer::Start(tls, &why);
    ASSERT_TRUE(server) << why;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    ScopedCancel guard(cancel);
    NetDialer dialer({server->caFile()});
    DialTarget target{"127.0.0.1", {*IpAddress::Parse("127.0.0.1"), server->port()}, tls};
    auto conn = dialer.Dial(ctx, target);
    ASSERT_TRUE(conn) << conn.error().Message();
    std::vector<uint8_t> chunk(16 << 10, 7);
    Status st = Ok();
    for (int i = 0; i < 10000 && st; ++i) st = (*conn)->WriteAll(ctx, chunk);
    EXPECT_FALSE(st);
    // The socket is gone for good: later writes fail the same way.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE((*conn)->WriteAll(ctx, chunk));
    EXPECT_EQ(server->Closed(), 1);
  }
}

// A stream whose writes complete at once (recorded) or, while stalled, wait
// until their context ends or the stream is closed, as a peer that reads
// nothing would leave them.
class FakeStream : public StreamConn {
 public:
  Result<size_t> Read(const Context&, std::span<uint8_t>) override { return Fail("not read here"); }
  Status WriteAll(const Context& ctx, std::span<const uint8_t> d) override {
    if (stalled) {
      (void)gate.Recv(ctx);
      return Fail("write stalled");
    }
    std::lock_guard lk(mu);
    written.emplace_back(d.begin(), d.end());
    return Ok();
  }
  void Close() override {
    closed = true;
    gate.Close();
  }
  std::string Protocol() const override { return "tcp"; }

  std::atomic<bool> stalled{false}, closed{false};
  Chan<int> gate;
  std::mutex mu;
  std::vector<std::vector<uint8_t>> written;
};

TEST(StreamWriteQueue, FramesLeaveWholeAndInOrderAndWhatWasQueuedBeforeTheCloseStillGoes) {
  auto conn = std::make_shared<FakeStream>();
  StreamWriteQueue q(conn);
  std::vector<std::vector<uint8_t>> frames{{1}, {2, 2}, {3, 3, 3}};
  for (auto& f : frames) ASSERT_TRUE(q.Write(f));
  q.Close();
  EXPECT_FALSE(q.Write(frames[0]));
  q.Run();  // returns once the queue is drained
  EXPECT_EQ(conn->written, frames);
  EXPECT_TRUE(conn->closed);
}

// Senders never wait on a stalled stream: what is past the bound is refused;
// a write stuck past its limit closes the connection and ends the writer.
TEST(StreamWriteQueue, AStalledStreamRefusesPastTheBoundAndIsClosedAfterTheWriteLimit) {
  std::vector<uint8_t> frame(1000, 9);
  {
    auto conn = std::make_shared<FakeStream>();
    conn->stalled = true;
    StreamWriteQueue q(conn, 4000, std::chrono::hours(1));
    std::thread writer([&] { q.Run(); });
    int accepted = 0;
    Status st = Ok();
    for (int i = 0; i < 100 && st; ++i) {
      st = q.Write(frame);
      accepted += bool(st);
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrStreamQueueFull));
    // The bound, plus the frame the writer may already have taken.
    EXPECT_GE(accepted, 4);
    EXPECT_LE(accepted, 5);
    conn->Close();
    writer.join();
  }
  auto conn = std::make_shared<FakeStream>();
  conn->stalled = true;
  StreamWriteQueue q(conn, 4000, 50ms);
  ASSERT_TRUE(q.Write(frame));
  q.Run();  // the stuck write ends at its limit, and with it the writer
  EXPECT_TRUE(conn->closed);
  EXPECT_FALSE(q.Write(frame));
}

}  // namespace
}  // namespace pelorvane::core::webrtc
