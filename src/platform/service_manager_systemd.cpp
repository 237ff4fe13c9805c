// The service manager's units of systemd: the unit text, its ExecStart= in
// systemd's quoting and back, and systemctl's answers.
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

#include <charconv>
#include <thread>

#include "base/files.h"
#include "base/utf8.h"
#include "platform/command_line.h"
#include "platform/elevation.h"
#include "platform/service_manager.h"

namespace pelorvane::platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The pause between two looks in controlUnit, where each look runs systemctl once.
constexpr Duration kUnitPoll = 50ms;
// What systemctl may print before its answer is refused.
constexpr size_t kMaxSystemctlOutput = 256 * 1024;
// A unit stops within this, or systemd kills it.
constexpr int kStopTimeoutSeconds = 30;

// Checks the user name and also the runtime directory, since both go into the unit text unquoted.
// Without "/", "." or a line break, the value stays one path component and cannot begin another
// unit line.
bool validUserName(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One word of a command line: quotes, C escapes, "%%" and "$$"; none for
// a specifier, a variable or an escape this manager does not write.
std::optional<std::string> unquoteWord(std::string_view raw) {
  // Undoes QuoteSystemdArg and accepts a little more, such as single quotes and "\s", because the
  // unit file may have been edited by hand. Quotes may open and close inside a word: a"b c"d gives
  // "ab cd".
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < raw.size(); i++) {
    const char c = raw[i];
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else if (c == '\\') {
      if (++i >= raw.size()) return std::nullopt;
      switch (raw[i]) {
        case '\\': out.push_back('\\'); break;
        case '"': out.push_back('"'); break;
        case '\'': out.push_back('\''); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case 's': out.push_back(' '); break;
        case 'x': {
          // i stands on the "x", so both digits must lie at i + 1 and i + 2. For \x0a the size is
          // 4 and i is 1, which fits; \x0 has size 3 and is refused.
          if (i + 2 >= raw.size()) return std::nullopt;
          const int hi = hexDigit(raw[i + 1]), lo = hexDigit(raw[i + 2]);
          // \x00 is refused because a program argument ends at its first NUL byte.
          if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
          out.push_back(char(hi * 16 + lo));
          i += 2;
          break;
        }
        default: return std::nullopt;
      }
    } else if (c == '%' || c == '$') {
      // Only the doubled form is a literal: "%%" gives "%", while "%n" or "$HOME" would be
      // expanded by systemd, so its real value is not known here.
      if (i + 1 >= raw.size() || raw[i + 1] != c) return std::nullopt;
      out.push_back(c);
      i++;
    } else {
      out.push_back(c);
    }
  }
  if (quote != 0) return std::nullopt;
  return out;
}

// Splits at blanks outside quotes (an escaped character never splits).
std::optional<std::vector<std::string_view>> rawWords(std::string_view line) {
  // The words are views into line with their quotes and escapes still in place, so line's text
  // must outlive them; unquoteWord decodes each one later.
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i >= line.size()) break;
    const size_t from = i;
    char quote = 0;
    while (i < line.size()) {
      const char c = line[i];
      if (c == '\\') {
        // Steps over the backslash and the character after it. When the backslash comes last, i
        // ends one past the size (for "a\" of size 2, i goes from 1 to 3), which the check after
        // the loop refuses.
        i += 2;
        continue;
      }
      if (quote == 0 && (c == ' ' || c == '\t')) break;
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (c == quote) {
        quote = 0;
      }
      i++;
    }
    // Refuses a quote that never closes and a trailing backslash; this also keeps the substr below
    // within the line.
    if (quote != 0 || i > line.size()) return std::nullopt;
    words.push_back(line.substr(from, i - from));
  }
  return words;
}

// The whole text must be a decimal number that fits: empty text, a sign, trailing characters and
// overflow give none.
std::optional<uint64_t> parseU64(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Uses lstat, so a symbolic link in place of the runtime folder does not count as systemd running,
// and the registration files are used instead.
ServiceManager ServiceManager::ForRoots(const SystemRoots& roots) {
  struct stat st {};
  if (::lstat(roots.systemdRuntime.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return ServiceManager(roots.serviceRegistry, SystemdUnits{roots.systemdUnits, roots.systemctl});
  }
  return ServiceManager(roots.serviceRegistry);
}

// The quotes are written even when they are not needed, so an empty argument survives as "" and a
// blank does not split one. For example, 50% "x" becomes "50%% \"x\"". A new escape here must also
// be known to unquoteWord, or queryUnit can no longer read the command line back.
std::string QuoteSystemdArg(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and
        // get escaped as control characters. A line break becomes \x0a, which keeps ExecStart= on
        // one line.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// A path a unit names as it stands: absolute, of characters that systemd
// neither unquotes nor expands.
bool plainUnitPath(std::string_view p) {
  // The leading "/" also rules out the "-" and "+" prefixes that systemd gives a meaning in
  // ReadWritePaths=. A blank would split the value into two paths.
  if (p.empty() || p[0] != '/' || p.size() > 4096) return false;
  return std::all_of(p.begin(), p.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+' || c == '@' || c == ',' || c == '=';
  });
}

}  // namespace

// Quotes only argv. The description, user, folder name and paths are put in as they stand, so they
// have to be checked before this call, as createUnit does for those in runAs.
std::string SystemdUnitText(std::string_view description, const std::vector<std::string>& argv,
                            const ServiceRunAs& runAs) {
  std::string exec;
  for (const std::string& a : argv) {
    if (!exec.empty()) exec.push_back(' ');
    exec += QuoteSystemdArg(a);
  }
  // With Type=notify the unit stays "activating" until the service sends READY=1 (see
  // NotifyServiceReady), and NotifyAccess=main accepts that message from the main process only. A
  // service that never sends it does not reach "running".
  std::string text = fmt::format(
      "[Unit]\nDescription={}\nWants=network-online.target\nAfter=network-online.target\n\n"
      "[Service]\nType=notify\nNotifyAccess=main\nExecStart={}\n",
      description, exec);
  // The group takes the user's name, so a group of that name must exist; EnsureServiceUser has
  // useradd make one with --user-group.
  if (!runAs.user.empty()) text += fmt::format("User={}\nGroup={}\n", runAs.user, runAs.user);
  if (!runAs.runtimeDirectory.empty()) text += fmt::format("RuntimeDirectory={}\n", runAs.runtimeDirectory);
  text +=
      "CapabilityBoundingSet=\nAmbientCapabilities=\nNoNewPrivileges=yes\nProtectSystem=strict\nProtectHome=yes\n"
      "PrivateTmp=yes\n";
  // These lines are the exceptions to ProtectSystem=strict above. Without the "-" prefix, a listed
  // folder that is missing when the unit starts makes the start fail.
  for (const std::string& p : runAs.readWritePaths) text += fmt::format("ReadWritePaths={}\n", p);
  // A clean exit or a systemctl stop does not trigger the restart; a crash or a failing exit code
  // does, after 5 seconds.
  text += fmt::format(
      "Restart=on-failure\nRestartSec=5\nTimeoutStopSec={}\n\n"
      "[Install]\nWantedBy=multi-user.target\n",
      kStopTimeoutSeconds);
  return text;
}

Status NotifyServiceReady() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return Ok();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t n = std::strlen(path);
  // Leaves room for a closing NUL: with Linux's 108-byte sun_path, the longest address taken is
  // 107 bytes.
  if (n >= sizeof addr.sun_path || (path[0] != '/' && path[0] != '@')) return Fail("invalid NOTIFY_SOCKET");
  std::memcpy(addr.sun_path, path, n);
  if (path[0] == '@') addr.sun_path[0] = '\0';  // an abstract address
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(PathError("socket", path, errno));
  constexpr std::string_view kReady = "READY=1";
  // The length counts only the n bytes of the address. For an abstract address every counted byte
  // belongs to the name, so passing the full structure size would add zeros and address another
  // socket.
  if (::sendto(fd.get(), kReady.data(), kReady.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
               socklen_t(offsetof(sockaddr_un, sun_path) + n)) < 0) {
    return Fail(PathError("notify", path, errno));
  }
  return Ok();
}

// Walks the text line by line, remembers the current section and keeps the last valid ExecStart=
// value, then splits it into raw words and unquotes each. Doubt gives none, which queryUnit turns
// into an empty command line.
std::optional<std::vector<std::string>> SystemdExecStart(std::string_view unitText) {
  std::string_view section;
  bool hasExec = false;
  std::string_view exec;
  while (!unitText.empty()) {
    const size_t nl = unitText.find('\n');
    std::string_view line = utf8::TrimSpace(unitText.substr(0, nl));
    unitText = nl == std::string_view::npos ? std::string_view() : unitText.substr(nl + 1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // A trailing backslash joins the next line to this one, so reading lines singly would misjudge
    // both. It is refused in any section, though not in a comment, which is skipped above.
    if (line.back() == '\\') return std::nullopt;
    if (line.front() == '[' && line.back() == ']') {
      section = line;
      continue;
    }
    if (section != "[Service]") continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || utf8::TrimSpace(line.substr(0, eq)) != "ExecStart") continue;
    std::string_view value = utf8::TrimSpace(line.substr(eq + 1));
    if (value.empty()) {
      hasExec = false;  // an empty assignment clears the list
      continue;
    }
    // A second value is refused unless an empty assignment came between them: "ExecStart=/a",
    // "ExecStart=", "ExecStart=/b" gives /b.
    if (hasExec) return std::nullopt;
    hasExec = true;
    exec = value;
  }
  // No argument can hold a NUL byte.
  if (!hasExec || exec.find('\0') != std::string_view::npos) return std::nullopt;
  auto words = rawWords(exec);
  // Each raw word holds at least one character, so once the list is known not to be empty, the
  // first word has a first character to test below.
  if (!words || words->empty()) return std::nullopt;
  // "@", "-", ":", "+", "!" and "|" in front of the program change how it runs.
  if (std::string_view("@-:+!|").find((*words)[0][0]) != std::string_view::npos) return std::nullopt;
  std::vector<std::string> argv;
  for (std::string_view w : *words) {
    auto word = unquoteWord(w);
    if (!word) return std::nullopt;
    argv.push_back(std::move(*word));
  }
  return argv;
}

// The "=" must follow the key directly, so a longer key with the same beginning does not match.
// The first match wins, and "DropInPaths=" reads the same as a missing line.
std::string SystemdShowValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return std::string(utf8::TrimSpace(line.substr(key.size() + 1)));
    }
  }
  return {};
}

// Needs a manager built with systemd's units, since systemd_ is read unchecked; the same holds for
// systemctl below.
fs::path ServiceManager::unitPath(std::string_view name) const {
  return systemd_->unitDir / (std::string(name) + ".service");
}

// Runs systemctl with args and returns its output. On failure the error names the arguments and,
// when systemctl printed something, includes that text.
Result<std::string> ServiceManager::systemctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{systemd_->systemctl.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ElevationOptions direct;
  direct.asRoot = true;
  direct.maxOutputBytes = kMaxSystemctlOutput;
  ElevatedOutcome out = RunElevated(argv, direct);
  std::string joined;
  for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
  if (out.err) {
    const std::string_view said = utf8::TrimSpace(out.output);
    return Fail(said.empty() ? Error::Wrap(out.err, fmt::format("systemctl {}", joined))
                             : Error(fmt::format("systemctl {}: {}: {}", joined, out.err, said)));
  }
  return out.output;
}

// Asks for all properties in one call, so they describe one moment. systemctl show also answers
// for an unknown unit, so "not installed" is read from LoadState and not from a failure.
Result<ServiceStatus> ServiceManager::queryUnit(std::string_view name) const {
  const std::string unit = std::string(name) + ".service";
  auto shown = systemctl(
      {"show", "--property=LoadState,ActiveState,SubState,MainPID,UnitFileState,FragmentPath,DropInPaths", unit});
  if (!shown) return Fail(shown.error());
  ServiceStatus st;
  const std::string load = SystemdShowValue(*shown, "LoadState");
  // An answer without LoadState is an error and not "not installed"; otherwise createUnit would go
  // on to write the unit on the strength of it.
  if (load.empty()) return Failf("systemctl show {}: no LoadState", unit);
  if (load == "not-found") return st;
  st.installed = true;

  const std::string active = SystemdShowValue(*shown, "ActiveState");
  // "activating" also covers the pause before an automatic restart, so a service that keeps
  // crashing can read as "starting".
  st.state = active == "active" || active == "reloading" ? ServiceRunState::Running
             : active == "activating"                    ? ServiceRunState::StartPending
             : active == "deactivating"                  ? ServiceRunState::StopPending
             : active == "inactive" || active == "failed" ? ServiceRunState::Stopped
                                                          : ServiceRunState::Paused;  // read as "unknown"
  if (st.state != ServiceRunState::Stopped) {
    st.pid = uint32_t(parseU64(SystemdShowValue(*shown, "MainPID")).value_or(0));
  }
  const std::string file = SystemdShowValue(*shown, "UnitFileState");
  // Masked is tested first, and the prefix also matches "masked-runtime". Whatever is neither
  // masked nor enabled, such as "disabled" or "static", reads as manual.
  st.startType = load == "masked" || file.starts_with("masked") ? ServiceStartType::Disabled
                 : file == "enabled" || file == "enabled-runtime" ? ServiceStartType::Automatic
                                                                  : ServiceStartType::Manual;

  // The command line of the unit file itself; a unit that drop-ins change,
  // or one this manager cannot read back, has none and so matches nothing.
  const std::string fragment = SystemdShowValue(*shown, "FragmentPath");
  if (!fragment.empty() && SystemdShowValue(*shown, "DropInPaths").empty()) {
    // A file that cannot be read leaves the command line empty and the query still succeeds.
    // Otherwise the arguments are joined in the Windows quoting, the form createUnit takes them
    // in.
    if (auto text = ReadFileBounded(fragment, kMaxServiceFileBytes)) {
      if (auto argv = SystemdExecStart(*text)) st.commandLine = JoinWindowsCommandLine(*argv);
    }
  }
  return st;
}

// All checks, including the query for an existing unit, come before the first write, so a refused
// call leaves nothing behind. Later failures go through undo.
Status ServiceManager::createUnit(std::string_view name, std::string_view commandLine, ServiceStartType startType,
                                  const ServiceRunAs& runAs) {
  if (!runAs.user.empty() && !validUserName(runAs.user)) return Failf("invalid service user {:?}", runAs.user);
  if (!runAs.runtimeDirectory.empty() && !validUserName(runAs.runtimeDirectory)) {
    return Failf("invalid runtime directory {:?}", runAs.runtimeDirectory);
  }
  for (const std::string& p : runAs.readWritePaths) {
    if (!plainUnitPath(p)) return Failf("invalid writable folder {:?}", p);
  }
  const std::vector<std::string> argv = SplitWindowsCommandLine(commandLine);
  // The program must be an absolute path, as no search path is applied here.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return Fail("invalid service command line");
  auto existing = queryUnit(name);
  if (!existing) return Fail(existing.error());
  if (existing->installed) return Fail(Error::Detailed(ErrServiceExists, name));
  const std::string unit = std::string(name) + ".service";
  if (auto st = MkdirAll(systemd_->unitDir, 0755); !st) return st;
  if (auto st = WriteFileAtomic(unitPath(name), SystemdUnitText(name, argv, runAs), 0644); !st) return st;
  // Takes the unit file away again and has systemd forget it. Failures here are ignored so that
  // the caller gets the error that led here.
  auto undo = [&](const Error& e) {
    (void)RemoveFile(unitPath(name));
    (void)systemctl({"daemon-reload"});
    return Fail(e);
  };
  // systemd must load the new file before the unit is enabled or started. Enabling then links it
  // to multi-user.target, as its [Install] section says; other start types leave it unlinked.
  if (auto r = systemctl({"daemon-reload"}); !r) return undo(r.error());
  if (startType == ServiceStartType::Automatic) {
    if (auto r = systemctl({"enable", unit}); !r) return undo(r.error());
  }
  return Ok();
}

// The order matters: disable comes first, while the unit file with its [Install] section is still
// there, then the file goes, then the reload drops it from systemd. A file that is already gone is
// no error.
Status ServiceManager::deleteUnit(std::string_view name) {
  auto st = queryUnit(name);
  if (!st) return Fail(st.error());
  if (!st->installed) return Fail(Error::Detailed(ErrServiceNotInstalled, name));
  const std::string unit = std::string(name) + ".service";
  if (auto r = systemctl({"disable", unit}); !r) return Fail(r.error());
  if (auto rm = RemoveFile(unitPath(name)); !rm && !errors::Is(rm.error(), ErrNotExist)) return rm;
  if (auto r = systemctl({"daemon-reload"}); !r) return Fail(r.error());
  (void)systemctl({"reset-failed", unit});  // a failed unit is remembered otherwise
  return Ok();
}

Status ServiceManager::controlUnit(std::string_view name, std::string_view verb, ServiceRunState want,
                                   Duration wait) {
  if (auto r = systemctl({std::string(verb), std::string(name) + ".service"}); !r) return Fail(r.error());
  // The wait begins after systemctl has returned, and systemctl itself normally waits for its job,
  // so the whole call can take longer than wait. The steady clock keeps changes of the system time
  // out of it.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto now = queryUnit(name);
    // A failed query is not returned but tried again until the deadline. As the deadline is tested
    // after the query, a wait of zero still looks once.
    if (now && now->state == want) return Ok();
    if (std::chrono::steady_clock::now() >= deadline) {
      return Failf("service {} did not reach {} in time", std::string(name), ServiceRunStateText(want));
    }
    std::this_thread::sleep_for(kUnitPoll);
  }
}

}  // namespace pelorvane::platform
