/*
 * Exercises the rule that one process per id holds the lock in a runtime folder and later starts
 * pass it their arguments over a Unix socket. The fixture's serve callback collects each delivered
 * list under a mutex and wakes waitFor, which the tests use before looking at the results. Some
 * tests go through Acquire on both sides, while rawExchange writes hand-made frames to the socket
 * to reach the refusal paths. The remaining tests cover the argument coding and the choice of the
 * runtime folder.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace pelorvane::shell {
namespace {

using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Each test gets a fresh folder, so the shared id pv-test cannot collide between tests running
  // side by side.
  void SetUp() override {
    char tmpl[] = "/tmp/pv-single-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The callback uses the fixture's members, so the instance must end before the fixture does; the
  // tests keep it in a local variable.
  void serve(SingleInstance& first) {
    first.Serve([this](std::vector<std::string> args) {
      std::lock_guard lk(mu);
      received.push_back(std::move(args));
      cv.notify_all();
    });
  }
  // Gives up after 30 seconds and returns whatever has arrived, so callers must check the size
  // themselves.
  std::vector<std::vector<std::string>> waitFor(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 30s, [&] { return received.size() >= n; });
    return received;
  }
  // Sends one raw frame as a misbehaving client would; returns the reply.
  std::string rawExchange(const std::string& frame) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir + "/pv-test.sock";
    // The extra byte copies the terminating zero. The short /tmp folder name keeps the path within
    // the small fixed size of sun_path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return "connect failed";
    }
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[256];
    // Reads until the server closes the connection or stays silent for five seconds.
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // Drops the four header bytes in front of the reply text; anything shorter is returned as it
    // came.
    return got.size() >= 4 ? got.substr(4) : got;
  }
  // Writes the length as four bytes, highest first, so 40 becomes 00 00 00 28 in hex. The length
  // is separate from the payload so that a test can announce a size that does not match.
  static std::string frame(const std::string& payload, uint32_t len) {
    char head[4] = {char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
    return std::string(head, 4) + payload;
  }

  std::string dir;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> received;
};

TEST_F(SingleInstanceTest, LaterStartsHandTheirArgumentsToTheFirst) {
  auto first = SingleInstance::Acquire(dir, "pv-test", {"ignored"});
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_NE(*first, nullptr);
  serve(**first);

  auto second = SingleInstance::Acquire(dir, "pv-test", {"--flag", "PELORVANE://login?code=1"});
  ASSERT_TRUE(second) << second.error().Message();
  // Success with a null pointer means that another instance holds the lock and has been given the
  // arguments.
  EXPECT_EQ(*second, nullptr);
  auto third = SingleInstance::Acquire(dir, "pv-test", {});
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, nullptr);

  auto got = waitFor(2);
  // Two deliveries from three starts: the first one's own "ignored" is not handed to its callback.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::vector<std::string>{"--flag", "PELORVANE://login?code=1"}));
  EXPECT_TRUE(got[1].empty());

  struct stat st{};
  ASSERT_EQ(::stat((dir + "/pv-test.lock").c_str(), &st), 0);
  // The lock file must have exactly mode 0600, while the socket only has to deny group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/pv-test.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(SingleInstanceTest, TheLockIsFreedWhenTheFirstEnds) {
  {
    auto first = SingleInstance::Acquire(dir, "pv-test", {});
    ASSERT_TRUE(first && *first);
  }
  // A socket file left behind by a crash does not block the next start.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir + "/pv-test.sock";
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Binding creates the socket file and closing the descriptor leaves it on disk, which imitates a
  // crash. The bind would fail if the first instance had left its own socket file behind.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  auto next = SingleInstance::Acquire(dir, "pv-test", {});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_NE(*next, nullptr);
}

TEST_F(SingleInstanceTest, BadHandOversAreRefusedAndDeliverNothing) {
  auto first = SingleInstance::Acquire(dir, "pv-test", {});
  ASSERT_TRUE(first && *first);
  serve(**first);
  // Announces 2 MiB but sends no payload, so the refusal has to come from the length alone.
  EXPECT_EQ(rawExchange(frame("", 2u << 20)), "hand-over: message too large");
  EXPECT_EQ(rawExchange(frame("{\"a\":1}", 7)), "hand-over: not a JSON array");
  EXPECT_EQ(rawExchange(frame("[1,2]", 5)), "hand-over: arguments must be texts");
  // Announces 40 bytes but sends 4 and then ends its side of the connection.
  EXPECT_EQ(rawExchange(frame("[\"x\"", 40)), "hand-over: connection ended early");
  // Still serving after all that.
  auto second = SingleInstance::Acquire(dir, "pv-test", {"ok"});
  ASSERT_TRUE(second);
  auto got = waitFor(1);
  // Exactly one list shows that none of the four refused frames reached the callback.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::vector<std::string>{"ok"});
}

TEST_F(SingleInstanceTest, RefusesIdsThatAreNotPlainNames) {
  for (const char* id : {"", "../x", "a/b", ".hidden", "name with space"}) {
    EXPECT_FALSE(SingleInstance::Acquire(dir, id, {})) << id;
  }
  EXPECT_TRUE(SingleInstance::Acquire(dir, "pelorvane-client-single-instance-v1", {}));
}

TEST(HandOverCodingTest, DecodeBoundsAndTypes) {
  auto ok = internal::DecodeArgs(internal::EncodeArgs({"a", "链接"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "链接"}));
  EXPECT_FALSE(internal::DecodeArgs("null"));
  EXPECT_FALSE(internal::DecodeArgs("[\"a\",null]"));
  std::string many = "[";
  // Counting up to and including the limit builds one element too many, all of them valid texts,
  // so only the count can cause the refusal.
  for (size_t i = 0; i <= internal::kMaxHandOverArgs; ++i) many += (i ? ",\"\"" : "\"\"");
  EXPECT_FALSE(internal::DecodeArgs(many + "]"));
}

TEST(RuntimeDirTest, UsesTheUsersRuntimeFolder) {
  char tmpl[] = "/tmp/pv-xdg-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied at once, because changing the environment may invalidate the pointer from getenv.
  // Later, old is only tested for null, to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", tmpl, 1);
  auto d = DefaultRuntimeDir();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, tmpl);
  ::unsetenv("XDG_RUNTIME_DIR");
  auto fallback = DefaultRuntimeDir();
  ASSERT_TRUE(fallback) << fallback.error().Message();
  // Without the variable, the folder name carries the user id, keeping users apart under the
  // shared /tmp.
  EXPECT_EQ(*fallback, "/tmp/pelorvane-" + std::to_string(::getuid()));
  struct stat st{};
  ASSERT_EQ(::stat(fallback->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  ::rmdir(tmpl);
}

}  // namespace
}  // namespace pelorvane::shell
