// The development server serves this machine only: a --listen address off
// loopback is refused with a clear error; a loopback one serves until a
// signal ends it. What it forwards is released once written: its memory
// stays flat under a flood, also towards a member that reads nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <thread>

#include "base/http_client.h"
#include "base/websocket_client.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;

const std::string kDevServer = std::string(PV_BINARY_DIR) + "/tools/pelorvane-devserver";

std::string readAll(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The server's resident memory in bytes (0 when unreadable).
int64_t residentBytes(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

// A development server on a free loopback port, ended with SIGTERM.
struct DevServer {
  testing::TempDir dir;
  pid_t pid = -1;
  std::string hostPort;
  explicit DevServer() {
    const auto log = dir.path() / "served.log";
    pid = testing::SpawnLogged(
        {kDevServer, "--listen", "127.0.0.1:0", "--ca-file", (dir.path() / "ca.pem").string()}, log.string());
    const std::regex listening("listening on (127\\.0\\.0\\.1:[0-9]+)");
    for (int i = 0; i < 600 && pid > 0 && hostPort.empty(); i++) {
      std::smatch m;
      const std::string text = readAll(log);
      if (std::regex_search(text, m, listening)) hostPort = m[1];
      else std::this_thread::sleep_for(50ms);
    }
  }
  ~DevServer() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::unique_ptr<websocket::Conn> join(const std::string& id) {
    websocket::DialOptions o;
    o.proxy = [](const websocket::URL&) { return std::optional<std::string>(); };
    o.maxMessageBytes = size_t{4} << 20;
    auto c = websocket::Conn::Dial(Context::Background(), "ws://" + hostPort + "/ws", o);
    if (!c) return nullptr;
    if (!(*c)->WriteText(R"({"type":"join","group_key":"flood-room","sender_id":")" + id + R"(","payload":null})"))
      return nullptr;
    return std::move(*c);
  }
};

// a floods the room; c reads everything (once c has it all, the server has
// taken it all in); b reads everything too, or nothing at all.
TEST(DevServer, ForwardsAFloodInFlatMemory) {
  constexpr size_t kFrameBytes = size_t{1} << 20;
  constexpr int kFrames = 384;  // 384 MiB, about twice the bound below
  constexpr int64_t kBound = int64_t{200} << 20;
  const std::string frame =
      R"({"type":"flood","group_key":"flood-room","sender_id":"a","payload":")" + std::string(kFrameBytes, 'x') + R"("})";
  for (const bool bReads : {true, false}) {
    SCOPED_TRACE(bReads ? "b reads all" : "b reads nothing");
    DevServer server;
    ASSERT_FALSE(server.hostPort.empty());
    // Each one's first answer is its member list: it is in the room before a sends.
    auto b = server.join("b");
    ASSERT_TRUE(b && b->Read());
    auto c = server.join("c");
    ASSERT_TRUE(c && c->Read());
    auto a = server.join("a");
    ASSERT_TRUE(a && a->Read());
    std::atomic<int> gotB{0}, gotC{0};
    auto readAllOf = [](websocket::Conn& conn, std::atomic<int>& got) {
      while (got < kFrames) {
        auto m = conn.Read();
        if (!m) return;
        if (m->data.size() > kFrameBytes) ++got;
      }
    };
    std::thread readerC([&] { readAllOf(*c, gotC); });
    std::thread readerB;
    if (bReads) readerB = std::thread([&] { readAllOf(*b, gotB); });
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(a->WriteText(frame));
    ASSERT_TRUE(testing::Eventually([&] { return gotC >= 8 && (!bReads || gotB >= 8); }, 120s));
    const int64_t before = residentBytes(server.pid);
    ASSERT_GT(before, 0);
    for (int i = 8; i < kFrames; ++i) ASSERT_TRUE(a->WriteText(frame));
    EXPECT_TRUE(testing::Eventually([&] { return gotC >= kFrames && (!bReads || gotB >= kFrames); }, 600s))
        << gotB << " " << gotC;
    const int64_t after = residentBytes(server.pid);
    EXPECT_LT(after - before, kBound) << "before " << before << ", after " << after;
    readerC.join();
    if (readerB.joinable()) readerB.join();
  }
}

// The offline service answers its callers only, and what it cannot take
// with the statuses the client reads as its texts.
TEST(DevServer, OfflineServiceRefusesBadCalls) {
  DevServer server;
  ASSERT_FALSE(server.hostPort.empty());
  http::ClientOptions o;
  o.extraCAFile = (server.dir.path() / "ca.pem").string();
  http::Client client(o);
  const std::string base = "https://localhost:" + server.hostPort.substr(server.hostPort.rfind(':') + 1) +
                           "/api/pv/offline/";
  struct Case {
    const char* method;
    const char* path;
    const char* auth;
    const char* body;
    int status;
  } cases[] = {
      {"GET", "deliveries", "", "", 401},
      {"GET", "deliveries", "Basic a2V5", "", 401},
      {"GET", "deliveries", "Bearer k1", "", 200},
      {"GET", "requests?roomKey=r%201", "Pelorvane-Guest g1", "", 403},
      {"POST", "bindings", "Pelorvane-Guest g1", R"({"roomKey":"r 1","deviceId":"d","challenge":"c"})", 200},
      {"GET", "requests?roomKey=r%201", "Pelorvane-Guest g1", "", 200},
      {"GET", "requests?roomKey=r%201", "Bearer k1", "", 403},
      {"POST", "bindings", "Bearer k1", R"({"roomKey":"r","deviceId":"d","challenge":"c"})", 200},
      {"GET", "rooms", "Bearer k1", "", 200},
      {"POST", "bindings", "Bearer k1", R"({"roomKey":"r","deviceId":"d"})", 400},
      {"POST", "requests", "Bearer k1", "{not json", 400},
      {"POST", "requests", "Bearer k1", R"({"roomKey":"r","offerId":"o-1","recipientId":"m","retentionHours":0})", 400},
      {"POST", "requests", "Bearer k1", R"({"roomKey":"r","offerId":"../x","recipientId":"m","retentionHours":24})", 400},
      {"POST", "requests", "Bearer k1", R"({"roomKey":"r","offerId":"o-1","recipientId":"m","retentionHours":24})", 422},
      {"POST", "requests/req_1/approve", "Bearer k1", R"({"sha256":"00"})", 404},
      {"POST", "requests/req_1", "Bearer k1", "", 404},
      {"POST", "deliveries/dlv_1/claim", "Bearer k1", "", 404},
      {"POST", "deliveries/dlv_1/upload/parts/1", "Bearer k1", "", 404},
      {"POST", "deliveries/dlv_1/download", "Bearer k1", "", 404},
      {"DELETE", "rooms/r1/files/f1", "Bearer k1", "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.auth);
    http::Request r;
    r.method = c.method;
    r.url = base + c.path;
    r.body = c.body;
    if (*c.auth) r.headers.push_back({"Authorization", c.auth});
    if (*c.body) r.headers.push_back({"Content-Type", "application/json"});
    auto resp = client.Do(Context::Background(), r);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status) << resp->body;
    if (c.status == 200 && std::string_view(c.method) == "GET") {
      EXPECT_EQ(resp->body, "[]");
    }
  }
}

TEST(DevServer, ListensOnLoopbackOnly) {
  testing::TempDir dir;
  const auto ca = (dir.path() / "ca.pem").string();
  struct Case {
    const char* listen;
  } refused[] = {{"192.0.2.1:0"}, {"0.0.0.0:0"}, {"[::]:0"}, {"localhost:0"}};
  for (const auto& c : refused) {
    const auto log = dir.path() / "refused.log";
    const int status = testing::RunLogged({kDevServer, "--listen", c.listen, "--ca-file", ca}, log.string());
    EXPECT_EQ(status, 2) << c.listen << ": " << readAll(log);
    EXPECT_NE(readAll(log).find("listens on a loopback address only"), std::string::npos) << readAll(log);
  }

  const auto log = dir.path() / "served.log";
  pid_t pid = testing::SpawnLogged({kDevServer, "--listen", "127.0.0.1:0", "--ca-file", ca}, log.string());
  ASSERT_GT(pid, 0);
  bool listening = false;
  for (int i = 0; i < 300 && !listening; i++) {
    listening = readAll(log).find("pelorvane-devserver listening on 127.0.0.1:") != std::string::npos;
    if (!listening) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(listening) << readAll(log);
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readAll(log);
}

}  // namespace
}  // namespace pelorvane
