#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <optional>
#include <sstream>

#include "base/files.h"
#include "platform/command_line.h"
#include "support/eventually.h"
#include "support/fake_systemctl.h"
#include "support/temp_dir.h"

namespace pelorvane::platform {
namespace {

using namespace std::chrono_literals;
using pelorvane::testing::Eventually;
using pelorvane::testing::FakeSystemctl;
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
    body += "printf 'state=running\\npid=%s\\nboot_id=%s\\n' $$ \"$(cat /proc/sys/kernel/random/boot_id)\" > \"" + state +
            ".tmp\"; mv \"" + state + ".tmp\" \"" + state + "\"\n";
  }
  body += "while :; do sleep 0.05; done\n";
  WriteText(script, body);
  ::chmod(script.c_str(), 0755);
  return script;
}

// A registration just made (automatic): a second one of its name is
// refused; it reads installed and stopped, with its command line.
void expectNewRegistration(ServiceManager& scm, const std::string& line) {
  EXPECT_TRUE(errors::Is(scm.Create("demo", line, ServiceStartType::Manual).error(), ErrServiceExists));
  auto st = scm.Query("demo");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->installed);
  EXPECT_EQ(st->state, ServiceRunState::Stopped);
  EXPECT_EQ(st->startType, ServiceStartType::Automatic);
  EXPECT_EQ(st->commandLine, line);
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
  expectNewRegistration(scm, line);

  // Stop on a stopped service does nothing and succeeds.
  EXPECT_TRUE(scm.Stop("demo", 5s));
  ASSERT_TRUE(scm.Start("demo", 30s));
  auto st = scm.Query("demo");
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

// The state of another boot (the machine restarted since it was written)
// reads "stopped", even when a live process has the recorded number now.
TEST(ServiceManagerTest, StateOfAnEarlierBootReadsStopped) {
  TempDir dir;
  ServiceManager scm(dir / "registry");
  ASSERT_TRUE(scm.Create("demo", "/bin/true", ServiceStartType::Manual));
  ASSERT_TRUE(scm.ReportState("demo", ServiceRunState::Running, ::getpid()));
  auto st = scm.Query("demo");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, ServiceRunState::Running);
  EXPECT_EQ(st->pid, uint32_t(::getpid()));

  const auto state = dir / "registry" / "demo.state";
  const std::string text = pelorvane::testing::ReadText(state);
  const size_t at = text.find("boot_id=");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string withoutBoot = text.substr(0, at);
  for (const std::string& other : {withoutBoot + "boot_id=00000000-0000-4000-8000-000000000000\n", withoutBoot}) {
    WriteText(state, other);
    st = scm.Query("demo");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->state, ServiceRunState::Stopped) << other;
    EXPECT_EQ(st->pid, 0u);
  }
}

TEST(ServiceManagerTest, SystemdUnitLifecycle) {
  TempDir dir;
  FakeSystemctl fake(dir.path());
  ServiceManager scm(dir / "registry", fake.units());
  ASSERT_TRUE(scm.UsesSystemd());
  auto missing = scm.Query("demo");
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_FALSE(missing->installed);
  EXPECT_TRUE(errors::Is(scm.Start("demo").error(), ErrServiceNotInstalled));

  // Blanks, quotes, backslashes, "%" and "$" come back as they were given.
  const std::string line =
      JoinWindowsCommandLine({"/opt/with blank/svc", "-config", "/var/lib/a \"b\" c\\d/100%/$HOME", "-service"});
  ASSERT_TRUE(scm.Create("demo", line, ServiceStartType::Automatic,
                         {"pvsvc", "pelorvane", {"/var/lib/Pelorvane/Relay", "/srv/pv-state"}}));
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"daemon-reload", "enable demo.service"}));
  const std::string unit = pelorvane::testing::ReadText(fake.unitDir / "demo.service");
  // It holds no capability, gains none, sees no home and no other temporary
  // files, and writes only its own folders.
  for (const char* want : {"\nCapabilityBoundingSet=\n", "\nAmbientCapabilities=\n", "\nProtectSystem=strict\n",
                           "\nProtectHome=yes\n", "\nPrivateTmp=yes\n", "\nReadWritePaths=/var/lib/Pelorvane/Relay\n",
                           "\nReadWritePaths=/srv/pv-state\n"}) {
    EXPECT_NE(unit.find(want), std::string::npos) << want << "\n" << unit;
  }
  for (const char* want : {"\nUser=pvsvc\n", "\nType=notify\n", "\nRestart=on-failure\n", "\nNoNewPrivileges=yes\n",
                           "\nRuntimeDirectory=pelorvane\n", "\n[Install]\nWantedBy=multi-user.target\n",
                           "\nExecStart=\"/opt/with blank/svc\" \"-config\" \"/var/lib/a \\\"b\\\" c\\\\d/100%%/$$HOME\" "
                           "\"-service\"\n"}) {
    EXPECT_NE(unit.find(want), std::string::npos) << want << "\n" << unit;
  }
  expectNewRegistration(scm, line);
  // The service's own reports are systemd's business.
  EXPECT_TRUE(scm.ReportState("demo", ServiceRunState::Running, ::getpid()));
  EXPECT_FALSE(std::filesystem::exists(dir / "registry" / "demo.state"));

  // Stop on a stopped unit and start on a running one ask nothing.
  EXPECT_TRUE(scm.Stop("demo", 5s));
  ASSERT_TRUE(scm.Start("demo", 5s));
  EXPECT_EQ(scm.Query("demo")->state, ServiceRunState::Running);
  EXPECT_EQ(scm.Query("demo")->pid, 4242u);
  ASSERT_TRUE(scm.Start("demo", 5s));
  ASSERT_TRUE(scm.Restart("demo", 5s));
  ASSERT_TRUE(scm.Stop("demo", 5s));
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"start demo.service", "restart demo.service", "stop demo.service"}));

  // A drop-in can change what runs: the registration then matches nothing.
  WriteText(fake.state / "dropins", "/etc/systemd/system/demo.service.d/override.conf");
  EXPECT_EQ(scm.Query("demo")->commandLine, "");
  std::filesystem::remove(fake.state / "dropins");

  ASSERT_TRUE(scm.Delete("demo"));
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"disable demo.service", "daemon-reload", "reset-failed demo.service"}));
  EXPECT_FALSE(std::filesystem::exists(fake.unitDir / "demo.service"));
  EXPECT_FALSE(scm.Query("demo")->installed);
  EXPECT_TRUE(errors::Is(scm.Delete("demo").error(), ErrServiceNotInstalled));

  // A manual unit is loaded and never enabled.
  ASSERT_TRUE(scm.Create("demo", "/bin/true", ServiceStartType::Manual));
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"daemon-reload"}));
  EXPECT_EQ(scm.Query("demo")->startType, ServiceStartType::Manual);
  // Users and folders that could say more than a name are refused.
  EXPECT_FALSE(scm.Create("other", "/bin/true", ServiceStartType::Manual, {"root\nUser=root", ""}));
  EXPECT_FALSE(scm.Create("other", "/bin/true", ServiceStartType::Manual, {"pvsvc", "../etc"}));
  for (const char* folder : {"relative/state", "/var/lib/a b", "/var/lib/%h", "/var/lib/x\nUser=root", "/var/$HOME", ""})
    EXPECT_FALSE(scm.Create("other", "/bin/true", ServiceStartType::Manual, {"pvsvc", "", {folder}})) << folder;
  EXPECT_FALSE(scm.Create("other", "relative/program", ServiceStartType::Manual));

  // systemctl's failure and its words come back.
  WriteText(fake.state / "fail", "Failed to connect to bus");
  auto broken = scm.Query("demo");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find("Failed to connect to bus"), std::string::npos) << broken.error().Message();
}

TEST(ServiceManagerTest, SystemdStatesAndStartTypes) {
  struct Case {
    const char* show;
    bool installed;
    ServiceRunState state;
    ServiceStartType start;
  };
  const Case cases[] = {
      {"LoadState=not-found\nActiveState=inactive\n", false, ServiceRunState::Stopped, ServiceStartType::Manual},
      {"LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n", true, ServiceRunState::Running,
       ServiceStartType::Automatic},
      {"LoadState=loaded\nActiveState=reloading\nUnitFileState=enabled-runtime\n", true, ServiceRunState::Running,
       ServiceStartType::Automatic},
      // Between two tries of Restart=on-failure.
      {"LoadState=loaded\nActiveState=activating\nSubState=auto-restart\nUnitFileState=enabled\n", true,
       ServiceRunState::StartPending, ServiceStartType::Automatic},
      {"LoadState=loaded\nActiveState=deactivating\nUnitFileState=disabled\n", true, ServiceRunState::StopPending,
       ServiceStartType::Manual},
      {"LoadState=loaded\nActiveState=failed\nUnitFileState=static\n", true, ServiceRunState::Stopped,
       ServiceStartType::Manual},
      {"LoadState=masked\nActiveState=inactive\nUnitFileState=masked\n", true, ServiceRunState::Stopped,
       ServiceStartType::Disabled},
      {"LoadState=loaded\nActiveState=maintenance\nUnitFileState=enabled\n", true, ServiceRunState::Paused,
       ServiceStartType::Automatic},
  };
  TempDir dir;
  FakeSystemctl fake(dir.path());
  ServiceManager scm(dir / "registry", fake.units());
  for (const Case& c : cases) {
    WriteText(fake.state / "show", c.show);
    auto st = scm.Query("demo");
    ASSERT_TRUE(st) << c.show;
    EXPECT_EQ(st->installed, c.installed) << c.show;
    if (!c.installed) continue;
    EXPECT_EQ(st->state, c.state) << c.show;
    EXPECT_EQ(st->startType, c.start) << c.show;
  }
  // An answer without a load state is no answer.
  WriteText(fake.state / "show", "Garbage\n");
  EXPECT_FALSE(scm.Query("demo"));
}

TEST(ServiceManagerTest, ExecStartReadsOnlyWhatTheManagerWrites) {
  const std::vector<std::string> tricky{"/opt/a b/svc", "x\"y", "back\\slash\\", "tab\there", "50%", "$HOME", ""};
  const std::string written = SystemdUnitText("demo", tricky, {});
  auto back = SystemdExecStart(written);
  ASSERT_TRUE(back) << written;
  EXPECT_EQ(*back, tricky);

  struct Case {
    const char* unit;
    std::optional<std::vector<std::string>> argv;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"[Service]\nExecStart=/bin/svc -a 'b c'\n", V{"/bin/svc", "-a", "b c"}},
      {"[Service]\nExecStart=\"/bin/s\\x41\" \"\\s\"\n", V{"/bin/sA", " "}},
      // An empty assignment clears the list before it.
      {"[Service]\nExecStart=/bin/old\nExecStart=\nExecStart=/bin/new\n", V{"/bin/new"}},
      {"[Unit]\nExecStart=/bin/not-a-service\n", std::nullopt},
      {"[Service]\nExecStart=/bin/one\nExecStart=/bin/two\n", std::nullopt},
      {"[Service]\nExecStart=-/bin/svc\n", std::nullopt},
      {"[Service]\nExecStart=+/bin/svc\n", std::nullopt},
      {"[Service]\nExecStart=/bin/svc %h\n", std::nullopt},
      {"[Service]\nExecStart=/bin/svc $HOME\n", std::nullopt},
      {"[Service]\nExecStart=/bin/svc \\\n  -more\n", std::nullopt},
      {"[Service]\nExecStart=/bin/svc \"open\n", std::nullopt},
      {"[Service]\nExecStart=/bin/svc \\q\n", std::nullopt},
      {"[Service]\nExecStart=/bin/svc \\x0\n", std::nullopt},
      {"[Service]\nExecStart=/bin/svc \\x00\n", std::nullopt},
      {"[Service]\nType=simple\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemdExecStart(c.unit), c.argv) << c.unit;
  // A raw NUL byte, quoted or not, makes no argument.
  static constexpr char kQuotedNul[] = "[Service]\nExecStart=\"/bin/s\0v\"\n";
  static constexpr char kBareNul[] = "[Service]\nExecStart=/bin/svc a\0b\n";
  EXPECT_EQ(SystemdExecStart(std::string_view(kQuotedNul, sizeof kQuotedNul - 1)), std::nullopt);
  EXPECT_EQ(SystemdExecStart(std::string_view(kBareNul, sizeof kBareNul - 1)), std::nullopt);
}

TEST(ServiceManagerTest, SystemdOnlyWhereItRuns) {
  TempDir dir;
  SystemRoots roots;
  roots.serviceRegistry = dir / "registry";
  roots.systemdRuntime = dir / "run" / "systemd" / "system";
  EXPECT_FALSE(ServiceManager::ForRoots(roots).UsesSystemd());
  // A file or a link in its place is no running systemd.
  std::filesystem::create_directories(dir / "run" / "systemd");
  WriteText(roots.systemdRuntime, "");
  EXPECT_FALSE(ServiceManager::ForRoots(roots).UsesSystemd());
  std::filesystem::remove(roots.systemdRuntime);
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", roots.systemdRuntime);
  EXPECT_FALSE(ServiceManager::ForRoots(roots).UsesSystemd());
  std::filesystem::remove(roots.systemdRuntime);
  std::filesystem::create_directory(roots.systemdRuntime);
  EXPECT_TRUE(ServiceManager::ForRoots(roots).UsesSystemd());
}

// Readiness reaches systemd's socket, a path or an abstract name; without
// one nothing is sent.
TEST(ServiceManagerTest, ReadinessGoesToTheNotifySocket) {
  TempDir dir;
  {
    pelorvane::testing::ScopedEnv none("NOTIFY_SOCKET", nullptr);
    EXPECT_TRUE(NotifyServiceReady());
  }
  const std::string abstractName = "@pv-notify-" + std::to_string(::getpid());
  for (const std::string& where : {(dir / "notify").string(), abstractName}) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, where.data(), where.size());
    if (where[0] == '@') addr.sun_path[0] = '\0';
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), socklen_t(offsetof(sockaddr_un, sun_path) + where.size())),
              0);
    pelorvane::testing::ScopedEnv env("NOTIFY_SOCKET", where.c_str());
    ASSERT_TRUE(NotifyServiceReady()) << where;
    char buf[64] = {};
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "READY=1") << where;
  }
  pelorvane::testing::ScopedEnv bad("NOTIFY_SOCKET", "relative");
  EXPECT_FALSE(NotifyServiceReady());
}

}  // namespace
}  // namespace pelorvane::platform
