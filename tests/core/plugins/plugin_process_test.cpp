// Plugin sessions over real plugin programs: pv-test-plugin, copied into a
// fresh owner-only folder, started by the manager as etcat, tailcat and a
// stream-runtime plugin.
#include "core/plugins/plugin_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "core/plugins/plugin_file_trust.h"
#include "core/plugins/transport_plugin_manager.h"
#include "platform/child_process.h"
#include "support/eventually.h"
#include "support/plugin_program.h"
#include "support/temp_dir.h"

namespace pelorvane::core {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::ChildProcessCount;
using pelorvane::testing::Eventually;
using pelorvane::testing::FileSha256;
using pelorvane::testing::ReadToEnd;
using pelorvane::testing::ScopedEnv;
using pelorvane::testing::TempDir;

// ID of the plugin that start() registers with a stream-runtime descriptor; etcat and tailcat are
// configured without such a step.
const std::string kStreamPlugin = "meshy";

// The count includes the descriptor the directory iterator itself holds. Each call adds the same
// one, so two results can still be compared.
size_t openDescriptors() {
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// Write may take only part of the text, so the rest is offered again until nothing is left. Empty
// text succeeds without a write.
Status writeAll(TransportPluginConn& c, std::string_view text) {
  while (!text.empty()) {
    auto n = c.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!n) return Fail(n.error());
    text.remove_prefix(*n);
  }
  return Ok();
}

// Never asks for more than is missing, so later bytes stay in the stream. For 300,000 bytes with
// full reads that is 73 times 4,096 and then 992. A stream that ends early gives a shorter string,
// not an error, so callers compare the result.
Result<std::string> readExactly(TransportPluginConn& c, size_t want) {
  std::string out;
  uint8_t buf[4096];
  while (out.size() < want) {
    auto n = c.Read(std::span(buf, std::min(sizeof buf, want - out.size())));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

// Fixture that installs the test program under three plugin IDs and runs a manager over them on a
// fake clock. Tests pick the program's behaviour through an environment variable set before Listen
// or Dial, because a program gets its environment when it starts. Timeouts pass only when a test
// advances the clock, so a test that never does so cannot succeed or fail by one. TearDown
// compares child processes and descriptors with the numbers taken before the manager existed.
class PluginProcesses : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the plugin folders are checked for a root owner";
    // Both baselines are taken before the manager is created, so whatever it opens or starts
    // counts as a leak unless it is gone by TearDown.
    baseFds_ = openDescriptors();
    baseChildren_ = ChildProcessCount();
    for (const std::string& id : {std::string("etcat"), std::string("tailcat"), kStreamPlugin}) {
      exes_[id] = pelorvane::testing::InstallTestPlugin(dir_.path() / "plugins" / id, "pv-test-plugin");
    }
    start();
  }

  // The manager is closed and destroyed before counting, since it may hold descriptors itself.
  // Children and descriptors can take a moment to go, so both checks poll.
  void TearDown() override {
    if (m_) {
      EXPECT_TRUE(m_->Close());
    }
    m_.reset();
    EXPECT_TRUE(Eventually([&] { return ChildProcessCount() == baseChildren_; })) << "a child was left behind";
    EXPECT_TRUE(Eventually([&] { return openDescriptors() <= baseFds_; }))
        << openDescriptors() << " descriptors open, " << baseFds_ << " before";
  }

  // Needs exes_ filled, as one config is applied per entry. The stream plugin's descriptor is
  // registered before its config is applied, because its ID has no built-in meaning to rely on
  // here.
  void start() {
    TransportPluginManagerOptions o;
    o.clock = clock_;
    o.programCheck = [](const Context& c, const TransportPluginConfig& cfg) {
      return validateTransportPluginExecutable(c, cfg);
    };
    m_ = std::make_unique<TransportPluginManager>(std::vector<TransportPluginConfig>{},
                                                  (dir_.path() / "cache").string(), std::move(o));
    ASSERT_TRUE(m_->RegisterDescriptor({kStreamPlugin, std::string(kStreamRuntime), 1, 1}));
    for (const auto& [id, exe] : exes_) {
      auto st = m_->UpdateConfig(ctx_, config(id), 1);
      ASSERT_TRUE(st) << id << ": " << st.error().Message();
    }
  }

  // Hashes the file as it is at the time of the call. A test that replaces the program must
  // therefore take its config first, or it would pin the replacement.
  TransportPluginConfig config(const std::string& id) {
    TransportPluginConfig c;
    c.ID = id;
    c.Enabled = true;
    c.Executable = exes_[id].string();
    c.SHA256 = FileSha256(exes_[id]);
    c.Version = id == "etcat" ? "0.1.0" : id == "tailcat" ? "0.7.0" : "1.0.0";
    return c;
  }

  // Returns a copy, so a test that wants newer state has to call again. An ID the manager does not
  // list gives a default snapshot.
  TransportPluginSnapshot snapshot(const std::string& id) {
    for (auto& s : m_->Snapshots())
      if (s.ID == id) return s;
    return {};
  }

  // Marker beside the installed program, which the timeout tests delete before a start and then
  // wait for.
  fs::path drained(const std::string& id) { return exes_[id].parent_path() / "stderr-drained"; }

  // Listen, with the 15 s readiness wait run out on the fake clock once the
  // program has written its report and the client has read past it.
  Result<std::shared_ptr<TransportPluginListener>> listenTimingOut(const std::string& id) {
    // An earlier case may have left the marker, and the wait below would then pass before this
    // program had reported anything.
    fs::remove(drained(id));
    // Listen blocks until the fake clock moves, so it needs a thread of its own while this one
    // moves it.
    auto f = std::async(std::launch::async, [&] { return m_->Listen(ctx_, id); });
    EXPECT_TRUE(Eventually([&] { return fs::exists(drained(id)); })) << "the program never reported";
    // The timer must exist before the clock is advanced. Time added earlier would not count
    // towards a timer set later, and Listen would keep waiting.
    EXPECT_TRUE(clock_->WaitForTimerDueIn(kPluginReadinessTimeout));
    clock_->Advance(kPluginReadinessTimeout);
    return f.get();
  }

  TempDir dir_;
  std::map<std::string, fs::path> exes_;
  // Shared with the manager through its options, so advancing it here fires the manager's timers.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  Context ctx_ = Context::Background();
  std::unique_ptr<TransportPluginManager> m_;
  size_t baseFds_ = 0, baseChildren_ = 0;
};

// Leaves the part between the fixed ends open: with prefix "etc2-", the address
// "etc2-pv-test-carrier-1-rendezvous" passes whatever its number is. The stream plugin's addresses
// have no prefix of their own.
bool carrierAddress(const std::string& address, std::string_view prefix) {
  return address.starts_with(std::string(prefix) + "pv-test-carrier-") && address.ends_with("-rendezvous");
}

// Covers output that puts other text around, before or after the address the listener should
// settle on. Each case closes its session before the next, so the state can be seen going from
// running back to ready.
TEST_F(PluginProcesses, ListenReadsTheFirstValidAddress) {
  struct Case {
    std::string plugin, script, prefix;
  } cases[] = {
      {"etcat", "", "etc2-"},
      {"etcat", "stamped", "etc2-"},
      {"etcat", "invalid-then-valid", "etc2-"},
      {"etcat", "two-addresses", "etc2-"},
      {"tailcat", "", "tc-"},
      {kStreamPlugin, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin + " " + c.script);
    // Lives for one turn of the loop, so no script carries over into the next case.
    ScopedEnv script("PELORVANE_TEST_FAKE_TRANSPORT_CLI", c.script.c_str());
    auto l = m_->Listen(ctx_, c.plugin);
    ASSERT_TRUE(l) << l.error().Message();
    const auto ep = (*l)->Endpoint();
    EXPECT_TRUE(carrierAddress(ep.Address, c.prefix)) << ep.Address;
    EXPECT_GT(ep.Port, 0);
    EXPECT_EQ(ep.RelayNodeID, "");
    EXPECT_EQ(snapshot(c.plugin).State, "running");
    EXPECT_TRUE((*l)->Close());
    EXPECT_TRUE(Eventually([&] { return m_->LiveSessionCount() == 0; }));
    EXPECT_EQ(snapshot(c.plugin).State, "ready");
    EXPECT_EQ(snapshot(c.plugin).Stage, "process-start") << "a program closed by Close is no unexpected exit";
  }
}

// Three ways for Listen to fail, each with its own error: the program runs but never reports a
// usable address, it ends first, or the caller cancels.
TEST_F(PluginProcesses, ListenFailures) {
  struct Case {
    std::string plugin, script;
    Error want;
    // Shown as the trace of a failing case, so it states the rule under test.
    const char* rule;
  } cases[] = {
      {"etcat", "no-address", ErrPluginListenerTimeout, "nothing reported"},
      {"etcat", "invalid", ErrPluginListenerTimeout, "an invalid address is ignored"},
      {"etcat", "long-line-first", ErrPluginListenerTimeout, "a line over 16,384 bytes ends scanning"},
      {kStreamPlugin, "control-wire2", ErrPluginListenerTimeout, "wire protocol 2"},
      {kStreamPlugin, "control-other-id", ErrPluginListenerTimeout, "another plugin ID"},
      {kStreamPlugin, "control-4097", ErrPluginListenerTimeout, "a control line of 4,097 bytes"},
      {kStreamPlugin, "ready-no-address", ErrPluginListenerTimeout, "ready without an address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    ScopedEnv script("PELORVANE_TEST_FAKE_TRANSPORT_CLI", c.script.c_str());
    auto l = listenTimingOut(c.plugin);
    ASSERT_FALSE(l);
    EXPECT_TRUE(errors::Is(l.error(), c.want)) << l.error().Message();
    EXPECT_TRUE(Eventually([&] { return m_->LiveSessionCount() == 0 && ChildProcessCount() == baseChildren_; }));
    // The manager ended this program itself after the timeout, and that must not be recorded as
    // the program's own exit.
    EXPECT_NE(snapshot(c.plugin).Stage, "process-exit");
  }

  // A program that ends first is an unexpected exit.
  ScopedEnv script("PELORVANE_TEST_FAKE_TRANSPORT_CLI", "exit-3");
  // No clock step is needed: the end of the program ends the wait.
  auto l = m_->Listen(ctx_, "etcat");
  ASSERT_FALSE(l);
  EXPECT_TRUE(errors::Is(l.error(), ErrPluginListenerNotReady)) << l.error().Message();
  EXPECT_EQ(snapshot("etcat").Stage, "process-exit");
  EXPECT_EQ(snapshot("etcat").Error, "transport plugin process exited unsuccessfully");
  EXPECT_EQ(snapshot("etcat").State, "ready");

  // A caller that gives up while the program is silent.
  auto [cancelled, cancel] = WithCancel(ctx_);
  // Set on top of the "exit-3" value that is still in scope; the later setting is the one this
  // start sees.
  ScopedEnv quiet("PELORVANE_TEST_FAKE_TRANSPORT_CLI", "no-address");
  fs::remove(drained("etcat"));
  auto f = std::async(std::launch::async, [&, ctx = cancelled] { return m_->Listen(ctx, "etcat"); });
  // Cancelling only after the marker appears makes sure the program was running and silent, not
  // still being started. The clock stands still, so the timeout cannot be what ends the wait.
  ASSERT_TRUE(Eventually([&] { return fs::exists(drained("etcat")); }));
  cancel();
  auto c = f.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::Is(c.error(), ErrPluginListenerCancelled)) << c.error().Message();
}

// One listening and one dialling session per plugin, joined by their programs, with more data each
// way than a single read or write would carry.
TEST_F(PluginProcesses, ListenAndDialCarryBytesBothWays) {
  for (const std::string& plugin : {std::string("etcat"), std::string("tailcat"), kStreamPlugin}) {
    SCOPED_TRACE(plugin);
    auto l = m_->Listen(ctx_, plugin);
    ASSERT_TRUE(l) << l.error().Message();
    auto s = m_->Dial(ctx_, plugin, (*l)->Endpoint());
    ASSERT_TRUE(s) << s.error().Message();
    auto conn = (*l)->Accept(ctx_);
    ASSERT_TRUE(conn) << conn.error().Message();
    // Another local connection is refused, not handed out.
    UniqueFd intruder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t((*l)->Endpoint().Port));
    // The connect is expected to succeed; the refusal shows in the second Accept, which must
    // report that the one connection has been handed out.
    ASSERT_EQ(::connect(intruder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto second = (*l)->Accept(ctx_);
    ASSERT_FALSE(second);
    EXPECT_TRUE(errors::Is(second.error(), ErrPluginAlreadyAccepted)) << second.error().Message();

    // Each direction is written in full before its reading starts, so the path has to take in up
    // to 300,000 bytes while the far end is idle.
    const std::string up(300000, 'u'), down(200000, 'd');
    ASSERT_TRUE(writeAll(**s, up));
    auto got = readExactly(**conn, up.size());
    ASSERT_TRUE(got);
    // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of thousands of
    // characters.
    EXPECT_TRUE(*got == up);
    ASSERT_TRUE(writeAll(**conn, down));
    auto back = readExactly(**s, down.size());
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == down);
    // The listener and the dialled stream count as one session each.
    EXPECT_EQ(m_->LiveSessionCount(), 2u);

    EXPECT_TRUE((*s)->Close());
    EXPECT_TRUE((*l)->Close());
    EXPECT_TRUE(Eventually([&] { return m_->LiveSessionCount() == 0 && ChildProcessCount() == baseChildren_; }));
    // Programs stopped by Close are not unexpected exits, on either side.
    EXPECT_NE(snapshot(plugin).Stage, "process-exit");
  }
}

// The "relay-status" script adds status reports to the address. They are checked right after
// Listen returns, with no polling, so they must have been taken in by then.
TEST_F(PluginProcesses, TailcatRelayAndPathReports) {
  ScopedEnv script("PELORVANE_TEST_FAKE_TRANSPORT_CLI", "relay-status");
  auto l = m_->Listen(ctx_, "tailcat");
  ASSERT_TRUE(l) << l.error().Message();
  auto s = snapshot("tailcat");
  EXPECT_EQ(s.RelayID, "relay-7");
  EXPECT_EQ(s.RelayRegion, "eu-west");
  EXPECT_EQ(s.RelaySource, "bootstrap");
  EXPECT_EQ(s.ActualPath, "direct");
  EXPECT_EQ(s.ActualPathSource, "native-transfer-status");
  EXPECT_EQ(s.ObservedRxBytes, 11);
  EXPECT_EQ(s.ObservedTxBytes, 22);
  // The session's own view carries the plugin's ID, runtime and version along with the path.
  const auto seen = (*l)->PathObservation();
  EXPECT_EQ(seen.ActualPath, "direct");
  EXPECT_EQ(seen.ID, "tailcat");
  EXPECT_EQ(seen.Runtime, "tailcat-cli-v1");
  EXPECT_EQ(seen.Version, "0.7.0");
  EXPECT_TRUE((*l)->Close());
  EXPECT_EQ((*l)->PathObservation().ActualPath, "") << "nothing once the program has exited";
}

// The limit covers all plugins together: four stream-runtime and four etcat sessions fill it, and
// a tailcat start is what gets refused.
TEST_F(PluginProcesses, NinthSessionRefusedWhileEightLive) {
  std::vector<std::shared_ptr<TransportPluginListener>> live;
  for (int i = 0; i < 8; i++) {
    auto l = m_->Listen(ctx_, i % 2 ? "etcat" : kStreamPlugin);
    ASSERT_TRUE(l) << i << ": " << l.error().Message();
    live.push_back(*l);
  }
  const size_t running = ChildProcessCount();
  auto ninth = m_->Listen(ctx_, "tailcat");
  ASSERT_FALSE(ninth);
  // The manager is still open; a full manager answers with this same error.
  EXPECT_TRUE(errors::Is(ninth.error(), ErrTransportPluginManagerClosed)) << ninth.error().Message();
  EXPECT_EQ(ChildProcessCount(), running) << "a refused start runs nothing";
  EXPECT_EQ(m_->LiveSessionCount(), 8u);
  EXPECT_TRUE(live.back()->Close());
  // Started straight after Close without polling, so Close has to free the place before it
  // returns. The seven other sessions are left for TearDown to close.
  auto again = m_->Listen(ctx_, "tailcat");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE((*again)->Close());
}

// The context given to Listen governs the listener's whole life, not just its start.
TEST_F(PluginProcesses, ListenerFollowsItsCallersContext) {
  auto [ctx, cancel] = WithCancel(ctx_);
  auto l = m_->Listen(ctx, "etcat");
  ASSERT_TRUE(l) << l.error().Message();
  cancel();
  EXPECT_TRUE(Eventually([&] { return m_->LiveSessionCount() == 0; }));
  // Accept gets the context that was not cancelled, so its error can only come from the listener.
  // Either error will do, as the listener may be seen as exited or as closed.
  auto a = (*l)->Accept(ctx_);
  ASSERT_FALSE(a);
  EXPECT_TRUE(errors::Is(a.error(), ErrPluginListenerExited) || errors::Is(a.error(), ErrPluginListenerClosed))
      << a.error().Message();
}

// Goes from endpoints refused before anything starts, through programs that never become ready, to
// programs that end early.
TEST_F(PluginProcesses, DialFailures) {
  const std::string valid = "etc2-pv-test-carrier-1-rendezvous";
  // Ports 0 and 65536 lie just outside the range 1 to 65535. The other cases are an address that
  // is too short, one with tailcat's prefix given to etcat, and one with characters that are not
  // allowed.
  struct Case {
    std::string plugin;
    TransportPluginEndpoint ep;
  } bad[] = {
      {"etcat", {valid, 0, ""}},
      {"etcat", {valid, 65536, ""}},
      {"etcat", {"etc2-short", 80, ""}},
      {"etcat", {"tc-pv-test-carrier-1-rendezvous", 80, ""}},
      {kStreamPlugin, {"bad address!bad address!", 80, ""}},
  };
  for (const auto& c : bad) {
    auto s = m_->Dial(ctx_, c.plugin, c.ep);
    ASSERT_FALSE(s);
    EXPECT_TRUE(errors::Is(s.error(), ErrPluginEndpointInvalid)) << c.ep.Address << ":" << c.ep.Port;
  }
  EXPECT_EQ(ChildProcessCount(), baseChildren_) << "nothing started";

  // A stream-runtime program that never reports readiness.
  for (const std::string script : {"control-wire2", "control-other-id", "control-4097"}) {
    SCOPED_TRACE(script);
    ScopedEnv env("PELORVANE_TEST_FAKE_TRANSPORT_CLI", script.c_str());
    // Removed for each script, since the previous round leaves the marker behind.
    fs::remove(drained(kStreamPlugin));
    auto f = std::async(std::launch::async,
                        [&] { return m_->Dial(ctx_, kStreamPlugin, {"pv-test-carrier-1-rendezvous", 1, ""}); });
    ASSERT_TRUE(Eventually([&] { return fs::exists(drained(kStreamPlugin)); }));
    ASSERT_TRUE(clock_->WaitForTimerDueIn(kPluginReadinessTimeout));
    clock_->Advance(kPluginReadinessTimeout);
    auto s = f.get();
    ASSERT_FALSE(s);
    EXPECT_TRUE(errors::Is(s.error(), ErrPluginHandshakeTimeout)) << s.error().Message();
  }
  // One that ends first.
  ScopedEnv env("PELORVANE_TEST_FAKE_TRANSPORT_CLI", "exit-3");
  // Dial waits for this runtime's readiness report, so an early end comes back from Dial itself.
  auto s = m_->Dial(ctx_, kStreamPlugin, {"pv-test-carrier-1-rendezvous", 1, ""});
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrPluginHandshakeFailed)) << s.error().Message();

  // etcat is used at once; its failure shows in Wait and on the record.
  auto e = m_->Dial(ctx_, "etcat", {valid, 1, ""});
  ASSERT_TRUE(e) << e.error().Message();
  auto waited = (*e)->Wait();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errors::Is(waited.error(), ErrPluginProcessFailed));
  EXPECT_TRUE(Eventually([&] { return snapshot("etcat").Stage == "process-exit"; }));
  // Writing to the ended program fails; no signal ends this process.
  const std::string late(100000, 'x');
  EXPECT_FALSE(writeAll(**e, late));
  EXPECT_TRUE((*e)->Close());
}

// The dialling program never reacts to the end of its input, so GracefulClose can return only
// through its timeout.
TEST_F(PluginProcesses, GracefulCloseOfAProgramIgnoringItsInputTimesOutAfterSixSeconds) {
  auto l = m_->Listen(ctx_, "etcat");
  ASSERT_TRUE(l) << l.error().Message();
  // Set after the listener has started, so only the dialling program ignores its input.
  ScopedEnv env("PELORVANE_TEST_FAKE_TRANSPORT_CLI", "ignore-input");
  auto s = m_->Dial(ctx_, "etcat", (*l)->Endpoint());
  ASSERT_TRUE(s) << s.error().Message();
  auto conn = (*l)->Accept(ctx_);
  ASSERT_TRUE(conn) << conn.error().Message();
  // The round trip shows that the program is up and carrying data before the close begins.
  ASSERT_TRUE(writeAll(**s, "hello"));
  auto got = readExactly(**conn, 5);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hello");

  auto f = std::async(std::launch::async, [&] { return (*s)->GracefulClose(); });
  ASSERT_TRUE(clock_->WaitForTimerDueIn(kPluginGracefulTimeout));
  // A zero wait only asks for the state: with the timer set and the clock unmoved, the close must
  // still be pending.
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock_->Advance(kPluginGracefulTimeout);
  auto st = f.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrPluginGracefulTimeout)) << st.error().Message();
  EXPECT_TRUE((*l)->Close());
  EXPECT_NE(snapshot("etcat").Stage, "process-exit");
}

// The good counterpart of the timeout test: the data written last still arrives, and the close
// succeeds.
TEST_F(PluginProcesses, GracefulCloseOfAProgramThatEndsWithItsInput) {
  auto l = m_->Listen(ctx_, kStreamPlugin);
  ASSERT_TRUE(l) << l.error().Message();
  auto s = m_->Dial(ctx_, kStreamPlugin, (*l)->Endpoint());
  ASSERT_TRUE(s) << s.error().Message();
  auto conn = (*l)->Accept(ctx_);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(writeAll(**s, "last words"));
  // The far end reads to the end of the stream and then closes its side,
  // which lets the program end.
  auto far = std::async(std::launch::async, [&] {
    auto got = ReadToEnd(**conn);
    (void)(*conn)->Close();
    return got;
  });
  // Nobody advances the fake clock here, so success means the program really ended. The far end
  // runs on another thread because this call waits for what it does.
  EXPECT_TRUE((*s)->GracefulClose());
  auto got = far.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "last words");
  EXPECT_TRUE((*l)->Close());
}

// What the env script writes: "env NAME=value", "arg ...", "cwd ...",
// "exe-sha256 ..." lines.
std::map<std::string, std::vector<std::string>> programReport(const std::string& text) {
  // Splits at the first space only, so "env A=b c" is filed under "env" as "A=b c". Values keep
  // the order they were written in, and lines without a space are dropped.
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t sp = line.find(' ');
    if (sp != std::string::npos) out[line.substr(0, sp)].push_back(line.substr(sp + 1));
  }
  return out;
}

// Compares the child's full environment, in order, with a list worked out from this process's own,
// so a variable too many fails the test just as a missing one does.
TEST_F(PluginProcesses, ChildSeesOnlyTheAllowedEnvironment) {
  // Filled completely before any c_str() is taken, because growing the vector can move the
  // strings. Being declared before noise, it also outlives the settings made from it.
  std::vector<std::string> noiseNames;
  for (int i = 0; i < 500; i++) noiseNames.push_back("PV_NOISE_" + std::to_string(i));
  std::vector<std::unique_ptr<ScopedEnv>> noise;
  for (int i = 0; i < 500; i++) noise.push_back(std::make_unique<ScopedEnv>(noiseNames[size_t(i)].c_str(), "x"));
  // Lower case on purpose: allowed names are matched without regard to case, and the entry must
  // reach the child spelled as it is here.
  noise.push_back(std::make_unique<ScopedEnv>("no_proxy", "pv.test"));
  // Must not reach any child. The stream plugin is to see just the one control value made for its
  // own session.
  noise.push_back(std::make_unique<ScopedEnv>("PELORVANE_PLUGIN_CONTROL", "from-the-client"));
  ScopedEnv script("PELORVANE_TEST_FAKE_TRANSPORT_CLI", "env");

  struct Case {
    std::string plugin;
    std::vector<std::string> args;
    std::vector<std::string> extra;
  } cases[] = {
      {"etcat", {"--key=new", "etc2-pv-test-carrier-1-rendezvous", "9"}, {}},
      {"tailcat", {"--key=new", "tc-pv-test-carrier-1-rendezvous", "9"}, {"TAILCAT_STATUS_LOOP=1"}},
      {kStreamPlugin,
       {"--pelorvane-plugin-v1"},
       {R"(PELORVANE_PLUGIN_CONTROL={"version":1,"plugin_id":"meshy","operation":"dial","wire_protocol":1,)"
        R"("endpoint":{"address":"pv-test-carrier-1-rendezvous","port":9}})"}},
  };
  // Built from environ after all the settings above, keeping its order, since the report is
  // compared element by element.
  std::vector<std::string> allowed;
  for (char** e = environ; *e; e++) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // Only the copy used for matching is upper-cased; the entry itself is kept unchanged.
    for (auto& ch : name) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    for (std::string_view ok : {"TMP", "TEMP", "PATH", "HOME", "LANG", "LC_ALL", "HTTP_PROXY", "HTTPS_PROXY",
                                "ALL_PROXY", "NO_PROXY", "SSL_CERT_DIR", "SSL_CERT_FILE",
                                "PELORVANE_TEST_FAKE_TRANSPORT_CLI", "PELORVANE_TEST_FAKE_TRANSPORT_CLI_TRACE",
                                "PELORVANE_TEST_FAKE_TRANSPORT_CLI_DISCONNECT"})
      if (name == ok) allowed.push_back(entry);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin);
    // With three arguments the address is the second. The stream plugin has a single argument and
    // gets its address inside the control value instead.
    const std::string address = c.args.size() == 3 ? c.args[1] : "pv-test-carrier-1-rendezvous";
    auto s = m_->Dial(ctx_, c.plugin, {address, 9, ""});
    ASSERT_TRUE(s) << s.error().Message();
    auto text = ReadToEnd(**s);
    ASSERT_TRUE(text);
    auto report = programReport(*text);
    std::vector<std::string> want = allowed;
    // What the manager adds is expected after the inherited variables.
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(report["env"], want);
    // The name the program sees for itself, which for etcat and tailcat differs from the file's
    // name on disk.
    std::vector<std::string> args{c.plugin == "etcat" ? "Pelorvane-et-加速组件.exe"
                                  : c.plugin == "tailcat" ? "Pelorvane-ts-加速组件.exe"
                                                          : "pv-test-plugin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(report["arg"], args);
    // Without a relay session the program runs in the folder it is installed in.
    EXPECT_EQ(report["cwd"], std::vector<std::string>{exes_[c.plugin].parent_path().string()});
    EXPECT_EQ(report["exe-sha256"], std::vector<std::string>{config(c.plugin).SHA256});
    EXPECT_TRUE((*s)->GracefulClose());
  }
}

// The check returns an open descriptor and the start uses that, not the path. Renaming another
// file over the path changes only the directory entry; the descriptor still refers to the file
// that was hashed.
TEST_F(PluginProcesses, ProgramRenamedOverAfterTheCheckStartsTheCheckedOne) {
  auto cfg = config(kStreamPlugin);
  // The check is called directly, without the manager and the descriptor registered there, so the
  // runtime is filled in by hand.
  cfg.Runtime = std::string(kStreamRuntime);
  auto checked = openVerifiedTransportPluginExecutable(ctx_, cfg, *platform::DefaultFileTrust());
  ASSERT_TRUE(checked) << checked.error().Message();
  // Another program takes the path between the check and the start.
  const fs::path other = exes_[kStreamPlugin].parent_path() / "other";
  fs::copy_file("/bin/true", other);
  fs::rename(other, exes_[kStreamPlugin]);
  // Makes sure the swap took effect; otherwise the final hash comparison would prove nothing.
  ASSERT_NE(FileSha256(exes_[kStreamPlugin]), cfg.SHA256);

  platform::ChildPipeSet p;
  ASSERT_TRUE(platform::MakeChildPipe(p.stdinRead, p.stdinWrite));
  ASSERT_TRUE(platform::MakeChildPipe(p.stdoutRead, p.stdoutWrite));
  ASSERT_TRUE(platform::MakeChildPipe(p.stderrRead, p.stderrWrite));
  auto child = platform::ChildProcess::Start(
      {checked->fd.get(), "pv-test-plugin", {"--key=new", "x", "1"}, {"PELORVANE_TEST_FAKE_TRANSPORT_CLI=env"}, {}},
      p);
  ASSERT_TRUE(child) << child.error().Message();
  // Gives the program the end of its input, so that it has nothing left to wait for.
  p.stdinWrite.reset();
  std::string out;
  char buf[4096];
  // Runs to the end of the output, which comes once no write end of the pipe is open, so the
  // program is not waited for while its output is unread.
  for (ssize_t n; (n = ::read(p.stdoutRead.get(), buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  EXPECT_TRUE(platform::ChildProcess::Succeeded((*child)->Wait()));
  // The program reports the hash of the file it runs from, which must be the checked one and not
  // that of the file now at the path.
  EXPECT_EQ(programReport(out)["exe-sha256"], std::vector<std::string>{cfg.SHA256});
}

// The client of ClientKilledMidTransferLeavesNoPluginProgram, run by it in
// a process of its own: a transfer over a plugin that goes on until the
// process is killed.
constexpr const char* kCrashClientVar = "PV_TEST_PLUGIN_CRASH_CLIENT";
TEST_F(PluginProcesses, CrashClientStreamsUntilKilled) {
  // Skipped in an ordinary run; the parent test sets the variable for its child process only, as
  // this test has no end of its own.
  if (!std::getenv(kCrashClientVar)) GTEST_SKIP() << "the client of ClientKilledMidTransferLeavesNoPluginProgram";
  auto l = m_->Listen(ctx_, "etcat");
  ASSERT_TRUE(l) << l.error().Message();
  auto s = m_->Dial(ctx_, "etcat", (*l)->Endpoint());
  ASSERT_TRUE(s) << s.error().Message();
  auto conn = (*l)->Accept(ctx_);
  ASSERT_TRUE(conn) << conn.error().Message();
  // Keeps reading so that the endless writes do not stall on full buffers. The thread holds its
  // own reference to the connection, since it is detached.
  std::thread([c = *conn] {
    uint8_t buf[4096];
    while (auto n = c->Read(buf))
      if (*n == 0) break;
  }).detach();
  const std::string chunk(64 * 1024, 'x');
  ASSERT_TRUE(writeAll(**s, chunk));
  // The parent waits for this line and takes the folder from it. Standard output is a pipe here
  // and would be buffered, so it is flushed at once.
  std::printf("streaming %s\n", dir_.path().c_str());
  std::fflush(stdout);
  for (;;) ASSERT_TRUE(writeAll(**s, chunk));
}

// Starts this same test binary as a client, waits until it streams, kills it with SIGKILL so that
// none of its cleanup can run, and checks that its plugin programs end all the same.
TEST_F(PluginProcesses, ClientKilledMidTransferLeavesNoPluginProgram) {
  int out[2];
  // Close-on-exec keeps both ends out of the client. The copy made on descriptor 1 does not
  // inherit that flag, so the client's standard output still reaches the pipe.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd readEnd(out[0]), writeEnd(out[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
  // The client gets these two variables and nothing else, so no script from this process changes
  // how its plugins behave.
  std::vector<std::string> env{std::string(kCrashClientVar) + "=1", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=PluginProcesses.CrashClientStreamsUntilKilled";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t client = -1;
  ASSERT_EQ(::posix_spawn(&client, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's copy gone, a client that dies early gives end of file instead of leaving the
  // read below waiting.
  writeEnd.reset();

  // Its first line says the transfer runs and where its files are.
  std::string line;
  // Reads one byte at a time and throws away complete lines without the marker, such as
  // GoogleTest's own output. The marker is looked for first, so back() is never called on an empty
  // line. Each byte may take up to 120 seconds.
  for (char c; line.find("streaming ") == std::string::npos || line.back() != '\n';) {
    pollfd p{readEnd.get(), POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0 || ::read(readEnd.get(), &c, 1) != 1) break;
    line += c;
    if (c == '\n' && line.find("streaming ") == std::string::npos) line.clear();
  }
  const size_t at = line.find("streaming ");
  // Listed before the kill, because orphaned programs get a new parent and could no longer be
  // found through the client.
  const auto plugins = pelorvane::testing::ChildrenOf(client);
  ::kill(client, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(client, &status, 0), client);
  // Checked only after the client has been killed and reaped, so a failure here leaves no client
  // running.
  ASSERT_NE(at, std::string::npos) << "the client never streamed";
  // Cuts off the 10 characters of "streaming " and the final line break. "streaming /tmp/x" with
  // its line break has 17 characters, so 17 - 0 - 11 = 6 remain: "/tmp/x".
  const fs::path clientDir = line.substr(at + 10, line.size() - at - 11);
  EXPECT_EQ(plugins.size(), 2u) << "listening and dialling plugin programs";
  // The state letter follows the program name, which is in brackets and may contain brackets
  // itself, hence the search for the last one. In "12 (a) b) S" the letter is two places after it.
  // Z and X mean the process has ended, and a stat file that cannot be read counts the same.
  auto alive = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
  };
  // One deadline for all the programs together, not five seconds for each.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (pid_t pid : plugins) {
    while (alive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(pid)) << "plugin program " << pid << " outlived its client";
    // A program that did survive is killed here, so that a failing run does not leave it behind.
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
  // The killed client's own folder (its fixture never tore down).
  if (clientDir.filename().string().starts_with("pv_" + std::to_string(client) + "_")) fs::remove_all(clientDir);
}

}  // namespace
}  // namespace pelorvane::core
