// Runs a standard peer of tests/interop as a child process and talks to it
// in JSON lines: peer.js (libwebrtc), werift_peer.js (werift, pure
// TypeScript) or browser_peer.js (Debian's Chromium).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"

extern char** environ;

namespace pelorvane::testing {

class NodePeer {
 public:
  static std::string Dir() { return std::string(PV_SOURCE_DIR) + "/tests/interop"; }
  static constexpr const char* kLibwebrtc = "peer.js";
  static constexpr const char* kChromium = "browser_peer.js";
  static constexpr const char* kWerift = "werift_peer.js";
  // True when node and what the script needs are installed.
  static bool Available(const std::string& script = kLibwebrtc) {
    bool deps = script == kChromium ? std::filesystem::exists(Dir() + "/node_modules/playwright-core/package.json") &&
                                          std::filesystem::exists("/usr/bin/chromium")
                : script == kWerift ? std::filesystem::exists(Dir() + "/node_modules/werift/package.json")
                                    : std::filesystem::exists(Dir() + "/node_modules/@roamhq/wrtc/package.json");
    return deps && std::system("node --version >/dev/null 2>&1") == 0;
  }

  explicit NodePeer(std::vector<std::string> args, const std::string& script = kLibwebrtc) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, Dir().c_str());
    std::vector<std::string> argv{"node", script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    reader_ = std::thread([this] { readLoop(); });
  }
  ~NodePeer() {
    if (toChild_ >= 0) ::close(toChild_);
    if (pid_ > 0) {
      // Give it a moment to leave by itself, then stop it.
      for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (fromChild_ >= 0) ::close(fromChild_);
  }
  bool Started() const { return pid_ > 0; }
  // The peer dies at once, telling nobody.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  void Send(const std::string& line) {
    std::lock_guard lk(writeMu_);
    std::string l = line + "\n";
    const char* p = l.data();
    size_t left = l.size();
    while (left > 0) {
      ssize_t n = ::write(toChild_, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // The next line from the peer, nullopt after `limit` or once it ended.
  std::optional<std::string> Next(std::chrono::milliseconds limit) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    ScopedCancel guard(cancel);
    return lines_.Recv(ctx);
  }

 private:
  void readLoop() {
    std::string buf;
    char tmp[65536];
    for (;;) {
      ssize_t n = ::read(fromChild_, tmp, sizeof tmp);
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        lines_.Send(buf.substr(0, nl));
        buf.erase(0, nl + 1);
      }
    }
    lines_.Close();
  }

  std::mutex writeMu_;
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  Chan<std::string> lines_{100000};
  std::thread reader_;
};

}  // namespace pelorvane::testing
