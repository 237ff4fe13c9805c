/*
 * Runs the pipe client against small local-socket servers and checks the reply or the error it
 * returns. A server thread handles a single connection, so every call that needs an answer gets a
 * new server, mostly in its own scope so that the previous one is joined before the path is
 * reused. Another test forks a server under a different uid to show that the command never reaches
 * it. The last one checks command texts and reply decoding without a socket.
 */
#include "core/relayservice/pipe_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/encoding.h"
#include "platform/local_socket.h"
#include "support/temp_dir.h"

namespace pelorvane::core::relayservice {
namespace {

using namespace std::chrono_literals;
using pelorvane::testing::TempDir;

// One connection served by a thread: the command line it got, then what
// serve does with the connection.
class OneShotServer {
 public:
  // Listening starts before the thread does, so a client can connect as soon as the constructor
  // returns. The connection closes when the thread function ends, which marks the end of the reply
  // for the client. The 60 s deadlines let the thread finish even if nobody connects.
  OneShotServer(const std::filesystem::path& path, std::function<void(int fd)> serve) {
    auto ln = platform::ListenLocalSocket(path, 0666);
    EXPECT_TRUE(ln) << ln.error().Message();
    ln_ = std::move(*ln);
    thread_ = std::thread([this, serve] {
      auto c = platform::AcceptLocalSocket(ln_.get(), std::chrono::steady_clock::now() + 60s);
      if (!c) return;
      auto line = platform::ReadLineUntil(c->get(), 1 << 16, std::chrono::steady_clock::now() + 60s);
      if (line) received_ = *line;
      serve(c->get());
    });
  }
  // Destroying a joinable std::thread terminates the program, and the thread uses the other
  // members, so it has to end first.
  ~OneShotServer() { Join(); }
  // The joinable() check lets a test call this early and the destructor call it again.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // After Join.
  const std::string& received() const { return received_; }

 private:
  UniqueFd ln_;
  std::thread thread_;
  std::string received_;
};

// The text is captured by value because it is sent later, on the server's thread. The write result
// is dropped since a client may hang up early, for instance on an oversized reply.
std::function<void(int)> reply(std::string text) {
  return [text](int fd) { (void)platform::WriteAllUntil(fd, text, std::chrono::steady_clock::now() + 60s); };
}

// The server thread belongs to this process, so its effective uid is the one the client should
// accept.
HeadlessPipeOptions optionsFor(const std::filesystem::path& path) {
  HeadlessPipeOptions o;
  o.socketPath = path;
  o.serverUid = ::geteuid();
  return o;
}

TEST(PipeClientTest, StatusReplyDecoded) {
  TempDir dir;
  const auto path = dir / "s.sock";
  headlessRuntimeIPCStatus want;
  want.OK = want.Ready = want.Connected = true;
  want.Version = "2.11.29";
  want.GroupKey = "room1";
  want.ServerHost = "127.0.0.1:1";
  want.ClientID = "svc-1";
  want.Relay.enabled = want.Relay.listening = true;
  want.Relay.active = 1;
  want.Relay.maxSlots = 4;
  want.Relay.effectiveBandwidthMbps = 20;
  want.Relay.listenAddr = "0.0.0.0:4000";
  // 2^40 does not fit in 32 bits, so a counter narrowed on the way would fail the comparison.
  want.Stats.forwardedBytesSession = int64_t(1) << 40;
  {
    // The blanks before the JSON and the line feed after it check that surrounding whitespace is
    // tolerated.
    OneShotServer server(path, reply("  " + EncodeHeadlessRuntimeStatus(want) + "\n"));
    auto got = readHeadlessRuntimeStatus(optionsFor(path), 30s);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
  // The command is sent trimmed with one line feed.
  OneShotServer server(path, reply("pong"));
  auto got = callHeadlessIPCCommand(optionsFor(path), "  logs 40 \n", 30s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "pong");
  // received() is written by the server's thread; joining first makes the read below well ordered.
  server.Join();
  EXPECT_EQ(server.received(), "logs 40");

  // The same through the command function handed to the log reader.
  OneShotServer again(path, reply("{\"ok\":true,\"content\":\"\"}"));
  const HeadlessCommandFunc call = HeadlessPipeCommand(optionsFor(path));
  auto viaFunc = call("logs 40", 30s);
  ASSERT_TRUE(viaFunc);
  EXPECT_EQ(*viaFunc, "{\"ok\":true,\"content\":\"\"}");
}

TEST(PipeClientTest, ReplyFailures) {
  TempDir dir;
  const auto path = dir / "s.sock";
  {
    // A service that never answers: the read deadline ends the command.
    OneShotServer server(path, [](int fd) {
      // Holds the connection until the client gives up and closes it.
      (void)platform::ReadToEndUntil(fd, 16, std::chrono::steady_clock::now() + 60s);
    });
    // 300 ms is far below the server's 60 s, so it is the client that gives up first.
    auto got = callHeadlessIPCCommand(optionsFor(path), "status", 300ms);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), platform::ErrLocalSocketTimeout)) << got.error().Message();
  }
  {
    // Closed without a reply: an empty reply, which no status decodes.
    OneShotServer server(path, [](int) {});
    auto got = callHeadlessIPCCommand(optionsFor(path), "status", 30s);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "");
  }
  {
    OneShotServer server(path, [](int) {});
    // The same silent close as above, but here the empty reply must fail because a status has to
    // be decoded from it.
    EXPECT_FALSE(readHeadlessRuntimeStatus(optionsFor(path), 30s));
  }
  {
    // One byte over the bound fails and drops the partial reply.
    OneShotServer server(path, reply(std::string(kMaxHeadlessReplyBytes + 1, 'x')));
    auto got = callHeadlessIPCCommand(optionsFor(path), "logs 500", 30s);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), platform::ErrLocalSocketTooLarge));
  }
  {
    // The bound is inclusive: a reply of exactly kMaxHeadlessReplyBytes is returned whole.
    OneShotServer server(path, reply(std::string(kMaxHeadlessReplyBytes, 'x')));
    auto got = callHeadlessIPCCommand(optionsFor(path), "logs 500", 30s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), kMaxHeadlessReplyBytes);
  }
  {
    // "ok" decides: with it false the status is unhealthy even though "ready" is true.
    OneShotServer server(path, reply(R"({"ok":false,"ready":true})"));
    auto got = readHeadlessRuntimeStatus(optionsFor(path), 30s);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrHeadlessUnhealthy));
  }
  {
    // Well-formed JSON with a string where a number belongs must fail, not decode with a default
    // count.
    OneShotServer server(path, reply(R"({"ok":true,"relay":{"active":"one"}})"));
    EXPECT_FALSE(readHeadlessRuntimeStatus(optionsFor(path), 30s));
  }
}

TEST(PipeClientTest, NoSocketFailsAtOnce) {
  TempDir dir;
  // A generous time-out: a wait would end in the time-out error instead.
  auto missing = callHeadlessIPCCommand(optionsFor(dir / "none.sock"), "status", 60s);
  ASSERT_FALSE(missing);
  // Any error except the time-out is accepted, since the point is that the client does not keep
  // waiting for a socket to appear.
  EXPECT_FALSE(errors::Is(missing.error(), platform::ErrLocalSocketTimeout));
  // A socket left behind with nobody serving it.
  {
    auto ln = platform::ListenLocalSocket(dir / "stale.sock", 0666);
    ASSERT_TRUE(ln);
  }
  auto stale = callHeadlessIPCCommand(optionsFor(dir / "stale.sock"), "status", 60s);
  ASSERT_FALSE(stale);
  EXPECT_FALSE(errors::Is(stale.error(), platform::ErrLocalSocketTimeout));
}

TEST(PipeClientTest, ServerOfAnotherUserIsRefused) {
  // Only root can switch the child to another uid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  // Binding creates this file, and the child does so as uid 65534, so the directory has to be
  // writable for everyone.
  const auto path = dir / "s.sock";
  // The child writes one byte here once it is listening, so the client cannot connect too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is changed before the user, because after setuid the process no longer has the right
  // to do it. The child leaves through _exit so that it does not run the test program's exit
  // handlers.
  if (child == 0) {
    // The server of uid 65534 that would receive a room key.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    int c = ::accept(s, nullptr, nullptr);
    char buf[256];
    // recv gives 0 when the client closes without sending, which becomes exit code 0; any received
    // byte gives a positive count and exit code 10.
    ssize_t n = c >= 0 ? ::recv(c, buf, sizeof buf, 0) : -1;
    // Exit 10 when a command reached it.
    ::_exit(n > 0 ? 10 : 0);
  }
  ::close(ready[1]);
  char r = 0;
  // If the child dies before listening, the last write end of the pipe closes and read returns 0,
  // so the test fails here instead of hanging.
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  // serverUid keeps its default, which must not admit a server of uid 65534.
  HeadlessPipeOptions o;
  o.socketPath = path;
  auto got = callHeadlessIPCCommand(o, HeadlessConfigureCommand({}), 30s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrHeadlessForeignServer)) << got.error().Message();
  int status = 0;
  // Waiting for the child also makes sure its verdict is final before the exit code is read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the command reached the foreign server";
}

TEST(PipeClientTest, CommandTexts) {
  config::HeadlessRelayConfig r;
  r.GroupKey = "k";
  const std::string cmd = HeadlessConfigureCommand(r);
  ASSERT_TRUE(cmd.starts_with("configure "));
  // "configure " is 10 characters long; what follows is the Base64 of the encoded configuration.
  auto raw = Base64Decode(cmd.substr(10));
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(raw->begin(), raw->end()), config::EncodeHeadlessRelayConfigJSON(r));
  EXPECT_EQ(HeadlessPauseCommand(300), "pause 300");
  EXPECT_EQ(HeadlessLogsCommand(40), "logs 40");
  auto reply = DecodeHeadlessCommandReply(R"({"ok":false,"error":"relay_max_slots must be between 1 and 16"})");
  // A refusal by the service is still a valid reply: decoding succeeds and the refusal is carried
  // in ok and error.
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->error, "relay_max_slots must be between 1 and 16");
}

}  // namespace
}  // namespace pelorvane::core::relayservice
