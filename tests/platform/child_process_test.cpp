/*
 * Starts real programs through ChildProcess and checks what they can see, how they end and who
 * ends them. Most tests open the program themselves, make three pipes, hand both to Start and then
 * watch the child through its output, its wait status or its entry in /proc. The helper run does
 * all of that for programs that end by themselves; tests that need a living child call Start
 * directly with a long sleep. Processes that are not children of the test cannot be waited for, so
 * their end is polled in /proc.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace pelorvane::platform {
namespace {

// Returns only when no write end of the pipe is open any more, so it suits children that end. A
// signal during the read is retried; another error ends the loop and keeps what came so far.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

bool makePipes(ChildPipeSet& p) {
  return MakeChildPipe(p.stdinRead, p.stdinWrite) && MakeChildPipe(p.stdoutRead, p.stdoutWrite) &&
         MakeChildPipe(p.stderrRead, p.stderrWrite);
}

struct Ran {
  std::string out, err;
  int status = -1;
};

// Starts the program with a fresh set of pipes, closes its input and reads
// both outputs to their end.
Result<Ran> run(const std::string& program, const std::vector<std::string>& args,
                std::vector<std::string> env = {"PATH=/usr/bin:/bin"}, std::string workDir = {},
                std::string name = "child") {
  // The launch below carries only the descriptor's number, so this owner has to stay alive until
  // Start has returned.
  UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error("open " + program));
  ChildPipeSet p;
  if (!makePipes(p)) return Fail(Error("pipes"));
  ChildLaunch launch{fd.get(), name, args, std::move(env), std::move(workDir)};
  auto child = ChildProcess::Start(launch, p);
  if (!child) return Fail(child.error());
  // With the last write end closed the child reads end of file; a program that waits for input
  // would otherwise never end.
  p.stdinWrite.reset();
  Ran r;
  // Both outputs are drained at the same time. Read one after the other, a child that fills the
  // second pipe would block while this side still waits for the end of the first.
  std::thread errReader([&] { r.err = readAll(p.stderrRead.get()); });
  r.out = readAll(p.stdoutRead.get());
  errReader.join();
  r.status = (*child)->Wait();
  EXPECT_TRUE((*child)->Reaped());
  return r;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The shell prints its own pid, then fields 5 and 6 of its stat line, the process group and the
// session. Both equal the pid only if the child leads a new session.
TEST(ChildProcess, RunsAloneInItsOwnSessionWithOnlyItsPipes) {
  // A descriptor the parent leaves open without close-on-exec must not reach the child.
  UniqueFd leak(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leak);
  auto r = run("/bin/sh", {"-c", "echo $$; cut -d' ' -f5,6 /proc/$$/stat; ls /proc/$$/fd"});
  ASSERT_TRUE(r) << r.error().Message();
  auto w = words(r->out);
  ASSERT_GE(w.size(), 3u) << r->out;
  EXPECT_EQ(w[1], w[0]) << "process group";
  EXPECT_EQ(w[2], w[0]) << "session";
  // The words after the first three are the shell's open descriptors, so a leaked one would show
  // up here as an extra number.
  EXPECT_EQ(std::vector<std::string>(w.begin() + 3, w.end()), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_TRUE(ChildProcess::Succeeded(r->status));
}

TEST(ChildProcess, NameArgumentsEnvironmentAndFolderAreExactlyTheGivenOnes) {
  testing::TempDir dir;
  auto r = run("/bin/sh", {"-c", "tr '\\0' ' ' < /proc/$$/cmdline; echo; pwd; /usr/bin/env", "x y"},
               {"PATH=/usr/bin:/bin", "lower=1", "B=two words"}, dir.path().string(), "plugin-name");
  ASSERT_TRUE(r) << r.error().Message();
  std::istringstream in(r->out);
  std::string cmdline, pwd;
  std::getline(in, cmdline);
  std::getline(in, pwd);
  std::string env((std::istreambuf_iterator<char>(in)), {});
  // The kernel ends each argument with a NUL and tr turns it into a blank, hence the blank after
  // the last one. The name given at launch stands first, in place of the program's path.
  EXPECT_EQ(cmdline, "plugin-name -c tr '\\0' ' ' < /proc/$$/cmdline; echo; pwd; /usr/bin/env x y ");
  EXPECT_EQ(pwd, std::filesystem::canonical(dir.path()).string());
  // The shell adds its own PWD; nothing of the test's environment passes.
  EXPECT_NE(env.find("PATH=/usr/bin:/bin\n"), std::string::npos) << env;
  EXPECT_NE(env.find("lower=1\n"), std::string::npos) << env;
  EXPECT_NE(env.find("B=two words\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
}

TEST(ChildProcess, ExitStatusAndStartFailures) {
  auto r = run("/bin/sh", {"-c", "echo oops >&2; exit 3"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(WIFEXITED(r->status));
  EXPECT_EQ(WEXITSTATUS(r->status), 3);
  EXPECT_FALSE(ChildProcess::Succeeded(r->status));
  EXPECT_EQ(r->err, "oops\n");

  testing::TempDir dir;
  const auto script = dir.path() / "script";
  std::ofstream(script) << "#!/bin/sh\necho started\n";
  ::chmod(script.c_str(), 0700);
  auto s = run(script.string(), {});
  // The kernel starts the interpreter with a path to the descriptor, which is closed by then.
  // Start reports this as an error instead of handing out a child that ends at once.
  EXPECT_FALSE(s) << "a script cannot start from a close-on-exec descriptor";
  auto missingDir = run("/bin/true", {}, {}, (dir.path() / "missing").string());
  EXPECT_FALSE(missingDir);
}

// A zombie counts as gone, because a killed process stays in /proc until its parent reaps it. The
// name in brackets may hold blanks or brackets itself, so the state is found from the last one: in
// "812 (sleep) S" it is at 10 and the state at 12.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

TEST(ChildProcess, KillReachesTheWholeGroupAndWaitIsSafeAfterwards) {
  UniqueFd fd(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
  ChildPipeSet p;
  ASSERT_TRUE(makePipes(p));
  ChildLaunch launch{fd.get(), "sh", {"-c", "sleep 1000 & echo $!; wait"}, {"PATH=/usr/bin:/bin"}, {}};
  auto child = ChildProcess::Start(launch, p);
  ASSERT_TRUE(child) << child.error().Message();
  std::string line;
  // Read byte by byte up to the line feed, since the sleeping processes keep the pipe open and a
  // read to the end would not return.
  char c;
  while (::read(p.stdoutRead.get(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t grandchild = std::stoi(line);
  EXPECT_FALSE(gone(grandchild));
  (*child)->Kill();
  const int status = (*child)->Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The grandchild is not ours to wait for, so it is polled for up to 500 times 20 ms, ten
  // seconds.
  for (int i = 0; i < 500 && !gone(grandchild); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(gone(grandchild));
  (*child)->Kill();  // reaped: nothing happens
  EXPECT_EQ((*child)->Wait(), status);
}

TEST(ChildProcess, DestructorKillsAndReapsAChildNobodyWaitedFor) {
  UniqueFd fd(::open("/bin/sleep", O_RDONLY | O_CLOEXEC));
  ChildPipeSet p;
  ASSERT_TRUE(makePipes(p));
  pid_t pid = -1;
  {
    auto child = ChildProcess::Start({fd.get(), "sleep", {"1000"}, {}, {}}, p);
    ASSERT_TRUE(child);
    pid = (*child)->Pid();
  }
  int status = 0;
  // Here -1 means there is no such child left. A result of 0 would mean it still runs, and its pid
  // that it was a zombie until this call.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1) << "already reaped";
  EXPECT_TRUE(gone(pid));
}

bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!gone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Starts a sleeping child from a thread that ends at once.
Result<std::unique_ptr<ChildProcess>> sleeperFromShortThread(ChildPipeSet& p) {
  UniqueFd fd(::open("/bin/sleep", O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Error("open /bin/sleep"));
  Result<std::unique_ptr<ChildProcess>> child = Fail(Error("not started"));
  // Linux sends a parent death signal when the thread that created the child ends, not the whole
  // process. Joining at once makes that happen before the caller looks at the child.
  std::thread([&] { child = ChildProcess::Start({fd.get(), "sleep", {"1000"}, {}, {}}, p); }).join();
  return child;
}

TEST(ChildProcess, OutlivesTheTaskThatStartedIt) {
  ChildPipeSet p;
  ASSERT_TRUE(makePipes(p));
  auto child = sleeperFromShortThread(p);
  ASSERT_TRUE(child) << child.error().Message();
  // A death signal tied to the starting thread would have arrived by now.
  EXPECT_FALSE(goneWithin((*child)->Pid(), std::chrono::milliseconds(500)));
  EXPECT_FALSE((*child)->Reaped());
}

TEST(ChildProcess, EndsWithItsClientHoweverTheClientEnds) {
  UniqueFd report, reportWrite;
  ASSERT_TRUE(MakeChildPipe(report, reportWrite));
  const pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    // The client: starts a child, says which, and waits to be killed.
    ChildPipeSet p;
    // The forked copy leaves with _exit, so the test program's exit handlers and destructors do
    // not run twice.
    if (!makePipes(p)) _exit(1);
    auto child = sleeperFromShortThread(p);
    if (!child) _exit(2);
    const pid_t pid = (*child)->Pid();
    if (::write(reportWrite.get(), &pid, sizeof pid) != ssize_t(sizeof pid)) _exit(3);
    for (;;) ::pause();
  }
  // Without this the read below would hang if the client fails early, as this process would itself
  // keep the pipe open.
  reportWrite.reset();
  pid_t grandchild = -1;
  ASSERT_EQ(::read(report.get(), &grandchild, sizeof grandchild), ssize_t(sizeof grandchild));
  EXPECT_FALSE(gone(grandchild));
  ::kill(client, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(client, &status, 0), client);
  EXPECT_TRUE(goneWithin(grandchild, std::chrono::seconds(5))) << "the child outlived its client";
  if (!gone(grandchild)) ::kill(grandchild, SIGKILL);  // not to leave one behind
}

}  // namespace
}  // namespace pelorvane::platform
