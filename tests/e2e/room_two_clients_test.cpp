// Two client processes (headless shell, env "dev", separate working and
// data folders) in one room through the signalling double.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/product_server.h"
#include "support/signal_hub.h"
#include "support/temp_dir.h"

extern char** environ;

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One client process; its headless shell's URL is read from its output.
class ClientProcess {
 public:
  ClientProcess(const std::string& serverHost, const std::string& caFile, const std::filesystem::path& dir)
      : dir_(dir) {
    std::filesystem::create_directories(dir_);
    out_ = dir_ / "out.txt";
    std::string exe = std::string(PV_BINARY_DIR) + "/cmd/client/Pelorvane-Client";
    std::vector<std::string> env = {"PELORVANE_ENV=dev", "PELORVANE_SERVER_HOST=" + serverHost,
                                    "PELORVANE_SIGNALING_CA_FILE=" + caFile, "HOME=" + dir_.string(),
                                    "PATH=/usr/bin:/bin", "NO_AT_BRIDGE=1"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    char* argv[] = {exe.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ClientProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }
  std::string output() const {
    std::ifstream f(out_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Waits for "http://127.0.0.1:<port>/?token=<token>" in the output.
  bool waitForShell(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::string o = output();
      size_t at = o.find("Pelorvane headless shell: http://127.0.0.1:");
      if (at != std::string::npos) {
        size_t p = at + std::strlen("Pelorvane headless shell: http://127.0.0.1:");
        size_t slash = o.find('/', p);
        size_t tok = o.find("token=", slash);
        size_t eol = o.find('\n', tok);
        if (slash != std::string::npos && tok != std::string::npos && eol != std::string::npos) {
          port_ = std::stoi(o.substr(p, slash - p));
          token_ = o.substr(tok + 6, eol - tok - 6);
          return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // A bound call through the shell's bridge: {"result": ...} or {"error": ...}.
  json call(const std::string& name, json args = json::array()) {
    std::string body = json{{"name", name}, {"args", std::move(args)}}.dump();
    std::string host = "127.0.0.1:" + std::to_string(port_);
    std::string req = "POST /__pv/call HTTP/1.1\r\nHost: " + host + "\r\nX-Pelorvane-Token: " + token_ +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    std::string resp;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[8192];
      for (long n; (n = ::read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t sep = resp.find("\r\n\r\n");
    if (sep == std::string::npos) return json();
    json j = json::parse(resp.substr(sep + 4), nullptr, false);
    return j.is_discarded() ? json() : j;
  }

 private:
  std::filesystem::path dir_, out_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

TEST(RoomTwoClients, SeeEachOthersProfilesAndNames) {
  std::string why;
  auto server = testing::ProductServer::Start(testing::ListenMode::Both, &why);
  ASSERT_TRUE(server) << why;
  auto hub = testing::SignalHub::Attach(*server);
  testing::TempDir dir;
  ClientProcess a(server->hostPort(), server->caFile(), dir.path() / "a");
  ClientProcess b(server->hostPort(), server->caFile(), dir.path() / "b");
  ASSERT_TRUE(a.started() && b.started());
  ASSERT_TRUE(a.waitForShell(30s)) << a.output();
  ASSERT_TRUE(b.waitForShell(30s)) << b.output();
  std::string idA = a.call("GetClientID").value("result", "");
  std::string idB = b.call("GetClientID").value("result", "");
  ASSERT_FALSE(idA.empty());
  ASSERT_NE(idA, idB);

  ASSERT_TRUE(a.call("SetDeviceDisplayName", {"Alice"}).contains("result"));
  ASSERT_TRUE(a.call("JoinGroup", {"e2e-room"}).contains("result")) << a.output();
  ASSERT_TRUE(b.call("JoinGroup", {"e2e-room"}).contains("result")) << b.output();
  EXPECT_TRUE(eventually([&] { return b.call("GetMemberProfiles")["result"].value(idA, json::object()).value("display_name", "") == "Alice"; }));
  ASSERT_TRUE(b.call("SetDeviceDisplayName", {"Bob"}).contains("result"));
  EXPECT_TRUE(eventually([&] { return a.call("GetMemberProfiles")["result"].value(idB, json::object()).value("display_name", "") == "Bob"; }));
  // Both joined over verified wss.
  for (const auto& j : hub->Joins()) EXPECT_EQ(j.scheme, "https");

  ASSERT_TRUE(b.call("LeaveGroup").contains("result"));
  EXPECT_TRUE(eventually([&] { return a.call("GetMemberProfiles")["result"] == json::object(); }));
}

}  // namespace
}  // namespace pelorvane
