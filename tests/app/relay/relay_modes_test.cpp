// The relayed modes' edge cases with fake relay contribution and tunnels
// on the fake clock, and the database relay's start and token steps.
#include <future>
#include <random>
#include <thread>

#include "app/relay/relay_modes.h"
#include "app/transfer/transfer_fixture.h"
#include "base/crypto.h"
#include "core/relay/multi_relay_transfer.h"
#include "core/pgrelay/pg_manager.h"
#include "core/resume/resume_state.h"
#include "core/relay/relay_plan.h"
#include "support/pg_server.h"
#include "support/plaintext_runs.h"
#include "support/recording_relay.h"
#include "support/tcp_proxy.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
constexpr int64_t MiB = 1024 * 1024;

// The peer id is derived from the client id, so "r2" becomes "peer-r2" in the messages checked
// below.
common::P2PAdvertisePayload relayPeer(std::string id, int64_t score) {
  common::P2PAdvertisePayload p;
  p.client_id = id;
  p.peer_id = "peer-" + id;
  p.can_relay = true;
  p.relay_score = score;
  return p;
}

// Relay contribution with scripted answers.
class RelayModeServices : public RecordingTransferServices {
 public:
  // A relay in neither rejects nor accepts stays silent, which the mode reports as a timeout.
  std::map<std::string, std::string> rejects;  // relay -> reason
  std::set<std::string> accepts;
  // Ignores the task and the time asked about, so an answer scripted before the run counts at
  // once. The lock is needed because the mode asks from another thread.
  bool RelayAcceptedSince(std::string_view relay, std::string_view, WallTime) override {
    std::lock_guard lk(mu);
    return accepts.count(std::string(relay)) > 0;
  }
  // Returns nullopt for a relay that has not refused. An empty reason is still a refusal, which
  // the mode reports as "rejected".
  std::optional<std::string> RelayRejectedSince(std::string_view relay, std::string_view, WallTime) override {
    std::lock_guard lk(mu);
    auto it = rejects.find(std::string(relay));
    if (it == rejects.end()) return std::nullopt;
    return it->second;
  }
  void ClearRelayTunnels(std::string_view key) override { rec.add(fmt::format("clearTunnels {}", key)); }
  std::string EnsureRelayTaskCrypto(std::string_view) override { return std::string(64, 'a'); }
  Bytes key = Bytes(32, 7);  // the task's block key; none after a failed key agreement
  Bytes RelayTaskEncryptionKey(std::string_view) override { return key; }
};

// Notes when relay-only is switched, so a test can check that the mode switches it back.
class RecordingP2P : public P2PManager {
 public:
  Recorder rec;
  Status Close() override { return Ok(); }
  void SetRelayOnly(bool on) override { rec.add(on ? "relayOnly on" : "relayOnly off"); }
};

// An App with one active task, "t1", and scripted relay services. The tests change those services
// directly through relay while the App uses the same object.
struct RelayModes : TransferFixture {
  std::shared_ptr<RelayModeServices> relay;
  std::shared_ptr<TransferTask> task;
  // The base class is initialized before the member, so it copies r first and the member may then
  // move from it.
  explicit RelayModes(std::string direction, int64_t size = 3 * MiB,
                      std::shared_ptr<RelayModeServices> r = std::make_shared<RelayModeServices>())
      : TransferFixture(r), relay(std::move(r)) {
    task = makeTask("t1", "transferring", direction, size);
    AppTestAccess::setActiveTask(*app, task);
  }
  void peers(size_t n) {
    std::lock_guard lk(relay->mu);
    relay->relayPeers.clear();
    // Scores fall from 100 by one for each peer, so r1 ranks first and the order in which relays
    // are asked is known.
    for (size_t i = 0; i < n; i++) relay->relayPeers.push_back(relayPeer("r" + std::to_string(i + 1), 100 - int(i)));
  }
  // Runs the mode on a thread while the fake clock moves by step; the result and the clock's advance.
  std::pair<Status, Duration> run(std::function<Status()> mode, Duration step = 100ms,
                                  std::function<void()> each = nullptr) {
    const TimePoint t0 = clock->Now();
    // Written on the mode's thread and read only after done.get(), which makes the write visible
    // here.
    TimePoint t1{};
    // The clock when the mode returned (it may move on while the thread ends).
    auto done = std::async(std::launch::async, [&, mode = std::move(mode)] {
      Status st = mode();
      t1 = clock->Now();
      return st;
    });
    // The hook each runs on the test's thread at every poll, before the result is looked at. Tests
    // use it to act in the middle of a run, such as answering a request once it was sent.
    advanceUntil(
        *clock,
        [&] {
          if (each) each();
          return done.wait_for(0s) == std::future_status::ready;
        },
        step, 60s);
    Status st = done.get();
    return {st, t1 - t0};
  }
};

// The payload text of the first frame of a kind as written.
std::string rawPayload(AnsweringConn& conn, std::string_view type) {
  // Works on the text as written because the tests compare the order of members, which parsing
  // could lose. From {"type":"x","payload":{"a":1}} it returns {"a":1}; without such a frame it
  // returns an empty string.
  std::lock_guard lk(conn.mu);
  const std::string tag = fmt::format(R"("type":"{}")", type);
  for (const auto& w : conn.written) {
    if (w.find(tag) == std::string::npos) continue;
    const size_t at = w.find(R"("payload":)");
    if (at == std::string::npos) return "";
    // Ten is the length of the "payload": tag with its quotes and colon.
    std::string rest = w.substr(at + 10);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.pop_back();
    if (!rest.empty()) rest.pop_back();  // the envelope's end; the payload is its last member
    return rest;
  }
  return "";
}

// Turns a result into text that compares directly, with "ok" for success so that an unexpected
// success shows in the failure message.
std::string err(const Status& s) { return s ? std::string("ok") : s.error().Message(); }

// The size is shared out over the tunnels, rounded up and kept between 65,536 bytes and 2 MiB.
// 300,000 over 3 gives 100,000; 100,000 over 3 is about 33,334 and is raised to 65,536; one byte
// less than 6 MiB over 3 still rounds up to 2 MiB. A size of 0 gives 2 MiB.
TEST(RelayModesTest, TunnelBlockSizeRule) {
  struct Case {
    int64_t size;
    size_t tunnels;
    int64_t want;
  } cases[] = {{300'000, 3, 100'000}, {100'000, 3, 65'536}, {3 * 2 * MiB, 3, 2 * MiB}, {3 * 2 * MiB - 1, 3, 2 * MiB},
               {0, 3, 2 * MiB},       {5 * MiB, 2, 2 * MiB}, {3 * MiB, 2, 1572864}};
  for (const auto& c : cases) EXPECT_EQ(tunnelRelayBlockSize(c.size, c.tunnels), c.want) << c.size << " " << c.tunnels;
}

// The sending side's refusals, and the multi-relay negotiation outcomes, one row each.
TEST(RelayModesTest, NegotiationEdgeCases) {
  // A row scripts the relays' answers and names the exact refusal. In "multi: one block", 1000
  // bytes fill a single block, so one of the two accepting relays has nothing to carry and the
  // plan fails. In "multi: empty reason", one refusal leaves one accepted relay, again too few.
  struct Case {
    const char* name;
    std::string direction;
    int64_t size;
    size_t peers;
    std::map<std::string, std::string> rejects;
    std::set<std::string> accepts;
    bool multi;  // executePGMultiRelayTransfer, else executePeerRelayTransfer
    std::string want;
    // Tells how far a row got: 0 means it was refused before any relay was asked, and 3 with five
    // peers shows that no more than three are asked.
    size_t p2pRelays;  // "p2p_relay" messages sent
    // Rows that leave this out get a full 32-byte key; 16 bytes are refused like none.
    size_t keyBytes = 32;  // the task's block key; 0: the key agreement failed
  } cases[] = {
      {"no peer", "upload", 3 * MiB, 0, {}, {}, false, "no relay-capable peers announced", 0},
      {"one peer", "upload", 3 * MiB, 1, {}, {}, false, "peer relay requires at least 2 relay-capable peers, got 1", 0},
      {"five peers, three ready wait", "upload", 3 * MiB, 5, {}, {}, false,
       "tunnel relay requires at least 2 ready relay clients, got 0", 0},
      {"download task", "download", 3 * MiB, 0, {}, {}, false, "peer relay handshake timeout", 0},
      {"multi: too large", "upload", 524'288'000, 3, {}, {}, true, "暂时未能连接，正在查找其他可用线路", 0},
      {"multi: reject and silence", "upload", 3 * MiB, 2, {{"r1", "busy"}}, {}, true,
       "peer relay attempts exhausted: r1 decision: busy; r2 decision: timeout", 2},
      {"multi: empty reason", "upload", 3 * MiB, 2, {{"r1", ""}}, {"r2"}, true,
       "peer relay requires at least 2 accepted relay clients, got 1: r1 decision: rejected", 2},
      {"multi: five peers, three asked", "upload", 3 * MiB, 5, {}, {}, true,
       "peer relay attempts exhausted: r1 decision: timeout; r2 decision: timeout; r3 decision: timeout", 3},
      {"multi: one block", "upload", 1000, 2, {}, {"r1", "r2"}, true,
       "multi-relay plan requires at least 2 relay clients with assigned blocks, got 1", 2},
      {"multi: no store", "upload", 3 * MiB, 2, {}, {"r1", "r2"}, true, "database relay not available in this build", 2},
      // Relays carry sealed blocks only: without the task's key none is asked.
      {"multi: no block key", "upload", 3 * MiB, 2, {}, {"r1", "r2"}, true,
       "multi-relay blocks need the task's block key", 0, 0},
      {"multi: short block key", "upload", 3 * MiB, 2, {}, {"r1", "r2"}, true,
       "multi-relay blocks need the task's block key", 0, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh App for each row, so the counts of sent messages do not carry over.
    RelayModes f(c.direction, c.size);
    f.peers(c.peers);
    f.relay->rejects = c.rejects;
    f.relay->accepts = c.accepts;
    f.relay->key = Bytes(c.keyBytes, 7);
    auto [st, took] = f.run([&] {
      return c.multi ? f.app->executePGMultiRelayTransfer(f.task) : f.app->executePeerRelayTransfer(f.task);
    });
    EXPECT_EQ(err(st), c.want);
    EXPECT_EQ(f.peer->sent("p2p_relay").size(), c.p2pRelays);
    // The peer relay mode clears the task's tunnels even when it refused to start, so nothing of
    // an earlier try remains for the next.
    if (!c.multi) {
      EXPECT_TRUE(f.relay->rec.has("clearTunnels t1"));
    }
  }
}

TEST(RelayModesTest, RelayRequestAndPlanAreThePeersTables) {
  // 5 MiB in blocks of 2 MiB makes three blocks, the last of 1 MiB, which two relays share as two
  // and one.
  RelayModes f("upload", 5 * MiB);
  f.peers(2);
  // peer relay: the request names the task, the receiver and the key; no candidate.
  (void)f.run([&] { return f.app->executePeerRelayTransfer(f.task); });
  auto req = f.peer->sent("relay_request");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(rawPayload(*f.peer, "relay_request"),
            R"({"task_id":"t1","sender_id":")" + f.me + R"(","receiver_id":"peer-b","group_key":"room-1",)"
            R"("file_size":5242880,"sender_pubkey":")" + std::string(64, 'a') + R"("})");

  f.relay->accepts = {"r1", "r2"};
  // The grant is set with blanks around it and is expected without them in the message below.
  TransferTestAccess::change(*f.app, [&] {
    f.task->RelayGrants["r2"] = " grant-2 ";
    f.task->QOSClass = "bulk";
  });
  auto [st, took] = f.run([&] { return f.app->executePGMultiRelayTransfer(f.task); });
  // The run ends at the absent store, yet the questions to the relays and the plan have been sent,
  // so they can still be checked.
  EXPECT_EQ(err(st), "database relay not available in this build");
  auto asks = f.peer->sent("p2p_relay");
  ASSERT_EQ(asks.size(), 2u);
  // The loop below does not stop at a match, so this ends up as the last question, the one to r2.
  // rawPayload would return the first.
  std::string second;
  {
    std::lock_guard lk(f.peer->mu);
    for (const auto& w : f.peer->written)
      if (w.find(R"("type":"p2p_relay")") != std::string::npos) second = w;
  }
  EXPECT_NE(second.find(
            R"({"target_client_id":"r2","target_peer_id":"peer-r2","relay_score":99,"task_id":"t1",)"
            R"("offer_id":"offer_t1","request_client_id":")" + f.me + R"(","request_direction":"upload",)"
            R"("relay_grant":"grant-2","qos_class":"bulk","request_nat":"","relay_nat":""})"),
            std::string::npos)
      << second;
  auto plan = f.peer->sent("relay_plan");
  ASSERT_EQ(plan.size(), 1u);
  const std::string text = rawPayload(*f.peer, "relay_plan");
  // The part before the assignments is compared as a whole, which fixes the order of its members;
  // one assignment is then looked up on its own.
  EXPECT_EQ(text.substr(0, text.find("\"assignments\"")),
            R"({"task_id":"t1","offer_id":"offer_t1","target_client_id":"peer-b","target_file":"file.bin",)"
            R"("file_size":5242880,"block_size":2097152,"total_blocks":3,"relays":["r1","r2"],)"
            R"("distribution":{"r1":2,"r2":1},)");
  EXPECT_NE(text.find(R"({"block_index":0,"offset":0,"size":2097152,"relay_client_id":"r1"})"), std::string::npos);
  EXPECT_EQ(TransferTestAccess::read(*f.app, [&] { return f.task->RelayNodeID; }), "r1,r2");
  EXPECT_TRUE(TransferTestAccess::read(*f.app, [&] { return f.task->RelayRecommended; }));
  EXPECT_NE(f.logText().find("Relay plan ready: task=t1 relays=2 blocks=3 distribution=map[r1:2 r2:1]"),
            std::string::npos);
}

// The receiving watch: failure hand-back, the 10 s and 30 s handshake
// limits, and growing bytes that only the 1800 s limit ends.
TEST(RelayModesTest, ReceiveWatch) {
  // The bounds are on the fake clock. Each row allows one second over its limit, since the clock
  // moves in steps and the mode notices the limit only at a step.
  struct Case {
    const char* name;
    std::string transport;
    bool grow;
    bool failWith;
    std::string want;
    Duration atLeast, below;
  } cases[] = {
      {"no bytes", "PeerRelayClientSTUN", false, false, "peer relay handshake timeout", 10s, 11s},
      {"tunnel begun", "TunnelPeerRelay", false, false, "peer relay handshake timeout", 30s, 31s},
      {"bytes grow", "TunnelPeerRelay", true, false, "peer relay download timeout", 1800s, 1801s},
      {"download failed", "TunnelPeerRelay", false, true, "tunnel relay file size does not match", 0s, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayModes f("download");
    TransferTestAccess::change(*f.app, [&] {
      // The transport decides the handshake limit: 10 s while the task still has the first value,
      // 30 s once a tunnel has begun.
      f.task->Transport = c.transport;
      if (c.failWith) {
        // The task fails before the watch starts, so the watch has to find it on its first look,
        // within a second.
        f.task->Status = "failed";
        f.task->Error = "tunnel relay file size does not match";
      }
    });
    const TimePoint t0 = f.clock->Now();
    // After one second a single byte counts as received. That is enough to lift the handshake
    // limit, and as the value then stays at 1, only the overall limit can end the run.
    auto grow = [&] {
      if (c.grow && f.clock->Now() - t0 >= 1s)
        TransferTestAccess::change(*f.app, [&] { f.task->ResumeBytes = 1; });
    };
    // Steps of 5 s bring the growing row to 1800 s in 360 steps, where 100 ms would need 18,000.
    auto [st, took] = f.run([&] { return f.app->executePeerRelayTransfer(f.task); }, c.grow ? 5s : 100ms, grow);
    EXPECT_EQ(err(st), c.want);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    // The download's error becomes the mode's own result. The task itself is left transferring
    // with no error, also in the row that began as failed.
    TransferTestAccess::read(*f.app, [&] {
      EXPECT_EQ(f.task->Status, "transferring");
      EXPECT_EQ(f.task->Error, "");
    });
    EXPECT_EQ(f.count("transport_mode", "终端中继接收中 🔀"), 1u);
  }
}

// The checks come in order: a complete configuration, then a manager, and only then is relay-only
// switched on.
TEST(RelayModesTest, TurnRelayNeedsACompleteConfigAndLeavesRelayOnlyOnFailure) {
  RelayModes f("upload");
  auto mgr = std::make_shared<RecordingP2P>();
  AppTestAccess::setP2P(*f.app, mgr);
  // An empty last field is enough to make the configuration incomplete.
  f.transfer->turn = {{"turn:127.0.0.1:3478"}, "user", ""};
  EXPECT_EQ(err(f.app->executeServerSTUNRelayTransfer(f.task, 1s)), "server TURN config unavailable");
  // Refused before the manager was touched, so there is nothing to switch back.
  EXPECT_TRUE(mgr->rec.calls().empty());

  AppTestAccess::setP2P(*f.app, nullptr);
  f.transfer->turn = {{"turn:127.0.0.1:3478"}, "user", "secret"};
  EXPECT_EQ(err(f.app->executeServerSTUNRelayTransfer(f.task, 1s)), "p2p manager is nil");

  AppTestAccess::setP2P(*f.app, mgr);
  auto [st, took] = f.run([&] { return f.app->executeServerSTUNRelayTransfer(f.task, 1s); });
  EXPECT_FALSE(st);
  // The attempt fails, and relay-only is still switched off afterwards; left on, it would hold for
  // later connections of this manager.
  EXPECT_EQ(mgr->rec.calls(), (std::vector<std::string>{"relayOnly on", "relayOnly off"}));
  EXPECT_EQ(f.count("transport_mode", "正在尝试备用线路"), 1u);
}

TEST(RelayModesTest, RelayStoreWithoutConnectionString) {
  RelayModes f("upload");
  auto r = f.app->openRelayPGManager();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "传输连接配置尚未就绪");
}

// The database relay's first steps, before the store is touched.
TEST(RelayModesTest, DatabaseRelayStartAndToken) {
  // The rows follow the order of the checks. 524,288,000 bytes are refused for their size, while
  // one byte less passes on to the next check and fails for want of a connection string. The rest
  // get as far as asking the server for a token.
  struct Case {
    const char* name;
    int64_t size;
    std::string dsn;
    // A grant already waiting belongs to an earlier request. The "stale grant" row times out just
    // like the silent one, so the mode does not take it as its answer.
    std::vector<std::string> queued;  // in the token queue before the run
    std::string answer;               // what the server answers "req_token" with; "" none
    std::string want;
    // After a timeout the mode sends one "rel_token", as the server may still hold a grant for it;
    // after a denial it sends none.
    size_t relTokens;
  } cases[] = {
      {"size limit", 524'288'000, "postgres://x", {}, "", "暂时未能连接，正在查找其他可用线路", 0},
      {"no dsn", 524'287'999, "", {}, "", "传输连接配置尚未就绪", 0},
      {"denied", 1000, "postgres://x", {}, "denied", "cloud resource denied", 0},
      {"silent", 1000, "postgres://x", {}, "", "timeout waiting for cloud resource", 1},
      {"stale grant", 1000, "postgres://x", {"granted"}, "", "timeout waiting for cloud resource", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayModes f("download", c.size);
    AppTestAccess::setRoomState(*f.app, {}, false, c.dsn);
    for (const auto& q : c.queued) f.app->tokenQueue()->TrySend(q);
    bool answered = false;
    // Answers once, and not before the request was sent: anything queued earlier would be treated
    // like the stale grant.
    auto answer = [&] {
      if (answered || c.answer.empty() || f.peer->sent("req_token").empty()) return;
      answered = true;
      f.app->tokenQueue()->TrySend(c.answer);
    };
    auto [st, took] = f.run([&] { return f.app->executePGRelayTransfer(f.task); }, 1s, answer);
    EXPECT_EQ(err(st), c.want);
    EXPECT_EQ(f.peer->sent("rel_token").size(), c.relTokens);
    if (c.relTokens) {
      // The wait for a token lasts at least 60 s of fake time, which the steps of 1 s pass
      // quickly.
      EXPECT_GE(took, 60s);
    }
  }
}

// The relay chunk store of the test's PostgreSQL and a block key.
class StoreServices : public RelayModeServices {
 public:
  std::string dsn;
  // Opens a new connection at each call and keeps no hold on it, so the caller owns the manager
  // and closes it. A failed connect is returned as the error.
  Result<std::shared_ptr<core::PGManager>> OpenRelayPGManager() override {
    auto m = std::make_shared<core::PGManager>(dsn);
    if (auto st = m->Connect(); !st) return Fail(st.error());
    return m;
  }
  void ReportContribution(int64_t bytes, std::string_view role) override {
    rec.add(fmt::format("contribution {} {}", bytes, role));
  }
};

// Sender (the mode), two relays (the forward engine) and receiver (the
// download role of a second App) in one process over the real chunk store.
TEST(RelayModesTest, MultiRelayEndToEndThroughTwoRelays) {
  std::string why;
  testing::PgServer* pg = testing::SharedPgServer(&why);
  ASSERT_NE(pg, nullptr) << why;
  // The room names the chunk table, so the sender, the relays and the receiver all have to use
  // this one.
  const std::string room = "mrmodes";
  ASSERT_TRUE(pg->CreateChunkTable(room));
  // Gives three blocks of 2 MiB, 2 MiB and 1 MiB + 123 bytes, matching the three assignments
  // expected below.
  const int64_t size = 5 * MiB + 123;
  std::string content(size_t(size), '\0');
  std::mt19937 rng(3);
  for (auto& c : content) c = char(rng());

  auto up = std::make_shared<StoreServices>();
  up->dsn = pg->URL();
  RelayModes sender("upload", size, up);
  sender.app->setCurrentGroup(room);
  sender.peers(2);
  // Both relays have accepted before the mode asks, so the negotiation has nothing to wait for.
  up->accepts = {"r1", "r2"};
  const auto src = sender.dir.path() / "src.bin";
  testing::WriteText(src, content);
  TransferTestAccess::change(*sender.app, [&] { sender.task->Path = src.string(); });
  // Called directly and not through run: the fake clock stands still, and the sender must get
  // through without a timer. It leaves its blocks in the store, where the relays find them later.
  Status sent = sender.app->executePGMultiRelayTransfer(sender.task);
  ASSERT_TRUE(sent) << sent.error().Message() << sender.logText();
  EXPECT_TRUE(up->rec.has(fmt::format("contribution {} upload", size)));
  EXPECT_EQ(TransferTestAccess::read(*sender.app, [&] { return sender.task->Progress; }), 100);

  auto plans = sender.peer->sent("relay_plan");
  ASSERT_EQ(plans.size(), 1u);
  const json& plan = *plans[0].payload;
  // Read back from the frame the sender wrote, so the receiver works from the plan as it was
  // announced.
  const auto assignments = core::relaypath::RelayAssignmentsFromPayload(plan["assignments"]);
  ASSERT_EQ(assignments.size(), 3u);

  auto down = std::make_shared<StoreServices>();
  down->dsn = pg->URL();
  RelayModes receiver("download", size, down);
  receiver.app->setCurrentGroup(room);
  const auto downloads = receiver.dir.path() / "downloads";
  std::filesystem::create_directories(downloads);
  AppTestAccess::setStoragePath(*receiver.app, downloads);
  TransferTestAccess::change(*receiver.app, [&] {
    receiver.task->Transport = "PGRelay";
    receiver.task->FileMD5 = Md5Hex(content);
  });

  auto mgr = *up->OpenRelayPGManager();
  std::vector<std::thread> relays;
  // Sized beforehand, so each thread writes to its own element and the vector never moves.
  std::vector<core::RelayForwardResult> forwarded(2);
  std::vector<std::shared_ptr<testing::RecordingRelay>> recorders;
  // The recorders are all made before the first thread starts. Adding them in the loop below would
  // change the vector while a running thread reads it.
  for (int i = 0; i < 2; i++) recorders.push_back(std::make_shared<testing::RecordingRelay>(core::relayPGProviderOf(mgr)));
  for (int i = 0; i < 2; i++) {
    // i is captured by value because the loop changes it; what is captured by reference lives
    // until the threads are joined.
    relays.emplace_back([&, i] {
      core::RelayForwardParams f;
      f.Provider = recorders[size_t(i)];
      f.GroupKey = room;
      f.TaskID = "t1";
      // Has to be the name used in the plan, r1 or r2, since a relay's input channel is named
      // after it.
      f.RelayClientID = "r" + std::to_string(i + 1);
      // The channel the receiver reads from is the target file's name, here "file.bin".
      f.ReceiverChannel = plan["target_file"].get<std::string>();
      f.IdleTimeout = 60s;
      forwarded[size_t(i)] = core::RelayForward(f);
    });
  }
  // The relays copy every block before the receiver (on its fake clock) polls.
  for (auto& t : relays) t.join();
  auto [got, took] = receiver.run([&] {
    return receiver.app->runMultiRelayDownload("t1", plan["target_file"], plan["file_size"], plan["block_size"],
                                               plan["total_blocks"], assignments);
  }, 300ms);
  (void)mgr->Close();
  EXPECT_TRUE(got) << err(got) << receiver.logText();
  for (const auto& r : forwarded) EXPECT_FALSE(r.err);
  EXPECT_TRUE(testing::ReadText(downloads / "file.bin") == content);
  // What each relay read and wrote holds no run of the file.
  for (const auto& r : recorders) {
    // Without this the next check would also pass for a recorder that had seen nothing.
    EXPECT_GT(r->seen().size(), 0u);
    EXPECT_FALSE(testing::HoldsARunOf(r->seen(), content));
  }
  for (const char* relay : {"r1", "r2"}) {
    // Forwarded blocks are removed from the relays' input channels, and the receiver's own channel
    // is checked for the same below.
    auto rows = pg->ChunkRows(room, core::relayInputChannel("t1", relay));
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty()) << relay;
  }
  auto rows = pg->ChunkRows(room, "file.bin");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  (void)pg->DropChunkTable(room);
}

// A receiver resumed at 4 MiB on a valid checkpoint: whether the sender
// resumed too or started over from 0, the file arrives whole and no row of
// the stream is left, the chunks below the offset included.
TEST(RelayModesTest, ResumedDatabaseDownloadLeavesNoRows) {
  std::string why;
  testing::PgServer* pg = testing::SharedPgServer(&why);
  ASSERT_NE(pg, nullptr) << why;
  const std::string room = "pgresumerows";
  // The file has chunks 0 to 3, the last of 123 bytes. Resuming at 4 MiB means chunks 0 and 1 are
  // already there and 2 is the next one needed.
  const int64_t size = 6 * MiB + 123, resume = 4 * MiB, chunk = 2 * MiB;
  std::string content(size_t(size), '\0');
  std::mt19937 rng(5);
  for (auto& c : content) c = char(rng());
  struct Case {
    const char* name;
    // With 2 the store holds chunks 2 and 3. With 0 it also holds 0 and 1, which the receiver has
    // no use for but still has to remove.
    int64_t firstRow;  // the sender's first chunk in the store
  } cases[] = {{"sender resumed", 2}, {"sender started over", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pg->CreateChunkTable(room));
    auto mgr = std::make_shared<core::PGManager>(pg->URL());
    ASSERT_TRUE(mgr->Connect());
    // Ends after chunk 3, because 3 * 2 MiB is still below the size; substr shortens that chunk to
    // the 123 bytes left.
    for (int64_t i = c.firstRow; i * chunk < size; ++i) {
      const std::string part = content.substr(size_t(i * chunk), size_t(chunk));
      const ByteView data(reinterpret_cast<const uint8_t*>(part.data()), part.size());
      ASSERT_TRUE(mgr->UploadChunk(room, "file.bin", i, data));
    }

    RelayModes f("download", size);
    f.app->setCurrentGroup(room);
    const auto downloads = f.dir.path() / "downloads";
    std::filesystem::create_directories(downloads);
    AppTestAccess::setStoragePath(*f.app, downloads);
    TransferTestAccess::change(*f.app, [&] { f.task->FileMD5 = Md5Hex(content); });
    const auto temp = downloads / "file.bin.tmp";
    // The first 4 MiB are on disk as the earlier run would have left them, in agreement with
    // bytes_done below.
    testing::WriteText(temp, content.substr(0, size_t(resume)));
    core::ResumeState st;
    st.task_id = "t1";
    st.file_name = "file.bin";
    st.file_size = size;
    st.direction = "download";
    st.temp_path = temp.string();
    st.bytes_done = resume;
    // 4 MiB / 2 MiB = 2, the number of finished chunks and so the index of the next. The same
    // offset and index are passed to the download.
    st.chunk_idx_done = resume / chunk;
    st.chunk_size = chunk;
    st.content_key = f.app->buildTaskContentKey(f.task.get());

    // Every row is there: the run waits on no timer of the fake clock.
    Status got = f.app->runPGRelayDownload(f.task, mgr, st, resume, resume / chunk);
    EXPECT_TRUE(got) << err(got) << f.logText();
    EXPECT_TRUE(testing::ReadText(downloads / "file.bin") == content);
    auto rows = pg->ChunkRows(room, "file.bin");
    ASSERT_TRUE(rows);
    // front() is evaluated only when the check fails, and then there is at least one row.
    EXPECT_TRUE(rows->empty()) << rows->size() << " rows, the first " << rows->front().first;
    (void)mgr->Close();
    (void)pg->DropChunkTable(room);
  }
}

// The database relay's upload makes every store call under the task's
// context: a server that stopped answering holds it only until the task
// ends, and it ends with the termination's reason.
TEST(RelayModesTest, AStalledStoreEndsTheUploadWhenTheTaskEnds) {
  std::string why;
  testing::PgServer* pg = testing::SharedPgServer(&why);
  ASSERT_NE(pg, nullptr) << why;
  const std::string room = "pgstalledupload";
  ASSERT_TRUE(pg->CreateChunkTable(room));
  auto proxy = testing::TcpProxy::Start(pg->port());
  ASSERT_NE(proxy, nullptr);
  auto mgr = std::make_shared<core::PGManager>(pg->URLForPort(proxy->port()));
  // Connecting needs a server that answers, so it has to happen before the proxy is stalled.
  ASSERT_TRUE(mgr->Connect());

  RelayModes f("upload", 3 * MiB);
  f.app->setCurrentGroup(room);
  const auto src = f.dir.path() / "src.bin";
  testing::WriteText(src, std::string(size_t(3 * MiB), 'u'));
  TransferTestAccess::change(*f.app, [&] { f.task->Path = src.string(); });
  // Stalled before the upload starts, so that already its first store call gets no answer.
  proxy->SetStalled(true);
  auto up = std::async(std::launch::async, [&] { return f.app->runPGRelayUpload(f.task, mgr, 0, 0); });
  // Its first call waits on the store, which no longer answers.
  std::this_thread::sleep_for(300ms);
  // Shows that the upload is held up; otherwise the termination below would prove nothing.
  EXPECT_NE(up.wait_for(0s), std::future_status::ready);
  ASSERT_TRUE(f.app->TerminateTask());
  // A real-time limit: the upload has to return on the task's end while the proxy is still
  // stalled.
  ASSERT_EQ(up.wait_for(30s), std::future_status::ready);
  // The result is the termination's reason and not an error from the interrupted store call.
  EXPECT_EQ(err(up.get()), "transfer_terminated");
  // Lets traffic through again before the manager is closed, so closing does not meet a silent
  // server.
  proxy->SetStalled(false);
  (void)mgr->Close();
  (void)pg->DropChunkTable(room);
}

}  // namespace
}  // namespace pelorvane::app
