// A client process for end-to-end tests: the real Pelorvane-Client with its
// headless shell in env "dev" and a data folder of its own, driven through
// the shell's bound calls and watched through its event stream.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "startupui/startup_window.h"
#include "support/child_process.h"
#include "support/nat_lab.h"
#include "support/product_server.h"
#include "support/signal_hub.h"
#include "support/temp_dir.h"

extern char** environ;

namespace pelorvane::e2e {

using namespace std::chrono_literals;
using nlohmann::json;

// One client process; its headless shell's URL is read from its output.
// Given a network namespace, the process runs there and the shell is
// reached through sockets made there. Given a launcher, that command runs
// with the client's path as its last argument. Given an executable, that
// copy of the client runs in place of the built one.
class ClientProcess {
 public:
  ClientProcess(const std::string& serverHost, const std::string& caFile, const std::filesystem::path& dir,
                const std::vector<std::string>& extraEnv = {}, std::string netns = {},
                std::vector<std::string> launcher = {}, std::string exe = {})
      : dir_(dir), netns_(std::move(netns)) {
    std::filesystem::create_directories(dir_);
    out_ = dir_ / "out.txt";
    if (exe.empty()) exe = std::string(PV_BINARY_DIR) + "/cmd/client/Pelorvane-Client";
    std::vector<std::string> env = {"PELORVANE_ENV=dev", "PELORVANE_SERVER_HOST=" + serverHost,
                                    "PELORVANE_SIGNALING_CA_FILE=" + caFile, "HOME=" + dir_.string(),
                                    "PATH=/usr/bin:/bin", "NO_AT_BRIDGE=1"};
#ifdef __SANITIZE_ADDRESS__
    // Freed memory waits in ASan's quarantine (256 MiB by default): keep it
    // small, so that the clients' memory tells what they hold.
    env.push_back("ASAN_OPTIONS=quarantine_size_mb=16:detect_leaks=0");
#endif
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    launcher.push_back(exe);
    std::vector<char*> argv;
    for (auto& a : launcher) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto spawn = [&] {
      if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    };
    if (netns_.empty()) spawn();
    else if (!testing::NatLab::RunIn(netns_, spawn)) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ClientProcess() {
    if (eventsFd_ >= 0) ::shutdown(eventsFd_, SHUT_RDWR);
    if (events_.joinable()) events_.join();
    if (eventsFd_ >= 0) ::close(eventsFd_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Ends the process at once, as a crash would (no shutdown of its own).
  void killHard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string output() const {
    std::ifstream f(out_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Waits for "http://127.0.0.1:<port>/?token=<token>" in the output and for
  // the start-up steps to be done: the shell answers calls while they still
  // run, and a room joined before the account's route identity is loaded
  // is joined without its proof.
  bool waitForShell(std::chrono::milliseconds limit) {
    const std::string started = "[startup] " + std::string(startupui::kOpeningMain);
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::string o = output();
      size_t at = o.find("Pelorvane headless shell: http://127.0.0.1:");
      if (at != std::string::npos && o.find(started) != std::string::npos) {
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
  // The page's address, "http://127.0.0.1:<port>/?token=<token>" (after waitForShell).
  std::string shellURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_; }
  // Starts collecting the shell's event stream (after waitForShell).
  void watchEvents() {
    eventsFd_ = connectShell();
    std::string req = "GET /__pv/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nX-Pelorvane-Token: " + token_ + "\r\n\r\n";
    if (eventsFd_ < 0 || ::write(eventsFd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return;
    events_ = std::thread([this] {
      char buf[8192];
      for (long n; (n = ::read(eventsFd_, buf, sizeof buf)) > 0;) {
        std::lock_guard lk(eventsMu_);
        eventsText_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  // Everything the event stream has carried so far.
  std::string eventsText() {
    std::lock_guard lk(eventsMu_);
    return eventsText_;
  }

  // A bound call through the shell's bridge: {"result": ...} or {"error": ...}.
  json call(const std::string& name, json args = json::array()) {
    std::string body = json{{"name", name}, {"args", std::move(args)}}.dump();
    std::string host = "127.0.0.1:" + std::to_string(port_);
    std::string req = "POST /__pv/call HTTP/1.1\r\nHost: " + host + "\r\nX-Pelorvane-Token: " + token_ +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    int fd = connectShell();
    std::string resp;
    if (fd >= 0 && ::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[8192];
      for (long n; (n = ::read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    // An object either way, so that a caller's value() reads a missing reply
    // as a failed call.
    size_t sep = resp.find("\r\n\r\n");
    if (sep == std::string::npos) return json{{"error", "no reply from the client's shell"}};
    json j = json::parse(resp.substr(sep + 4), nullptr, false);
    return j.is_object() ? j : json{{"error", "not a JSON object from the client's shell"}};
  }

  // BeginManualLogin once the account service is up: until then the shell
  // already reads "signed_out" and the call answers "not ready".
  json beginManualLogin(std::chrono::seconds within = std::chrono::seconds(60)) {
    json id;
    const auto until = std::chrono::steady_clock::now() + within;
    while (!(id = call("BeginManualLogin")).contains("result") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return id;
  }

 private:
  int connectShell() const {
    int fd = -1;
    if (netns_.empty()) fd = ::socket(AF_INET, SOCK_STREAM, 0);
    else (void)testing::NatLab::RunIn(netns_, [&] { fd = ::socket(AF_INET, SOCK_STREAM, 0); });
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  std::filesystem::path dir_, out_;
  std::string netns_;
  int eventsFd_ = -1;
  std::thread events_;
  std::mutex eventsMu_;
  std::string eventsText_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};

// What a process holds: threads, memory mappings and resident memory.
struct ProcessStats {
  size_t threads = 0;
  size_t maps = 0;
  size_t rssKiB = 0;
};

inline ProcessStats StatsOf(pid_t pid) {
  ProcessStats s;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++s.threads;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) ++s.maps;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) s.rssKiB = std::stoul(line.substr(6));
  }
  return s;
}

// A launcher that runs the client in a mount namespace of its own with the
// file machineID bound over /etc/machine-id (as root), so that clients side
// by side are distinct machines to the server.
inline std::vector<std::string> OwnMachineLauncher(const std::filesystem::path& machineID) {
  return {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind \"$0\" /etc/machine-id && exec \"$1\"",
          machineID.string()};
}

// Whether OwnMachineLauncher works here (else why says what failed); it
// tries the bind in scratch, a folder of the test's.
inline bool CanOwnMachineID(const std::filesystem::path& scratch, std::string* why) {
  std::filesystem::create_directories(scratch);
  const std::string id = "0123456789abcdef0123456789abcdef";
  const auto file = scratch / "machine-id-probe", log = scratch / "machine-id-probe.log";
  testing::WriteText(file, id + "\n");
  const int rc = testing::RunLogged({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                     "mount --bind \"$0\" /etc/machine-id && grep -qx \"$1\" /etc/machine-id",
                                     file.string(), id},
                                    log.string());
  if (rc == 0) return true;
  if (why) *why = "unshare -m with /etc/machine-id bound over failed (needs root): " + testing::ReadText(log);
  return false;
}

// Removes the dev-slot locks under a client's folder (build/binN/.pelorvane/
// .dev.lock), as left by a client that was killed.
inline void RemoveDevSlotLocks(const std::filesystem::path& home) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(home / "build", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    std::filesystem::remove(it->path() / ".pelorvane" / ".dev.lock", ec);
}

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

}  // namespace pelorvane::e2e
