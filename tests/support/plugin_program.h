// Helpers of the tests that let the plugin manager start pv-test-plugin:
// installing it in an owner-only folder, its digest, this process's
// children, and reading a plugin stream to its end.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "core/pluginwire/plugin_wire.h"

namespace pelorvane::testing {

inline std::string FileSha256(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Copies pv-test-plugin to folder/name, the folder made 0700, the program 0700.
inline std::filesystem::path InstallTestPlugin(const std::filesystem::path& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  const auto exe = folder / name;
  std::filesystem::copy_file(std::filesystem::path(PV_BINARY_DIR) / "tests/support/pv-test-plugin", exe);
  ::chmod(exe.c_str(), 0700);
  return exe;
}

// The children of a process (this one by default), reaped or not.
inline std::vector<pid_t> ChildrenOf(pid_t parent = ::getpid()) {
  std::vector<pid_t> out;
  const std::string want = std::to_string(parent);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == want) out.push_back(pid_t(std::stol(name)));
  }
  return out;
}

// This process's children, reaped or not.
inline size_t ChildProcessCount() { return ChildrenOf().size(); }

inline Result<std::string> ReadToEnd(core::pluginwire::TransportPluginConn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = c.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

}  // namespace pelorvane::testing
