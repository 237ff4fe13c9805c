#include "support/miniupnpd_router.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_process.h"

namespace pelorvane::testing {

namespace {

constexpr const char* kMiniUPnPd = "/usr/sbin/miniupnpd";
constexpr const char* kTable = "pvlab";

// The output of a command of fixed arguments (the namespace names are ours).
std::string output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

bool MiniUPnPd::Available() {
  return ::access(kMiniUPnPd, X_OK) == 0 && !output("nft --version").empty();
}

std::unique_ptr<MiniUPnPd> MiniUPnPd::Start(const MiniUPnPdOptions& o, std::string* why) {
  auto fail = [&](std::string w) -> std::unique_ptr<MiniUPnPd> {
    if (why) *why = std::move(w);
    return nullptr;
  };
  if (!Available()) return fail("miniupnpd or nft is not installed (scripts/setup installs them)");
  std::unique_ptr<MiniUPnPd> r(new MiniUPnPd());
  r->o_ = o;
  const auto dir = r->dir_.path();
  // The chains miniupnpd fills: forward accepts, DNAT in prerouting.
  WriteText(dir / "table.nft", std::string("table inet ") + kTable + " {\n" +
                                   "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
                                   "  chain miniupnpd { }\n"
                                   "  chain prerouting { type nat hook prerouting priority -100; policy accept; "
                                   "jump prerouting_miniupnpd; }\n"
                                   "  chain postrouting { type nat hook postrouting priority 100; policy accept; "
                                   "jump postrouting_miniupnpd; }\n"
                                   "  chain prerouting_miniupnpd { }\n"
                                   "  chain postrouting_miniupnpd { }\n"
                                   "}\n");
  if (RunLogged({"/usr/sbin/ip", "netns", "exec", o.netns, "nft", "-f", (dir / "table.nft").string()},
                (dir / "nft.log").string()) != 0)
    return fail("nft cannot make the router's table: " + readFile(dir / "nft.log"));
  // miniupnpd refuses a reserved outside address: the address it reports
  // as external is declared (it is only ever written into answers).
  std::ostringstream conf;
  conf << "ext_ifname=" << o.outsideIf << "\n"
       << "ext_ip=192.0.3.254\n"
       << "listening_ip=" << o.insideIf << "\n"
       << "http_port=0\n"
       << "enable_natpmp=" << (o.natpmp ? "yes" : "no") << "\n"
       << "enable_upnp=" << (o.upnp ? "yes" : "no") << "\n"
       << "force_igd_desc_v1=" << (o.igdv1 ? "yes" : "no") << "\n"
       << "secure_mode=yes\nsystem_uptime=no\nclean_ruleset_interval=0\n"
       << "uuid=3c1f5b6e-2d4a-4b8e-9f21-7a6d0c9e8b15\n"
       << "upnp_table_name=" << kTable << "\nupnp_nat_table_name=" << kTable << "\n"
       << "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
       << "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
       << "lease_file=" << (dir / "leases").string() << "\n"
       << "allow 1024-65535 " << o.lanSubnet << " 1024-65535\n"
       << "deny 0-65535 0.0.0.0/0 0-65535\n";
  WriteText(dir / "miniupnpd.conf", conf.str());
  // ip netns exec runs the router itself in the namespace (same process).
  r->pid_ = SpawnLogged({"/usr/sbin/ip", "netns", "exec", o.netns, kMiniUPnPd, "-f", (dir / "miniupnpd.conf").string(),
                         "-d", "-P", (dir / "miniupnpd.pid").string()},
                        (dir / "miniupnpd.log").string());
  if (r->pid_ <= 0) return fail("miniupnpd did not start");
  const std::string ready = o.natpmp ? "Listening for NAT-PMP" : "HTTP listening on port";
  for (int i = 0; i < 200; i++) {
    if (r->Log().find(ready) != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its SSDP socket comes with the rest
      return r;
    }
    if (::waitpid(r->pid_, nullptr, WNOHANG) == r->pid_) {
      r->pid_ = -1;
      return fail("miniupnpd ended: " + r->Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail("miniupnpd did not get ready: " + r->Log());
}

MiniUPnPd::~MiniUPnPd() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; i++) {
      gone = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  (void)RunLogged({"/usr/sbin/ip", "netns", "exec", o_.netns, "nft", "delete", "table", "inet", kTable},
                  (dir_.path() / "nft.log").string());
}

void MiniUPnPd::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::vector<std::string> MiniUPnPd::Forwards() const {
  std::vector<std::string> out;
  const std::string text =
      output("ip netns exec " + o_.netns + " nft list chain inet " + kTable + " prerouting_miniupnpd");
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t to = line.find("dnat ip to ");
    const size_t dport = line.find("dport ");
    if (to == std::string::npos || dport == std::string::npos) continue;
    const std::string proto = line.find(" 0x6 ") != std::string::npos ? "TCP"
                              : line.find(" 0x11 ") != std::string::npos ? "UDP"
                                                                         : "?";
    const std::string port = line.substr(dport + 6, line.find(' ', dport + 6) - dport - 6);
    std::string dest = line.substr(to + 11);
    dest = dest.substr(0, dest.find_first_of(" \t\r\n"));
    out.push_back(proto + " " + port + " -> " + dest);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string MiniUPnPd::Log() const { return readFile(dir_.path() / "miniupnpd.log"); }

}  // namespace pelorvane::testing
