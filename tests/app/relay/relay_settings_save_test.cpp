// Saving the relay contribution settings against scripted service states:
// the push comes first, a withdrawal the service cannot take goes into its
// file, a failed conf.ini rolls a contributing change back, and a withdrawal
// after an opt-in is advertised even on a pending profile.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/contribution/relay_contribution_service.h"
#include "app/relay/relay_service_fakes.h"
#include "app/transfer/transfer_fixture.h"
#include "base/encoding.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;
namespace rs = core::relayservice;

// The status reply of a ready service. Its room, "svcroom", is also the one serviceFile() writes,
// so a record that names "room1" can only have come from the client under test.
constexpr std::string_view kRunning = R"({"ok":true,"ready":true,"group_key":"svcroom"})";

// Contributing takes both flags. Three slots differ from the two that serviceConfig() writes and
// that default settings carry, so a pushed record shows whose number it holds.
config::RelayContributionSettings contributing() {
  config::RelayContributionSettings s;
  s.CanRelay = true;
  s.ShareBandwidth = true;
  s.MaxSlots = 3;
  return s;
}

// CanRelay stays on here: ShareBandwidth going off is enough to count as a withdrawal.
config::RelayContributionSettings withdrawn() {
  config::RelayContributionSettings s;
  s.CanRelay = true;
  s.ShareBandwidth = false;
  return s;
}

// The relay record a "configure" command carries.
nlohmann::ordered_json configured(const std::string& command) {
  const std::string prefix = "configure ";
  // rfind with position 0 is a prefix test. Another command or bad Base64 gives a null value, on
  // which value() throws, so callers pass only what configures() returned.
  if (command.rfind(prefix, 0) != 0) return nullptr;
  auto raw = Base64Decode(command.substr(prefix.size()));
  if (!raw) return nullptr;
  // The last argument turns parse exceptions off, so bad JSON gives a discarded value. The ordered
  // type keeps the keys as they were sent, which the exact dump() comparison in the last test
  // relies on.
  return nlohmann::ordered_json::parse(std::string(raw->begin(), raw->end()), nullptr, false);
}

// One App whose view of the relay service is scripted: the service-manager query returns
// scmAnswer, commands go to pipe, and outgoing room messages are recorded by conn. A test sets the
// answer and the replies, saves settings through the App, then reads back the pushes, the
// service's file and the listener.
struct SaveFixture {
  explicit SaveFixture(std::string confIni = {}) {
    // Written before the App exists and read by loadConfig() below; an empty text skips both, and
    // the App starts from default settings.
    if (!confIni.empty()) writeFile(dir.path() / "app" / "conf.ini", confIni);
    AppOptions o = testOptions(fakes.all(), dir.path() / "app" / "Pelorvane-Client");
    o.clock = clock;
    // The callback reaches the fixture through this and takes the same lock as answer(), so a test
    // can change the state while the App is asking.
    o.relayServiceSCMQuery = [this]() -> Result<rs::headlessSCMStatus> {
      std::lock_guard lk(mu);
      return scmAnswer;
    };
    o.relayServiceCommand = [this](std::string_view c, Duration t) { return pipe.call(c, t); };
    app = App::New(prodConfig(), std::move(o));
    app->initLogger();
    if (!confIni.empty()) app->loadConfig();
    AppTestAccess::setContext(*app, Context::Background());
    // The room that pushes and file updates must name, as opposed to the service's own "svcroom".
    app->setCurrentGroup("room1");
    AppTestAccess::setConn(*app, conn);
    // A pending profile: only a forced advertisement is sent.
    fakes.direct->setAdvertise([](bool force) -> Result<std::string> {
      if (!force) return Fail(std::string("network profile not ready"));
      return std::string(R"({"type":"p2p_advertise","group_key":"room1","payload":{"can_relay":false}})");
    });
  }
  // The App goes first because its callbacks still point at pipe, mu and scmAnswer.
  ~SaveFixture() {
    conn->incoming.Close();
    app.reset();
  }
  void answer(Result<rs::headlessSCMStatus> r) {
    std::lock_guard lk(mu);
    scmAnswer = std::move(r);
  }
  // The service's configuration file, as the service was installed with it.
  void serviceFile(bool relaying) {
    // A failed ASSERT returns from this method only; the calling test is marked as failed but runs
    // on.
    ASSERT_TRUE(config::WriteHeadlessConfig(rs::headlessServiceConfigPath(), serviceConfig("svcroom", relaying)));
  }
  std::string startListener() { return startLoopbackRelayListener(*app); }
  std::string listener() { return relayListenerBound(*app); }
  // Call it after any save that has to succeed. The old conf.ini is removed first, since a folder
  // cannot be made where a file stands; if there is none yet, remove() just returns false.
  void breakConfIni() {
    // A folder in conf.ini's place: the rename over it fails.
    fs::remove(dir.path() / "app" / "conf.ini");
    writeFile(dir.path() / "app" / "conf.ini" / "keep", "x");
  }
  // Leaves out the "status" queries, so the size of the result is the number of pushes, in the
  // order they were sent.
  std::vector<std::string> configures() {
    std::vector<std::string> out;
    for (const auto& c : pipe.commands()) {
      if (c.rfind("configure ", 0) == 0) out.push_back(c);
    }
    return out;
  }

  TempDir dir;
  // Built from dir, so it must be declared after it. As a member it also exports the service roots
  // before the constructor body creates the App.
  TempRoots roots{dir.path() / "roots"};
  FakeServices fakes;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ScriptedConn> conn = std::make_shared<ScriptedConn>();
  ScriptedServicePipe pipe;
  std::mutex mu;
  // Without a call to answer() no service is installed, so a save concerns the client alone.
  Result<rs::headlessSCMStatus> scmAnswer = svc("not_installed");
  // Declared last so that it would be destroyed before the members its callbacks use, even without
  // the reset in the destructor.
  std::unique_ptr<App> app;
};

// Each row gets a fresh fixture, one service state and one save. It then checks the result, the
// settings in force, the opt-in, the pushes, the service's file and, for a withdrawal in force,
// the listener.
TEST(RelaySettingsSave, ScriptedServiceStates) {
  // Unreachable means that the service manager says "running" while the pipe has no scripted
  // reply, so every command fails with the dial error.
  enum class Service { Starting, RunningAccepts, RunningRefuses, Unreachable, Stopped, NotInstalled };
  struct Row {
    const char* name;
    Service service;
    config::RelayContributionSettings next;
    // Means something only together with haveServiceFile.
    bool serviceFileRelaying;  // written before; none when the row needs no file
    bool haveServiceFile;
    bool breakConfIni;
    // The start of the expected message; empty means the save must succeed.
    std::string err;
    // Not the same as an error: a withdrawal whose conf.ini write fails reports the error and is
    // still in force.
    bool kept;           // the previous settings stay in force
    int configureCount;  // "configure" commands sent
    bool fileRelaying;   // relay_enabled of the file afterwards
  };
  // Serves as the reply and as part of the expected error, which quotes the service's answer word
  // for word.
  const std::string refused = R"({"ok":false})";
  // Two rows traced: "stopped, contributing" sends no command, yet the file goes from relaying off
  // to on. "conf.ini failing, contributing" sends two, the new settings and then the old ones, and
  // ends with an error and the previous settings. Where no file exists, the error joins the pipe
  // failure and the file failure on two lines.
  const Row rows[] = {
      {"starting, contributing", Service::Starting, contributing(), true, true, false,
       "relay service is transitioning: starting", true, 0, true},
      {"running, accepted", Service::RunningAccepts, contributing(), false, true, false, "", false, 1, false},
      {"running, refused", Service::RunningRefuses, contributing(), false, true, false,
       "update relay service: " + refused, true, 1, false},
      {"unreachable, withdrawing", Service::Unreachable, withdrawn(), true, true, false, "", false, 0, false},
      {"unreachable, withdrawing, no file", Service::Unreachable, withdrawn(), true, false, false,
       "connect relay service IPC: dial unix: no such file or directory\n"
       "load relay config for opt-out: ",
       true, 0, false},
      {"stopped, contributing", Service::Stopped, contributing(), false, true, false, "", false, 0, true},
      {"conf.ini failing, contributing", Service::RunningAccepts, contributing(), false, true, true,
       "persist desktop config: ", true, 2, false},
      {"conf.ini failing, withdrawing", Service::NotInstalled, withdrawn(), false, false, true,
       "persist desktop config: ", false, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SaveFixture f;
    if (r.haveServiceFile) f.serviceFile(r.serviceFileRelaying);
    switch (r.service) {
      case Service::Starting: f.answer(svc("starting")); break;
      case Service::RunningAccepts:
        f.answer(svc("running"));
        f.pipe.reply("status", std::string(kRunning));
        f.pipe.reply("configure", std::string(R"({"ok":true,"error":""})"));
        break;
      case Service::RunningRefuses:
        f.answer(svc("running"));
        f.pipe.reply("status", std::string(kRunning));
        f.pipe.reply("configure", refused);
        break;
      case Service::Unreachable: f.answer(svc("running")); break;
      case Service::Stopped: f.answer(svc("stopped", "manual")); break;
      case Service::NotInstalled: break;
    }
    // The same two-flag rule as contributing(), turned round.
    const bool withdrawing = !(r.next.CanRelay && r.next.ShareBandwidth);
    // Opting in and starting a listener first gives the withdrawal something to stop; otherwise
    // the empty listener address at the end would prove nothing. This has to come before
    // breakConfIni(), because this first save must succeed.
    if (withdrawing && r.service == Service::NotInstalled) {
      // A contributing client whose own listener runs.
      ASSERT_TRUE(f.app->relayContribution().SaveRelayContributionSettings(contributing()));
      ASSERT_NE(f.startListener(), "");
    }
    // Read after the opt-in above and before the save under test, so it is what a rollback must
    // restore.
    const config::RelayContributionSettings previous = f.app->relayContribution().GetRelayContributionSettings();
    if (r.breakConfIni) f.breakConfIni();
    auto saved = f.app->relayContribution().SaveRelayContributionSettings(r.next);
    if (r.err.empty()) {
      ASSERT_TRUE(saved) << saved.error().Message();
      EXPECT_EQ(*saved, config::NormalizeRelayContributionSettings(r.next));
    } else {
      ASSERT_FALSE(saved);
      // Compares only the beginning, as the rest of some messages comes from the file system. A
      // message shorter than expected fails without substr throwing.
      EXPECT_EQ(saved.error().Message().substr(0, r.err.size()), r.err) << saved.error().Message();
    }
    const config::RelayContributionSettings now = f.app->relayContribution().GetRelayContributionSettings();
    EXPECT_EQ(now, r.kept ? previous : config::NormalizeRelayContributionSettings(r.next));
    EXPECT_EQ(f.app->relayContribution().relayExplicitOptIn(), !r.kept && r.next.CanRelay && r.next.ShareBandwidth);
    const auto sent = f.configures();
    // An ASSERT, since the checks below take the front and back of this list.
    ASSERT_EQ(sent.size(), size_t(r.configureCount));
    if (!sent.empty()) {
      // The fallback values passed to value() would pass for a missing key in some checks, but the
      // room has no such gap: it must be present and be "room1".
      const nlohmann::ordered_json first = configured(sent.front());
      EXPECT_EQ(first.value("group_key", ""), "room1");
      EXPECT_EQ(first.value("relay_enabled", false), r.next.CanRelay && r.next.ShareBandwidth);
      EXPECT_EQ(first.value("relay_max_slots", 0), r.next.MaxSlots);
    }
    // In this row the previous settings are the defaults, which do not share. The fallback of true
    // makes a missing key fail.
    if (sent.size() == 2) {
      // The rollback pushes the previous settings again.
      EXPECT_EQ(configured(sent.back()).value("relay_enabled", true), false);
    }
    if (r.haveServiceFile) {
      auto file = config::LoadHeadlessConfig(rs::headlessServiceConfigPath());
      ASSERT_TRUE(file) << file.error().Message();
      EXPECT_EQ(file->RelayEnabled, r.fileRelaying);
      // In these two states the client writes the file itself, so the room changes from "svcroom"
      // to "room1". With a running service it only pushes, and the scripted pipe writes nothing.
      if (r.service == Service::Stopped || r.service == Service::Unreachable) {
        EXPECT_EQ(file->GroupKey, "room1");
      }
    }
    // A withdrawal in force leaves no listener.
    if (withdrawing && !r.kept) {
      EXPECT_EQ(f.listener(), "");
    }
  }
}

// Three saves against a profile that refuses unforced advertisements: opt in, withdraw, withdraw
// again. Only the second may send a message.
TEST(RelaySettingsSave, WithdrawalAfterOptInIsAdvertisedOnAPendingProfile) {
  SaveFixture f;
  ASSERT_TRUE(f.app->relayContribution().SaveRelayContributionSettings(contributing()));
  EXPECT_TRUE(f.app->relayContribution().relayExplicitOptIn());
  EXPECT_TRUE(f.conn->sent("p2p_advertise").empty());
  ASSERT_TRUE(f.app->relayContribution().SaveRelayContributionSettings(withdrawn()));
  EXPECT_FALSE(f.app->relayContribution().relayExplicitOptIn());
  EXPECT_EQ(f.conn->sent("p2p_advertise").size(), 1u);
  // Off again: no opt-in to withdraw, nothing forced.
  ASSERT_TRUE(f.app->relayContribution().SaveRelayContributionSettings(withdrawn()));
  // One flag per save: false for the opt-in, which fails on the pending profile; true for the
  // withdrawal, which is sent; false for the repeat. The count of one message below follows from
  // that.
  EXPECT_EQ(f.fakes.direct->advertiseCalls(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(f.conn->sent("p2p_advertise").size(), 1u);
  // conf.ini keeps the opt-in.
  const std::string ini = readFile(f.dir.path() / "app" / "conf.ini");
  // Looks for the key only; its value is not checked.
  EXPECT_NE(ini.find("relay_explicit_opt_in"), std::string::npos) << ini;
}

TEST(RelaySettingsSave, AStoredWindowTheServiceCannotReadIsPushedAsTheClientReadsIt) {
  // conf.ini keeps any window text; the service takes only HH:mm.
  SaveFixture f(
      "relay_can_relay=true\nrelay_share_bandwidth=true\nrelay_explicit_opt_in=true\n"
      "relay_window_start=7:0\nrelay_window_end=8:5\n");
  // The getter returns the stored text unchanged; the padded form appears only in what goes to the
  // service.
  ASSERT_EQ(f.app->relayContribution().GetRelayContributionSettings().WindowStart, "7:0");
  f.answer(svc("running"));
  f.pipe.reply("status", std::string(kRunning));
  f.pipe.reply("configure", std::string(R"({"ok":true})"));
  AppRelayContribution relay;
  // Bound by hand to the App's own contribution service, so the sync uses the same settings and
  // the same scripted pipe.
  relay.Bind(&f.app->relayContribution());
  ASSERT_TRUE(relay.SyncRelayServiceConfig("room1"));
  const auto sent = f.configures();
  ASSERT_EQ(sent.size(), 1u);
  const nlohmann::ordered_json pushed = configured(sent[0]);
  EXPECT_EQ(pushed.value("relay_window_start", ""), "07:00");
  EXPECT_EQ(pushed.value("relay_window_end", ""), "08:05");
  // Runs the pushed record through the service's own decoder and checks.
  ASSERT_TRUE(config::DecodeHeadlessRelayConfigJSON(pushed.dump())->Validate());

  // The service gone: the withdrawal with the stored window still reaches its file.
  f.serviceFile(true);
  // Replaces the earlier status reply while the service manager still answers "running", which
  // leads the save to the file instead of the pipe.
  f.pipe.reply("status", Fail(std::string("dial unix: connection refused")));
  // The record as the settings keep it: a blank before the hour stays.
  config::RelayContributionSettings off = f.app->relayContribution().GetRelayContributionSettings();
  off.ShareBandwidth = false;
  off.WindowStart = " 08:00";
  auto saved = f.app->relayContribution().SaveRelayContributionSettings(off);
  ASSERT_TRUE(saved) << saved.error().Message();
  auto file = config::LoadHeadlessConfig(rs::headlessServiceConfigPath());
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_FALSE(file->RelayEnabled);
  // The blank from " 08:00" is gone, and the end, stored as "8:5", is written as "08:05".
  EXPECT_EQ(file->RelayWindowStart, "08:00");
  EXPECT_EQ(file->RelayWindowEnd, "08:05");
}

// Calls the mapping from settings to the service's record directly, with no App or service
// involved.
TEST(RelaySettingsSave, ServiceRelaySectionFromSettings) {
  struct Row {
    const char* name;
    std::string room, start, end;
    bool canRelay, share;
    std::string group, wantStart, wantEnd;
    bool enabled;
  };
  // One-digit parts, a leading blank and a plus sign are read and padded, so "+9:7" becomes
  // "09:07". If either bound is unreadable, both give way to 00:00 and 23:59: "24:00" as the end
  // also drops a good "08:00" start. A blank room turns relaying off even with both flags set.
  const Row rows[] = {
      {"contributing in a room", " room1 ", "08:00", "18:30", true, true, "room1", "08:00", "18:30", true},
      {"no room", "  ", "08:00", "18:30", true, true, "", "08:00", "18:30", false},
      {"not sharing", "room1", "08:00", "18:30", true, false, "room1", "08:00", "18:30", false},
      {"short and blank-led bounds", "room1", " 8:05", "+9:7", true, true, "room1", "08:05", "09:07", true},
      {"unreadable start", "room1", "soon", "18:30", true, true, "room1", "00:00", "23:59", true},
      {"unreadable end", "room1", "08:00", "24:00", true, true, "room1", "00:00", "23:59", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    config::RelayContributionSettings s;
    s.CanRelay = r.canRelay;
    s.ShareBandwidth = r.share;
    // This and the values below differ from the defaults (2, false, 20 and 10), so a field that
    // was not copied would show.
    s.MaxSlots = 5;
    s.AlwaysRelay = true;
    s.WindowStart = r.start;
    s.WindowEnd = r.end;
    s.IdleBandwidthMbps = 30;
    s.ActiveBandwidthMbps = 12;
    const config::HeadlessRelayConfig c = relayServiceConfigFromSettings(r.room, s);
    EXPECT_EQ(c.GroupKey, r.group);
    EXPECT_EQ(c.RelayEnabled, r.enabled);
    EXPECT_EQ(c.RelayWindowStart, r.wantStart);
    EXPECT_EQ(c.RelayWindowEnd, r.wantEnd);
    EXPECT_EQ(c.RelayMaxSlots, 5);
    EXPECT_TRUE(c.RelayAlwaysRelay);
    EXPECT_EQ(c.RelayIdleBandwidthMbps, 30);
    EXPECT_EQ(c.RelayActiveBandwidthMbps, 12);
  }
  // The command: padded Base64 of the compact record, keys in order.
  config::RelayContributionSettings s;
  const std::string cmd = rs::HeadlessConfigureCommand(relayServiceConfigFromSettings("r1", s));
  EXPECT_EQ(configured(cmd).dump(),
            R"({"group_key":"r1","relay_enabled":false,"relay_max_slots":2,"relay_always_relay":false,)"
            R"("relay_window_start":"00:00","relay_window_end":"23:59","relay_idle_bandwidth_mbps":20,)"
            R"("relay_active_bandwidth_mbps":10})");
  // The length without the command word. Padded Base64 comes in groups of four: 4 bytes take 8
  // characters, but 6 without padding.
  EXPECT_EQ((cmd.size() - std::string("configure ").size()) % 4, 0u);
}

}  // namespace
}  // namespace pelorvane::app
