// The service program in temporary roots: installed through the elevation
// layer, controlled through the service manager, answering on its socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "config/headless_config.h"
#include "core/relayservice/bootstrap_payload.h"
#include "core/relayservice/pipe_client.h"
#include "core/relayservice/service_control.h"
#include "platform/command_line.h"
#include "platform/service_manager.h"
#include "platform/service_user.h"
#include "support/eventually.h"
#include "support/fake_systemctl.h"
#include "support/temp_dir.h"
#include "service_fixture.h"

namespace pelorvane::core::relayservice {
namespace {

using namespace std::chrono_literals;
using pelorvane::testing::Eventually;
using pelorvane::testing::ScopedEnv;
using pelorvane::testing::TempDir;

// One long walk through the life of an installed service. Each part relies on the state left by
// the one before: the slots set by "configure" are looked for again after a restart, and the log
// is searched for earlier events.
TEST_F(ServiceProcessTest, InstallControlAndCommands) {
  // The capital letter is deliberate input: the action name is matched without regard to case.
  auto installed = runElevatedServiceBootstrap(kServiceProgram, "Install", payload("room1"));
  ASSERT_FALSE(installed.err) << installed.err.Message() << "\n" << installed.output;

  const std::string exe = headlessInstalledBinaryPath(roots_);
  EXPECT_EQ(exe, (roots_.programFiles / "Pelorvane" / "Relay" / "pelorvane-service.exe").string());
  EXPECT_TRUE(IsRegularFile(exe));
  auto scm = queryHeadlessSCMStatus(roots_);
  ASSERT_TRUE(scm) << scm.error().Message();
  EXPECT_EQ(scm->State, "running");
  // Without systemd nothing starts the service at boot.
  EXPECT_EQ(scm->StartType, "manual");
  EXPECT_GT(scm->PID, 0u);
  EXPECT_EQ(scm->BinaryPath, platform::JoinWindowsCommandLine({exe, "-config", headlessServiceConfigPath(roots_), "-service"}));
  EXPECT_TRUE(isExpectedHeadlessSCMRegistration(*scm, roots_));

  // The service runs as its own user, without any capability. "running" is
  // reported before the drop; commands are served only after it.
  auto answered = status();
  // A reply proves that the switch of user is over. Reading the process status before it could
  // still show root.
  ASSERT_TRUE(answered) << answered.error().Message();
  auto user = platform::LookupServiceUser(serviceUser());
  ASSERT_TRUE(user) << user.error().Message();
  const auto proc = ReadFileBounded("/proc/" + std::to_string(scm->PID) + "/status", 64 * 1024);
  ASSERT_TRUE(proc);
  const std::string ids = std::to_string(user->uid);
  // The four numbers are the real, effective, saved and file-system user ids. All must have
  // changed; a saved id of root would let the process switch back.
  EXPECT_NE(proc->find("\nUid:\t" + ids + "\t" + ids + "\t" + ids + "\t" + ids + "\n"), std::string::npos) << *proc;
  EXPECT_NE(proc->find("\nCapEff:\t0000000000000000\n"), std::string::npos) << *proc;
  EXPECT_NE(proc->find("\nCapPrm:\t0000000000000000\n"), std::string::npos) << *proc;
  // With this flag set, running a set-uid program cannot win privileges back.
  EXPECT_NE(proc->find("\nNoNewPrivs:\t1\n"), std::string::npos) << *proc;

  // The owner can rewrite the file while the service is stopped, the
  // service while it runs; nobody else enters the folder.
  const std::filesystem::path cfgPath = headlessServiceConfigPath(roots_);
  struct stat st {};
  ASSERT_EQ(::stat(cfgPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOwner);
  // The file itself is world-readable, but the folder's mode 0770 keeps others from reaching it.
  // The owner enters as the folder's user, the service through its group.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(cfgPath.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOwner);
  EXPECT_EQ(st.st_gid, user->gid);
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  auto cfg = config::LoadHeadlessConfig(cfgPath);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->GroupKey, "room1");
  EXPECT_EQ(cfg->OwnerSID, "65534");
  EXPECT_EQ(cfg->Env, "dev");
  EXPECT_EQ(cfg->RelayAlwaysRelay, std::optional<bool>(true));

  auto s = status();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->Ready);
  EXPECT_EQ(s->GroupKey, "room1");
  EXPECT_EQ(s->ServerHost, "127.0.0.1:1");
  EXPECT_FALSE(s->ClientID.empty());
  EXPECT_TRUE(s->Relay.listening);
  // The fixture asks for port 0 and the system picks a free one, so only the address part can be
  // compared.
  EXPECT_TRUE(s->Relay.listenAddr.starts_with("127.0.0.1:")) << s->Relay.listenAddr;
  EXPECT_EQ(s->Relay.maxSlots, 4);

  // "configure": validated, kept in the file (readable by the owner) and applied.
  config::HeadlessRelayConfig relay = cfg->RelayConfig();
  // Starts from the settings just loaded, so the two changed fields are the only difference from
  // what the service already runs with.
  relay.RelayMaxSlots = 6;
  relay.RelayIdleBandwidthMbps = 30;
  auto configured = command(HeadlessConfigureCommand(relay));
  // Two levels of success: the result says that a reply came and could be decoded, while its ok
  // field says whether the service accepted the command.
  ASSERT_TRUE(configured) << configured.error().Message();
  EXPECT_TRUE(configured->ok) << configured->error;
  cfg = config::LoadHeadlessConfig(cfgPath);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->RelayMaxSlots, 6);
  EXPECT_EQ(cfg->Env, "dev");
  ASSERT_EQ(::stat(cfgPath.c_str(), &st), 0);
  // The owner has changed from the user who installed to the service user. A process without
  // privileges cannot give itself a file, so the service must have put a new one in its place,
  // which its write access to the folder allows.
  EXPECT_EQ(st.st_uid, user->uid);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  s = status();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Relay.maxSlots, 6);
  // 30 is the idle figure just sent, not the active one of 10 from the payload.
  EXPECT_EQ(s->Relay.effectiveBandwidthMbps, 30);
  relay.RelayMaxSlots = 0;
  auto refused = command(HeadlessConfigureCommand(relay));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, "relay_max_slots must be between 1 and 16");
  // The refused value must not reach the disk either, or the next start would load a setting that
  // the service rejects.
  EXPECT_EQ(config::LoadHeadlessConfig(cfgPath)->RelayMaxSlots, 6);

  // "pause" and "resume".
  auto paused = command(HeadlessPauseCommand(300));
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->ok);
  s = status();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Relay.paused);
  EXPECT_TRUE(s->Stats.isPaused);
  // A pause closes the listener instead of just turning work away, and resuming opens it again.
  EXPECT_FALSE(s->Relay.listening);
  EXPECT_GT(s->Relay.pausedUntilUnix, 0);
  ASSERT_TRUE(command("resume"));
  s = status();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Relay.paused);
  EXPECT_TRUE(s->Relay.listening);

  auto logs = command(HeadlessLogsCommand(50));
  ASSERT_TRUE(logs);
  EXPECT_TRUE(logs->ok);
  // The entry comes from the accepted "configure" above, so this part cannot run on its own.
  EXPECT_NE(logs->content.find("relay configured"), std::string::npos) << logs->content;
  auto unknown = command("explode");
  ASSERT_TRUE(unknown);
  // An unknown command still gets a well-formed reply with ok false, unlike a refused user, who
  // gets none.
  EXPECT_FALSE(unknown->ok);
  // A user that is neither root nor the owner gets no answer.
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child is needed because changing ids is final for a process, and the test itself must stay
  // root. It leaves through _exit, so that the fixture and test framework it inherited are not
  // torn down twice.
  if (child == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group.
    if (::setgid(65533) != 0 || ::setuid(65533) != 0) ::_exit(2);
    HeadlessPipeOptions o = pipe();
    o.serverUid = 0;
    auto r = callHeadlessIPCCommand(o, "status", 10s);
    // An error and an empty reply both count as no answer.
    const char verdict = r && !r->empty() ? 'y' : 'n';
    (void)!::write(answer[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(answer[1]);
  char verdict = 0;
  // If the child could not change its ids it exits without writing. The parent has closed its own
  // write end, so the read then returns 0 and fails here instead of passing for a refusal.
  ASSERT_EQ(::read(answer[0], &verdict, 1), 1);
  ::close(answer[0]);
  int childStatus = 0;
  ::waitpid(child, &childStatus, 0);
  EXPECT_EQ(verdict, 'n') << "a foreign user got a status";
  auto refusal = command(HeadlessLogsCommand(20));
  ASSERT_TRUE(refusal);
  // The caller hears nothing, but the owner can find the attempt and its uid in the log.
  EXPECT_NE(refusal->content.find("command refused: uid 65533"), std::string::npos) << refusal->content;

  // Stop and start through the elevated control.
  auto stopped = runHeadlessServiceAction(" STOP ", roots_);
  ASSERT_FALSE(stopped.err) << stopped.err.Message() << "\n" << stopped.output;
  EXPECT_EQ(queryHeadlessSCMStatus(roots_)->State, "stopped");
  EXPECT_FALSE(status());
  // Stop again: nothing to do, still a success.
  EXPECT_FALSE(runHeadlessServiceAction("stop", roots_).err);
  auto started = runHeadlessServiceAction("start", roots_);
  ASSERT_FALSE(started.err) << started.err.Message() << "\n" << started.output;
  scm = queryHeadlessSCMStatus(roots_);
  EXPECT_EQ(scm->State, "running");
  const uint32_t pid = scm->PID;
  // "running" is reported before the service answers on its socket, so the first status needs
  // retries.
  ASSERT_TRUE(Eventually([&] { return bool(status()); }));
  // The 6 was sent to the previous process, so the new one can only have it from the configuration
  // file.
  EXPECT_EQ(status()->Relay.maxSlots, 6);
  auto restarted = runHeadlessServiceAction("restart", roots_);
  ASSERT_FALSE(restarted.err) << restarted.err.Message();
  scm = queryHeadlessSCMStatus(roots_);
  EXPECT_EQ(scm->State, "running");
  // A new process id shows that the restart really replaced the process.
  EXPECT_NE(scm->PID, pid);
  // Pausing is a command for the service's socket, not an action of the service manager, so it is
  // refused here.
  EXPECT_TRUE(runHeadlessServiceAction("pause", roots_).err);

  // The installed copy removes itself: the program being run is the file that must be gone
  // afterwards.
  auto removed = runElevatedServiceBootstrap(exe, "uninstall", "");
  ASSERT_FALSE(removed.err) << removed.err.Message() << "\n" << removed.output;
  scm = queryHeadlessSCMStatus(roots_);
  EXPECT_EQ(scm->State, "not_installed");
  EXPECT_FALSE(Exists(exe));
  EXPECT_FALSE(Exists(cfgPath));
  EXPECT_FALSE(Exists(cfgPath.parent_path()));
  EXPECT_FALSE(status());
  // The user the install made goes with it.
  EXPECT_FALSE(platform::LookupServiceUser(serviceUser()));
}

// A service may already hold the name with a different command line. It has to be reported as it
// is, and neither control nor install may touch it.
TEST_F(ServiceProcessTest, ForeignRegistrationReportedNeverControlled) {
  platform::ServiceManager scm(roots_.serviceRegistry);
  const std::string foreign = platform::JoinWindowsCommandLine({"/bin/sleep", "1000"});
  ASSERT_TRUE(scm.Create(kHeadlessServiceName, foreign, platform::ServiceStartType::Manual));
  auto st = queryHeadlessSCMStatus(roots_);
  ASSERT_TRUE(st);
  // Creating a registration does not start it, so "stopped" is the state to find unchanged after
  // the refused actions.
  EXPECT_EQ(st->State, "stopped");
  EXPECT_EQ(st->StartType, "manual");
  EXPECT_EQ(st->BinaryPath, foreign);
  EXPECT_FALSE(isExpectedHeadlessSCMRegistration(*st, roots_));
  for (const char* action : {"start", "stop", "restart"}) {
    auto out = runElevatedServiceControl(action, roots_);
    ASSERT_TRUE(out.err) << action;
    EXPECT_EQ(out.err.Message(), "refusing to control an unexpected service registration named pelorvane-relay");
  }
  EXPECT_EQ(queryHeadlessSCMStatus(roots_)->State, "stopped");
  // The install does not take the name over either.
  auto installed = runElevatedServiceBootstrap(kServiceProgram, "install", payload("room1"));
  ASSERT_TRUE(installed.err);
  // Searched for as a part of the message, since the install may put its own words around the
  // refusal.
  EXPECT_NE(installed.err.Message().find("refusing to control"), std::string::npos) << installed.err.Message();
  EXPECT_EQ(queryHeadlessSCMStatus(roots_)->BinaryPath, foreign);
  // The refusal has to come before files are copied, or a failed install would leave a binary
  // behind.
  EXPECT_FALSE(Exists(headlessInstalledBinaryPath(roots_)));
}

// Where systemd runs, the install registers a unit: run as the service user,
// restarted on failure, enabled (automatic) and started through systemctl;
// the uninstall stops, disables and removes it. The prompt of later elevated
// runs names the service: its polkit actions come and go with it.
TEST_F(ServiceProcessTest, InstallRegistersAnEnabledSystemdUnitWhereSystemdRuns) {
  // Creating the runtime folder in the temporary roots makes the code take the systemd path. The
  // polkit folder likewise has to exist for the policy file to be written there.
  std::filesystem::create_directories(roots_.systemdRuntime);
  std::filesystem::create_directories(roots_.polkitActions);
  pelorvane::testing::FakeSystemctl systemctl(roots_.systemctl, roots_.systemdUnits, dir_ / "systemd-state");
  auto installed = runElevatedServiceBootstrap(kServiceProgram, "install", payload("room1"));
  ASSERT_FALSE(installed.err) << installed.err.Message() << "\n" << installed.output;
  const std::string unit = std::string(kHeadlessServiceName) + ".service";
  // The order matters: systemd must reload before it knows the new unit, and enabling comes before
  // the start. Each look at the calls covers those made since the last one, as the later
  // comparisons show.
  EXPECT_EQ(systemctl.calls(), (std::vector<std::string>{"daemon-reload", "enable " + unit, "start " + unit}));
  const std::string text = pelorvane::testing::ReadText(roots_.systemdUnits / unit);
  // The expected line is built from the registration by splitting it and quoting each argument for
  // systemd. The two quoting styles differ, so the Windows-style text cannot be copied into the
  // unit as it stands.
  std::string exec = "\nExecStart=";
  for (const std::string& a : platform::SplitWindowsCommandLine(expectedHeadlessRegistration(roots_))) {
    exec += platform::QuoteSystemdArg(a) + " ";
  }
  // Turns the blank after the last argument into the line end, so that an extra argument in the
  // unit would not match.
  exec.back() = '\n';
  // It writes its configuration folder and its socket's, nothing else.
  const std::string configFolder = std::filesystem::path(headlessServiceConfigPath(roots_)).parent_path().string();
  // Each entry starts and ends with a line feed, so it matches a whole line and not the start of a
  // longer value.
  for (const std::string& want :
       {exec, "\nUser=" + serviceUser() + "\n", std::string("\nRestart=on-failure\n"),
        std::string("\nWantedBy=multi-user.target\n"), std::string("\nCapabilityBoundingSet=\n"),
        std::string("\nNoNewPrivileges=yes\n"), std::string("\nProtectSystem=strict\n"),
        std::string("\nProtectHome=yes\n"), std::string("\nPrivateTmp=yes\n"),
        "\nReadWritePaths=" + configFolder + "\n",
        "\nReadWritePaths=" + roots_.headlessSocket.parent_path().string() + "\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  auto scm = queryHeadlessSCMStatus(roots_);
  ASSERT_TRUE(scm) << scm.error().Message();
  EXPECT_EQ(*scm, (headlessSCMStatus{"running", 4242, "automatic", expectedHeadlessRegistration(roots_)}));
  // The command line read back from the unit must pass the same check as one from the registry
  // folder, or later control would be refused as foreign.
  EXPECT_TRUE(isExpectedHeadlessSCMRegistration(*scm, roots_));
  // No registration file beside it: systemd's unit is the registration.
  EXPECT_FALSE(Exists(roots_.serviceRegistry / (std::string(kHeadlessServiceName) + ".service")));
  EXPECT_EQ(pelorvane::testing::ReadText(roots_.polkitActions / std::string(kPolkitPolicyFile)),
            servicePolkitPolicy(roots_));

  auto stopped = runElevatedServiceControl("stop", roots_);
  ASSERT_FALSE(stopped.err) << stopped.err.Message() << "\n" << stopped.output;
  EXPECT_EQ(systemctl.calls(), (std::vector<std::string>{"stop " + unit}));
  EXPECT_EQ(queryHeadlessSCMStatus(roots_)->State, "stopped");

  auto removed = runElevatedServiceBootstrap(kServiceProgram, "uninstall", "");
  ASSERT_FALSE(removed.err) << removed.err.Message() << "\n" << removed.output;
  // No stop call appears, because the service was already stopped above. The reload follows the
  // removal of the unit, and the reset clears any failed state still kept under its name.
  EXPECT_EQ(systemctl.calls(), (std::vector<std::string>{"disable " + unit, "daemon-reload", "reset-failed " + unit}));
  EXPECT_FALSE(Exists(roots_.systemdUnits / unit));
  EXPECT_EQ(queryHeadlessSCMStatus(roots_)->State, "not_installed");
  EXPECT_FALSE(Exists(roots_.polkitActions / std::string(kPolkitPolicyFile)));
}

// Needs neither root nor a running service, so it stands outside the fixture and uses made-up
// roots.
TEST(ServiceControlTest, ExpectedRegistrationAndArguments) {
  platform::SystemRoots roots;
  roots.programFiles = "/opt/with blank";
  roots.programData = "/var/lib";
  const std::string expected = expectedHeadlessRegistration(roots);
  // Only the path with a blank is quoted. The check compares registrations with this text, so a
  // change of quoting affects services already installed.
  EXPECT_EQ(expected,
            "\"/opt/with blank/Pelorvane/Relay/pelorvane-service.exe\" -config /var/lib/Pelorvane/Relay/config.yaml "
            "-service");
  headlessSCMStatus st{"running", 7, "automatic", expected};
  EXPECT_TRUE(isExpectedHeadlessSCMRegistration(st, roots));
  // Case and outer blanks may differ and the registration still counts as ours, as is usual for
  // Windows paths.
  st.BinaryPath = "  \"/OPT/With Blank/Pelorvane/Relay/PELORVANE-service.exe\" -CONFIG /var/lib/Pelorvane/Relay/config.yaml -service ";
  EXPECT_TRUE(isExpectedHeadlessSCMRegistration(st, roots));
  // An extra argument makes it foreign: the whole command line is compared, not just the program.
  st.BinaryPath = expected + " -debug";
  EXPECT_FALSE(isExpectedHeadlessSCMRegistration(st, roots));
  st.BinaryPath = "/usr/bin/other -config /var/lib/Pelorvane/Relay/config.yaml -service";
  EXPECT_FALSE(isExpectedHeadlessSCMRegistration(st, roots));
  // An absent registration is accepted, otherwise a first install would be refused as if the name
  // were taken.
  EXPECT_TRUE(isExpectedHeadlessSCMRegistration({"not_installed", 0, "not_installed", ""}, roots));

  EXPECT_EQ(*serviceBootstrapArguments(" Uninstall", ""), "-service-bootstrap-action uninstall");
  // The payload adds two arguments to the two that name the action, four in all; with an empty
  // payload, as in the line above, they are left out.
  EXPECT_EQ(platform::SplitWindowsCommandLine(*serviceBootstrapArguments("install", "QUJD")).size(), 4u);
  EXPECT_EQ(serviceBootstrapArguments("repair", "").error().Message(), "unsupported service bootstrap action: repair");
  EXPECT_EQ(runElevatedServiceControl("pause", roots).err.Message(), "unsupported service action: pause");

  TempDir dir;
  roots.serviceRegistry = dir / "registry";
  // This folder does not exist, so the query falls back to registration files in the temporary
  // registry and cannot see the machine's own services.
  roots.systemdRuntime = dir / "no-systemd";
  auto none = queryHeadlessSCMStatus(roots);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (headlessSCMStatus{"not_installed", 0, "not_installed", ""}));
  // A paused service reads "unknown"; a starting one "starting".
  platform::ServiceManager scm(roots.serviceRegistry);
  ASSERT_TRUE(scm.Create(kHeadlessServiceName, expected, platform::ServiceStartType::Disabled));
  // The state is reported for the test's own process, so the expected id is known without starting
  // a service.
  ASSERT_TRUE(scm.ReportState(kHeadlessServiceName, platform::ServiceRunState::Paused, ::getpid()));
  auto paused = queryHeadlessSCMStatus(roots);
  ASSERT_TRUE(paused);
  EXPECT_EQ(*paused, (headlessSCMStatus{"unknown", uint32_t(::getpid()), "disabled", expected}));
  ASSERT_TRUE(scm.ReportState(kHeadlessServiceName, platform::ServiceRunState::StartPending, ::getpid()));
  EXPECT_EQ(queryHeadlessSCMStatus(roots)->State, "starting");

  auto sid = currentWindowsUserSID();
  ASSERT_TRUE(sid);
  // On this platform the identifier is the numeric user id as text, the same form as the owner in
  // the payload.
  EXPECT_EQ(*sid, std::to_string(::getuid()));
}

}  // namespace
}  // namespace pelorvane::core::relayservice
