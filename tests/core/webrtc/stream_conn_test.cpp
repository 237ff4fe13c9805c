#include "core/webrtc/stream_conn.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pelorvane::core::webrtc
