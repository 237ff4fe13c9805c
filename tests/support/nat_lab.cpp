#include "support/nat_lab.h"

#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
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

// The tools are there and stale namespaces gone: a fresh base name for a
// lab's namespaces, or nullopt with the reason in *why.
std::optional<std::string> labBase(std::string_view tag, std::string* why) {
  auto fail = [&](std::string w) -> std::optional<std::string> {
    if (why) *why = std::move(w);
    return std::nullopt;
  };
  if (!run({"ip", "-V"})) return fail("the ip command is not installed");
  if (!run({"iptables", "--version"})) return fail("iptables is not installed");
  removeStale();
  static std::atomic<int> counter{0};
  return kPrefix + std::to_string(::getpid()) + "-" + std::string(tag) + std::to_string(counter++);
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
  auto named = labBase("", why);
  if (!named) return nullptr;
  const std::string base = *named;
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

std::unique_ptr<PunchLab> PunchLab::Create(Nat nat0, Nat nat1, std::string* why) {
  auto fail = [&](std::string w) -> std::unique_ptr<PunchLab> {
    if (why) *why = std::move(w);
    return nullptr;
  };
  auto named = labBase("p", why);
  if (!named) return nullptr;
  const std::string base = *named;
  std::unique_ptr<PunchLab> lab(new PunchLab());
  lab->wan_ = base + "-wan";
  for (int i = 0; i < 2; i++) {
    lab->nat_[i] = base + "-nat" + std::to_string(i);
    lab->cli_[i] = base + "-cli" + std::to_string(i);
  }
  for (std::string* ns : {&lab->wan_, &lab->nat_[0], &lab->nat_[1], &lab->cli_[0], &lab->cli_[1]}) {
    if (!run({"ip", "netns", "add", *ns})) {
      ns->clear();  // the destructor removes the others
      return fail("cannot create network namespaces (needs root or CAP_SYS_ADMIN)");
    }
  }
  const std::string& w = lab->wan_;
  const char* wanIp[2] = {"198.51.100.1/24", "203.0.113.1/24"};
  const char* inside[2] = {"10.1.0.1/24", "10.2.0.1/24"};
  const char* gateway[2] = {"10.1.0.1", "10.2.0.1"};
  std::vector<std::vector<std::string>> steps = {
      {"ip", "-n", w, "link", "set", "lo", "up"},
      {"ip", "netns", "exec", w, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
  };
  for (int i = 0; i < 2; i++) {
    const std::string &n = lab->nat_[i], &c = lab->cli_[i], up = "up" + std::to_string(i);
    std::vector<std::vector<std::string>> more = {
        {"ip", "-n", n, "link", "set", "lo", "up"},
        {"ip", "-n", c, "link", "set", "lo", "up"},
        {"ip", "-n", n, "link", "add", "out", "type", "veth", "peer", "name", up, "netns", w},
        {"ip", "-n", n, "link", "add", "in", "type", "veth", "peer", "name", "eth0", "netns", c},
        {"ip", "-n", w, "addr", "add", wanIp[i], "dev", up},
        {"ip", "-n", n, "addr", "add", std::string(kNatOutsideIps[i]) + "/24", "dev", "out"},
        {"ip", "-n", n, "addr", "add", inside[i], "dev", "in"},
        {"ip", "-n", c, "addr", "add", std::string(kClientIps[i]) + "/24", "dev", "eth0"},
        {"ip", "-n", w, "link", "set", up, "up"},
        {"ip", "-n", n, "link", "set", "out", "up"},
        {"ip", "-n", n, "link", "set", "in", "up"},
        {"ip", "-n", c, "link", "set", "eth0", "up"},
        {"ip", "-n", n, "route", "add", "default", "via", std::string(wanIp[i]).substr(0, std::string(wanIp[i]).find('/'))},
        {"ip", "-n", c, "route", "add", "default", "via", gateway[i]},
        {"ip", "netns", "exec", n, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
    };
    steps.insert(steps.end(), more.begin(), more.end());
  }
  steps.push_back({"ip", "-n", w, "addr", "add", std::string(kStunIps[1]) + "/24", "dev", "up0"});
  for (const auto& step : steps)
    if (!run(step)) return fail("setting up the namespaces failed at: " + step[3] + " " + step[4]);
  for (int i = 0; i < 2; i++) {
    const std::string& n = lab->nat_[i];
    std::vector<std::string> ipt = {"ip", "netns", "exec", n, "iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "out"};
    const Nat kind = i == 0 ? nat0 : nat1;
    std::vector<std::vector<std::string>> rules;
    if (kind == Nat::Linear) {
      const char* dests[4] = {kStunIps[0], kStunIps[1], kStunIps[2], kNatOutsideIps[1 - i]};
      for (int k = 0; k < 4; k++) {
        auto r = ipt;
        r.insert(r.end(), {"-p", "udp", "-d", dests[k], "-j", "SNAT", "--to-source",
                           std::string(kNatOutsideIps[i]) + ":" + std::to_string(kLinearBasePort + 4 * k)});
        rules.push_back(r);
      }
      auto rest = ipt;
      rest.insert(rest.end(), {"-j", "MASQUERADE"});  // TCP and anything else
      rules.push_back(rest);
      // One port per destination holds one flow at a time: a socket that is
      // done with a server frees the port for the next one within seconds
      // (a flow that stays busy keeps it).
      rules.push_back({"ip", "netns", "exec", n, "sysctl", "-q", "-w", "net.netfilter.nf_conntrack_udp_timeout=2"});
    } else {
      auto r = ipt;
      r.insert(r.end(), {"-j", "MASQUERADE"});
      if (kind == Nat::Random) r.push_back("--random-fully");
      rules.push_back(r);
    }
    // A router's firewall: nothing unsolicited reaches the NAT itself. An
    // accepted one would leave a conntrack entry that takes the port a
    // later outgoing flow to that sender needs, and the mapping would change.
    rules.push_back({"ip", "netns", "exec", n, "iptables", "-A", "INPUT", "-i", "out", "-m", "conntrack", "--ctstate",
                     "NEW", "-j", "DROP"});
    for (const auto& r : rules)
      if (!run(r)) return fail("iptables cannot map ports in a namespace here");
  }
  return lab;
}

PunchLab::~PunchLab() {
  for (const auto& ns : {cli_[0], cli_[1], nat_[0], nat_[1], wan_})
    if (!ns.empty()) run({"ip", "netns", "del", ns});
}

std::unique_ptr<CaptureLab> CaptureLab::Create(std::string* why) {
  auto fail = [&](std::string w) -> std::unique_ptr<CaptureLab> {
    if (why) *why = std::move(w);
    return nullptr;
  };
  auto named = labBase("q", why);
  if (!named) return nullptr;
  std::unique_ptr<CaptureLab> lab(new CaptureLab());
  lab->client_ = *named + "-cli";
  lab->capture_ = *named + "-cap";
  for (std::string* ns : {&lab->client_, &lab->capture_}) {
    if (!run({"ip", "netns", "add", *ns})) {
      ns->clear();
      return fail("cannot create network namespaces (needs root or CAP_SYS_ADMIN)");
    }
  }
  const std::string &c = lab->client_, &k = lab->capture_;
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "-n", c, "link", "set", "lo", "up"},
      {"ip", "-n", k, "link", "add", "cap", "type", "veth", "peer", "name", "eth0", "netns", c},
      {"ip", "netns", "exec", c, "sysctl", "-q", "-w", "net.ipv6.conf.eth0.disable_ipv6=1"},
      {"ip", "netns", "exec", k, "sysctl", "-q", "-w", "net.ipv6.conf.cap.disable_ipv6=1"},
      {"ip", "-n", c, "addr", "add", std::string(kClientIp) + "/24", "dev", "eth0"},
      {"ip", "-n", k, "addr", "add", std::string(kGatewayIp) + "/24", "dev", "cap"},
  };
  for (const auto& step : steps)
    if (!run(step)) return fail("setting up the namespaces failed at: " + step[3] + " " + step[4]);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail("pipe");
  lab->wakeR_ = pipeFds[0];
  lab->wakeW_ = pipeFds[1];
  // Counting starts before the link is up.
  NatLab::RunIn(k, [&] {
    lab->packetFd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (lab->packetFd_ < 0) return;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = int(::if_nametoindex("cap"));
    if (::bind(lab->packetFd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(lab->packetFd_);
      lab->packetFd_ = -1;
    }
  });
  if (lab->packetFd_ < 0) return fail("cannot open a packet socket in the capture namespace");
  lab->thread_ = std::thread([p = lab.get()] { p->captureLoop(); });
  const std::vector<std::vector<std::string>> up = {
      {"ip", "-n", k, "link", "set", "cap", "up"},
      {"ip", "-n", c, "link", "set", "eth0", "up"},
      {"ip", "-n", c, "route", "add", "default", "via", kGatewayIp},
  };
  for (const auto& step : up)
    if (!run(step)) return fail("setting up the namespaces failed at: " + step[3] + " " + step[4]);
  return lab;
}

void CaptureLab::captureLoop() {
  for (;;) {
    pollfd p[2] = {{packetFd_, POLLIN, 0}, {wakeR_, POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) return;
    uint8_t frame[2048];
    sockaddr_ll from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(packetFd_, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
    std::lock_guard lk(mu_);
    frames_++;
    if (frames_ <= 10 && n >= 14) {
      char line[160];
      const int type = frame[12] << 8 | frame[13];
      std::snprintf(line, sizeof line, "frame of %zd bytes, ethertype 0x%04x", n, type);
      std::string l = line;
      if (type == 0x0800 && n >= 34) {
        char ip[64];
        std::snprintf(ip, sizeof ip, ", IPv4 proto %d to %d.%d.%d.%d", frame[23], frame[30], frame[31], frame[32],
                      frame[33]);
        l += ip;
        if ((frame[23] == 6 || frame[23] == 17) && n >= 38) l += ":" + std::to_string(frame[36] << 8 | frame[37]);
      }
      summary_ += l + "\n";
    }
  }
}

size_t CaptureLab::Frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

std::string CaptureLab::Summary() const {
  std::lock_guard lk(mu_);
  return summary_;
}

CaptureLab::~CaptureLab() {
  if (wakeW_ >= 0) (void)!::write(wakeW_, "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {packetFd_, wakeR_, wakeW_})
    if (fd >= 0) ::close(fd);
  for (const auto& ns : {client_, capture_})
    if (!ns.empty()) run({"ip", "netns", "del", ns});
}

NatLab::~NatLab() {
  for (const auto& ns : {client_, nat_, server_})
    if (!ns.empty()) run({"ip", "netns", "del", ns});
}

}  // namespace pelorvane::testing
