// Two adaptive stages back to back through a message relay, on a fake clock:
// negotiation, fall-back, sessions, the tail of a file and the announcements.
#include "app/transfer/adaptive_stage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/websocket_client.h"
#include "core/mesh/mesh.h"
#include "core/pluginwire/data_channel_carrier.h"
#include "core/pluginwire/fd_stream.h"
#include "core/pluginwire/plugin_wire.h"
#include "transfer/attempt.h"

namespace pelorvane::app {

// Reaches into a stage whose own thread may be running, so the functions that read or set fields
// directly take the stage's lock first.
struct AdaptiveStageTestAccess {
  // Puts a path in as active and registers it by ID, so that messages naming it find it.
  // Acceptance is only ever switched on, never off. A null path clears the active one and leaves
  // the registered paths alone.
  static void setActive(AdaptiveStage& s, std::shared_ptr<AdaptivePath> p, bool accepted = true) {
    std::lock_guard lk(s.mu_);
    s.active_ = p;
    if (p) s.paths_[p->id] = p;
    s.accepted_ = s.accepted_ || accepted;
  }
  // Feeds an event in as if one of the stage's workers had sent it, which lets a test end a file
  // run that never existed.
  static void post(AdaptiveStage& s, AdaptiveEvent ev) { (void)s.events_->TrySend(std::move(ev)); }
  static bool accepted(AdaptiveStage& s) {
    std::lock_guard lk(s.mu_);
    return s.accepted_;
  }
  static bool closing(AdaptiveStage& s) {
    std::lock_guard lk(s.mu_);
    return s.closing_;
  }
  // held is the number of preparations the test is blocking on purpose; the stage may count as
  // quiet in spite of them.
  static bool quiet(AdaptiveStage& s, int held = 0) { return s.quiet(held); }
  static uint64_t demandRevision(AdaptiveStage& s) {
    std::lock_guard lk(s.mu_);
    return s.nativeDemandRevision_;
  }
};

namespace {

using common::AdaptivePathPayload;
using common::TransportPluginCapability;
using Access = AdaptiveStageTestAccess;
using namespace std::chrono_literals;

struct Sent {
  AdaptivePathPayload p;
  Duration at;  // since the fixture's start
};

// A host that records what the stage does and hands every written message
// to the peer's inbox (the relay), unless the relay is cut.
class FakeStageHost : public AdaptiveStageHost {
 public:
  // clock_ is declared before start_, so start_ can be read from it after the parameter was moved
  // away. Times in sent count from this host's creation: a test that makes a new host for a case
  // gets times from zero again, however far the clock has gone.
  explicit FakeStageHost(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)), start_(clock_->Now()) {}

  std::mutex mu;
  std::shared_ptr<Chan<AdaptivePathPayload>> peerInbox;  // none: the relay is cut
  std::vector<Sent> sent;
  // How many of the coming writes fail. Write counts it down, so 1 means one failure followed by
  // success.
  int failWrites = 0;
  Status check;
  // Sessions that have ended. The stage asks through PastSession and ignores their late messages.
  std::set<std::string> past;
  bool disabled = false;
  int64_t bytes = 0;
  std::vector<std::string> nodes;
  std::vector<TransportPluginCapability> caps;
  // One entry per call, so a test can also tell whether the stage stored the peer's capabilities
  // at all.
  std::vector<std::vector<TransportPluginCapability>> peerCaps;
  bool builtin = false;
  std::optional<uint64_t> revision;
  bool holdPrepare = false;  // a preparation runs until this is cleared (or its context ends)
  int holding = 0;           // preparations running now
  int prepares = 0;
  std::vector<bool> prepareTailcatOnly;
  std::vector<std::string> stages, confirmed;

  std::vector<std::string> phases() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& s : sent) out.push_back(s.p.phase);
    return out;
  }
  size_t count(std::string_view phase) {
    std::lock_guard lk(mu);
    return std::count_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.p.phase == phase; });
  }
  // Returns a copy, so the caller can keep it while the stage goes on appending to sent.
  std::optional<Sent> first(std::string_view phase) {
    std::lock_guard lk(mu);
    for (auto& s : sent)
      if (s.p.phase == phase) return s;
    return std::nullopt;
  }

  // A write made to fail is neither recorded nor relayed, so count() covers successful sends only.
  // The inbox pointer is copied under the lock and used after it is released; a message that a
  // full inbox refuses is dropped.
  Status Write(const Context&, const std::string&, const std::string&, const AdaptivePathPayload& p) override {
    std::shared_ptr<Chan<AdaptivePathPayload>> to;
    {
      std::lock_guard lk(mu);
      if (failWrites > 0) {
        failWrites--;
        return Fail("socket write failed");
      }
      sent.push_back({p, clock_->Now() - start_});
      to = peerInbox;
    }
    if (to) (void)to->TrySend(p);
    return Ok();
  }
  Status CheckTask() override {
    std::lock_guard lk(mu);
    return check;
  }
  bool PastSession(std::string_view s) override {
    std::lock_guard lk(mu);
    return past.count(std::string(s)) > 0;
  }
  void Disable() override {
    std::lock_guard lk(mu);
    disabled = true;
  }
  int64_t TaskBytes() override {
    std::lock_guard lk(mu);
    return bytes;
  }
  std::vector<std::string> Nodes() override {
    std::lock_guard lk(mu);
    return nodes;
  }
  std::vector<TransportPluginCapability> Capabilities() override {
    std::lock_guard lk(mu);
    return caps;
  }
  void StorePeerCapabilities(const std::vector<TransportPluginCapability>& c) override {
    std::lock_guard lk(mu);
    peerCaps.push_back(c);
  }
  bool UsesBuiltinTailcat() override {
    std::lock_guard lk(mu);
    return builtin;
  }
  std::optional<uint64_t> DemandRevision() override {
    std::lock_guard lk(mu);
    return revision;
  }
  // Gives up the lock around each sleep, so the test can clear holdPrepare and the stage's other
  // calls get through. The ended context frees it too, so Cancel is enough to stop a held
  // preparation. When nothing is held, holding rises and falls under one lock and held() never
  // shows it.
  void PrepareForDemand(const Context& ctx, bool tailcatOnly) override {
    std::unique_lock lk(mu);
    prepares++;
    prepareTailcatOnly.push_back(tailcatOnly);
    holding++;
    while (holdPrepare && !ctx.Done()) {
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lk.lock();
    }
    holding--;
  }
  int held() {
    std::lock_guard lk(mu);
    return holding;
  }
  void SetConnectionStage(std::string_view phase) override {
    std::lock_guard lk(mu);
    stages.emplace_back(phase);
  }
  void ConfirmTransfer(std::string_view kind) override {
    std::lock_guard lk(mu);
    confirmed.emplace_back(kind);
  }

 private:
  std::shared_ptr<FakeClock> clock_;
  TimePoint start_;
};

// 4 MiB. A sender whose committed bytes equal this is at the tail of the file; one byte less is an
// early end.
constexpr int64_t kFileSize = 4 << 20;
const std::string kSessionA = std::string(32, 'a');
const std::string kSessionB = std::string(32, 'b');

// One end: its host, its inbox, the stage and, once run, its outcome.
struct End {
  std::shared_ptr<FakeStageHost> host;
  std::shared_ptr<Chan<AdaptivePathPayload>> inbox = std::make_shared<Chan<AdaptivePathPayload>>(kAdaptiveSignalCapacity);
  std::shared_ptr<AdaptiveStage> stage;
  std::thread thread;
  std::atomic<bool> done{false};
  // Written by the stage's thread before done becomes true. Tests read it after ended() has joined
  // that thread.
  AdaptiveOutcome out;
  Duration endedAt{};
};

// Like two clients joined by a relay: messages written by one host land in the other's inbox.
// Stages are made and run in separate steps, and step() alone moves the time.
struct StageRelay : ::testing::Test {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context root = Context::WithClock(clock);
  TimePoint start = clock->Now();
  End sender, receiver;

  StageRelay() {
    sender.host = std::make_shared<FakeStageHost>(clock);
    receiver.host = std::make_shared<FakeStageHost>(clock);
  }
  // Cancel comes before the join, so a stage that a failed ASSERT left running ends here and its
  // thread is not destroyed while joinable.
  ~StageRelay() override {
    for (End* e : {&sender, &receiver}) {
      if (e->stage) e->stage->Cancel();
      if (e->thread.joinable()) e->thread.join();
    }
  }
  // Messages of each end reach the other.
  void connect() {
    sender.host->peerInbox = receiver.inbox;
    receiver.host->peerInbox = sender.inbox;
  }
  // Only builds the stage, so a test can still set an active path or question it before run().
  // With an empty session the sender draws one and the receiver takes it from the hello; with an
  // empty channel none is configured.
  void make(End& e, bool isReceiver, std::string session = {}, std::string channel = {}) {
    AdaptiveStageConfig cfg;
    cfg.receiver = isReceiver;
    cfg.group = "room-1";
    cfg.self = isReceiver ? "client-r" : "client-s";
    cfg.peer = isReceiver ? "client-s" : "client-r";
    cfg.taskID = "task-1";
    cfg.offerID = "offer-1";
    cfg.session = std::move(session);
    cfg.channel = std::move(channel);
    cfg.fileSize = kFileSize;
    cfg.inbox = e.inbox;
    cfg.clock = clock;
    e.stage = std::make_shared<AdaptiveStage>(root, std::move(cfg), e.host);
  }
  // An end is used again within a test, so done is cleared first. The earlier thread must have
  // been joined by then: assigning to a std::thread that is still joinable terminates the program.
  void run(End& e) {
    e.done = false;
    e.thread = std::thread([this, &e] {
      e.out = e.stage->Run();
      e.endedAt = clock->Now() - start;
      e.done = true;
    });
  }
  // The inboxes are linked before anything runs, so the first hello is not lost. The hosts have no
  // nodes or capabilities, and the receiver finds nothing to use.
  void start2(bool withChannel = false) {
    connect();
    make(sender, false, {}, withChannel ? "server_relay" : "");
    make(receiver, true, {}, withChannel ? "server_relay" : "");
    run(receiver);
    run(sender);
  }
  std::vector<End*> runningEnds() {
    std::vector<End*> out;
    for (End* e : {&sender, &receiver})
      if (e->thread.joinable() && !e->done) out.push_back(e);
    return out;
  }
  // Moves the fake clock 100 ms at a time, each step once every running
  // stage has done all it had to and waits for its next tick (a held
  // preparation aside), until pred holds (real-time bound).
  bool step(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      auto ends = runningEnds();
      // With no end running this is false from the start, so the clock stands still and only pred
      // or the real-time limit ends the wait.
      bool settled = !ends.empty();
      for (int pass = 0; pass < 2; ++pass)  // twice: one end's message may wake the other
        for (End* e : ends) settled = settled && (e->done || Access::quiet(*e->stage, e->host->held()));
      if (!settled) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      clock->Advance(100ms);
    }
    return pred();
  }
  // A fresh sender running on an active "etcat" path whose file run has
  // committed bytes.
  std::shared_ptr<AdaptivePath> runOnActivePath(int64_t bytes) {
    // A new host and inbox give the case an empty record. An earlier sender must have ended and
    // been joined, since its thread used the ones replaced here.
    sender.host = std::make_shared<FakeStageHost>(clock);
    sender.inbox = std::make_shared<Chan<AdaptivePathPayload>>(kAdaptiveSignalCapacity);
    sender.host->bytes = bytes;
    make(sender, false, kSessionA);
    auto path = std::make_shared<AdaptivePath>(AdaptivePath{std::string(32, '1'), "etcat", "", std::string(64, '2')});
    // Set before the stage runs, so it never sees a moment without an active path. No file run
    // belongs to it; the test posts the run's end itself.
    Access::setActive(*sender.stage, path);
    run(sender);
    return path;
  }
  // True when the stage ended by itself; one that did not is cancelled, so
  // that the test fails rather than waits for it.
  bool ended(End& e) {
    // The thread is joined in either case, so the outcome can be read afterwards even when the
    // result is false.
    bool ok = step([&] { return e.done.load(); });
    if (!ok && e.stage) e.stage->Cancel();
    if (e.thread.joinable()) e.thread.join();
    return ok;
  }
};

// Serves for other phases too, such as "complete", "accept" or "fallback". The target stays
// client-r even in messages the tests put into the sender's inbox.
AdaptivePathPayload hello(std::string session, std::string phase = "hello") {
  AdaptivePathPayload p;
  p.version = 1;
  p.phase = std::move(phase);
  p.target_client = "client-r";
  p.task_id = "task-1";
  p.offer_id = "offer-1";
  p.session_id = std::move(session);
  return p;
}

// Gives an empty string for a result without error, so a table can say "delivered" with "".
std::string errText(const AdaptiveOutcome& o) { return o.result ? "" : o.result.error().Message(); }

// ---- negotiation and fall-back ----

TEST_F(StageRelay, BothEndsAcceptThenFallBackTogetherWhenTheReceiverStaysIdle) {
  start2();
  // Waiting for one end drives both, as step() looks at every end still running. The sender gets
  // its ticks and answers here as well.
  ASSERT_TRUE(ended(receiver));
  ASSERT_TRUE(ended(sender));
  // Not handled: the caller's routes run next, and later attempts skip the stage.
  EXPECT_FALSE(sender.out.handled) << errText(sender.out);
  EXPECT_FALSE(receiver.out.handled) << errText(receiver.out);
  EXPECT_TRUE(sender.host->disabled);
  EXPECT_TRUE(receiver.host->disabled);
  // One hello was enough; every hello got its accept.
  EXPECT_EQ(sender.host->count("accept"), 0u);
  EXPECT_EQ(receiver.host->count("hello"), 0u);
  // A hello that crossed with the first accept is answered again, so the two counts match even
  // when a second hello went out.
  EXPECT_EQ(receiver.host->count("accept"), sender.host->count("hello"));
  EXPECT_LE(sender.host->count("hello"), 2u);
  // Both share the sender's session, drawn as 32 hex characters.
  auto h = sender.host->first("hello");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->p.session_id.size(), 32u);
  // The receiver was made without a session and took over the one in the hello, and its accept
  // below carries the same one.
  EXPECT_EQ(receiver.stage->Session(), h->p.session_id);
  EXPECT_EQ(receiver.host->first("accept")->p.session_id, h->p.session_id);
  // The receiver gave up after 20 s of idling; "fallback" only once closed.
  auto rf = receiver.host->first("fallback");
  ASSERT_TRUE(rf);
  EXPECT_GE(rf->at, 20s);
  EXPECT_LT(rf->at, 23s);
  ASSERT_TRUE(sender.host->first("fallback"));
  // The sender answers the receiver's "fallback" and does not start one, so its own cannot be
  // earlier.
  EXPECT_GE(sender.host->first("fallback")->at, rf->at);
  EXPECT_GE(sender.host->peerCaps.size(), 1u);
  EXPECT_GE(receiver.host->peerCaps.size(), 1u);
}

// A row for an end that is alone. The stage must end at or after endsAfter and before endsBefore,
// in fake time from the start of the case.
struct SoloCase {
  const char* name;
  bool receiver;
  std::string channel;
  bool disabled;
  bool handled;
  std::string err;
  Duration endsAfter, endsBefore;
};

// One end whose peer never answers.
TEST_F(StageRelay, APeerThatNeverAnswers) {
  // The receiver gives up after 8 s of silence. The sender closes at 8 s and then waits 6 s for
  // the peer to confirm, 14 s in total; the upper bound allows for ticks. A receiver on a
  // configured channel ends at the same time but leaves the mode enabled.
  const SoloCase cases[] = {
      {"silent receiver disables after 8 s", true, "", true, false, "", 8s, 9s},
      {"silent receiver on a configured channel keeps the mode", true, "pion", false, false, "", 8s, 9s},
      {"unaccepted sender falls back at 8 s and times out 6 s later", false, "", false, true,
       "connection recovery confirmation timed out", 14s, 15500ms},
  };
  for (const SoloCase& c : cases) {
    SCOPED_TRACE(c.name);
    End& e = c.receiver ? receiver : sender;
    // A new host per row, so counts and recorded times start from zero although the clock carries
    // on from the last row.
    e.host = std::make_shared<FakeStageHost>(clock);
    const TimePoint t0 = clock->Now();
    make(e, c.receiver, {}, c.channel);
    run(e);
    ASSERT_TRUE(ended(e));
    EXPECT_EQ(e.out.handled, c.handled);
    EXPECT_EQ(errText(e.out), c.err);
    EXPECT_EQ(e.host->disabled, c.disabled);
    const Duration took = clock->Now() - t0;
    EXPECT_GE(took, c.endsAfter);
    EXPECT_LT(took, c.endsBefore);
    if (c.receiver) {
      EXPECT_TRUE(e.host->phases().empty());  // a silent receiver sends nothing
    } else {
      // hello every 300 ms while unaccepted; "fallback" every 300 ms once closed.
      EXPECT_GE(e.host->count("hello"), 40u);
      auto f = e.host->first("fallback");
      ASSERT_TRUE(f);
      EXPECT_GT(f->at, 8s);
      EXPECT_LT(f->at, 9s);
      // One every 300 ms over the 6 s of waiting makes about 20, so 15 leaves some room.
      EXPECT_GE(e.host->count("fallback"), 15u);
    }
  }
}

TEST_F(StageRelay, AConfiguredChannelFallsBackWithoutDisabling) {
  // The same run as in the first test, idle receiver included, but with a channel configured at
  // both ends: they fall back as before, and only the disabling is left out.
  start2(true);
  ASSERT_TRUE(ended(receiver));
  ASSERT_TRUE(ended(sender));
  EXPECT_FALSE(sender.out.handled);
  EXPECT_FALSE(receiver.out.handled);
  EXPECT_FALSE(sender.host->disabled);
  EXPECT_FALSE(receiver.host->disabled);
}

TEST_F(StageRelay, AHelloOfANewSessionEndsTheRunAndStartsTheNext) {
  make(receiver, true);
  run(receiver);
  receiver.inbox->TrySend(hello(kSessionA));
  ASSERT_TRUE(step([&] { return receiver.host->count("accept") == 1; }));
  // A different session while one is in force: the peer has begun again, so the current run has to
  // give way to a new attempt.
  receiver.inbox->TrySend(hello(kSessionB));
  ASSERT_TRUE(ended(receiver));
  EXPECT_TRUE(receiver.out.handled);
  EXPECT_EQ(errText(receiver.out), "connection session changed; retrying");
  EXPECT_FALSE(receiver.host->disabled);
  // The App keeps the ended session; the next attempt starts on the new hello.
  receiver.host->past.insert(receiver.stage->Session());
  // The hello that ended the run is still waiting in the inbox. Had the old stage used it up, the
  // next one would have to wait for the sender to repeat it.
  EXPECT_EQ(receiver.inbox->Size(), 1u);
  // Queued behind the hello of session B and belonging to a session now listed as past, so it must
  // not end the new run or be accepted.
  receiver.inbox->TrySend(hello(kSessionA));  // late, of the ended run
  make(receiver, true);
  run(receiver);
  // The host is the same as before and already holds one accept, so 2 means exactly one from the
  // new stage.
  ASSERT_TRUE(step([&] { return receiver.host->count("accept") == 2; }));
  EXPECT_EQ(receiver.stage->Session(), kSessionB);
  EXPECT_EQ(receiver.host->sent.back().p.session_id, kSessionB);
  // Moves on until the late hello was taken out, so the unchanged count that follows is about a
  // message the stage has really seen.
  step([&] { return receiver.inbox->Size() == 0; });
  EXPECT_EQ(receiver.host->count("accept"), 2u);
}

TEST_F(StageRelay, MessagesOfEndedOrOtherSessionsAreIgnored) {
  // Entered before the stage runs, so session A counts as ended from the first message on.
  receiver.host->past.insert(kSessionA);
  make(receiver, true, {}, "p2p");
  run(receiver);
  receiver.inbox->TrySend(hello(kSessionA));         // an ended run's hello
  receiver.inbox->TrySend(hello(kSessionA, "fallback"));
  ASSERT_TRUE(step([&] { return receiver.inbox->Size() == 0; }));
  receiver.inbox->TrySend(hello(kSessionB));
  // The two messages of session A were taken out earlier and brought no accept; the one counted
  // here answers session B.
  ASSERT_TRUE(step([&] { return receiver.host->count("accept") == 1; }));
  // On a configured channel another session's hello is dropped, not retried.
  receiver.inbox->TrySend(hello(std::string(32, 'c')));
  receiver.inbox->TrySend(hello(std::string(32, 'c'), "fallback"));
  ASSERT_TRUE(step([&] { return receiver.inbox->Size() == 0; }));
  // The second "fallback" belonged to session c. Had it been taken as the peer's, the stage would
  // be closing now.
  EXPECT_FALSE(Access::closing(*receiver.stage));
  EXPECT_EQ(receiver.host->count("accept"), 1u);
  EXPECT_FALSE(receiver.done.load());
}

TEST_F(StageRelay, TheStageEndsWithTheTask) {
  start2();
  ASSERT_TRUE(step([&] { return Access::accepted(*sender.stage) && Access::accepted(*receiver.stage); }));
  {
    std::lock_guard lk(sender.host->mu);
    // Set under the lock because the stage asks CheckTask while it runs. The sender must end with
    // this very error, not with one of its own.
    sender.host->check = Fail(transfer::TerminationErr());
  }
  ASSERT_TRUE(ended(sender));
  EXPECT_TRUE(sender.out.handled);
  EXPECT_EQ(errText(sender.out), transfer::TerminationErr().Message());
  // The receiver's task is still fine and nothing tells it of the sender's end here, so it is
  // stopped by Cancel and reports the context's error.
  receiver.stage->Cancel();
  ASSERT_TRUE(ended(receiver));
  EXPECT_TRUE(receiver.out.handled);
  EXPECT_EQ(errText(receiver.out), "context canceled");
}

// ---- the end of a file on the sender ----

struct TailCase {
  const char* name;
  Status run;               // how the sender's run on the active path ended
  bool completeBefore;      // the receiver's "complete" came before the error
  std::optional<Duration> completeAfter;  // or this long after it
  // Committed bytes at the moment the run ended; waiting for a "complete" makes sense only when
  // they reach the file size.
  int64_t bytes;
  std::string err;          // the stage's result ("" delivered)
  bool confirmed;
  std::vector<std::string> phases;  // what the sender sent after its hello
};

// A socket's write after the far end closed it.
Status connectionLost() {
  // The error is wrapped twice, once with detail and once with a prefix, so a check that compared
  // only the outermost error would miss its kind.
  return Fail(Error::Wrap(Error::Detailed(core::pluginwire::ErrStreamConnectionLost, "Broken pipe"),
                          "plugin stream write"));
}

TEST_F(StageRelay, TheTailOfTheFile) {
  const Status eof = Fail(core::pluginwire::ErrEndOfStream);
  const Status cut = Fail(Error::Wrap(core::pluginwire::ErrUnexpectedEndOfStream, "read frame"));
  const std::string lost = connectionLost().error().Message();
  // At the last byte a broken stream may hide a delivered file, so the sender waits 2 s for the
  // receiver's "complete": 1.5 s is in time, 2.5 s is too late. When none comes, the run's own
  // error is the result and "failed" goes out. The transfer is confirmed where the peer's message
  // settled it; a run that ended with success sends "complete" itself.
  const TailCase cases[] = {
      {"complete within 2 s delivers", eof, false, 1500ms, kFileSize, "", true, {}},
      {"complete before the error delivers", eof, true, std::nullopt, kFileSize, "", true, {}},
      {"no complete: failed after 2 s", eof, false, std::nullopt, kFileSize, "EOF", false, {"failed"}},
      {"complete too late", eof, false, 2500ms, kFileSize, "EOF", false, {"failed"}},
      {"a run that ended well sends complete", Ok(), false, std::nullopt, kFileSize, "", false, {"complete"}},
      {"stream cut inside a frame, complete within 2 s", cut, false, 1500ms, kFileSize, "", true, {}},
      {"connection lost, complete within 2 s", connectionLost(), false, 1500ms, kFileSize, "", true, {}},
      {"connection lost, no complete", connectionLost(), false, std::nullopt, kFileSize, lost, false, {"failed"}},
  };
  for (const TailCase& c : cases) {
    SCOPED_TRACE(c.name);
    End& e = sender;
    auto path = runOnActivePath(c.bytes);
    // The first hello is waited for so that it is sure to head the list of phases, from which it
    // is removed below.
    ASSERT_TRUE(step([&] { return e.host->count("hello") == 1; }));
    auto complete = hello(kSessionA, "complete");
    complete.path_id = path->id;
    if (c.completeBefore) {
      e.inbox->TrySend(complete);
      // The early "complete" has left the inbox before the error is posted, so the stage must
      // remember it until the run ends.
      ASSERT_TRUE(step([&] { return e.inbox->Size() == 0; }));
    }
    const TimePoint failedAt = clock->Now();
    Access::post(*e.stage, AdaptiveEvent{"file", path, c.run});
    if (c.completeAfter) {
      // done is part of the condition because the 2.5 s row ends at 2 s. The message sent after
      // that goes into an inbox nobody reads.
      ASSERT_TRUE(step([&] { return e.done || clock->Now() - failedAt >= *c.completeAfter; }));
      e.inbox->TrySend(complete);
    }
    ASSERT_TRUE(ended(e));
    EXPECT_TRUE(e.out.handled);
    EXPECT_EQ(errText(e.out), c.err);
    EXPECT_EQ(e.host->confirmed, c.confirmed ? std::vector<std::string>{"etcat"} : std::vector<std::string>{});
    auto phases = e.host->phases();
    phases.erase(phases.begin());
    EXPECT_EQ(phases, c.phases);
    if (!c.err.empty()) {
      // The failure may not come early: the stage has to use the whole 2 s before it gives the
      // file up.
      EXPECT_GE(clock->Now() - failedAt, 2s);
      auto f = e.host->first("failed");
      ASSERT_TRUE(f);
      EXPECT_EQ(f->p.path_id, path->id);
      EXPECT_EQ(f->p.kind, "etcat");
    }
  }
}

// Errors that may hide a delivered file (the stream or the connection
// ended) against those that cannot.
TEST(AdaptiveTail, WhichErrorsMayHideADeliveredFile) {
  namespace wire = core::pluginwire;
  // Kinds from the plugin wire, the websocket, the HTTP client and the mesh. Some are wrapped or
  // carry detail, so the check must find the kind inside the chain.
  const std::pair<const char*, Status> tail[] = {
      {"end of stream", Fail(wire::ErrEndOfStream)},
      {"end inside a frame", Fail(Error::Wrap(wire::ErrUnexpectedEndOfStream, "read frame"))},
      {"stream closed", Fail(wire::ErrStreamClosed)},
      {"connection lost", connectionLost()},
      {"data channel gone", Fail(wire::ErrDataChannelUnavailable)},
      {"websocket closed", Fail(websocket::ErrClosed)},
      {"gateway unreachable", Fail(Error::Wrap(http::ErrConnect, "dial gateway"))},
      {"gateway transfer", Fail(http::ErrTransport)},
      {"gateway time-out", Fail(http::ErrTimeout)},
      // The built-in tailcat transport's mesh streams.
      {"mesh stream closed", Fail(core::mesh::ErrClosed)},
      {"mesh stream reset", Fail(Error::Wrap(core::mesh::ErrStreamReset, "read frame"))},
      {"mesh peer gone", Fail(core::mesh::ErrPeerGone)},
      {"mesh relay lost", Fail(Error::Detailed(core::mesh::ErrRelayLost, "relay closed the connection"))},
  };
  for (const auto& [name, err] : tail) EXPECT_TRUE(AdaptiveTailIOError(err)) << name;
  // None of these says that the far end may have finished and gone. A mesh read that times out is
  // in this list, whereas a gateway time-out is in the one above, so time-outs are not treated
  // alike.
  const std::pair<const char*, Status> other[] = {
      {"success", Ok()},
      {"cancelled", Fail(ErrCanceled)},
      {"deadline", Fail(Error::Wrap(ErrDeadlineExceeded, "read frame"))},
      {"permission", Fail(ErrPermission)},
      {"checksum", Fail("transport chunk checksum mismatch")},
      {"hand-off", Fail(wire::ErrTransportFileHandedOff)},
      {"mesh read deadline", Fail(core::mesh::ErrTimeout)},
  };
  for (const auto& [name, err] : other) EXPECT_FALSE(AdaptiveTailIOError(err)) << name;
}

// A sender's run that fails before the last byte, or at it with an error
// that is no transport error, fails its path at once and tells the peer;
// the stage goes on without waiting for a "complete".
TEST_F(StageRelay, AnEarlyOrForeignErrorFailsThePathAndTheStageGoesOn) {
  // Each row breaks one of the two conditions for waiting: the first has the right kind of error
  // but is one byte short, at 4194303 of 4194304, and the second is at the end but with an error
  // that no closed stream explains.
  const std::pair<const char*, std::pair<Status, int64_t>> cases[] = {
      {"end of stream before the last byte", {Fail(core::pluginwire::ErrEndOfStream), kFileSize - 1}},
      {"checksum error at the last byte", {Fail("transport chunk checksum mismatch"), kFileSize}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    End& e = sender;
    auto path = runOnActivePath(c.second);
    ASSERT_TRUE(step([&] { return e.host->count("hello") == 1; }));
    Access::post(*e.stage, AdaptiveEvent{"file", path, c.first});
    ASSERT_TRUE(step([&] { return e.host->count("failed") == 1; }));
    EXPECT_EQ(e.host->first("failed")->p.path_id, path->id);
    // A late "complete" of the failed path ends nothing.
    auto complete = hello(kSessionA, "complete");
    complete.path_id = path->id;
    e.inbox->TrySend(complete);
    const TimePoint t0 = clock->Now();
    // 3 s is longer than the 2 s wait at the tail, so a stage that had wrongly begun that wait
    // would have ended by now.
    ASSERT_TRUE(step([&] { return clock->Now() - t0 >= 3s; }));
    EXPECT_FALSE(e.done.load());
    EXPECT_TRUE(e.host->confirmed.empty());
    // The stage would go on by itself, and its thread must be joined before the next row starts a
    // new one.
    e.stage->Cancel();
    ASSERT_TRUE(ended(e));
  }
}

// ---- announcements and plugin alternatives ----

TEST_F(StageRelay, WhichPluginPathsMayBeProbed) {
  struct Case {
    const char* name;
    std::string channel;
    bool builtin;
    std::optional<AdaptivePath> active;
    std::map<std::string, bool> allowed;  // kind -> nativeProbeAllowed
  };
  const AdaptivePath direct{std::string(32, '1'), "direct", "", "", true, true};
  AdaptivePath halfDirect = direct;
  // Ready at this end only. That is not enough to stop plugin probes, since the path cannot be
  // used until both ends are ready.
  halfDirect.peerReady = false;
  const AdaptivePath turn{std::string(32, '2'), "turn", "node-a", "", true, true};
  // Without a channel, a direct path ready at both ends stops plugin probes, but an active TURN
  // path does not. With the built-in tailcat only that kind is allowed, even beside a ready direct
  // path. A configured channel decides before that: "p2p" and "pion" allow no plugin kind,
  // built-in or not.
  const Case cases[] = {
      {"no active path", "", false, std::nullopt, {{"etcat", true}, {"tailcat", true}}},
      {"a ready direct path stops plugin probes", "", false, direct, {{"etcat", false}, {"tailcat", false}}},
      {"a direct path ready at one end only", "", false, halfDirect, {{"etcat", true}}},
      {"an active TURN path", "", false, turn, {{"etcat", true}}},
      {"built-in tailcat: only tailcat", "", true, std::nullopt, {{"etcat", false}, {"tailcat", true}}},
      {"built-in tailcat beside a ready direct path", "", true, direct, {{"etcat", false}, {"tailcat", true}}},
      {"server_relay channel", "server_relay", false, std::nullopt, {{"etcat", true}, {"tailcat", true}}},
      {"p2p channel", "p2p", false, std::nullopt, {{"etcat", false}, {"tailcat", false}}},
      {"pion channel", "pion", true, std::nullopt, {{"tailcat", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver.host = std::make_shared<FakeStageHost>(clock);
    receiver.host->builtin = c.builtin;
    // The stage is never run, so the question is answered from its configuration and the active
    // path alone, with no thread involved.
    make(receiver, true, kSessionA, c.channel);
    if (c.active) Access::setActive(*receiver.stage, std::make_shared<AdaptivePath>(*c.active));
    for (const auto& [kind, want] : c.allowed) EXPECT_EQ(receiver.stage->nativeProbeAllowed(kind), want) << kind;
  }
}

TEST_F(StageRelay, AnAnnouncementGoesAgainOnlyWhenItChanged) {
  for (bool isReceiver : {true, false}) {
    SCOPED_TRACE(isReceiver ? "receiver" : "sender");
    End& e = isReceiver ? receiver : sender;
    // The receiver announces its nodes and capabilities in "accept" and the sender in "hello", so
    // each role is woken by the other's phase.
    const std::string phase = isReceiver ? "accept" : "hello";
    e.host = std::make_shared<FakeStageHost>(clock);
    e.inbox = std::make_shared<Chan<AdaptivePathPayload>>(kAdaptiveSignalCapacity);
    e.host->nodes = {"node-a"};
    make(e, isReceiver, kSessionA);
    run(e);
    e.inbox->TrySend(hello(kSessionA, isReceiver ? "hello" : "accept"));
    // The sender's first hello goes out before it is accepted, so acceptance is awaited too. Until
    // then it would repeat the hello every 300 ms and spoil the count.
    ASSERT_TRUE(step([&] { return e.host->count(phase) == 1 && Access::accepted(*e.stage); }));
    // Unchanged: nothing more for a second.
    const TimePoint t0 = clock->Now();
    ASSERT_TRUE(step([&] { return clock->Now() - t0 >= 1s; }));
    EXPECT_EQ(e.host->count(phase), 1u);
    // Changed: at the next 300 ms tick.
    const TimePoint t1 = clock->Now();
    {
      std::lock_guard lk(e.host->mu);
      e.host->caps = {{"etcat", 1, {}}};
    }
    ASSERT_TRUE(step([&] { return e.host->count(phase) == 2; }));
    // One 300 ms tick and one 100 ms step of the test's clock.
    EXPECT_LE(clock->Now() - t1, 400ms);
    EXPECT_EQ(e.host->sent.back().p.capabilities, e.host->caps);
    EXPECT_EQ(e.host->sent.back().p.nodes, std::vector<std::string>{"node-a"});
    // A failed send is retried at the next tick.
    {
      std::lock_guard lk(e.host->mu);
      e.host->nodes = {"node-b"};
      // The change and the failure are set together, so the first attempt to announce node-b is
      // the one that fails. It is not recorded, and the third entry is the retry.
      e.host->failWrites = 1;
    }
    ASSERT_TRUE(step([&] { return e.host->count(phase) == 3; }));
    EXPECT_EQ(e.host->sent.back().p.nodes, std::vector<std::string>{"node-b"});
    const TimePoint t2 = clock->Now();
    // Once the retry got through, the announcement counts as sent and is not repeated.
    ASSERT_TRUE(step([&] { return clock->Now() - t2 >= 1s; }));
    EXPECT_EQ(e.host->count(phase), 3u);
    e.stage->Cancel();
    ASSERT_TRUE(ended(e));
  }
}

TEST_F(StageRelay, ASecondPreparationWaitsForANewerCatalogRevision) {
  receiver.host->revision = 3;
  make(receiver, true);
  run(receiver);
  receiver.inbox->TrySend(hello(kSessionA));
  ASSERT_TRUE(step([&] { return receiver.host->count("accept") == 1; }));
  const TimePoint accepted = clock->Now();
  // Nothing active or pending 8 s after acceptance: the first preparation.
  ASSERT_TRUE(step([&] { return receiver.host->prepares == 1; }));
  EXPECT_GE(clock->Now() - accepted, 8s);
  EXPECT_EQ(receiver.host->stages, std::vector<std::string>{"preparing_alternatives"});
  EXPECT_EQ(receiver.host->prepareTailcatOnly, std::vector<bool>{false});
  // The stage keeps the revision it prepared for and compares later ones with it.
  EXPECT_EQ(Access::demandRevision(*receiver.stage), 3u);
  const TimePoint t0 = clock->Now();
  // The need for a path is still there, but revision 3 has been dealt with, so 2 s pass without
  // another preparation.
  ASSERT_TRUE(step([&] { return clock->Now() - t0 >= 2s; }));
  EXPECT_EQ(receiver.host->prepares, 1);
  {
    std::lock_guard lk(receiver.host->mu);
    // A newer revision is what allows the second one. builtin changes at the same time, which
    // shows that the tailcat-only flag is asked for anew and not kept from the first.
    receiver.host->revision = 4;
    receiver.host->builtin = true;
  }
  ASSERT_TRUE(step([&] { return receiver.host->prepares == 2; }));
  // Counted from t0, so 2 s are already used up and the second preparation has to begin within
  // about half a second of the change.
  EXPECT_LE(clock->Now() - t0, 2500ms);
  EXPECT_EQ(receiver.host->prepareTailcatOnly, (std::vector<bool>{false, true}));
  EXPECT_FALSE(Access::closing(*receiver.stage));
}

// While a preparation runs the receiver is not idle: the 20 s idle limit
// counts only from the preparation's end.
TEST_F(StageRelay, APreparationKeepsTheReceiverFromFallingBack) {
  receiver.host->revision = 1;
  // Set before the stage runs, so the first preparation is held as soon as it starts. step()
  // reports it as held, which keeps the clock moving meanwhile.
  receiver.host->holdPrepare = true;
  make(receiver, true);
  run(receiver);
  receiver.inbox->TrySend(hello(kSessionA));
  ASSERT_TRUE(step([&] { return receiver.host->count("accept") == 1; }));
  const TimePoint accepted = clock->Now();
  ASSERT_TRUE(step([&] { return receiver.host->held() == 1; }));
  // Twice the idle limit, counted from acceptance. The wait also stops when the stage closes, so a
  // wrong fall-back shows at once.
  ASSERT_TRUE(step([&] { return Access::closing(*receiver.stage) || clock->Now() - accepted >= 40s; }));
  EXPECT_FALSE(Access::closing(*receiver.stage));
  EXPECT_EQ(receiver.host->count("fallback"), 0u);
  {
    std::lock_guard lk(receiver.host->mu);
    receiver.host->holdPrepare = false;
  }
  ASSERT_TRUE(step([&] { return receiver.host->held() == 0; }));
  const TimePoint prepared = clock->Now();
  ASSERT_TRUE(step([&] { return Access::closing(*receiver.stage); }));
  // The idle time starts over when the preparation ends: had the 40 s before it counted, the stage
  // would have closed at the next tick.
  EXPECT_GT(clock->Now() - prepared, 20s);
  EXPECT_LT(clock->Now() - prepared, 21s);
  // The revision stayed at 1, so no second preparation put the limit off.
  EXPECT_EQ(receiver.host->prepares, 1);
  // No peer is there to answer the "fallback", so the test cancels the closing stage instead of
  // waiting for it.
  receiver.stage->Cancel();
  ASSERT_TRUE(ended(receiver));
}

}  // namespace
}  // namespace pelorvane::app
