/*
 * Registers, starts, stops and queries services, either through systemd units or, when systemd_ is
 * false, through two small text files per service in dir_. In the file mode the ".service" file
 * says what to run and the ".state" file says which process was last reported and in what state.
 * Start launches the program with SpawnDetached and records it as starting; later reports go
 * through ReportState. Query checks the record against /proc before believing it, and Start and
 * Stop poll Query until the wanted state shows or the wait runs out.
 */
#include "platform/service_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/utf8.h"
#include "platform/command_line.h"

namespace pelorvane::platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const Error ErrServiceNotInstalled = Error::New("service does not exist");
const Error ErrServiceExists = Error::New("service already exists");

namespace {

// Pause between two polls in Start and Stop; a wait can overrun its deadline by about this much.
constexpr Duration kPoll = 50ms;

// Names become file names under dir_, so a slash must not get through: 1 to 64 ASCII letters,
// digits, '-', '_' or '.'.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// "key=value" lines; unknown keys are ignored.
std::string lineValue(std::string_view text, std::string_view key) {
  // The first matching line wins and the value runs to the end of its line, further '=' signs
  // included: "command_line=/opt/a --x=1" gives "/opt/a --x=1". A missing key and an empty value
  // both give "".
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
  }
  return {};
}

std::optional<uint64_t> parseU64(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: "12x", "-1", an empty text and a number beyond 64 bits all give
  // none.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Field 22 of /proc/<pid>/stat (the start time in clock ticks) and whether
// the process is a zombie; none when it is gone.
struct ProcInfo {
  uint64_t startTime = 0;
  bool zombie = false;
};
std::optional<ProcInfo> procInfo(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = ReadFileBounded(fs::path("/proc") / std::to_string(pid) / "stat", 4096);
  if (!text) return std::nullopt;
  // The name in parentheses may hold blanks: fields start after the last ')'.
  size_t close = text->rfind(')');
  // With "42 (a) b) S 1 ..." the last ')' is the one before " S", and skipping two characters
  // lands on the state.
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 2);
  std::vector<std::string_view> fields;
  while (!rest.empty()) {
    size_t sp = rest.find(' ');
    fields.push_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest = rest.substr(sp + 1);
  }
  // fields[0] is field 3 (the state); field 22 is fields[19].
  if (fields.size() < 20) return std::nullopt;
  ProcInfo info;
  info.zombie = fields[0] == "Z" || fields[0] == "X";
  // An unreadable start time becomes 0, which cannot equal a recorded nonzero one, so Query then
  // treats the process as a different one.
  info.startTime = parseU64(fields[19]).value_or(0);
  return info;
}

// The ".state" file once parsed. The start time counts from boot, so it identifies a process only
// together with the boot id.
struct StateRecord {
  ServiceRunState state = ServiceRunState::Stopped;
  pid_t pid = 0;
  uint64_t startTime = 0;
  std::string bootID;
};

// This boot's id (a random UUID the kernel draws at boot); "" when unknown.
std::string currentBootID() {
  auto text = ReadFileBounded("/proc/sys/kernel/random/boot_id", 128);
  if (!text) return {};
  return std::string(utf8::TrimSpace(*text));
}

std::optional<ServiceRunState> parseState(std::string_view s) {
  // Searches the texts of ServiceRunStateText, so writing and reading the state file cannot drift
  // apart; a new state has to be added to this list as well.
  for (ServiceRunState st : {ServiceRunState::Stopped, ServiceRunState::StartPending, ServiceRunState::StopPending,
                             ServiceRunState::Running, ServiceRunState::Paused}) {
    if (ServiceRunStateText(st) == s) return st;
  }
  return std::nullopt;
}

}  // namespace

// These texts are also the stored form in the state file: after a change, older records no longer
// parse and Query takes them as stopped.
std::string_view ServiceRunStateText(ServiceRunState s) {
  switch (s) {
    case ServiceRunState::Stopped: return "stopped";
    case ServiceRunState::StartPending: return "starting";
    case ServiceRunState::StopPending: return "stopping";
    case ServiceRunState::Running: return "running";
    case ServiceRunState::Paused: return "paused";
  }
  return "stopped";
}

// Stored in the registration file and compared there by literal text in Query, which takes
// anything but "automatic" and "disabled" as manual.
std::string_view ServiceStartTypeText(ServiceStartType t) {
  switch (t) {
    case ServiceStartType::Automatic: return "automatic";
    case ServiceStartType::Manual: return "manual";
    case ServiceStartType::Disabled: return "disabled";
  }
  return "manual";
}

bool ProcessAlive(pid_t pid) {
  auto info = procInfo(pid);
  // A zombie has ended and merely waits to be reaped, so it counts as not alive.
  return info && !info->zombie;
}

fs::path ServiceManager::registrationPath(std::string_view name) const {
  return dir_ / (std::string(name) + ".service");
}
fs::path ServiceManager::statePath(std::string_view name) const { return dir_ / (std::string(name) + ".state"); }

Result<ServiceStatus> ServiceManager::Query(std::string_view name) const {
  if (!validName(name)) return Failf("invalid service name {:?}", std::string(name));
  if (systemd_) return queryUnit(name);
  ServiceStatus st;
  auto reg = ReadFileBounded(registrationPath(name), kMaxServiceFileBytes);
  if (!reg) {
    // No registration is an answer, not an error: the untouched status goes back and callers look
    // at its installed flag.
    if (errors::Is(reg.error(), ErrNotExist)) return st;
    return Fail(reg.error());
  }
  st.installed = true;
  st.commandLine = lineValue(*reg, "command_line");
  const std::string type = lineValue(*reg, "start_type");
  st.startType = type == "automatic"  ? ServiceStartType::Automatic
                 : type == "disabled" ? ServiceStartType::Disabled
                                      : ServiceStartType::Manual;

  auto state = ReadFileBounded(statePath(name), kMaxServiceFileBytes);
  if (!state) {
    if (errors::Is(state.error(), ErrNotExist)) return st;
    return Fail(state.error());
  }
  StateRecord rec;
  // Damaged fields fall back to harmless values: an unknown state reads as stopped, and a bad pid
  // becomes 0, for which procInfo finds no process.
  rec.state = parseState(lineValue(*state, "state")).value_or(ServiceRunState::Stopped);
  rec.pid = pid_t(parseU64(lineValue(*state, "pid")).value_or(0));
  rec.startTime = parseU64(lineValue(*state, "start_time")).value_or(0);
  rec.bootID = lineValue(*state, "boot_id");
  if (rec.state == ServiceRunState::Stopped) return st;
  // A record of an earlier boot, a recorded process that is gone, or a new
  // process under its number, is no service.
  if (rec.bootID != currentBootID()) return st;
  auto info = procInfo(rec.pid);
  // A record with start_time=5000 whose pid now belongs to a process started at 9000 is stale. A
  // recorded 0 means the start time was unknown, and the pid alone decides.
  if (!info || info->zombie || (rec.startTime != 0 && info->startTime != rec.startTime)) return st;
  st.state = rec.state;
  st.pid = uint32_t(rec.pid);
  return st;
}

Status ServiceManager::Create(std::string_view name, std::string_view commandLine, ServiceStartType startType,
                              const ServiceRunAs& runAs) {
  if (!validName(name)) return Failf("invalid service name {:?}", std::string(name));
  // A line break would let the command line add further "key=value" lines to the registration. The
  // explicit length 3 keeps the zero byte in the set, which a plain literal would cut off.
  if (commandLine.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos ||
      utf8::TrimSpace(commandLine).empty()) {
    return Fail("invalid service command line");
  }
  if (systemd_) return createUnit(name, commandLine, startType, runAs);
  if (auto st = MkdirAll(dir_, 0755); !st) return st;
  if (Exists(registrationPath(name))) return Fail(Error::Detailed(ErrServiceExists, name));
  const std::string text =
      fmt::format("command_line={}\nstart_type={}\n", commandLine, ServiceStartTypeText(startType));
  (void)RemoveFile(statePath(name));
  // Written after any leftover state file is removed, so a new registration does not take over the
  // record of an earlier service of the same name.
  return WriteFileAtomic(registrationPath(name), text, 0644);
}

Status ServiceManager::Delete(std::string_view name) {
  if (!validName(name)) return Failf("invalid service name {:?}", std::string(name));
  if (systemd_) return deleteUnit(name);
  if (!Exists(registrationPath(name))) return Fail(Error::Detailed(ErrServiceNotInstalled, name));
  // The registration goes first: once it is gone Query reports the service as not installed, even
  // if its state file stays behind. A running process is not stopped here.
  if (auto st = RemoveFile(registrationPath(name)); !st) return st;
  (void)RemoveFile(statePath(name));
  return Ok();
}

Status ServiceManager::ReportState(std::string_view name, ServiceRunState state, pid_t pid) {
  if (!validName(name)) return Failf("invalid service name {:?}", std::string(name));
  if (systemd_) return Ok();
  uint64_t start = 0;
  // Start time and boot id are stored beside the pid so that Query can later tell this process
  // from another one under the same number.
  if (auto info = procInfo(pid)) start = info->startTime;
  const std::string text = fmt::format("state={}\npid={}\nstart_time={}\nboot_id={}\n", ServiceRunStateText(state),
                                       state == ServiceRunState::Stopped ? 0 : pid, start, currentBootID());
  // Unsynced writing is enough: after a crash of the machine the boot id differs, which voids the
  // record anyway.
  return WriteFileAtomic(statePath(name), text, AtomicWriteOptions{.mode = 0644, .sync = false});
}

Status ServiceManager::Start(std::string_view name, Duration wait) {
  auto st = Query(name);
  if (!st) return Fail(st.error());
  if (!st->installed) return Fail(Error::Detailed(ErrServiceNotInstalled, name));
  if (st->state == ServiceRunState::Running) return Ok();
  if (st->startType == ServiceStartType::Disabled) return Failf("service {} is disabled", std::string(name));
  if (systemd_) return controlUnit(name, "start", ServiceRunState::Running, wait);
  // Any other state means a live process exists already, so no second one is spawned and the loop
  // below just waits for it to report running.
  if (st->state == ServiceRunState::Stopped) {
    std::vector<std::string> argv = SplitWindowsCommandLine(st->commandLine);
    if (argv.empty()) return Fail("invalid service command line");
    // Recorded before the program runs, so its own "running" report comes after.
    auto pid = SpawnDetached(argv, [&](pid_t p) { return ReportState(name, ServiceRunState::StartPending, p); });
    if (!pid) return Fail(Error::Wrap(pid.error(), fmt::format("start service {}", name)));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // A failed Query is not final and is retried until the deadline. Stopped is final, because the
    // starting record was written before the program ran, so its process has ended or reported
    // stopped. The deadline is tested last, so even a zero wait looks once.
    auto now = Query(name);
    if (now && now->state == ServiceRunState::Running) return Ok();
    if (now && now->state == ServiceRunState::Stopped) return Failf("service {} ended while starting", std::string(name));
    if (std::chrono::steady_clock::now() >= deadline) {
      return Failf("service {} did not reach running in time", std::string(name));
    }
    std::this_thread::sleep_for(kPoll);
  }
}

Status ServiceManager::Stop(std::string_view name, Duration wait) {
  auto st = Query(name);
  if (!st) return Fail(st.error());
  if (!st->installed) return Fail(Error::Detailed(ErrServiceNotInstalled, name));
  if (st->state == ServiceRunState::Stopped) return Ok();
  if (systemd_) return controlUnit(name, "stop", ServiceRunState::Stopped, wait);
  const pid_t pid = pid_t(st->pid);
  // Query gives a pid only for a process it has just matched to the record, so this is never 0,
  // which would signal the caller's whole process group. ESRCH means it ended in between, which is
  // what Stop wants.
  if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) return Fail(PathError("kill", std::to_string(pid), errno));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto now = Query(name);
    // Reached when the process is gone or has itself reported stopped; the record is then
    // rewritten without a pid. If the wait runs out, the process is left running and no stronger
    // signal follows.
    if (now && now->state == ServiceRunState::Stopped) {
      (void)ReportState(name, ServiceRunState::Stopped, 0);
      return Ok();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Failf("service {} did not stop in time", std::string(name));
    }
    std::this_thread::sleep_for(kPoll);
  }
}

Status ServiceManager::Restart(std::string_view name, Duration wait) {
  if (systemd_) {
    auto st = Query(name);
    if (!st) return Fail(st.error());
    if (!st->installed) return Fail(Error::Detailed(ErrServiceNotInstalled, name));
    if (st->startType == ServiceStartType::Disabled) return Failf("service {} is disabled", std::string(name));
    return controlUnit(name, "restart", ServiceRunState::Running, wait);
  }
  // Stop and Start each get the full wait, so a wait of 10 seconds can take about 20.
  if (auto st = Stop(name, wait); !st) return st;
  return Start(name, wait);
}

// Forks twice so that the program is no child of the caller, which therefore cannot wait for it
// and follows it through /proc instead. Success means that exec worked, not that the program is
// ready. argv[0] must be a path, since execv does not search PATH.
Result<pid_t> SpawnDetached(const std::vector<std::string>& argv, const std::function<Status(pid_t)>& beforeExec) {
  if (argv.empty()) return Fail("empty command line");
  // Built before the fork, because a child forked from a threaded process should not allocate
  // memory. The pointers refer to argv's own strings, and execv needs the closing null.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return Fail(PathError("open", "/dev/null", errno));
  int fds[2];
  // This pipe carries the pid and then, if exec fails, an errno. Close-on-exec makes a successful
  // exec close the writing end, which the caller sees as end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(PathError("pipe", "", errno));
  UniqueFd rd(fds[0]), wr(fds[1]);
  // One byte on "go" lets the program start; end of file ends it unstarted.
  int gofds[2];  // a socket pair: sending never raises SIGPIPE
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gofds) != 0) return Fail(PathError("socketpair", "", errno));
  UniqueFd goRd(gofds[0]), goWr(gofds[1]);
  const pid_t child = ::fork();
  if (child < 0) return Fail(PathError("fork", argv[0], errno));
  if (child == 0) {
    // The middle process: a new session, then the service as its child,
    // reparented to init when this one exits.
    ::setsid();
    ::close(goWr.get());
    // The middle process has closed its copy of goWr by now; otherwise the grandchild would
    // inherit a writing end and never see end of file when the caller gives up.
    const pid_t grand = ::fork();
    if (grand == 0) {
      char go = 0;
      ssize_t got;
      while ((got = ::read(goRd.get(), &go, 1)) < 0 && errno == EINTR) {
      }
      if (got != 1) ::_exit(126);
      ::dup2(devnull.get(), 0);
      ::dup2(devnull.get(), 1);
      ::dup2(devnull.get(), 2);
      ::execv(args[0], args.data());
      int err = errno;
      (void)!::write(wr.get(), &err, sizeof err);
      ::_exit(127);
    }
    // A failed second fork sends -1 here, which the caller rejects as no process.
    int32_t msg[1] = {int32_t(grand)};
    (void)!::write(wr.get(), msg, sizeof msg);
    ::_exit(grand > 0 ? 0 : 1);
  }
  // The caller's own writing end has to go, or the last read below would wait forever after a
  // successful exec.
  wr.reset();
  goRd.reset();
  int status = 0;
  // Reaps the middle process so it does not stay a zombie. Its message is four bytes and fits the
  // pipe, so it can exit before anything is read.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int32_t grand = -1;
  ssize_t n = ::read(rd.get(), &grand, sizeof grand);
  if (n != sizeof grand || grand <= 0) return Failf("start {}: no process", argv[0]);
  // The grandchild is blocked on "go" at this point: its pid is known and its /proc entry exists,
  // so Start's callback can record the start time, which exec does not change.
  if (beforeExec) {
    if (auto st = beforeExec(pid_t(grand)); !st) return Fail(st.error());  // goWr closes: it ends unstarted
  }
  const char go = 1;
  // Sent after the pid was read, so an errno from a failed exec can only come second in the pipe.
  // If the grandchild has died meanwhile, the send fails instead of raising a signal.
  if (::send(goWr.get(), &go, 1, MSG_NOSIGNAL) != 1) return Fail(PathError("start", argv[0], errno));
  goWr.reset();
  // A failed exec writes its errno after the pid.
  int err = 0;
  // End of file gives 0 bytes and means exec succeeded; a full int is the errno of the failed one.
  n = ::read(rd.get(), &err, sizeof err);
  if (n == sizeof err) return Fail(PathError("exec", argv[0], err));
  return pid_t(grand);
}

}  // namespace pelorvane::platform
