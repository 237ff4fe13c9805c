/*
 * Sets up a D-Bus system bus and a polkitd that see their own policy and rules folders, without
 * touching those of the machine. Start writes the files and a shell script, runs the script in a
 * new mount namespace and follows its output until it reports ready. It then writes two small
 * wrapper scripts, enter_ and pkexec_, that run commands inside that namespace, and Run goes
 * through the first. The namespace is reached through the process holder_, which the destructor
 * kills along with the two daemons.
 */
#include "support/polkit_lab.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_process.h"

namespace pelorvane::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPolkitd = "/usr/lib/polkit-1/polkitd";
constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kDbusSend = "/usr/bin/dbus-send";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kNsenter = "/usr/bin/nsenter";
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kSystemPolicy = "/usr/share/polkit-1/actions/org.freedesktop.policykit.policy";

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void executable(const fs::path& p, const std::string& text) {
  WriteText(p, text);
  ::chmod(p.c_str(), 0755);
}

}  // namespace

PolkitLab::~PolkitLab() {
  // The daemons are killed by pid because they outlive the shell that started them. They are not
  // children of this process, so only holder_ can be waited for.
  for (pid_t pid : daemons_) ::kill(pid, SIGKILL);
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    int status = 0;
    while (::waitpid(holder_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Returns an empty string on success and otherwise the reason. Run needs a successful Start, which
// sets enter_ near its end.
std::string PolkitLab::Start(const std::vector<std::pair<std::string, std::string>>& policies,
                             const std::string& rules) {
  if (::geteuid() != 0) return "the polkit lab mounts its folders and runs polkitd as root";
  for (const char* p : {kPolkitd, kPkexec, kDbusDaemon, kDbusSend, kUnshare, kNsenter, kSetpriv}) {
    if (!fs::exists(p)) return std::string(p) + " is missing (scripts/setup installs polkitd, pkexec and dbus)";
  }
  const fs::path d = dir();
  fs::permissions(d, fs::perms(0755));
  fs::create_directories(d / "actions");
  for (const auto& [name, xml] : policies) WriteText(d / "actions" / name, xml);
  std::error_code ec;
  // The script mounts an empty tmpfs over the system's actions folder, so polkit's own policy is
  // copied along to remain visible. It may be absent, and a failed copy is ignored.
  if (fs::exists(kSystemPolicy)) fs::copy_file(kSystemPolicy, d / "actions" / fs::path(kSystemPolicy).filename(), ec);
  WriteText(d / "50-lab.rules", rules);
  // The system bus of the lab: anyone may talk and own names on it.
  WriteText(d / "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>system</type>\n  <listen>unix:path=/run/dbus/system_bus_socket</listen>\n"
            "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n    <allow user=\"*\"/>\n"
            "    <allow own=\"*\"/>\n    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
            "  </policy>\n</busconfig>\n");
  // The script below makes all mounts private first, or its own could spread back to the machine.
  // It prints a "daemon" line with each pid for Start to read. Its two waits take 300 steps of 0.1
  // seconds, about 30 seconds each, and end with status 3 when the bus socket is missing and 4
  // when polkitd has not taken its name.
  const std::string dq = "'" + d.string() + "'";
  // Runs in a mount namespace of its own: mounts stay there.
  executable(d / "lab.sh",
             "set -e\n"
             "mount --make-rprivate /\n"
             "for m in /run/dbus /usr/share/polkit-1/actions /usr/share/polkit-1/rules.d /etc/polkit-1/rules.d; do\n"
             "  mkdir -p \"$m\"; mount -t tmpfs -o mode=0755 tmpfs \"$m\"\n"
             "done\n"
             "cp " + dq + "/actions/* /usr/share/polkit-1/actions/\n"
             "cp " + dq + "/50-lab.rules /etc/polkit-1/rules.d/\n"
             "chmod 0644 /usr/share/polkit-1/actions/* /etc/polkit-1/rules.d/*\n"
             "" + std::string(kDbusDaemon) + " --config-file=" + dq + "/bus.conf --nofork --nopidfile >" + dq +
                 "/bus.log 2>&1 &\n"
             "echo \"daemon $!\"\n"
             "i=0; while [ ! -S /run/dbus/system_bus_socket ]; do i=$((i+1)); [ $i -lt 300 ] || exit 3; sleep 0.1; done\n"
             "" + std::string(kPolkitd) + " --no-debug >" + dq + "/polkitd.log 2>&1 &\n"
             "echo \"daemon $!\"\n"
             "i=0; until " + std::string(kDbusSend) +
                 " --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                 "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true'; do\n"
                 "  i=$((i+1)); [ $i -lt 300 ] || exit 4; sleep 0.1\n"
                 "done\n"
             "echo ready\n"
             "exec sleep 3600\n");
  const fs::path out = d / "lab.out";
  // unshare, the shell and the final sleep replace one another by exec, so holder_ remains the pid
  // of a process inside the new namespace.
  holder_ = SpawnLogged({kUnshare, "--mount", "/bin/sh", (d / "lab.sh").string()}, out.string(), -1, true);
  if (holder_ <= 0) return "could not start unshare";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string text;
  for (;;) {
    text = readAll(out);
    int status = 0;
    if (::waitpid(holder_, &status, WNOHANG) == holder_) {
      // The process has been reaped and its pid may be reused, so the destructor must not signal
      // it.
      holder_ = -1;
      return "the polkit lab did not come up: " + text + readAll(d / "polkitd.log") + readAll(d / "bus.log");
    }
    if (text.find("ready\n") != std::string::npos) break;
    if (std::chrono::steady_clock::now() >= until) return "polkitd did not take its name on the lab's bus: " + text;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::istringstream lines(text);
  std::string word;
  pid_t pid = 0;
  // Output such as "daemon 41 daemon 42 ready" gives the pids 41 and 42; other words are skipped.
  while (lines >> word) {
    if (word == "daemon" && lines >> pid) daemons_.push_back(pid);
  }
  // The path names holder_, so both scripts work only while its sleep lasts, an hour at most.
  const std::string ns = "/proc/" + std::to_string(holder_) + "/ns/mnt";
  enter_ = d / "enter";
  executable(enter_, "#!/bin/sh\nexec " + std::string(kNsenter) + " --mount=" + ns + " -- \"$@\"\n");
  pkexec_ = d / "pkexec";
  // Entering the namespace needs root, so it comes before setpriv drops to user 65534. pkexec then
  // sees an unprivileged caller and has to ask polkitd.
  executable(pkexec_, "#!/bin/sh\nexec " + std::string(kNsenter) + " --mount=" + ns + " -- " + kSetpriv +
                          " --reuid=65534 --regid=65534 --clear-groups -- " + kPkexec + " \"$@\"\n");
  return {};
}

std::pair<int, std::string> PolkitLab::Run(const std::vector<std::string>& args) {
  std::vector<std::string> argv{enter_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path log = dir() / "run.log";
  std::error_code ec;
  // Removed first so that the returned text is from this run alone. The calls share one log file
  // and must not overlap.
  fs::remove(log, ec);
  const int status = RunLogged(argv, log.string());
  return {status, readAll(log)};
}

}  // namespace pelorvane::testing
