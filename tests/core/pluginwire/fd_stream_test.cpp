// The wire's stream over descriptors: a connection that the far end closed
// or reset is reported as lost, so that callers can tell it from other
// failures.
#include "core/pluginwire/fd_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pelorvane::core::pluginwire {
namespace {

// A connected TCP pair on 127.0.0.1: {ours, theirs}.
std::pair<UniqueFd, UniqueFd> tcpPair() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  UniqueFd ours(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(ours.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  UniqueFd theirs(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(ours), std::move(theirs)};
}

// A stream over one end of a Unix socket pair whose other end is closed.
Result<std::unique_ptr<FdConn>> overClosedPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Fail("socketpair failed");
  UniqueFd theirs(sv[1]);
  return FdConn::Open(UniqueFd(::dup(sv[0])), UniqueFd(sv[0]));
}

TEST(FdConn, AConnectionTheFarEndClosedOrResetIsLost) {
  const uint8_t byte = 1;
  uint8_t buf[16];
  {
    SCOPED_TRACE("write after the far end closed");
    auto conn = overClosedPair();
    ASSERT_TRUE(conn);
    auto n = (*conn)->Write({&byte, 1});
    ASSERT_FALSE(n);
    EXPECT_TRUE(errors::Is(n.error(), ErrStreamConnectionLost)) << n.error().Message();
    EXPECT_EQ(n.error().Message(), "plugin stream write: connection lost: Broken pipe");
  }
  {
    SCOPED_TRACE("read after the far end reset");
    auto [ours, theirs] = tcpPair();
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(theirs.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    UniqueFd reader(::dup(ours.get()));
    auto conn = FdConn::Open(std::move(reader), std::move(ours));
    ASSERT_TRUE(conn);
    theirs.reset();
    auto n = (*conn)->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(errors::Is(n.error(), ErrStreamConnectionLost)) << n.error().Message();
  }
  {
    SCOPED_TRACE("an orderly end is no failure");
    auto conn = overClosedPair();
    ASSERT_TRUE(conn);
    auto n = (*conn)->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  }
}

}  // namespace
}  // namespace pelorvane::core::pluginwire
