// The relay role's ownership machine on a fake clock with a scripted
// service manager, and the service actions' checks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/app.h"
#include "app/app_fakes.h"
#include "app/relay/relay_service_fakes.h"
#include "base/crypto.h"
#include "core/relayservice/payload_prepare.h"
#include "core/relayservice/service_control.h"
#include "platform/known_folders.h"
#include "support/temp_dir.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;
namespace rs = core::relayservice;
using namespace std::chrono_literals;
using Ownership = AppTestAccess::RelayOwnership;

// Wording the role reports for a service registered under its name but not as expected. It is an
// error only: a foreign service that is running still makes the role delegated, while a foreign
// stopped one leaves it local.
constexpr std::string_view kUnexpected = "unexpected service registration named pelorvane-relay";
// The tail "scm down" is the text that ScriptedSCM::fail() supplies, so the two strings must
// change together.
constexpr std::string_view kRefreshFailed = "刷新后台中继服务状态失败: scm down";

// The service manager's answers, one at a time until changed.
class ScriptedSCM {
 public:
  // Takes the lock because a test changes the answer while a recovery monitor may be polling from
  // its own task.
  void answer(Result<rs::headlessSCMStatus> r) {
    std::lock_guard lk(mu_);
    answer_ = std::move(r);
  }
  void fail() { answer(Fail(std::string("scm down"))); }
  // Counts each query, whoever made it: a reconcile called by the test and a poll by a monitor
  // both add one. Tests therefore take a baseline first and compare differences.
  int calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  Result<rs::headlessSCMStatus> query() {
    std::lock_guard lk(mu_);
    ++calls_;
    return answer_;
  }

 private:
  std::mutex mu_;
  // Until a test scripts something else the service is not installed, so an app is built with
  // nothing to delegate to.
  Result<rs::headlessSCMStatus> answer_ = svc("not_installed");
  int calls_ = 0;
};

// Polls (real time) for a condition a task brings about.
template <typename F>
bool eventually(F f) {
  // Gives up after 3000 sleeps of 10 ms, about 30 s, and then checks one last time. The wait is in
  // real time because the fake clock only fires timers; the task they wake still needs a thread to
  // run on.
  for (int i = 0; i < 3000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// One app wired to a fake clock and a scripted service manager. Member order matters: the
// directory, clock and script are initialised before the constructor body uses them, and the app,
// declared last, is destroyed first, while its directory still exists.
struct OwnershipFixture {
  explicit OwnershipFixture(std::function<void(AppOptions&)> tune = {}) {
    AppOptions o = testOptions(Services{}, dir.path() / "Pelorvane-Client");
    o.clock = clock;
    // Captures its own copy of the shared pointer, not the fixture, so the query stays valid for
    // as long as the app's options hold it.
    o.relayServiceSCMQuery = [scm = scm] { return scm->query(); };
    // Runs after the defaults are set and before the app is built, so a test can override any of
    // them, such as the poll intervals.
    if (tune) tune(o);
    app = App::New(prodConfig(), std::move(o));
  }
  Ownership state() { return AppTestAccess::relayOwnership(*app); }

  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ScriptedSCM> scm = std::make_shared<ScriptedSCM>();
  std::unique_ptr<App> app;
};

enum class Prior { Local, Handoff, ExplicitlyStopped };

// Reaches the starting state through the contributor's own methods instead of setting fields, so
// the generations move as they would in use. Local needs no call, being the state of a new app.
void enter(App& app, Prior p) {
  if (p == Prior::Handoff) app.relayContribution().reserveRelayServiceOwnership();
  if (p == Prior::ExplicitlyStopped) app.relayContribution().applySuccessfulRelayServiceAction("stop");
}

// Success becomes an empty string, so a table row with an empty err expects success and one
// comparison covers both outcomes.
std::string text(const Status& st) { return st ? "" : st.error().Message(); }

// Hands each status straight to applyRelayServiceSCMState, without the scripted query, to check
// the decision alone. For example, a stopped service with automatic start gives delegated and
// recovering, since it may yet come up, while the same service with manual start leaves the role
// local at once.
TEST(RelayOwnership, DecisionTable) {
  struct Row {
    const char* name;
    Prior prior;
    const char* action;
    // True in the rows that settle a start, stop or uninstall. With false, a reservation outlives
    // the observation: the two hand-off rows stay in hand-off, and their observation generation
    // does not move.
    bool clearHandoff;
    rs::headlessSCMStatus status;
    bool delegated, handoff, recovering, explicitlyStopped;
    uint64_t observationStep;  // how far the observation generation moves
    std::string_view err;
  };
  const Row rows[] = {
      {"hand-off, expected", Prior::Handoff, "status", false, svc("stopped", "manual"), true, true, false, false, 0, ""},
      {"hand-off, foreign", Prior::Handoff, "startup", false, svc("running", "automatic", true), true, true, false,
       false, 0, kUnexpected},
      {"foreign running", Prior::Local, "status", false, svc("running", "automatic", true), true, false, false, false,
       1, kUnexpected},
      {"foreign stopped", Prior::ExplicitlyStopped, "status", false, svc("stopped", "automatic", true), false, false,
       false, true, 1, kUnexpected},
      {"running", Prior::ExplicitlyStopped, "status", false, svc("running"), true, false, false, false, 1, ""},
      {"stopped after stop", Prior::Local, "stop", true, svc("stopped"), false, false, false, true, 1, ""},
      {"stopped while explicitly stopped", Prior::ExplicitlyStopped, "status", false, svc("stopped"), false, false,
       false, true, 1, ""},
      {"stopped, manual start", Prior::Local, "startup", false, svc("stopped", "manual"), false, false, false, false,
       1, ""},
      {"stopped, disabled", Prior::Local, "status", false, svc("stopped", "disabled"), false, false, false, false, 1,
       ""},
      {"stopped, automatic", Prior::Local, "startup", false, svc("stopped"), true, false, true, false, 1, ""},
      {"start refused, stopped automatic", Prior::Handoff, "start", true, svc("stopped"), true, false, true, false, 1,
       ""},
      {"start while explicitly stopped", Prior::ExplicitlyStopped, "start", true, svc("running"), true, false, false,
       false, 1, ""},
      {"not installed after uninstall", Prior::Local, "uninstall", true, svc("not_installed"), false, false, false,
       true, 1, ""},
      {"not installed", Prior::Local, "startup", false, svc("not_installed"), false, false, false, false, 1, ""},
      {"starting", Prior::Local, "status", false, svc("starting"), true, false, true, false, 1, ""},
      {"stopping", Prior::Local, "status", false, svc("stopping"), true, false, true, false, 1, ""},
      {"unknown", Prior::Local, "status", false, svc("unknown"), true, false, true, false, 1, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new app for each row, since explicit stops and generations would otherwise carry over into
    // the next one.
    OwnershipFixture f;
    enter(*f.app, r.prior);
    // Taken after enter(), which may itself move the generation, so the step below measures the
    // apply call alone.
    const Ownership before = f.state();
    // The nullopt stands where other tests pass the generation at which the observation began.
    // Without one there is nothing to compare, so the status is not dropped as stale.
    Status st = f.app->relayContribution().applyRelayServiceSCMState(
        r.action, rs::isExpectedHeadlessSCMRegistration(r.status), r.clearHandoff, std::nullopt, r.status);
    EXPECT_EQ(text(st), r.err);
    const Ownership after = f.state();
    EXPECT_EQ(after.delegated, r.delegated);
    EXPECT_EQ(after.handoff, r.handoff);
    EXPECT_EQ(after.recovering, r.recovering);
    // The fake clock is not advanced here, so even a row that enters recovery cannot have used up
    // its lease.
    EXPECT_FALSE(after.expired);
    EXPECT_EQ(after.explicitlyStopped, r.explicitlyStopped);
    EXPECT_EQ(after.observationGeneration - before.observationGeneration, r.observationStep);
  }
}

// When the service manager cannot be asked, the action's own result decides. A successful start or
// install counts as delegated and a successful stop or uninstall as local, both without recovery.
// A failed action proves nothing, so the role stays delegated and recovers, except that a startup
// check leaves a pending hand-off as it is.
TEST(RelayOwnership, FailedQueries) {
  struct Row {
    const char* name;
    Prior prior;
    const char* action;
    bool actionSucceeded;
    bool delegated, handoff, recovering, explicitlyStopped;
  };
  const Row rows[] = {
      {"start succeeded", Prior::Handoff, "start", true, true, false, false, false},
      {"install succeeded", Prior::Handoff, "install", true, true, false, false, false},
      {"stop succeeded", Prior::Local, "stop", true, false, false, false, true},
      {"uninstall succeeded", Prior::Local, "uninstall", true, false, false, false, true},
      {"start failed", Prior::Handoff, "start", false, true, false, true, false},
      {"stop failed", Prior::Local, "stop", false, true, false, true, false},
      {"startup during a hand-off", Prior::Handoff, "startup", false, true, true, false, false},
      {"startup", Prior::Local, "startup", false, true, false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    OwnershipFixture f;
    enter(*f.app, r.prior);
    // Set after the app is built and the prior state entered, so the failure belongs to the
    // reconcile below.
    f.scm->fail();
    Status st = f.app->relayContribution().reconcileRelayServiceOwnership(r.action, r.actionSucceeded);
    // The query error is reported even when the action succeeded and settled the ownership.
    EXPECT_EQ(text(st), kRefreshFailed);
    const Ownership after = f.state();
    EXPECT_EQ(after.delegated, r.delegated);
    EXPECT_EQ(after.handoff, r.handoff);
    EXPECT_EQ(after.recovering, r.recovering);
    EXPECT_EQ(after.explicitlyStopped, r.explicitlyStopped);
  }

  // "status" while explicitly stopped: local at once, no recovery.
  OwnershipFixture f;
  enter(*f.app, Prior::ExplicitlyStopped);
  // Forces delegated on first; otherwise the later check for false would pass without the call
  // having done anything.
  f.app->relayContribution().setRelayDelegatedToService(true);
  Status st = f.app->relayContribution().retainRelayDelegationForUnknownSCMState(
      "status", Error("scm down"), false, f.app->relayContribution().relayServiceOwnershipGeneration());
  EXPECT_EQ(text(st), kRefreshFailed);
  EXPECT_FALSE(f.state().delegated);
  EXPECT_FALSE(f.state().recovering);
  // A successful stop keeps the role local on later polls of an automatic service.
  f.scm->answer(svc("stopped"));
  // An automatic service that is stopped would normally start recovery, as the decision table
  // shows. The earlier explicit stop is what keeps the role local here.
  ASSERT_TRUE(f.app->relayContribution().reconcileRelayServiceOwnership("status", false));
  EXPECT_FALSE(f.state().delegated);
  EXPECT_FALSE(f.state().recovering);
}

// Observations carry the generation at which they began, and one older than the current generation
// must not overwrite a newer decision. The same holds for a monitor that a reservation has
// overtaken.
TEST(RelayOwnership, StaleObservationsAndSupersededMonitors) {
  OwnershipFixture f;
  // A status poll begun before a reservation and finished after it.
  const uint64_t before = f.app->relayContribution().relayServiceOwnershipGeneration();
  f.app->relayContribution().reserveRelayServiceOwnership();
  // A stale status is dropped quietly: the call returns success, and the checks below show the
  // reservation untouched.
  EXPECT_TRUE(
      f.app->relayContribution().applyRelayServiceSCMState("status", true, false, before, svc("not_installed")));
  // A stale failure still returns its error text, but it must not move the role into recovery or
  // out of hand-off.
  EXPECT_EQ(text(f.app->relayContribution().retainRelayDelegationForUnknownSCMState("status", Error("scm down"), false,
                                                                                    before)),
            kRefreshFailed);
  Ownership s = f.state();
  EXPECT_TRUE(s.delegated);
  EXPECT_TRUE(s.handoff);

  // The action's reconcile settles; an observation older than that is dropped too.
  f.scm->answer(svc("running"));
  // Read before the reconcile, which then outdates it. The hand-off is over by the next call, so a
  // not_installed that got through would turn the role local and fail the check for delegated.
  const uint64_t stale = f.app->relayContribution().relayServiceOwnershipGeneration();
  ASSERT_TRUE(f.app->relayContribution().reconcileRelayServiceOwnership("start", true));
  EXPECT_TRUE(f.app->relayContribution().applyRelayServiceSCMState("status", true, false, stale, svc("not_installed")));
  s = f.state();
  EXPECT_TRUE(s.delegated);
  EXPECT_FALSE(s.handoff);

  // A monitor superseded by a reservation ends at its next poll, changing nothing.
  f.scm->answer(svc("starting"));
  ASSERT_TRUE(f.app->relayContribution().reconcileRelayServiceOwnership("status", false));
  ASSERT_TRUE(f.state().recovering);
  // The monitor sets its timer from another task. Advancing the fake clock before that timer
  // exists would not fire it, and the test would hang until its wait ran out.
  ASSERT_TRUE(f.clock->WaitForTimerDueIn(2s));
  f.app->relayContribution().reserveRelayServiceOwnership();
  const int calls = f.scm->calls();
  f.scm->answer(svc("not_installed"));
  f.clock->Advance(2s);
  EXPECT_TRUE(eventually([&] { return f.clock->PendingTimers() == 0; })) << "the monitor's timers stay";
  // Exactly one more query: the overtaken monitor polls once, finds that it no longer owns the
  // state, and ends without applying the not_installed answer.
  EXPECT_EQ(f.scm->calls(), calls + 1);
  s = f.state();
  EXPECT_TRUE(s.delegated);
  EXPECT_TRUE(s.handoff);
}

// Follows one recovery to its end: delegated during the lease, local once it expires while slower
// polls go on, and delegated again when the service is finally seen running.
TEST(RelayOwnership, RecoveryLeaseThenLocalThenHandedBack) {
  OwnershipFixture f;
  f.scm->answer(svc("stopped"));
  ASSERT_TRUE(f.app->relayContribution().reconcileRelayServiceOwnership("startup", false));
  Ownership s = f.state();
  ASSERT_TRUE(s.delegated);
  ASSERT_TRUE(s.recovering);
  // Baseline after the reconcile's own query, so the counts below are the monitor's polls alone.
  const int atStart = f.scm->calls();
  // No immediate poll; one every 2 s for the 240 s lease.
  for (int elapsed = 2; elapsed < 240; elapsed += 2) {
    ASSERT_TRUE(f.clock->WaitForTimerDueIn(2s)) << elapsed;
    // Checked before the advance to show that no poll came early. At elapsed 2 the monitor has
    // made none; after the advance it has made one. The loop ends at 238 s with 119 polls.
    EXPECT_EQ(f.scm->calls(), atStart + elapsed / 2 - 1);
    f.clock->Advance(2s);
    ASSERT_TRUE(eventually([&] { return f.scm->calls() == atStart + elapsed / 2; })) << elapsed;
    EXPECT_TRUE(f.state().delegated) << elapsed;
  }
  ASSERT_TRUE(f.clock->WaitForTimerDueIn(2s));
  // Reaches 240 s, the end of the lease. The role turns local, but recovering stays set because
  // the monitor has not given up.
  f.clock->Advance(2s);
  ASSERT_TRUE(eventually([&] { return !f.state().delegated; }));
  s = f.state();
  EXPECT_TRUE(s.recovering);
  EXPECT_TRUE(s.expired);
  // Transitional answers keep it local; polls come every 10 s.
  f.scm->fail();
  // The failed query makes the reconcile return an error. Before expiry such a failure would keep
  // the role delegated; after it, an unknown answer must not take the role away from the local
  // side again.
  EXPECT_FALSE(f.app->relayContribution().reconcileRelayServiceOwnership("status", false));
  EXPECT_FALSE(f.state().delegated);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(f.clock->WaitForTimerDueIn(10s)) << i;
    // Read afresh in each round, once the timer is set, because the reconcile above also added a
    // query.
    const int calls = f.scm->calls();
    f.clock->Advance(10s);
    ASSERT_TRUE(eventually([&] { return f.scm->calls() == calls + 1; }));
    EXPECT_FALSE(f.state().delegated);
  }
  ASSERT_TRUE(f.clock->WaitForTimerDueIn(10s));
  f.scm->answer(svc("running"));
  f.clock->Advance(10s);
  // A definite running answer hands the role back even after expiry, clears both recovery flags
  // and ends the monitor, so no timer is left.
  ASSERT_TRUE(eventually([&] { return f.state().delegated; }));
  s = f.state();
  EXPECT_FALSE(s.recovering);
  EXPECT_FALSE(s.expired);
  EXPECT_TRUE(eventually([&] { return f.clock->PendingTimers() == 0; }));
}

// Shortens the three intervals through the options, so expiry comes after three 1 s polls and the
// next timer is due in 5 s. That shows the fields are used in place of the defaults.
TEST(RelayOwnership, MonitorResolvesToLocalAndTheFieldsSetTheIntervals) {
  OwnershipFixture f([](AppOptions& o) {
    o.relayServiceRecoveryPoll = 1s;
    o.relayServiceRecoveryLease = 3s;
    o.relayServicePostExpiryPoll = 5s;
  });
  f.scm->answer(svc("starting"));
  ASSERT_TRUE(f.app->relayContribution().reconcileRelayServiceOwnership("startup", false));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(f.clock->WaitForTimerDueIn(1s));
    const int calls = f.scm->calls();
    f.clock->Advance(1s);
    // Asks for at least one new poll; the exact counts are checked by the lease test above.
    ASSERT_TRUE(eventually([&] { return f.scm->calls() >= calls + 1; }));
  }
  ASSERT_TRUE(eventually([&] { return f.state().expired; }));
  ASSERT_TRUE(f.clock->WaitForTimerDueIn(5s));
  // A stopped service with manual start will not come up by itself, so this answer ends recovery
  // with the role local.
  f.scm->answer(svc("stopped", "manual"));
  f.clock->Advance(5s);
  ASSERT_TRUE(eventually([&] { return !f.state().recovering; }));
  EXPECT_FALSE(f.state().delegated);
  EXPECT_FALSE(f.state().expired);
}

// An elevation prompt that records each run and then declines or allows.
struct Elevation {
  // Writes a shell script that stands in for pkexec. It appends its arguments to the marker file,
  // prints "declined" whatever the exit code, and exits with the code given.
  explicit Elevation(const fs::path& dir, int exitCode) : marker(dir / "elevated") {
    script = dir / "pkexec";
    writeFile(script, fmt::format("#!/bin/sh\necho \"$@\" >> '{}'\necho declined\nexit {}\n", marker.string(),
                                  exitCode));
    // The script has to be executable, or the elevation would fail to launch instead of returning
    // the chosen exit code.
    fs::permissions(script, fs::perms::owner_all);
    options.pkexec = script.string();
    // Claims not to be root, so that the action goes through the prompt even when the tests
    // themselves run as root.
    options.asRoot = false;
  }
  // The marker is not removed between runs, so this tells whether the prompt has run at all since
  // the object was made, not whether it ran for the current row.
  bool ran() const { return fs::exists(marker); }
  fs::path marker, script;
  platform::ElevationOptions options;
};

// A start that the user declines must still end its reservation and look at the real service. Each
// row gives the service's state after the refusal and the ownership that must follow from it.
TEST(RelayServiceActions, DeclinedStartIsStillReconciled) {
  TempDir d;
  TempRoots roots(d.path());
  // 126 is the code pkexec returns when the user dismisses the authentication dialog.
  Elevation prompt(d.path(), 126);
  struct Row {
    const char* name;
    Result<rs::headlessSCMStatus> after;
    bool delegated, recovering;
    std::string_view reconcileErr;
  };
  const Row rows[] = {
      {"automatic start", svc("stopped"), true, true, ""},
      {"manual start", svc("stopped", "manual"), false, false, ""},
      {"foreign and running", svc("running", "automatic", true), true, false, kUnexpected},
      {"no answer", Fail(std::string("scm down")), true, true, kRefreshFailed},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    OwnershipFixture f([&](AppOptions& o) { o.serviceElevation = prompt.options; });
    f.scm->answer(r.after);
    RelayContributor::ServiceActionOutcome out = f.app->relayContribution().ServiceStart();
    ASSERT_TRUE(out.err);
    // The action's error comes first, and a reconcile error is added on a second line, so neither
    // hides the other.
    const std::string want =
        r.reconcileErr.empty() ? "service start failed: exit status 126"
                               : fmt::format("service start failed: exit status 126\n{}", r.reconcileErr);
    EXPECT_EQ(out.err.Message(), want);
    EXPECT_NE(out.output.find("declined"), std::string::npos) << out.output;
    const Ownership s = f.state();
    EXPECT_EQ(s.delegated, r.delegated);
    EXPECT_EQ(s.recovering, r.recovering);
    // The hand-off is cleared in every row, including the one where the service manager gave no
    // answer.
    EXPECT_FALSE(s.handoff);
  }
  EXPECT_TRUE(prompt.ran());
}

// An install that fails a precondition must leave no trace: no delegation, no hand-off, no new
// observation and no elevation prompt. Some rows fail on the state at the call; the others change
// that state while the payload is being prepared, so the conditions must be checked again
// afterwards.
TEST(RelayServiceActions, InstallPreconditionsReserveNothing) {
  TempDir d;
  TempRoots roots(d.path());
  // Exit 0 means the prompt would have allowed the install, so a refusal cannot be mistaken for a
  // declined prompt.
  Elevation prompt(d.path(), 0);
  const fs::path root = d.path() / "inst";
  writeFile(root / ".pelorvane" / "manifest.json", "{}");
  const std::string content = "service executable";
  const fs::path shipped = root / ".pelorvane" / "service" / "pelorvane-service.exe";
  writeFile(shipped, content);

  // What changes at the moment the payload is reported ready, after the first checks have passed.
  enum class During { Nothing, Withdraw, ChangeRoom, Cancel };
  struct Row {
    const char* name;
    bool manual, contributing;
    std::string room;
    During during;
    std::string_view err;
  };
  // The two spaces count as no room, and "room-1" fails because of its hyphen. The last three rows
  // start out valid, so only the change made during preparation can stop them.
  const Row rows[] = {
      {"manual", true, true, "room1", During::Nothing,
       "manual service installation is not supported; LocalService uses automatic start"},
      {"not contributing", false, false, "room1", During::Nothing, "请先显式开启“贡献带宽”，再启用后台中继服务"},
      {"no room, no service", false, true, "  ", During::Nothing,
       "首次启用请先加入房间；更新已有服务时需保留有效的后台房间"},
      {"bad room key", false, true, "room-1", During::Nothing, "后台中继房间号只能包含字母和数字"},
      {"settings withdrawn", false, true, "room1", During::Withdraw, "贡献带宽已关闭，本次后台中继安装已取消"},
      {"room changed", false, true, "room1", During::ChangeRoom, "房间已变化，请重新确认后再启用后台中继服务"},
      {"context ended", false, true, "room1", During::Cancel, "已取消后台中继安装"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir appDir;
    auto clock = std::make_shared<FakeClock>();
    auto scm = std::make_shared<ScriptedSCM>();
    AppOptions o = testOptions(Services{}, root / "Pelorvane-Client");
    o.clock = clock;
    o.relayServiceSCMQuery = [scm] { return scm->query(); };
    o.serviceElevation = prompt.options;
    // Pairs the file name with the SHA-256 of the content written above, so the payload passes its
    // hash check and preparation gets as far as "ready".
    o.servicePayloadBuild.hashTable = "pelorvane-service.exe:" +
        Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    o.serviceAssetPath = [&](std::string_view name) -> Result<std::string> {
      return (shipped.parent_path() / std::string(name)).string();
    };
    auto app = App::New(prodConfig(), std::move(o));
    ASSERT_TRUE(app->detectInstallPaths());
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Gives the app a context the test can end, so that cancel() in the hook reaches the running
    // install.
    AppTestAccess::setContext(*app, ctx);
    config::RelayContributionSettings s;
    s.CanRelay = r.contributing;
    s.ShareBandwidth = r.contributing;
    ASSERT_TRUE(app->relayContribution().SaveRelayContributionSettings(s));
    AppTestAccess::setCurrentGroup(*app, r.room);
    Ownership before;
    WindowHooks hooks;
    // Called while ServiceInstall is running. The row's During is copied, while the app, the
    // baseline and cancel are used by reference and must outlive the install.
    hooks.emitEvent = [&, during = r.during](const Context&, std::string_view name, std::string_view data) {
      // Acts only on the progress event whose data holds the quoted word "ready"; changing things
      // sooner would test an earlier check.
      if (name != "service_component_progress" || data.find("\"ready\"") == std::string_view::npos) return;
      if (during == During::Withdraw) {
        config::RelayContributionSettings off;
        ASSERT_TRUE(app->relayContribution().SaveRelayContributionSettings(off));
        // The save's own push observed the service manager.
        before = AppTestAccess::relayOwnership(*app);
      }
      if (during == During::ChangeRoom) AppTestAccess::setCurrentGroup(*app, "room2");
      if (during == During::Cancel) cancel();
    };
    app->SetWindowHooks(hooks);
    // Read after the settings and the room are in place, so their effects are not counted against
    // the install.
    before = AppTestAccess::relayOwnership(*app);
    RelayContributor::ServiceActionOutcome out = app->relayContribution().ServiceInstall(r.manual);
    EXPECT_EQ(out.err.Message(), r.err);
    const Ownership after = AppTestAccess::relayOwnership(*app);
    EXPECT_FALSE(after.delegated);
    EXPECT_FALSE(after.handoff);
    // An unchanged generation shows that no reconcile took place: the install stopped before there
    // was anything to settle.
    EXPECT_EQ(after.observationGeneration, before.observationGeneration);
    // The prompt is shared by all rows, so a run in any earlier row would fail here too.
    EXPECT_FALSE(prompt.ran());
  }
}

// Calls the action by its name with a JSON array of arguments. The true has to arrive as the
// manual flag to produce this refusal, and an empty array must be an error instead of falling back
// to a default.
TEST(RelayServiceActions, BoundByName) {
  OwnershipFixture f;
  auto manual = f.app->Call("ServiceInstall", "[true]");
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error().Message(),
            "manual service installation is not supported; LocalService uses automatic start");
  auto wrong = f.app->Call("ServiceInstall", "[]");
  ASSERT_FALSE(wrong);
}

}  // namespace
}  // namespace pelorvane::app
