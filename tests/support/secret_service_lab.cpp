/*
 * Builds a private D-Bus session with a Secret Service inside the lab's own folder. StartBus must
 * come first: it makes the folders, points the environment at them and starts the bus, and
 * StartSecretService then starts the keyring daemon, which inherits that environment. Both wait by
 * asking the bus who owns a name, and both return an empty string on success or a reason.
 * Destruction stops the keyring, then the bus, then drops the environment changes.
 */
#include "support/secret_service_lab.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "support/child_process.h"

namespace pelorvane::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kDbusSend = "/usr/bin/dbus-send";
constexpr const char* kKeyringDaemon = "/usr/bin/gnome-keyring-daemon";

// Ends a child and reaps it, leaving pid at -1 so that a second call does nothing. It waits up to
// 200 times 25 ms, which is 5 seconds, before it kills the process.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  // A daemon that ignores the request is ended after a few seconds.
  for (int i = 0; i < 200; i++) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // An error other than an interruption means there is no such child left to wait for, so it
    // counts as ended.
    if (r == pid || (r < 0 && errno != EINTR)) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

template <typename Pred>
bool poll(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look after the limit catches a condition that came true during the final sleep.
  return pred();
}

}  // namespace

SecretServiceLab::SecretServiceLab() = default;

SecretServiceLab::~SecretServiceLab() {
  // A process held by SIGSTOP does not act on SIGTERM until it continues, so a paused keyring
  // would use up the whole wait in stop.
  ResumeSecretService();
  stop(keyring_);
  stop(bus_);
  env_.clear();
}

std::string SecretServiceLab::StartBus() {
  if (!fs::exists(kDbusDaemon) || !fs::exists(kDbusSend)) {
    return "no D-Bus daemon here (scripts/setup installs dbus-daemon and dbus-bin)";
  }
  const fs::path home = dir() / "home";
  const fs::path runtime = dir() / "run";
  fs::create_directories(home);
  fs::create_directories(runtime);
  // The runtime folder must be open to its owner alone, as the XDG rules for XDG_RUNTIME_DIR ask.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path socket = runtime / "bus";
  // A session bus of its own that starts no service on demand, so only the
  // lab's daemon can answer as the Secret Service.
  const fs::path config = dir() / "bus.conf";
  WriteText(config, "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" + socket.string() +
                        "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
                        "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
  const std::string address = "unix:path=" + socket.string();
  for (auto [name, value] : {std::pair<const char*, std::string>{"HOME", home.string()},
                             {"XDG_RUNTIME_DIR", runtime.string()},
                             {"XDG_DATA_HOME", (home / ".local/share").string()},
                             {"XDG_CONFIG_HOME", (home / ".config").string()},
                             {"DBUS_SESSION_BUS_ADDRESS", address}}) {
    // Set before either daemon is spawned, because the children and dbus-send take their folders
    // and bus address from this process's environment.
    env_.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
  }
  // No display: nothing may try to open a window or start another bus.
  env_.push_back(std::make_unique<ScopedEnv>("DISPLAY", nullptr));
  env_.push_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", nullptr));
  // --nofork keeps the daemon in the spawned process, so that bus_ is the process stop has to end.
  bus_ = SpawnLogged({kDbusDaemon, "--config-file=" + config.string(), "--nofork", "--nopidfile"},
                     (dir() / "bus.log").string());
  if (bus_ < 0) return "dbus-daemon did not start";
  // The bus owns its own name as soon as it answers, so this asks just whether it is up.
  if (!poll([&] { return nameOwned("org.freedesktop.DBus"); })) {
    return "the session bus did not answer: " + ReadText(dir() / "bus.log");
  }
  return {};
}

std::string SecretServiceLab::StartSecretService() {
  if (!fs::exists(kKeyringDaemon)) return "no Secret Service here (scripts/setup installs gnome-keyring)";
  int fds[2];
  // Close-on-exec, so the daemon sees the end of the password.
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  // --unlock reads the login collection's password from standard input and
  // creates the collection when there is none.
  keyring_ = SpawnLogged({kKeyringDaemon, "--foreground", "--unlock", "--components=secrets"},
                         (dir() / "keyring.log").string(), fds[0]);
  ::close(fds[0]);
  const std::string password = "pv-lab-password";
  // Written after the daemon is spawned; closing this end then marks the end of the password. The
  // read end is already closed here, so the child holds the one left.
  const bool written = ::write(fds[1], password.data(), password.size()) == ssize_t(password.size());
  ::close(fds[1]);
  if (keyring_ < 0 || !written) return "gnome-keyring-daemon did not start";
  // The daemon running is not enough: clients find the service by this name, so the call returns
  // once the name is owned.
  if (!poll([&] { return nameOwned("org.freedesktop.secrets"); })) {
    return "the Secret Service did not appear on the bus: " + ReadText(dir() / "keyring.log");
  }
  return {};
}

void SecretServiceLab::PauseSecretService() {
  if (keyring_ > 0) ::kill(keyring_, SIGSTOP);
}

void SecretServiceLab::ResumeSecretService() {
  if (keyring_ > 0) ::kill(keyring_, SIGCONT);
}

// Asks the bus through dbus-send and reads the printed reply from a file. A failed call counts as
// not owned, which lets the callers simply ask again.
bool SecretServiceLab::nameOwned(const std::string& name) {
  const fs::path out = dir() / "name.out";
  std::error_code ec;
  // The old reply goes first, so that an earlier "true" cannot be taken for this answer.
  fs::remove(out, ec);
  const int rc = RunLogged({kDbusSend, "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                           out.string());
  return rc == 0 && ReadText(out).find("boolean true") != std::string::npos;
}

}  // namespace pelorvane::testing
