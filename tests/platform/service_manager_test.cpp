#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "platform/command_line.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pelorvane::platform {
namespace {

using namespace std::chrono_literals;
using pelorvane::testing::Eventually;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

// A service written in shell: it reports "running" with its pid and ends on SIGTERM.
std::filesystem::path writeService(const TempDir& dir, const std::string& name, bool reports = true) {
  const auto script = dir / "svc dir" / "service.sh";
  const std::string state = (dir / "registry" / (name + ".state")).string();
  std::string body = "#!/bin/sh\n";
  if (reports) {
    body += "trap 'printf \"state=stopped\\npid=0\\n\" > \"" + state + ".tmp\"; mv \"" + state + ".tmp\" \"" + state +
            "\"; exit 0' TERM\n";
    body += "printf 'state=running\\npid=%s\\n' $$ > \"" + state + ".tmp\"; mv \"" + state + ".tmp\" \"" + state + "\"\n";
  }
  body += "while :; do sleep 0.05; done\n";
  WriteText(script, body);
  ::chmod(script.c_str(), 0755);
  return script;
}

TEST(ServiceManagerTest, LifecycleWithNoOpsAndRestart) {
  TempDir dir;
  ServiceManager scm(dir / "registry");
  auto missing = scm.Query("demo");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->installed);
  EXPECT_TRUE(errors::Is(scm.Start("demo").error(), ErrServiceNotInstalled));

  const auto script = writeService(dir, "demo");
  const std::string line = JoinWindowsCommandLine({"/bin/sh", script.string(), "arg with blank"});
  ASSERT_TRUE(scm.Create("demo", line, ServiceStartType::Automatic));
  EXPECT_TRUE(errors::Is(scm.Create("demo", line, ServiceStartType::Manual).error(), ErrServiceExists));
  auto st = scm.Query("demo");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->installed);
  EXPECT_EQ(st->state, ServiceRunState::Stopped);
  EXPECT_EQ(st->startType, ServiceStartType::Automatic);
  EXPECT_EQ(st->commandLine, line);

  // Stop on a stopped service does nothing and succeeds.
  EXPECT_TRUE(scm.Stop("demo", 5s));
  ASSERT_TRUE(scm.Start("demo", 30s));
  st = scm.Query("demo");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, ServiceRunState::Running);
  const uint32_t pid = st->pid;
  EXPECT_GT(pid, 0u);
  // The service runs in a session of its own, not the caller's.
  EXPECT_NE(::getsid(pid_t(pid)), ::getsid(0));
  EXPECT_NE(::getppid(), pid_t(pid));
  // Start on a running service keeps it.
  ASSERT_TRUE(scm.Start("demo", 30s));
  EXPECT_EQ(scm.Query("demo")->pid, pid);

  ASSERT_TRUE(scm.Restart("demo", 30s));
  st = scm.Query("demo");
  EXPECT_EQ(st->state, ServiceRunState::Running);
  EXPECT_NE(st->pid, pid);
  EXPECT_FALSE(ProcessAlive(pid_t(pid)));

  ASSERT_TRUE(scm.Stop("demo", 30s));
  EXPECT_EQ(scm.Query("demo")->state, ServiceRunState::Stopped);
  ASSERT_TRUE(scm.Delete("demo"));
  EXPECT_FALSE(scm.Query("demo")->installed);
}

TEST(ServiceManagerTest, DeadProcessReadsStopped) {
  TempDir dir;
  ServiceManager scm(dir / "registry");
  const auto script = writeService(dir, "demo");
  ASSERT_TRUE(scm.Create("demo", JoinWindowsCommandLine({"/bin/sh", script.string()}), ServiceStartType::Manual));
  ASSERT_TRUE(scm.Start("demo", 30s));
  const pid_t pid = pid_t(scm.Query("demo")->pid);
  // Killed without a chance to report: the state file still says "running".
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return !ProcessAlive(pid); }));
  auto st = scm.Query("demo");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, ServiceRunState::Stopped);
  EXPECT_EQ(st->pid, 0u);
}

TEST(ServiceManagerTest, StartFailures) {
  TempDir dir;
  ServiceManager scm(dir / "registry");
  // A program that never reports ends the wait with an error, not a hang.
  const auto silent = writeService(dir, "quiet", false);
  ASSERT_TRUE(scm.Create("quiet", JoinWindowsCommandLine({"/bin/sh", silent.string()}), ServiceStartType::Manual));
  EXPECT_FALSE(scm.Start("quiet", 300ms));
  (void)scm.Stop("quiet", 10s);
  // A missing program fails at once.
  ASSERT_TRUE(scm.Create("nothing", "/nonexistent/program -service", ServiceStartType::Manual));
  EXPECT_FALSE(scm.Start("nothing", 30s));
  // Names that could leave the folder are refused.
  EXPECT_FALSE(scm.Create("../x", "/bin/true", ServiceStartType::Manual));
  EXPECT_FALSE(scm.Create("ok", "/bin/true\nstart_type=disabled", ServiceStartType::Manual));
}

}  // namespace
}  // namespace pelorvane::platform
