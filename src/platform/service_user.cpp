/*
 * Manages the system account the service runs under and moves the process into it. Looking up,
 * making and removing the account all read the user database afresh and accept an existing account
 * only when its ids and comment mark it as the service's own; changes go through useradd and
 * userdel. The drop takes the ids such a lookup returns, gives up root and then checks the result
 * from the process's own state. It cannot be undone, so work that needs root has to come before
 * it.
 */
#include "platform/service_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/files.h"

namespace pelorvane::platform {

namespace {

using namespace std::chrono_literals;

// useradd and userdel fail with these while another one holds the user files.
constexpr int kUserFilesBusy1 = 1;
constexpr int kUserFilesBusy10 = 10;
constexpr int kUserToolTries = 20;
constexpr auto kUserToolRetry = 250ms;
// System users are below this (login.defs SYS_UID_MAX on Debian).
constexpr uid_t kSystemUidLimit = 1000;

// The first character cannot be "-", so the name cannot be taken for an option when it is passed
// to useradd or userdel.
bool validName(std::string_view n) {
  if (n.empty() || n.size() > 32) return false;
  if (!((n[0] >= 'a' && n[0] <= 'z') || n[0] == '_')) return false;
  for (char c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

struct Found {
  bool exists = false;
  ServiceUser user;
  std::string comment;
};

// A user that does not exist is a result with exists false, not an error; errors are kept for a
// bad name or a failed lookup.
Result<Found> find(std::string_view name) {
  if (!validName(name)) return Failf("invalid service user name {:?}", std::string(name));
  passwd pw{};
  passwd* got = nullptr;
  std::vector<char> buf(16384);
  const std::string n(name);
  const int rc = ::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &got);
  // Some user databases report a missing user as ENOENT or ESRCH instead of a plain 0 without an
  // entry.
  if (rc != 0 && rc != ENOENT && rc != ESRCH) return Fail(PathError("look up user", n, rc));
  Found f;
  if (!got) return f;
  f.exists = true;
  f.user = ServiceUser{n, pw.pw_uid, pw.pw_gid};
  // pw's strings point into buf, which ends with this call, so the comment is copied out.
  f.comment = pw.pw_gecos ? pw.pw_gecos : "";
  return f;
}

// Guards against using or deleting an account that merely has the same name. A uid of 999 with the
// right comment passes; 1000 does not.
Status ours(const Found& f) {
  if (f.user.uid == 0 || f.user.gid == 0 || f.user.uid >= kSystemUidLimit || f.comment != kServiceUserComment) {
    return Failf("user {} exists and is not the relay service's own", f.user.name);
  }
  return Ok();
}

// Runs a user tool with a fixed environment, its output dropped; its exit code.
Result<int> runTool(const std::vector<std::string>& argv) {
  // The pointers refer to argv's own strings, which outlive the spawn, and the list must end with
  // a null pointer.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The tool gets this PATH and nothing else of the caller's environment. posix_spawn does not
  // search it, so argv[0] must be a full path.
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* env[] = {path, nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(PathError("start", argv[0], rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(PathError("wait", argv[0], errno));
  }
  // Death by a signal has no exit code and is an error; a nonzero exit code is returned for
  // runToolRetrying to judge.
  if (!WIFEXITED(status)) return Failf("{} killed by signal {}", argv[0], WTERMSIG(status));
  return WEXITSTATUS(status);
}

Status runToolRetrying(const std::vector<std::string>& argv) {
  for (int i = 0;; i++) {
    auto code = runTool(argv);
    if (!code) return Fail(code.error());
    if (*code == 0) return Ok();
    // Only the two busy codes are tried again; another code, or the 20th try (i = 19), ends with
    // an error.
    if ((*code != kUserFilesBusy1 && *code != kUserFilesBusy10) || i + 1 >= kUserToolTries) {
      return Failf("{} failed: exit status {}", argv[0], *code);
    }
    std::this_thread::sleep_for(kUserToolRetry);
  }
}

}  // namespace

// A variable that is unset or holds an invalid name gives the default name without an error.
std::string ServiceUserName() {
  const char* v = std::getenv(std::string(kServiceUserVar).c_str());
  if (v && validName(v)) return v;
  return std::string(kDefaultServiceUser);
}

Result<ServiceUser> LookupServiceUser(std::string_view name) {
  auto f = find(name);
  if (!f) return Fail(f.error());
  if (!f->exists) return Failf("service user {} does not exist", std::string(name));
  if (auto st = ours(*f); !st) return Fail(st.error());
  return f->user;
}

// Can be called again: an existing account is not changed, only checked. The final lookup reads
// the ids the system assigned and refuses a foreign account.
Result<ServiceUser> EnsureServiceUser(std::string_view name) {
  auto f = find(name);
  if (!f) return Fail(f.error());
  if (!f->exists) {
    if (auto st = runToolRetrying({"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                                   "/nonexistent", "--shell", "/usr/sbin/nologin", "--comment",
                                   std::string(kServiceUserComment), std::string(name)});
        !st) {
      return Fail(Error::Wrap(st.error(), fmt::format("make service user {}", name)));
    }
  }
  return LookupServiceUser(name);
}

Status RemoveServiceUser(std::string_view name) {
  auto f = find(name);
  if (!f) return Fail(f.error());
  if (!f->exists) return Ok();
  // Must come before userdel, or another's account of that name would be deleted.
  if (auto st = ours(*f); !st) return st;
  if (auto st = runToolRetrying({"/usr/sbin/userdel", std::string(name)}); !st) {
    return Fail(Error::Wrap(st.error(), fmt::format("remove service user {}", name)));
  }
  return Ok();
}

Result<uint64_t> EffectiveCapabilities() {
  auto text = ReadFileBounded("/proc/self/status", 64 * 1024);
  if (!text) return Fail(text.error());
  const size_t at = text->find("\nCapEff:");
  if (at == std::string::npos) return Fail("no CapEff in /proc/self/status");
  // The search text is 8 characters long with its line break, so the number starts there; strtoull
  // skips the tab. "CapEff:" followed by 0000000000000400 gives 0x400.
  return std::strtoull(text->c_str() + at + 8, nullptr, 16);
}

Status DropToServiceUser(const ServiceUser& user) {
  if (user.uid == 0 || user.gid == 0) return Fail("the service user must not be root");
  // A process that systemd already started as the user skips the switch but still goes through the
  // checks below.
  if (::geteuid() == 0 || ::getuid() == 0) {
    // Groups go first, then the gid, then the uid: once the uid is no longer 0, the process may
    // not change its groups. Setting the real, effective and saved ids together leaves no old id
    // to return to.
    if (::setgroups(0, nullptr) != 0) return Fail(PathError("setgroups", user.name, errno));
    if (::setresgid(user.gid, user.gid, user.gid) != 0) return Fail(PathError("setgid", user.name, errno));
    if (::setresuid(user.uid, user.uid, user.uid) != 0) return Fail(PathError("setuid", user.name, errno));
  }
  // From here on, a set-uid program started by this process or its children gains no rights; the
  // flag cannot be cleared.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Fail(PathError("no new privileges", user.name, errno));
  uid_t r = 0, e = 0, s = 0;
  gid_t gr = 0, ge = 0, gs = 0;
  if (::getresuid(&r, &e, &s) != 0 || ::getresgid(&gr, &ge, &gs) != 0) return Fail("read ids after the drop");
  if (r != user.uid || e != user.uid || s != user.uid || gr != user.gid || ge != user.gid || gs != user.gid) {
    return Failf("not running as service user {}", user.name);
  }
  gid_t groups[64];
  const int n = ::getgroups(64, groups);
  if (n < 0) return Fail(PathError("getgroups", user.name, errno));
  for (int i = 0; i < n; i++) {
    // The user's own group may appear in the list. More than 64 groups make getgroups fail, which
    // is an error too.
    if (groups[i] != user.gid) return Failf("supplementary groups left after the drop to {}", user.name);
  }
  // No way back.
  if (::setuid(0) == 0) return Fail("root could be regained after the drop");
  auto caps = EffectiveCapabilities();
  if (!caps) return Fail(caps.error());
  if (*caps != 0) return Failf("capabilities left after the drop: {:x}", *caps);
  return Ok();
}

}  // namespace pelorvane::platform
