// Paths of an adaptive run on a fake clock: which ones the receiver probes,
// their limits, the per-path signalling, readiness, the ranking and the
// selection handshake. The two ends' WebRTC sessions are doubles whose data
// channels are socketpairs, so the probes run the real wire.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "app/transfer/adaptive_path_access.h"
#include "app/transfer/adaptive_stage.h"
#include "base/files.h"
#include "core/pluginwire/fd_stream.h"
#include "core/webrtc/sdp.h"

namespace pelorvane::app {

namespace {

using common::AdaptivePathPayload;
using Access = AdaptivePathTestAccess;
using namespace std::chrono_literals;

// Both stage configurations and every message built here carry this one session, so no test in
// this file turns on a session mismatch.
const std::string kSession(32, 'a');

std::pair<int, int> socketPair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {sv[0], sv[1]};
}

// Hands the stream one descriptor to read and one to write, made from a single socket by dup. The
// caller gives up fd with this call: take() has already removed it from the waiting map, so
// nothing else will close it.
std::unique_ptr<core::pluginwire::TransportPluginConn> connOver(int fd) {
  auto c = core::pluginwire::FdConn::Open(UniqueFd(::dup(fd)), UniqueFd(fd));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// How a double session behaves.
struct LinkScript {
  // What IsReady answers. With false a path never gets past its set-up, which is how tests keep
  // probes initialising long enough to count them.
  bool ready = true;
  std::string route;  // empty: the kind's own route
  // Each FakeLink holds its own copy of the script, so the flag is shared through a pointer:
  // setting it in the test reaches links that already exist.
  std::shared_ptr<std::atomic<bool>> startGate;  // Start waits until it is set
};

// The data channels of both ends, by path ID.
struct Switchboard {
  std::mutex mu;
  std::map<std::string, int> waiting;  // the other end of a pair not yet taken
  // Pairs up the two ends by path ID. The first caller makes a socket pair, keeps one end and
  // parks the other under the ID; the second caller with that ID gets the parked end and the entry
  // goes. A third call with the same ID would start a new pair.
  int take(const std::string& id) {
    std::lock_guard lk(mu);
    auto it = waiting.find(id);
    if (it != waiting.end()) {
      // The descriptor is read before the erase, which invalidates the iterator.
      int fd = it->second;
      waiting.erase(it);
      return fd;
    }
    auto [a, b] = socketPair();
    waiting[id] = b;
    return a;
  }
  // Closes the ends nobody came for, as when only one side of a path opened its stream. Ends
  // already taken belong to their streams.
  ~Switchboard() {
    for (auto& [id, fd] : waiting) ::close(fd);
  }
};

// A session that only keeps flags and a log. Stage threads call it while the test reads it, so
// mutable state is touched under mu, and the log shows the order in which the stage applied
// descriptions and candidates.
class FakeLink : public AdaptivePathLink {
 public:
  FakeLink(AdaptiveLinkRequest req, LinkScript script, std::shared_ptr<Switchboard> board)
      : req_(std::move(req)), script_(std::move(script)), board_(std::move(board)) {}
  std::mutex mu;
  std::vector<std::string> log;
  // pc becomes true in Start and remote in SetRemoteDescription; the stage reads both back through
  // the Has functions to learn what the session can take yet.
  bool remote = false, pc = false, closed = false;

  // Waits for the gate in real time before taking the lock, so Log and the Has functions still
  // answer while the start is held. It watches no context: a test that closes the gate has to open
  // it again, or this thread never comes back. Without a gate it starts at once.
  Status Start() override {
    while (script_.startGate && !*script_.startGate) std::this_thread::sleep_for(1ms);
    std::lock_guard lk(mu);
    pc = true;
    return Ok();
  }
  // The offer leaves through the request's signal callback, and the result of that send is the
  // result here. The body can be a bare "v=0" because the doubles log only the description's type.
  Status Offer() override { return req_.signal("offer", core::webrtc::SessionDescriptionToJson({"offer", "v=0"})); }
  bool IsReady() override { return script_.ready; }
  common::P2PPathState RefreshPathState() override {
    common::P2PPathState st;
    st.Phase = "active";
    // The script's route wins when set; otherwise "direct" reports "p2p" and other kinds report
    // "relay". A script with route "relay" on a direct path therefore yields the mismatch that
    // TheRouteMustMatchTheKind looks for.
    st.Route = !script_.route.empty() ? script_.route : req_.kind == "direct" ? "p2p" : "relay";
    return st;
  }
  bool HasPeerConnection() override {
    std::lock_guard lk(mu);
    return pc;
  }
  bool HasRemoteDescription() override {
    std::lock_guard lk(mu);
    return remote;
  }
  Status SetRemoteDescription(const core::webrtc::SessionDescription& d) override {
    std::lock_guard lk(mu);
    remote = true;
    log.push_back("remote " + d.type);
    return Ok();
  }
  Status AddCandidate(const core::webrtc::IceCandidateInit& c) override {
    std::lock_guard lk(mu);
    log.push_back("candidate " + c.candidate);
    return Ok();
  }
  void AllowPunchCandidate(const core::webrtc::IceCandidateInit&) override {}
  // Unlike Offer, this returns the description instead of signalling it, so the "answer" message a
  // test sees was sent by the stage itself.
  Result<core::webrtc::SessionDescription> Answer() override {
    std::lock_guard lk(mu);
    log.push_back("answer");
    return core::webrtc::SessionDescription{"answer", "v=0"};
  }
  // Both ends ask with the same path ID, so the board gives them opposite ends of one socket pair
  // and bytes written by one stage are read by the other.
  Result<std::unique_ptr<core::pluginwire::TransportPluginConn>> Stream(const Context&) override {
    return connOver(board_->take(req_.pathID));
  }
  // No punching, no NAT profile and no fragments: paths in these tests are set up by offer, answer
  // and candidates alone.
  bool PunchEnabled() override { return false; }
  std::optional<common::NATProfilePayload> ProbeProfile(const Context&) override { return std::nullopt; }
  std::pair<std::string, std::string> Fragments() override { return {}; }
  void ApplyPunchPlan(const Context&, const common::NATProfilePayload&) override {}
  void Close() override {
    std::lock_guard lk(mu);
    closed = true;
  }
  std::vector<std::string> Log() {
    std::lock_guard lk(mu);
    return log;
  }

 private:
  AdaptiveLinkRequest req_;
  LinkScript script_;
  std::shared_ptr<Switchboard> board_;
};

// A host whose messages reach the peer's inbox, whose sessions are doubles,
// and whose file runs the test releases.
class PathHost : public AdaptiveStageHost {
 public:
  PathHost(std::shared_ptr<FakeClock> clock, std::shared_ptr<Switchboard> board)
      : clock_(std::move(clock)), board_(std::move(board)) {}

  // Guards the plain fields below. Tests write them without the lock only before the stage's
  // thread starts; once it runs, changes such as a new committed offset are made under it.
  std::mutex mu;
  // Null while an end runs alone; its messages are then recorded in sent but go nowhere.
  std::shared_ptr<Chan<AdaptivePathPayload>> peerInbox;
  std::vector<AdaptivePathPayload> sent;
  std::vector<std::string> nodes;
  std::vector<common::TransportPluginCapability> caps;
  // What TaskBytes reports as committed. The file runs here move no data, so a test sets this by
  // hand to place the offset at which a selection resumes.
  int64_t bytes = 0;
  // Copied into each link as it is opened, so a change affects later links only.
  LinkScript script;
  std::vector<std::shared_ptr<FakeLink>> links;
  std::vector<std::pair<std::string, TimePoint>> opened;  // kind:node, when
  // Plugin kinds the stage asked to listen on. They are noted before Listen fails, which lets a
  // test see the attempt without having a plugin.
  std::vector<std::string> listens;
  bool openFails = false;
  // File runs: each waits until released with a result.
  struct Run {
    AdaptiveFileRun run;
    // Shared, because Run is copied into runs, out of runAt and inside RunFile, and these copies
    // must all refer to one promise: the test sets it through its copy and RunFile wakes on its
    // own.
    std::shared_ptr<std::promise<Status>> done = std::make_shared<std::promise<Status>>();
  };
  std::vector<Run> runs;
  // RunFile calls now waiting for the test. step() passes the number to the stage's quiet check,
  // so a run that only the test can release does not stop the clock.
  std::atomic<int> held{0};

  // Counts from the host's creation; sent is never cleared, so tests compare against totals and
  // not against what is new.
  size_t count(std::string_view phase) {
    std::lock_guard lk(mu);
    return std::count_if(sent.begin(), sent.end(), [&](const AdaptivePathPayload& p) { return p.phase == phase; });
  }
  std::vector<AdaptivePathPayload> of(std::string_view phase) {
    std::lock_guard lk(mu);
    std::vector<AdaptivePathPayload> out;
    for (auto& p : sent)
      if (p.phase == phase) out.push_back(p);
    return out;
  }
  size_t runCount() {
    std::lock_guard lk(mu);
    return runs.size();
  }
  // Returns a copy, since runs may grow and move its elements while the test still uses one. at()
  // throws for a run that has not begun, so callers first wait on runCount.
  Run runAt(size_t i) {
    std::lock_guard lk(mu);
    return runs.at(i);
  }

  // Records the message and copies the inbox pointer under the lock, then sends after releasing
  // it, so the channel is never entered with mu held. A message the inbox refuses is lost while
  // the write still reports success.
  Status Write(const Context&, const std::string&, const std::string&, const AdaptivePathPayload& p) override {
    std::shared_ptr<Chan<AdaptivePathPayload>> to;
    {
      std::lock_guard lk(mu);
      sent.push_back(p);
      to = peerInbox;
    }
    if (to) (void)to->TrySend(p);
    return Ok();
  }
  Status CheckTask() override { return Ok(); }
  bool PastSession(std::string_view) override { return false; }
  void Disable() override {}
  int64_t TaskBytes() override {
    std::lock_guard lk(mu);
    return bytes;
  }
  std::vector<std::string> Nodes() override {
    std::lock_guard lk(mu);
    return nodes;
  }
  std::vector<common::TransportPluginCapability> Capabilities() override {
    std::lock_guard lk(mu);
    return caps;
  }
  void StorePeerCapabilities(const std::vector<common::TransportPluginCapability>&) override {}
  bool UsesBuiltinTailcat() override { return false; }
  std::optional<uint64_t> DemandRevision() override { return std::nullopt; }
  void PrepareForDemand(const Context&, bool) override {}
  void SetConnectionStage(std::string_view) override {}
  void ConfirmTransfer(std::string_view) override {}

  // A refused open returns before anything is recorded, so links and opened list only sessions
  // that were made. The time comes from the fake clock, which makes gaps between attempts exact.
  Result<std::shared_ptr<AdaptivePathLink>> OpenLink(const AdaptiveLinkRequest& req) override {
    std::lock_guard lk(mu);
    if (openFails) return Fail("no session");
    auto l = std::make_shared<FakeLink>(req, script, board_);
    links.push_back(l);
    // A direct path has no node and gives "direct:", a TURN path on n1 gives "turn:n1"; the tests'
    // expected sets use the same form.
    opened.emplace_back(req.kind + ":" + req.node, clock_->Now());
    return std::shared_ptr<AdaptivePathLink>(l);
  }
  Result<std::shared_ptr<AdaptivePathListener>> Listen(const Context&, std::string_view kind,
                                                       std::string_view) override {
    std::lock_guard lk(mu);
    listens.emplace_back(kind);
    return Fail("no plugin here");
  }
  // Stands in for a file transfer: it registers the run, then blocks until the test sets a result
  // or the stage ends the context. A result set before get_future is called is not lost, as the
  // promise keeps it.
  Status RunFile(const Context& ctx, const AdaptiveFileRun& run) override {
    Run r;
    r.run = run;
    {
      std::lock_guard lk(mu);
      runs.push_back(r);
    }
    held++;
    auto f = r.done->get_future();
    // Polls with a 1 ms wait because two things can end the run and the context cannot wake the
    // future.
    while (f.wait_for(1ms) != std::future_status::ready && !ctx.Done()) {
    }
    // Lowered before the result goes back, so from here on this run no longer counts as one that
    // only the test can release.
    held--;
    // A released result wins even if the context ended as well; only without one does the
    // context's error become the run's result.
    return f.wait_for(0s) == std::future_status::ready ? f.get() : Fail(ctx.Err());
  }

 private:
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Switchboard> board_;
};

// One side of the pair. Its thread holds a reference to this struct, so the struct must stay in
// place until the thread is joined, which the fixture's destructor and reset() see to.
struct End {
  std::shared_ptr<PathHost> host;
  std::shared_ptr<Chan<AdaptivePathPayload>> inbox = std::make_shared<Chan<AdaptivePathPayload>>(kAdaptiveSignalCapacity);
  std::shared_ptr<AdaptiveStage> stage;
  std::thread thread;
  std::atomic<bool> done{false};
};

// A message that fits make()'s configuration in task, offer and session, so the stage takes it as
// part of its own run. Tests add the path fields they need.
AdaptivePathPayload message(std::string phase) {
  AdaptivePathPayload p;
  p.version = 1;
  p.phase = std::move(phase);
  p.task_id = "task-1";
  p.offer_id = "offer-1";
  p.session_id = kSession;
  return p;
}

// 8 MiB. The tests commit at 2 and 4 MiB, both below the end, so a hand-off or a resume is still
// possible there.
constexpr int64_t kSize = 8 << 20;

// For waits on work that needs no fake time to pass. It polls in real time and never moves the
// fake clock, so no limit can expire meanwhile. The last call to pred covers a condition that came
// true during the final sleep.
bool eventually(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Drives one or two stages, each on its own thread, under a single fake clock. A test prepares the
// hosts, starts the ends with pair(), receiverAlone() or make(), and then moves time with step()
// or advance().
struct Paths : ::testing::Test {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Built from clock, so clock has to be declared before it. The context carries the fake clock
  // into the stage.
  Context root = Context::WithClock(clock);
  std::shared_ptr<Switchboard> board = std::make_shared<Switchboard>();
  End sender, receiver;

  Paths() {
    sender.host = std::make_shared<PathHost>(clock, board);
    receiver.host = std::make_shared<PathHost>(clock, board);
  }
  // Cancels before joining: the cancelled context also frees a run blocked in RunFile. An ASSERT
  // that leaves a test early ends up here too, and destroying a thread that is still joinable
  // would terminate the program.
  ~Paths() override {
    for (End* e : {&sender, &receiver}) {
      if (e->stage) e->stage->Cancel();
      if (e->thread.joinable()) e->thread.join();
    }
  }
  // A fresh run of the case table.
  void reset() {
    // The old threads are stopped first, since they still use the host, inbox and clock that are
    // replaced below.
    for (End* e : {&sender, &receiver}) {
      if (e->stage) e->stage->Cancel();
      if (e->thread.joinable()) e->thread.join();
      e->stage.reset();
    }
    // The clock comes first because the context and both hosts are built from it. The new board
    // also closes descriptors left waiting in the last case, once its last holder is gone.
    clock = std::make_shared<FakeClock>();
    root = Context::WithClock(clock);
    board = std::make_shared<Switchboard>();
    for (End* e : {&sender, &receiver}) {
      e->host = std::make_shared<PathHost>(clock, board);
      e->inbox = std::make_shared<Chan<AdaptivePathPayload>>(kAdaptiveSignalCapacity);
      e->done = false;
    }
  }
  // Builds the stage and starts its thread at once, so hosts, nodes and scripts must be set before
  // the call. The two roles get mirrored self and peer names and agree on task, offer and session.
  void make(End& e, bool isReceiver, std::string channel = {}) {
    AdaptiveStageConfig cfg;
    cfg.receiver = isReceiver;
    cfg.group = "room-1";
    cfg.self = isReceiver ? "client-r" : "client-s";
    cfg.peer = isReceiver ? "client-s" : "client-r";
    cfg.taskID = "task-1";
    cfg.offerID = "offer-1";
    cfg.session = kSession;
    cfg.channel = std::move(channel);
    cfg.fileSize = kSize;
    cfg.inbox = e.inbox;
    cfg.clock = clock;
    e.stage = std::make_shared<AdaptiveStage>(root, std::move(cfg), e.host);
    // The stage's outcome is dropped; tests judge by what the host recorded. done is set only
    // after Run returns, and step() then stops asking this end whether it is quiet.
    e.thread = std::thread([&e] {
      (void)e.stage->Run();
      e.done = true;
    });
  }
  // Both ends, connected.
  void pair(std::string channel = {}) {
    // Both inboxes are linked before either thread starts, so the first message already has
    // somewhere to go.
    sender.host->peerInbox = receiver.inbox;
    receiver.host->peerInbox = sender.inbox;
    make(receiver, true, channel);
    make(sender, false, channel);
  }
  // The receiver alone, accepted by a scripted hello.
  void receiverAlone(std::string channel, std::vector<std::string> peerNodes,
                     std::vector<common::TransportPluginCapability> peerCaps) {
    // The hello may be queued right after the thread starts, as the inbox keeps it until the stage
    // reads. No peer inbox is set, so the receiver's own messages are only recorded.
    make(receiver, true, std::move(channel));
    auto h = message("hello");
    h.nodes = std::move(peerNodes);
    h.capabilities = std::move(peerCaps);
    receiver.inbox->TrySend(h);
  }
  // Advances fake time by 100 ms whenever the running stages have nothing left to do, until pred
  // holds. Waiting for quiet keeps the threads from being overtaken by the clock. The limit is
  // real time, so a stuck stage gives false instead of hanging the test.
  bool step(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      bool settled = false;
      // Asked twice, because an end found quiet may be woken by a message from the end checked
      // after it.
      for (int pass = 0; pass < 2; ++pass) {
        settled = true;
        for (End* e : {&sender, &receiver})
          if (e->stage && !e->done) settled = settled && Access::quiet(*e->stage, e->host->held);
      }
      if (!settled) {
        // Real time, to let the busy stage get on; the fake clock stays where it is.
        std::this_thread::sleep_for(200us);
        continue;
      }
      clock->Advance(100ms);
    }
    return pred();
  }
  // Goes through step() so that the stages handle each 100 ms on the way: 2 s becomes 20 steps.
  // One jump would let several timers expire together.
  void advance(Duration d) {
    const TimePoint until = clock->Now() + d;
    step([&] { return clock->Now() >= until; });
  }
};

// ---- what is probed ----

TEST_F(Paths, TheChannelDecidesWhichPathsTheReceiverProbes) {
  struct Case {
    std::string channel;
    std::set<std::string> kinds;  // kind:node of the paths created
  };
  // Node n3 is missing from the peer's list, so no case expects it. On the default channel n2 and
  // etcat are shared as well, but direct and turn:n1 already fill the two places for probes that
  // are initialising.
  const Case cases[] = {
      {"", {"direct:", "turn:n1"}},
      {"p2p", {"direct:"}},
      {"pion", {"turn:n1", "turn:n2"}},
      {"server_relay", {"etcat:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("channel " + c.channel);
    reset();
    receiver.host->script.ready = false;  // stays initialising
    receiver.host->nodes = {"n1", "n2", "n3"};
    receiver.host->caps = {{"etcat", 1, {}}};
    receiverAlone(c.channel, {"n1", "n2"}, {{"etcat", 1, {}}});
    // What the host was asked to build (a plugin listener fails at once).
    auto seen = [&] {
      // Joins two records: opened already has "kind:node" keys, while plugin kinds come from
      // listens and get the colon added. Both only grow, so the set never loses an entry between
      // steps.
      std::lock_guard lk(receiver.host->mu);
      std::set<std::string> out;
      for (auto& [k, t] : receiver.host->opened) out.insert(k);
      for (auto& k : receiver.host->listens) out.insert(k + ":");
      return out;
    };
    ASSERT_TRUE(step([&] { return seen().size() >= c.kinds.size(); }));
    // The wait above ends as soon as enough paths exist. The extra second gives a path too many
    // the time to show up before the exact comparison.
    advance(1s);
    EXPECT_EQ(seen(), c.kinds);
    // Never more than two initialising at once.
    EXPECT_LE(Access::probing(*receiver.stage), 2);
  }
}

TEST_F(Paths, AThirdProbeWaitsAndAFailedKindIsRetriedAfter15s) {
  receiver.host->script.ready = false;
  receiver.host->nodes = {"n1", "n2"};
  receiverAlone("", {"n1", "n2"}, {});
  ASSERT_TRUE(step([&] { return Access::paths(*receiver.stage).size() == 2; }));
  // Well inside the 20 s set-up limit, so neither place can come free and the third candidate must
  // still be waiting.
  advance(2s);
  EXPECT_EQ(Access::paths(*receiver.stage).size(), 2u);  // "turn:n2" waits
  EXPECT_EQ(Access::probing(*receiver.stage), 2);
  // The set-up limit (20 s) ends both; the third is probed once one is gone.
  std::set<std::string> kinds;
  ASSERT_TRUE(step([&] {
    // Collected over all the steps, since a path that fails leaves the stage's list.
    for (auto& p : Access::paths(*receiver.stage)) kinds.insert(p->kind + ":" + p->node);
    return kinds.count("turn:n2") > 0;
  }));
  EXPECT_GE(receiver.host->count("failed"), 1u);
  // A (kind, node) is probed again 15 s after its last attempt at the
  // earliest, even though each attempt failed.
  advance(60s);
  // Taken from the host's record and not from the stage, because failed attempts have left the
  // stage by now. An attempt lasts up to 20 s, so the minute leaves room for a second direct one.
  std::map<std::string, std::vector<TimePoint>> created;
  {
    std::lock_guard lk(receiver.host->mu);
    for (auto& [k, t] : receiver.host->opened) created[k].push_back(t);
  }
  ASSERT_GE(created["direct:"].size(), 2u);
  for (auto& [k, times] : created)
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 15s) << k;
}

TEST_F(Paths, TheSenderAcceptsAPathOnceAndAtMost64In600s) {
  sender.host->openFails = true;  // each accepted path fails at once
  make(sender, false);
  sender.inbox->TrySend(message("accept"));
  ASSERT_TRUE(step([&] { return sender.host->count("hello") >= 1; }));
  auto path = [](int i) {
    auto p = message("path");
    char id[33];
    // Pads the number to 32 hex digits, the form of a path ID: 10 becomes thirty zeros and "0a".
    // The buffer holds the 32 digits and the closing zero.
    std::snprintf(id, sizeof id, "%032x", i);
    p.path_id = id;
    p.kind = "direct";
    p.nonce = std::string(64, 'e');
    return p;
  };
  // The same "path" every 300 ms creates the path once.
  for (int k = 0; k < 5; ++k) {
    sender.inbox->TrySend(path(1));
    advance(300ms);
  }
  ASSERT_TRUE(step([&] { return sender.host->count("failed") >= 1; }));
  // A repeat that opened the path again would fail at once and raise the count, so a count still
  // at 1 after another second shows that the ID is remembered even though its path has failed.
  advance(1s);
  EXPECT_EQ(sender.host->count("failed"), 1u);
  // 63 more new paths are accepted, the 65th is not.
  for (int i = 2; i <= 70; ++i) {
    sender.inbox->TrySend(path(i));
    // For i from 65 to 70 the wanted total stays 64 and the wait returns immediately. Whether one
    // of those six was wrongly accepted is decided after the 2 s below.
    const size_t want = std::min(i, 64);
    ASSERT_TRUE(step([&] { return sender.host->count("failed") >= want; })) << i;
  }
  advance(2s);
  EXPECT_EQ(sender.host->count("failed"), 64u);
  // A new window after 600 s.
  advance(600s);
  // An ID not used before, so that only the count of accepted paths could stand in its way and not
  // the memory of a repeated one.
  sender.inbox->TrySend(path(100));
  ASSERT_TRUE(step([&] { return sender.host->count("failed") == 65; }));
}

// ---- set-up ----

TEST_F(Paths, TheRouteMustMatchTheKind) {
  struct Case {
    std::string channel, route;
    bool ready;
  };
  // The channel fixes the kind: "p2p" gives a direct path, which has to run over "p2p", and "pion"
  // gives a TURN path, which has to run over "relay". The other two rows swap the routes.
  const Case cases[] = {
      {"p2p", "p2p", true},
      {"p2p", "relay", false},
      {"pion", "relay", true},
      {"pion", "p2p", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel + " over " + c.route);
    reset();
    // Both ends report the scripted route and their sessions stay ready, so the route is the only
    // thing that can make a path fail.
    for (End* e : {&sender, &receiver}) {
      e->host->nodes = {"n1"};
      e->host->script.route = c.route;
    }
    pair(c.channel);
    if (c.ready) {
      ASSERT_TRUE(step([&] { return receiver.host->count("ready") >= 1 && sender.host->count("ready") >= 1; }));
      auto r = receiver.host->of("ready").front();
      EXPECT_GE(r.quality_ms, 1);
      // The "ready" repeats the nonce the receiver gave out in its "path", which ties the two
      // messages to the same probe.
      EXPECT_EQ(r.nonce, receiver.host->of("path").front().nonce);
    } else {
      // Whichever end fails first tells the other.
      ASSERT_TRUE(step([&] { return receiver.host->count("failed") + sender.host->count("failed") >= 1; }));
      // Time for a wrong "ready" to appear from either end before the count is checked.
      advance(1s);
      EXPECT_EQ(receiver.host->count("ready") + sender.host->count("ready"), 0u);
    }
  }
}

TEST_F(Paths, SignalsBeforeTheSessionAreHeldAndReplayedInOrder) {
  // Holds the sender's session inside Start, so that signals for its path arrive before there is
  // anything to apply them to.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  sender.host->script.startGate = gate;  // the session is being built
  make(sender, false, "p2p");
  sender.inbox->TrySend(message("accept"));
  auto p = message("path");
  p.path_id = std::string(32, '7');
  p.kind = "direct";
  p.nonce = std::string(64, 'e');
  sender.inbox->TrySend(p);
  auto signal = [&](std::string phase) {
    auto m = message(std::move(phase));
    m.path_id = p.path_id;
    m.kind = "direct";
    return m;
  };
  auto cand = [&](std::string text) {
    auto m = signal("candidate");
    m.candidate = "{\"candidate\":\"" + text + "\",\"sdpMid\":\"0\",\"sdpMLineIndex\":0}";
    return m;
  };
  // Waits until the host was asked for the link, so the path is known and its session is blocked
  // at the gate before the signals are sent.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(sender.host->mu);
    return sender.host->links.size() == 1;
  }));
  std::shared_ptr<FakeLink> link;
  {
    std::lock_guard lk(sender.host->mu);
    link = sender.host->links.front();
  }
  auto offer = signal("offer");
  offer.description = core::webrtc::SessionDescriptionToJson({"offer", "v=0"});
  auto wrongKind = cand("c9");
  // Same path ID but another kind and node. It does not fit the path, so it must be neither held
  // nor applied.
  wrongKind.kind = "turn";
  wrongKind.node_id = "n1";
  auto answer = signal("answer");  // only the receiver takes answers
  answer.description = core::webrtc::SessionDescriptionToJson({"answer", "v=0"});
  // Four go in and three are held, c1, the offer and c2; c9 is turned away. c1 is put before the
  // offer on purpose, to arrive when no remote description exists.
  for (auto& m : {cand("c1"), offer, wrongKind, cand("c2")}) sender.inbox->TrySend(m);
  ASSERT_TRUE(eventually([&] { return Access::heldSignals(*sender.stage) == 3; }));
  EXPECT_TRUE(link->Log().empty());
  // Once the session exists the held messages apply in order; the
  // candidates wait for the remote description.
  *gate = true;
  ASSERT_TRUE(eventually([&] { return link->Log().size() >= 4; }));
  // c1 came first but is applied second, because it had to wait for the offer. The answer is made
  // before c2 is replayed, and c9 never appears.
  EXPECT_EQ(link->Log(), (std::vector<std::string>{"remote offer", "candidate c1", "answer", "candidate c2"}));
  ASSERT_TRUE(eventually([&] { return sender.host->count("answer") == 1; }));
  auto a = sender.host->of("answer").front();
  EXPECT_EQ(a.path_id, p.path_id);
  EXPECT_EQ(a.kind, "direct");
  EXPECT_NE(a.description.find("answer"), std::string::npos);
  sender.inbox->TrySend(answer);
  // An empty inbox only shows that the message was taken out. The short real sleep gives the stage
  // time to act on it before the log is checked for a fifth entry.
  ASSERT_TRUE(eventually([&] { return sender.inbox->Size() == 0; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(link->Log().size(), 4u);
}

// ---- ranking ----

TEST_F(Paths, Ranking) {
  // The stage runs but gets no hello, so it has no paths of its own. The clock is never moved in
  // this test, which keeps t0 the present for the whole table.
  make(receiver, true);
  const TimePoint t0 = clock->Now();
  // Makes a path ready at both ends since readyFor ago. The peer's figure is half the local one,
  // so the higher of the two is the round trip given in the table.
  auto mk = [&](std::string id, std::string kind, Duration rtt, Duration readyFor) {
    auto p = std::make_shared<AdaptivePath>();
    p->id = std::move(id);
    p->kind = std::move(kind);
    p->node = p->kind == "turn" ? "n1" : "";
    p->localReady = p->peerReady = true;
    p->quality = rtt;
    p->peerQuality = rtt / 2;
    p->readyAt = p->localReadyAt = p->peerReadyAt = t0 - readyFor;
    return p;
  };
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, std::string, Duration, Duration>> paths;  // id, kind, rtt, ready for
    std::string active;  // id ("" none); it has carried data
    uint64_t epoch;
    Duration sinceSwitch;
    bool beforeDeadline, sharedNode;
    std::string want;  // "" nothing
  };
  // The rows come in pairs around a limit. A direct path replaces TURN at 600 ms of readiness but
  // not at 400 ms, even 1 s after a switch. Otherwise the newcomer must need less than half the
  // round trip: 49 ms beats 100 ms and 51 ms does not, and 11 s after the switch is enough where 9
  // s is not. The standby ready for 31 s is past its 30 s, while an active path ready for 60 s
  // still counts.
  const Case cases[] = {
      {"turn first before any commit", {{"d", "direct", 5ms, 1s}, {"t", "turn", 50ms, 1s}}, "", 0, 0s, true, true, "t"},
      {"direct waits for a turn path while a node is shared", {{"d", "direct", 5ms, 1s}}, "", 0, 0s, true, true, ""},
      {"direct at once without a shared node", {{"d", "direct", 5ms, 1s}}, "", 0, 0s, true, false, "d"},
      {"direct after the 8 s", {{"d", "direct", 5ms, 1s}}, "", 0, 0s, false, true, "d"},
      {"after a commit direct ranks first", {{"d", "direct", 50ms, 1s}, {"t", "turn", 5ms, 1s}}, "", 1, 0s, false, true, "d"},
      {"equal rank: lower round trip", {{"a", "etcat", 40ms, 1s}, {"b", "tailcat", 30ms, 1s}}, "", 1, 0s, false, false, "b"},
      {"stale standby", {{"d", "direct", 5ms, 31s}}, "", 1, 0s, false, false, ""},
      {"direct replaces turn after 500 ms, no guard",
       {{"t", "turn", 80ms, 60s}, {"d", "direct", 5ms, 600ms}}, "t", 1, 1s, false, true, "d"},
      {"not before 500 ms", {{"t", "turn", 80ms, 60s}, {"d", "direct", 5ms, 400ms}}, "t", 1, 1s, false, true, ""},
      {"51 ms does not beat 100 ms", {{"p", "etcat", 100ms, 60s}, {"t", "turn", 51ms, 1s}}, "p", 1, 11s, false, true, ""},
      {"49 ms beats 100 ms", {{"p", "etcat", 100ms, 60s}, {"t", "turn", 49ms, 1s}}, "p", 1, 11s, false, true, "t"},
      {"but only 10 s after the switch", {{"p", "etcat", 100ms, 60s}, {"t", "turn", 49ms, 1s}}, "p", 1, 9s, false, true, ""},
      {"nothing replaces direct", {{"d", "direct", 100ms, 60s}, {"t", "turn", 1ms, 1s}}, "d", 1, 60s, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<AdaptivePath>> ps;
    std::shared_ptr<AdaptivePath> active;
    for (auto& [id, kind, rtt, readyFor] : c.paths) {
      // The one-letter ID is repeated to 32 characters, and the check below reads the first
      // character back to compare with the table.
      ps.push_back(mk(std::string(32, id[0]), kind, rtt, readyFor));
      if (id == c.active) {
        active = ps.back();
        active->fileObserved = true;
      }
    }
    // Sets the paths, the active one, the epoch, the time of the last switch and a deadline 1 s
    // ahead or 1 s past. The peer's nodes are n1 throughout.
    Access::setPaths(*receiver.stage, ps, active, c.epoch, t0 - c.sinceSwitch,
                     c.beforeDeadline ? t0 + 1s : t0 - 1s, {"n1"});
    {
      // Whether a node is shared is decided here on the receiver's side alone: with an empty list
      // nothing matches the peer's n1.
      std::lock_guard lk(receiver.host->mu);
      receiver.host->nodes = c.sharedNode ? std::vector<std::string>{"n1"} : std::vector<std::string>{};
    }
    // Called straight from the test, so the choice is made at t0 and does not wait for a tick.
    Access::choose(*receiver.stage);
    auto sel = Access::pending(*receiver.stage);
    EXPECT_EQ(sel ? std::string(1, sel->path->id[0]) : "", c.want);
    if (sel) {
      EXPECT_EQ(sel->epoch, c.epoch + 1);
    }
    // Takes the made-up paths out again so that the next row starts from an empty stage.
    Access::setPaths(*receiver.stage, {}, nullptr, 0, {}, std::nullopt, {});
  }
}

// ---- selection and switching ----

TEST_F(Paths, ATurnPathCarriesFirstThenTheFileMovesToDirectAtACommittedBoundary) {
  for (End* e : {&sender, &receiver}) e->host->nodes = {"n1"};
  pair();
  // The turn path is committed first, at the receiver's offset.
  ASSERT_TRUE(step([&] { return sender.host->runCount() == 1 && receiver.host->runCount() == 1; }));
  auto turn = Access::active(*sender.stage);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->kind, "turn");
  EXPECT_EQ(Access::epoch(*sender.stage), 1u);
  EXPECT_EQ(Access::epoch(*receiver.stage), 1u);
  auto sRun = sender.host->runAt(0);
  EXPECT_EQ(sRun.run.transport, "ServerSTUNRelay");
  // A first boundary other than the selection's offset fails the run.
  EXPECT_FALSE(sRun.run.boundary(4 << 20));

  // The turn run carries data; the direct path, once ready for 500 ms,
  // becomes the pending selection at epoch 2.
  receiver.host->runAt(0).run.observe();
  sender.host->runAt(0).run.observe();
  // The receiver picks the direct path first; the sender's pending selection, checked next,
  // follows from the message it gets.
  ASSERT_TRUE(step([&] {
    auto p = Access::pending(*receiver.stage);
    return p && p->path->kind == "direct";
  }));
  ASSERT_TRUE(step([&] {
    auto p = Access::pending(*sender.stage);
    return p && p->epoch == 2;
  }));
  // The sender hands off at its next committed boundary below the size,
  // never at the size.
  {
    // Both hosts are set to the same 2 MiB, under their locks as the stages are running. The
    // selection only goes through where the two ends agree on the committed offset.
    std::lock_guard lk(sender.host->mu);
    sender.host->bytes = 2 << 20;
  }
  {
    std::lock_guard lk(receiver.host->mu);
    receiver.host->bytes = 2 << 20;
  }
  // Handed off at 2 MiB.
  auto runner = sender.host->runAt(0).run;
  // The hand-off comes back as an error that stops the run at this boundary. It is recognised by
  // its kind and does not mean the path is broken.
  const Status at = runner.boundary(2 << 20);
  ASSERT_FALSE(at);
  EXPECT_TRUE(errors::Is(at.error(), core::pluginwire::ErrTransportFileHandedOff));
  // The receiver's run ends first: it reports "selected" at its committed
  // 2 MiB, but ignores a "selected" at another offset.
  receiver.host->runAt(0).done->set_value(Fail(core::pluginwire::ErrTransportFileHandedOff));
  // The receiver has ended its turn run but not yet begun the next, so for now it has no active
  // path.
  ASSERT_TRUE(step([&] { return !Access::active(*receiver.stage); }));
  auto wrong = message("selected");
  // Path and epoch are the right ones and only the offset, 4 MiB against 2 MiB, is wrong, so it
  // alone must cause the refusal.
  wrong.path_id = Access::pending(*receiver.stage)->path->id;
  wrong.epoch = 2;
  wrong.offset = 4 << 20;
  receiver.inbox->TrySend(wrong);
  advance(500ms);
  EXPECT_EQ(Access::epoch(*receiver.stage), 1u);
  EXPECT_EQ(receiver.host->runCount(), 1u);
  // The sender's run ends: both commit the direct path at 2 MiB.
  sender.host->runAt(0).done->set_value(Fail(core::pluginwire::ErrTransportFileHandedOff));
  ASSERT_TRUE(step([&] { return sender.host->runCount() == 2 && receiver.host->runCount() == 2; }));
  auto direct = Access::active(*sender.stage);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->kind, "direct");
  EXPECT_EQ(Access::epoch(*sender.stage), 2u);
  EXPECT_EQ(Access::epoch(*receiver.stage), 2u);
  EXPECT_EQ(sender.host->runAt(1).run.transport, "DirectP2P");
  // The sender's "selected" for epoch 2 carries the 2 MiB boundary; the new
  // run starts there.
  bool found = false;
  for (auto& s : sender.host->of("selected"))
    if (s.epoch == 2) {
      EXPECT_EQ(s.offset, 2 << 20);
      found = true;
    }
  EXPECT_TRUE(found);
  auto second = sender.host->runAt(1).run;
  EXPECT_TRUE(second.boundary(2 << 20));
  // The last boundary never hands off.
  EXPECT_TRUE(second.boundary(kSize));
  // The turn path is a standby now; unchosen, it expires after 30 s with
  // "failed" to the peer.
  advance(31s);
  bool failedTurn = false;
  for (auto& f : receiver.host->of("failed")) failedTurn = failedTurn || f.kind == "turn";
  EXPECT_TRUE(failedTurn);
  for (End* e : {&sender, &receiver}) e->host->runAt(1).done->set_value(Ok());
  ASSERT_TRUE(step([&] { return sender.done && receiver.done; }));
  EXPECT_EQ(receiver.host->count("complete"), 1u);
}

TEST_F(Paths, WhenTheActiveRunFailsTheNextReadyPathGoesOnFromTheCommittedOffset) {
  for (End* e : {&sender, &receiver}) e->host->nodes = {"n1"};
  pair();
  ASSERT_TRUE(step([&] { return sender.host->runCount() == 1 && receiver.host->runCount() == 1; }));
  ASSERT_EQ(Access::active(*receiver.stage)->kind, "turn");
  // 4 MiB are committed when the turn path's run breaks at both ends (its
  // relay went away): it fails, and the direct path continues at 4 MiB.
  for (End* e : {&sender, &receiver}) {
    std::lock_guard lk(e->host->mu);
    e->host->bytes = 4 << 20;
  }
  // The end of stream comes at 4 of 8 MiB, so it cannot be the normal end of the file and has to
  // count as a failed path.
  for (End* e : {&sender, &receiver}) e->host->runAt(0).done->set_value(Fail(core::pluginwire::ErrEndOfStream));
  ASSERT_TRUE(step([&] { return sender.host->runCount() == 2 && receiver.host->runCount() == 2; }));
  EXPECT_EQ(Access::active(*sender.stage)->kind, "direct");
  EXPECT_EQ(Access::epoch(*receiver.stage), 2u);
  auto next = sender.host->runAt(1).run;
  EXPECT_FALSE(next.boundary(2 << 20));  // not where the selection resumes
  bool failedTurn = false;
  for (auto& f : receiver.host->of("failed")) failedTurn = failedTurn || f.kind == "turn";
  // Either end may be the one that reports the broken path, so both records are searched.
  for (auto& f : sender.host->of("failed")) failedTurn = failedTurn || f.kind == "turn";
  EXPECT_TRUE(failedTurn);
  for (auto& sel : sender.host->of("selected")) {
    if (sel.epoch == 2) {
      EXPECT_EQ(sel.offset, 4 << 20);
    }
  }
}

TEST_F(Paths, HeldSignalsAreCappedPerPath) {
  // Keeps the session from starting, so that signals can only pile up. The gate is opened at the
  // end of the test because Start watches nothing else and the teardown has to join the stage.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  sender.host->script.startGate = gate;
  make(sender, false, "p2p");
  sender.inbox->TrySend(message("accept"));
  auto p = message("path");
  p.path_id = std::string(32, '7');
  p.kind = "direct";
  p.nonce = std::string(64, 'e');
  sender.inbox->TrySend(p);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(sender.host->mu);
    return sender.host->links.size() == 1;
  }));
  auto m = message("candidate");
  m.path_id = p.path_id;
  m.kind = "direct";
  m.candidate = "{\"candidate\":\"c\",\"sdpMid\":\"0\",\"sdpMLineIndex\":0}";
  for (int i = 0; i < 300; ++i) {
    while (!sender.inbox->TrySend(m)) std::this_thread::sleep_for(1ms);
  }
  // 300 candidates went in, none lost to a full inbox since the loop retries. With the inbox empty
  // and 64 held, the other 236 were dropped by the stage.
  ASSERT_TRUE(eventually([&] { return sender.inbox->Size() == 0 && Access::heldSignals(*sender.stage) == 64; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Access::heldSignals(*sender.stage), 64u);
  *gate = true;
}

TEST_F(Paths, PluginStatusSnapshots) {
  const WallTime start = WallTime(std::chrono::seconds(1700000000));
  auto snap = [&](std::string source, std::string path, Duration at, uint64_t rx) {
    common::TransportPluginSnapshot s;
    s.ActualPathSource = std::move(source);
    s.ActualPath = std::move(path);
    s.ObservedAt = start + at;
    s.ObservedRxBytes = rx;
    return s;
  };
  struct Case {
    std::string name;
    std::optional<common::TransportPluginSnapshot> s;
    std::string route;
  };
  // The file starts with 100 bytes already received, so 200 shows traffic and 100 does not. A
  // snapshot from 1 s before the start says nothing about this file, and a source other than the
  // two status sources does not count.
  const Case cases[] = {
      {"fresh direct", snap("native-transfer-status", "direct", 5s, 200), "p2p"},
      {"fresh peer relay", snap("builtin-session-status", "peer-relay", 5s, 200), "relay"},
      {"older than 10 s", snap("native-transfer-status", "direct", 5s, 200), ""},
      {"before the file", snap("native-transfer-status", "direct", -1s, 200), ""},
      {"no new bytes", snap("native-transfer-status", "direct", 5s, 100), ""},
      {"other source", snap("process", "direct", 5s, 200), ""},
      {"none", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The snapshots are taken 5 s after the start. Seen at 6 s they are 1 s old; for the stale
    // row, seen at 16 s, they are 11 s old and over the limit of 10 s.
    const WallTime now = start + (c.name == "older than 10 s" ? 16s : 6s);
    auto [st, ok] = AdaptiveStage::NativePathState(start, 100, 0, now, c.s);
    EXPECT_EQ(ok, !c.route.empty());
    // A snapshot that is refused still yields a usable state, "connecting" over "unknown", and the
    // second value tells the caller not to rely on it.
    EXPECT_EQ(st.Phase, ok ? "active" : "connecting");
    EXPECT_EQ(st.Route, ok ? c.route : "unknown");
  }
}

}  // namespace
}  // namespace pelorvane::app
