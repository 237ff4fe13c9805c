#include "support/nat_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace pelorvane::testing {

namespace {

constexpr const char* kPrefix = "pvnat-";

// Runs a command quietly; true when it exits with 0.
bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Namespaces "pvnat-<pid>-..." of processes that are gone.
void removeStale() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    pid_t pid = pid_t(std::atoi(name.c_str() + std::string_view(kPrefix).size()));
    if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) continue;
    run({"ip", "netns", "del", name});
  }
}

}  // namespace

bool NatLab::RunIn(const std::string& netns, const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

std::unique_ptr<NatLab> NatLab::Create(Mapping mapping, std::string* why) {
  auto fail = [&](std::string w) -> std::unique_ptr<NatLab> {
    if (why) *why = std::move(w);
    return nullptr;
  };
  if (!run({"ip", "-V"})) return fail("the ip command is not installed");
  if (!run({"iptables", "--version"})) return fail("iptables is not installed");
  removeStale();
  static std::atomic<int> counter{0};
  const std::string base = kPrefix + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  std::unique_ptr<NatLab> lab(new NatLab());
  lab->server_ = base + "-srv";
  lab->nat_ = base + "-nat";
  lab->client_ = base + "-cli";
  for (std::string* ns : {&lab->server_, &lab->nat_, &lab->client_}) {
    if (!run({"ip", "netns", "add", *ns})) {
      ns->clear();  // the destructor removes the others
      return fail("cannot create network namespaces (needs root or CAP_SYS_ADMIN)");
    }
  }
  const std::string &s = lab->server_, &n = lab->nat_, &c = lab->client_;
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "-n", s, "link", "set", "lo", "up"},
      {"ip", "-n", n, "link", "set", "lo", "up"},
      {"ip", "-n", c, "link", "set", "lo", "up"},
      {"ip", "-n", n, "link", "add", "out", "type", "veth", "peer", "name", "eth0", "netns", s},
      {"ip", "-n", n, "link", "add", "in", "type", "veth", "peer", "name", "eth0", "netns", c},
      {"ip", "-n", s, "addr", "add", std::string(kServerIp1) + "/24", "dev", "eth0"},
      {"ip", "-n", s, "addr", "add", std::string(kServerIp2) + "/24", "dev", "eth0"},
      {"ip", "-n", n, "addr", "add", std::string(kNatOutsideIp) + "/24", "dev", "out"},
      {"ip", "-n", n, "addr", "add", std::string(kNatInsideIp) + "/24", "dev", "in"},
      {"ip", "-n", c, "addr", "add", std::string(kClientIp) + "/24", "dev", "eth0"},
      {"ip", "-n", s, "link", "set", "eth0", "up"},
      {"ip", "-n", n, "link", "set", "out", "up"},
      {"ip", "-n", n, "link", "set", "in", "up"},
      {"ip", "-n", c, "link", "set", "eth0", "up"},
      {"ip", "-n", c, "route", "add", "default", "via", kNatInsideIp},
      {"ip", "netns", "exec", n, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
  };
  for (const auto& step : steps)
    if (!run(step)) return fail("setting up the namespaces failed at: " + step[3] + " " + step[4]);
  std::vector<std::string> masq = {"ip", "netns", "exec", n, "iptables", "-t", "nat", "-A", "POSTROUTING",
                                   "-o", "out", "-j", "MASQUERADE"};
  if (mapping == Mapping::RandomFully) masq.push_back("--random-fully");
  if (!run(masq)) return fail("iptables cannot masquerade in a namespace here");
  return lab;
}

NatLab::~NatLab() {
  for (const auto& ns : {client_, nat_, server_})
    if (!ns.empty()) run({"ip", "netns", "del", ns});
}

}  // namespace pelorvane::testing
