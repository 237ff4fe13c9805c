// Debian's syncthing as a child of a bench: its own home, its API on
// 127.0.0.1 at a free port with a key of the bench's, listening on a static
// loopback address, and everything it could reach off this machine switched
// off in its configuration before it starts (discovery, relays, NAT, STUN,
// usage and crash reports, upgrades).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>

#include "folder_tree.h"

namespace pelorvane::bench {

inline int freeLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    return -1;
  }
  ::close(s);
  return ntohs(a.sin_port);
}

// Output of a shell command.
inline std::string runCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline bool haveSyncthing() { return !runCommand("command -v syncthing").empty(); }

// One HTTP/1.0 exchange with 127.0.0.1:port (no chunked replies, the
// server closes): the status code and the body; code 0 when no reply.
inline std::pair<int, std::string> loopbackHttp(int port, const std::string& method, const std::string& target,
                                                const std::string& headers, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return {0, ""};
  }
  std::string req = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers;
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t done = 0; done < req.size();) {
    const ssize_t n = ::send(fd, req.data() + done, req.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return {0, ""};
    }
    done += size_t(n);
  }
  std::string resp;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, size_t(n));
  ::close(fd);
  const size_t sep = resp.find("\r\n\r\n");
  if (sep == std::string::npos || resp.size() < 12) return {0, ""};
  return {std::atoi(resp.c_str() + 9), resp.substr(sep + 4)};
}

class Syncthing {
 public:
  Syncthing() = default;
  Syncthing(const Syncthing&) = delete;
  Syncthing& operator=(const Syncthing&) = delete;
  ~Syncthing() { Stop(); }

  // Generates a home and starts `syncthing serve`; false (and why) when it
  // does not answer its API within a minute.
  bool Start(const std::filesystem::path& home, std::string* why = nullptr) {
    namespace fs = std::filesystem;
    auto fail = [&](std::string w) {
      if (why) *why = std::move(w);
      return false;
    };
    home_ = home;
    fs::create_directories(home);
    if (runCommand("syncthing generate --home=" + shellQuote(home.string()) +
                   " --no-default-folder --skip-port-probing >/dev/null 2>&1; echo $?") != "0\n")
      return fail("syncthing generate failed");
    std::ifstream in(home / "config.xml");
    std::string cfg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    listen_ = freeLoopbackPort();
    port_ = freeLoopbackPort();
    key_ = "pv-bench-" + std::to_string(::getpid()) + "-" + std::to_string(port_);
    const std::pair<const char*, std::string> opts[] = {
        {"listenAddress", "tcp://127.0.0.1:" + std::to_string(listen_)},
        {"globalAnnounceServer", "http://127.0.0.1:9/"},
        {"globalAnnounceEnabled", "false"},
        {"localAnnounceEnabled", "false"},
        {"relaysEnabled", "false"},
        {"natEnabled", "false"},
        {"startBrowser", "false"},
        {"urAccepted", "-1"},
        {"urURL", "http://127.0.0.1:9/"},
        {"autoUpgradeIntervalH", "0"},
        {"releasesURL", "http://127.0.0.1:9/"},
        {"crashReportingEnabled", "false"},
        {"crashReportingURL", "http://127.0.0.1:9/"},
        {"stunKeepaliveStartS", "0"},
        {"stunServer", "127.0.0.1:9"},
        {"announceLANAddresses", "false"},
    };
    for (const auto& [tag, value] : opts) {
      const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
      const size_t a = cfg.find(open), b = cfg.find(close);
      if (a == std::string::npos || b == std::string::npos || b < a)
        return fail("no " + std::string(tag) + " in its configuration");
      cfg.replace(a + open.size(), b - a - open.size(), value);
    }
    // The API key is the bench's own, in the configuration as well.
    const size_t guiEnd = cfg.find("</gui>");
    if (guiEnd == std::string::npos) return fail("no gui section in its configuration");
    const size_t keyAt = cfg.find("<apikey>");
    if (keyAt != std::string::npos && keyAt < guiEnd) {
      const size_t keyEnd = cfg.find("</apikey>", keyAt);
      cfg.replace(keyAt + 8, keyEnd - keyAt - 8, key_);
    } else {
      cfg.insert(guiEnd, "<apikey>" + key_ + "</apikey>");
    }
    std::ofstream(home / "config.xml") << cfg;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open((home / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("STNOUPGRADE", "1", 1);
      ::setenv("STNODEFAULTFOLDER", "1", 1);
      ::setenv("STNORESTART", "1", 1);
      const std::string homeArg = "--home=" + home.string(), gui = "--gui-address=127.0.0.1:" + std::to_string(port_),
                        apikey = "--gui-apikey=" + key_, log = "--logfile=" + (home / "syncthing.log").string();
      ::execlp("syncthing", "syncthing", "serve", homeArg.c_str(), gui.c_str(), apikey.c_str(), log.c_str(),
               "--no-browser", "--no-restart", "--no-upgrade", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 600; i++) {
      if (call("GET", "/rest/system/ping").find("pong") != std::string::npos) {
        auto st = nlohmann::json::parse(call("GET", "/rest/system/status"), nullptr, false);
        if (st.is_object()) id_ = st.value("myID", "");
        return !id_.empty() || fail("no device id from /rest/system/status");
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return fail("syncthing serve exited; see " + (home / "syncthing.log").string());
      }
      ::usleep(100000);
    }
    return fail("syncthing did not answer its API within a minute");
  }

  // The reply's body ("" when none or not 2xx).
  std::string call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto [code, text] = loopbackHttp(port_, method, path, "X-API-Key: " + key_ + "\r\n", body);
    return code >= 200 && code < 300 ? text : std::string();
  }
  // Whether the call was answered 2xx.
  bool send(const std::string& method, const std::string& path, const std::string& body = "") {
    const int code = loopbackHttp(port_, method, path, "X-API-Key: " + key_ + "\r\n", body).first;
    return code >= 200 && code < 300;
  }
  nlohmann::json json(const std::string& path) { return nlohmann::json::parse(call("GET", path), nullptr, false); }

  // Polls /rest/db/status of a folder every 20 ms until pred holds it (false after `limit`).
  bool WaitStatus(const std::string& folder, const std::function<bool(const nlohmann::json&)>& pred,
                  std::chrono::seconds limit = std::chrono::seconds(7200)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto j = json("/rest/db/status?folder=" + folder);
      if (j.is_object() && pred(j)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Until the folder is idle holding every file.
  bool WaitIdle(int64_t files, const std::string& folder = "bench") {
    return WaitStatus(folder, [&](const nlohmann::json& j) {
      return j.value("state", "") == "idle" && j.value("localFiles", int64_t(-1)) >= files;
    });
  }

  const std::string& ID() const { return id_; }
  int ListenPort() const { return listen_; }
  pid_t Pid() const { return pid_; }
  // `syncthing serve` runs as a monitor process and the inner process that
  // does the work: the inner one's pid, else the monitor's.
  pid_t WorkerPid() const {
    // Each thread lists the children it started.
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::ifstream in(t.path() / "children");
      long child = 0;
      if (in >> child && child > 0) return pid_t(child);
    }
    return pid_;
  }
  // The inner process's VmHWM, and the monitor's.
  long PeakKiB() const { return statusFieldKiB("/proc/" + std::to_string(WorkerPid()) + "/status", "VmHWM:"); }
  long MonitorPeakKiB() const { return statusFieldKiB("/proc/" + std::to_string(pid_) + "/status", "VmHWM:"); }

  void Stop() {
    if (pid_ <= 0) return;
    (void)call("POST", "/rest/system/shutdown");
    for (int i = 0; i < 100; i++) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      ::usleep(100000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::filesystem::path home_;
  int port_ = 0, listen_ = 0;
  std::string key_, id_;
  pid_t pid_ = -1;
};

}  // namespace pelorvane::bench
