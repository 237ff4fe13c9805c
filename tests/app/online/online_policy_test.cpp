/*
 * Checks how an App agrees a transfer policy with its peer and what it does with the control
 * messages around that. The lower-level tests hand one built control to the handler and check
 * whether it reached the task's inbox, a saved receipt, the stored deliveries or nothing. The
 * negotiation tests run the handshake on one App against a scripted peer, or on two Apps joined by
 * links or by a signalling double. An App's policy is set before its session is made, and the task
 * is made active before controls arrive. In the scripted negotiations the fake clock moves only
 * after the code has armed its timer.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/hub_client.h"
#include "app/online/online_access.h"
#include "base/json.h"
#include "online/policy.h"
#include "online/test_policy.h"
#include "online/session.h"

namespace pelorvane::app {

namespace {

using namespace std::chrono_literals;
using common::TransferPolicy;
using common::TransferResourcePolicy;

// Thirty-two hex characters, the length a session id must have. The dispatch table derives wrong
// lengths from it by cutting one character or adding one.
const std::string kSession = "0123456789abcdef0123456789abcdef";
const std::string kAttempt = "fedcba9876543210fedcba9876543210";
const std::string kMD5 = "d41d8cd98f00b204e9800998ecf8427e";

// Two calls with the same revision give policies that compare equal, which the tests rely on when
// they work out an expected digest or a copied policy.
TransferPolicy policy(uint64_t revision = 1) { return online::testing::ValidPolicy(revision); }

// The task's peer is "peer-b"; the session has the fixed id.
std::shared_ptr<TransferTask> sessionTask(TransferFixture& f, std::string status = "transferring") {
  auto task = makeTask("t1", std::move(status));
  task->FileMD5 = kMD5;
  task->onlinePolicy = online::NewOnlinePolicySession(kSession, nullptr, "", 0);
  // The handler is given a message but no task, so it can reach this one only through the App's
  // active task.
  AppTestAccess::setActiveTask(*f.app, task);
  return task;
}

// Builds a control that agrees with sessionTask in session id, task id, size and MD5 and is
// addressed to this App. A case can then spoil one property and know that nothing else caused the
// outcome.
json control(const TransferFixture& f, std::string_view phase) {
  return {{"online_policy_control", phase}, {"online_session_id", kSession}, {"task_id", "t1"},
          {"offer_id", "offer_t1"},         {"target_client_id", f.me},      {"file_size", 1000},
          {"file_md5", kMD5}};
}

common::SignalMessage message(std::string sender, json payload, std::string room = "room-1") {
  return {"file_req", std::move(room), std::move(sender), common::JsonValue(std::move(payload))};
}

// Counts recorded calls by name prefix, so any operation of the stored deliveries counts. The list
// is copied into a local first because begin and end must come from the same container.
size_t storedCalls(TransferFixture& f) {
  auto c = f.fakes.rec.calls();
  return std::count_if(c.begin(), c.end(), [](const std::string& s) { return s.starts_with("online.stored"); });
}

// Sends one control per case straight to the handler and checks where it ended. A malformed
// control is still consumed: the handler returns false just for a payload without the control key,
// which leaves it to whoever handles ordinary file requests.
TEST(OnlinePolicyControl, DispatchTable) {
  // PassedOn is the one outcome with a false return. Stored means the control was well formed but
  // did not fit the active task, so the stored deliveries were asked once.
  enum Where { PassedOn, Inbox, Dropped, Stored };
  struct Case {
    const char* rule;
    // Edits the matching control, its sender or its room just before it is sent.
    std::function<void(json&, std::string& sender, std::string& room)> change;
    Where where;
    std::string status = "transferring";
  };
  // The order of the checks shows in the outcomes: bad form, another target or another room is
  // dropped, while a well-formed control that misses the task by id, sender, size or status goes
  // to the stored deliveries. The non-hex id is 31 zeros and a "g", 32 characters in all, so it
  // fails on its alphabet and not on its length.
  const Case cases[] = {
      {"a control of the task's peer", [](json&, auto&, auto&) {}, Inbox},
      {"no control key, even with a session id", [](json& p, auto&, auto&) { p.erase("online_policy_control"); },
       PassedOn},
      {"an upper-case session id is valid but matches nothing",
       [](json& p, auto&, auto&) { p["online_session_id"] = "0123456789ABCDEF0123456789ABCDEF"; }, Stored},
      {"31 characters", [](json& p, auto&, auto&) { p["online_session_id"] = kSession.substr(1); }, Dropped},
      {"33 characters", [](json& p, auto&, auto&) { p["online_session_id"] = kSession + "0"; }, Dropped},
      {"a non-hex id", [](json& p, auto&, auto&) { p["online_session_id"] = std::string(31, '0') + "g"; }, Dropped},
      {"a route-state with a bad attempt",
       [](json& p, auto&, auto&) {
         // The basic control has no route attempt. A route-state needs one of the right form, so
         // this case and the next differ only in that value.
         p["online_policy_control"] = "route-state";
         p["route_attempt"] = "xyz";
       },
       Dropped},
      {"a route-state with its attempt",
       [](json& p, auto&, auto&) {
         p["online_policy_control"] = "route-state";
         p["route_attempt"] = kAttempt;
       },
       Inbox},
      {"a phase outside the list", [](json& p, auto&, auto&) { p["online_policy_control"] = "bye"; }, Dropped},
      {"a size of the wrong type", [](json& p, auto&, auto&) { p["file_size"] = "1000"; }, Dropped},
      {"another target", [](json& p, auto&, auto&) { p["target_client_id"] = "someone"; }, Dropped},
      {"another room", [](json&, auto&, std::string& room) { room = "room-2"; }, Dropped},
      {"16,385 bytes", [](json& p, auto&, auto&) { p["pad"] = ""; }, Dropped},
      {"16,384 bytes", [](json& p, auto&, auto&) { p["pad"] = ""; }, Inbox},
      {"another sender", [](json&, std::string& sender, auto&) { sender = "mallory"; }, Stored},
      {"another size", [](json& p, auto&, auto&) { p["file_size"] = 1001; }, Stored},
      {"a completed task's message", [](json&, auto&, auto&) {}, Stored, "completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    TransferFixture f;
    // Set in the two tables that count calls to the stored deliveries.
    OnlineTestAccess::setStoragePath(*f.app, f.dir.path() / "storage");
    auto task = sessionTask(f, c.status);
    // A phase that a stored delivery answers.
    json p = control(f, "pg-ready");
    std::string sender = "peer-b", room = "room-1";
    c.change(p, sender, room);
    // The case has already added an empty pad, so the measured size includes its key and quotes.
    // Each "x" then adds exactly one byte: a control of 300 bytes gets 16,084 of them to reach
    // 16,384, the largest size still accepted.
    if (p.contains("pad")) {
      const size_t want = std::string_view(c.rule).starts_with("16,385") ? 16385 : 16384;
      p["pad"] = std::string(want - EncodeCompact(p)->size(), 'x');
    }
    const bool consumed =
        f.app->onlineTransfer().handleOnlinePolicyControl(message(sender, p, room), common::JsonValue(p));
    EXPECT_EQ(consumed, c.where != PassedOn);
    // Stored deliveries may be asked in the background, so the counts below are read after the App
    // has gone idle.
    AppTestAccess::waitIdle(*f.app);
    EXPECT_EQ(task->onlinePolicy->inbox->Size(), c.where == Inbox ? 1u : 0u);
    EXPECT_EQ(storedCalls(f), c.where == Stored ? 1u : 0u);
    EXPECT_TRUE(f.peer->sent("file_req").empty()) << "nothing is answered";
  }
}

// Feeds whole frames instead of calling the handler, which shows that the read loop recognises a
// control inside a "file_req" and puts it in the inbox.
TEST(OnlinePolicyControl, TheReadLoopHandsControlsOverAndOthersOn) {
  TransferFixture f;
  auto task = sessionTask(f);
  f.feed(Frame("file_req", "peer-b", control(f, "ready")));
  // Taking the control out also leaves the inbox empty for the flood that follows.
  auto got = task->onlinePolicy->inbox->TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->phase, "ready");
  // A full inbox drops without waiting.
  for (int i = 0; i < 40; ++i) f.feed(Frame("file_req", "peer-b", control(f, "hello")));
  // Nobody receives from the inbox here, so a handler that waited for room would hang the test.
  // Forty hellos are more than it holds, and the surplus is lost.
  EXPECT_EQ(task->onlinePolicy->inbox->Size(), online::kInboxCapacity);
}

// A peer that missed the last answer of a finished stage asks again, and the saved receipt is sent
// back to it. Each asking phase has its own answering phase, and the room, the sender and the
// stage must match a receipt that has not expired.
TEST(OnlinePolicyControl, ReceiptReplayTable) {
  struct Case {
    const char* rule;
    std::string stored, incoming;
    // The stage of the incoming control. The receipt is saved with stage 1, so 2 makes a mismatch.
    int64_t stage = 1;
    std::string room = "room-1", sender = "peer-b";
    // How far the clock moves between saving the receipt and the question. At 300 s the receipt no
    // longer answers.
    Duration later{};
    bool replay;
  };
  const Case cases[] = {
      {"pg-complete after pg-committed", "pg-committed", "pg-complete", 1, "room-1", "peer-b", {}, true},
      {"pg-committed after pg-confirmed", "pg-confirmed", "pg-committed", 1, "room-1", "peer-b", {}, true},
      {"pg-failed after pg-closed", "pg-closed", "pg-failed", 1, "room-1", "peer-b", {}, true},
      {"route-query after route-state", "route-state", "route-query", 1, "room-1", "peer-b", {}, true},
      {"another stage index", "route-state", "route-query", 2, "room-1", "peer-b", {}, false},
      {"another room", "pg-committed", "pg-complete", 1, "room-2", "peer-b", {}, false},
      {"another sender", "pg-committed", "pg-complete", 1, "room-1", "mallory", {}, false},
      {"expired", "pg-committed", "pg-complete", 1, "room-1", "peer-b", 300s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    TransferFixture f;
    OnlineTestAccess::setStoragePath(*f.app, f.dir.path() / "storage");
    // The stage has ended: the task is done, its receipt stays.
    auto task = sessionTask(f);
    online::OnlinePolicyControl stored;
    stored.phase = c.stored;
    // The replay check further down expects "t1", which proves that remembering the receipt
    // overwrites this text with the task's id.
    stored.taskID = "ignored: filled from the task";
    stored.routeAttempt = kAttempt;
    stored.routeChannel = "pg";
    stored.routeStage = 1;
    // A route-state receipt is filed under its route attempt and the others under the session id.
    // Saving it under the wrong key would leave the question without an answer.
    const std::string key = c.stored == "route-state" ? online::RouteReceiptKey(kAttempt) : kSession;
    f.app->onlineTransfer().rememberOnlineControlReceipt(task, key, stored);
    // A completed task no longer takes controls into its inbox, so what answers from here on is
    // the receipt.
    TransferTestAccess::change(*f.app, [&] { task->Status = "completed"; });
    // The App moves to the room the message names. In the "another room" case the message
    // therefore passes the check of the current room, and the refusal comes from the receipt,
    // which was saved in room-1.
    f.app->setCurrentGroup(c.room);
    f.clock->Advance(c.later);

    json p = control(f, c.incoming);
    p["route_attempt"] = kAttempt;
    p["route_channel"] = "pg";
    p["route_stage"] = c.stage;
    // The control is consumed whether or not a receipt answers it.
    ASSERT_TRUE(f.app->onlineTransfer().handleOnlinePolicyControl(message(c.sender, p, c.room), common::JsonValue(p)));
    AppTestAccess::waitIdle(*f.app);
    auto sent = f.peer->sent("file_req");
    // Has to stop the test on a mismatch, because the first sent frame is read below.
    ASSERT_EQ(sent.size(), c.replay ? 1u : 0u);
    // What no receipt answers goes to the stored deliveries when they could answer it.
    const bool toStored = !c.replay && c.incoming == "route-query";
    // Of the unanswered cases, just the route-query with stage 2 is passed to the stored
    // deliveries. The unanswered pg-complete cases must leave them alone.
    EXPECT_EQ(storedCalls(f), toStored ? 1u : 0u);
    if (c.replay) {
      const json& r = *sent[0].payload;
      // The reply carries the phase that was saved, not the one that was asked, and goes to the
      // asker in the current room.
      EXPECT_EQ(r["online_policy_control"], c.stored);
      EXPECT_EQ(r["task_id"], "t1");
      EXPECT_EQ(r["target_client_id"], "peer-b");
      EXPECT_EQ(sent[0].group_key, c.room);
      EXPECT_EQ(sent[0].sender_id, f.me);
    }
  }
}

// Frames one App writes are read by the other, in order, on a thread of
// their own (as the read loop would).
class LinkConn : public ScriptedConn {
 public:
  // The thread starts inside the member initialisers and reads to_ and queue_ at once. Members are
  // built in the order of their declaration, so pump_ has to stay the last one.
  explicit LinkConn(App* to) : to_(to), pump_([this] {
    while (auto f = queue_.Recv()) to_->dispatchSignalFrame(nullptr, *f);
  }) {}
  // Closing the queue ends the pump's receive loop. The join must follow before the members go,
  // since destroying a std::thread that is still joinable ends the program.
  ~LinkConn() override {
    queue_.Close();
    pump_.join();
  }
  // The base class records the frame first, so sent() and controls() see it before the other App
  // does. Passing it through a queue keeps the receiver's dispatch out of the writer's call, and
  // the try-send keeps the writer from waiting.
  Status WriteText(std::string_view text) override {
    Status st = ScriptedConn::WriteText(text);
    if (st && !cut) queue_.TrySend(std::string(text));
    return st;
  }
  // Control phases written so far.
  std::vector<json> controls(std::string_view phase) {
    std::vector<json> out;
    // Reading the phase with an empty default skips file requests that are no controls, where a
    // plain lookup would fail.
    for (auto& m : sent("file_req"))
      if (m.payload->value("online_policy_control", "") == phase) out.push_back(*m.payload);
    return out;
  }
  std::atomic<bool> cut{false};

 private:
  // Not owned. The App must outlive this link, because the pump calls into it until the destructor
  // has joined.
  App* to_;
  Chan<std::string> queue_{4096};
  std::thread pump_;
};

// Two Apps that hold the two ends of one transfer. Each link is named after the App it delivers
// to, so toUp is the downloader's connection and records what the downloader wrote.
struct TwoApps {
  TransferFixture down, up;
  std::shared_ptr<LinkConn> toUp, toDown;
  std::shared_ptr<TransferTask> downTask, upTask;

  TwoApps(std::optional<TransferPolicy> dl, std::optional<TransferPolicy> ul, std::string dlDSN = "postgres://db",
          std::string ulDSN = "postgres://db") {
    OnlineTestAccess::setClientID(*down.app, "client-down");
    OnlineTestAccess::setClientID(*up.app, "client-up");
    // The policies go in before the sessions are made, since a session takes a copy of the App's
    // stored policy when it is created.
    OnlineTestAccess::setPolicy(*down.app, dl);
    OnlineTestAccess::setPolicy(*up.app, ul);
    OnlineTestAccess::setDSN(*down.app, dlDSN);
    OnlineTestAccess::setDSN(*up.app, ulDSN);
    toUp = std::make_shared<LinkConn>(up.app.get());
    toDown = std::make_shared<LinkConn>(down.app.get());
    AppTestAccess::setConn(*down.app, toUp);
    AppTestAccess::setConn(*up.app, toDown);
    downTask = makeTask("t1", "transferring", "download");
    downTask->PeerID = "client-up";
    downTask->FileMD5 = kMD5;
    downTask->onlinePolicy = OnlineTestAccess::downloadSession(*down.app);
    upTask = makeTask("t1", "transferring", "upload");
    upTask->PeerID = "client-down";
    upTask->FileMD5 = kMD5;
    // The downloader's session comes first and the uploader's is made from its id. With two
    // different ids neither side's controls would match the other's task.
    upTask->onlinePolicy = OnlineTestAccess::uploadSession(*up.app, downTask->onlinePolicy->id);
    AppTestAccess::setActiveTask(*down.app, downTask);
    AppTestAccess::setActiveTask(*up.app, upTask);
  }
  ~TwoApps() {
    // The links go before the Apps they write into.
    AppTestAccess::setConn(*down.app, nullptr);
    AppTestAccess::setConn(*up.app, nullptr);
    // The Apps have let go of the links, so these resets run the LinkConn destructors and join the
    // pumps. The fixtures are members and are destroyed after this body, when no pump can call
    // into them.
    toUp.reset();
    toDown.reset();
  }
  // Both sides must run at the same time, because each waits for the other's hello and ready. One
  // side therefore gets its own thread, and its status is read after the join.
  std::pair<Status, Status> negotiate() {
    Status a, b;
    std::thread t([&] { b = up.app->onlineTransfer().negotiateOnlinePolicy(Context::Background(), upTask); });
    a = down.app->onlineTransfer().negotiateOnlinePolicy(Context::Background(), downTask);
    t.join();
    return {a, b};
  }
  // Reads through the access helper and returns a copy, as the App's own threads may touch the
  // task.
  std::optional<TransferPolicy> policyOf(TransferFixture& f, const std::shared_ptr<TransferTask>& t) {
    return TransferTestAccess::read(*f.app, [&] { return t->onlinePolicy->policy; });
  }
};

TEST(OnlineNegotiation, TwoAppsTable) {
  struct Case {
    const char* rule;
    std::optional<TransferPolicy> dl, ul;
    std::string ulDSN;
    bool policy, pg;
  };
  // Differs from the downloader's policy in revision, 9 against 3, and in its size limit. The
  // result's revision of 3 then shows whose policy was the base.
  TransferPolicy bigger = policy(9);
  bigger.pg_size_limit_bytes = 1000;
  const Case cases[] = {
      {"equal policies", policy(3), bigger, "postgres://db", true, true},
      {"differing resource identities", policy(3), policy(3), "postgres://other", true, false},
      {"one side without a policy", policy(3), std::nullopt, "postgres://db", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    TwoApps t(c.dl, c.ul, "postgres://db", c.ulDSN);
    auto [a, b] = t.negotiate();
    // A side without a policy is no error. Both calls succeed and agree on having no common
    // policy.
    ASSERT_TRUE(a) << a.error().Message();
    ASSERT_TRUE(b) << b.error().Message();
    auto pa = t.policyOf(t.down, t.downTask), pb = t.policyOf(t.up, t.upTask);
    EXPECT_EQ(pa, pb);
    ASSERT_EQ(pa.has_value(), c.policy);
    if (pa) {
      EXPECT_EQ(pa->revision, 3u) << "the downloader's policy is the base";
      // Different DSNs give different resource identities, which switches PG off and leaves Pion
      // on.
      EXPECT_EQ(pa->PGEnabled(), c.pg);
      EXPECT_TRUE(pa->PionEnabled());
    }
    // Also defined for an empty policy, so the two sides can confirm that they have none. The last
    // ready is compared because a side may send more than one.
    const std::string digest = online::PolicyDigest(pa);
    EXPECT_EQ(t.toUp->controls("ready").back()["policy_digest"], digest);
    EXPECT_EQ(t.toDown->controls("ready").back()["policy_digest"], digest);
    auto hello = t.toUp->controls("hello").at(0);
    EXPECT_EQ(hello["task_id"], "t1");
    EXPECT_EQ(hello["target_client_id"], "client-up");
    EXPECT_EQ(hello["resource_identity"],
              online::ResourceIdentity(t.downTask->onlinePolicy->id, "postgres://db"));
    EXPECT_EQ(hello.dump().find("postgres"), std::string::npos) << "the DSN never leaves";

    // A second call sends nothing.
    const size_t before = t.toUp->sent().size();
    // The session is already marked as negotiated, so the call succeeds without another hello.
    EXPECT_TRUE(t.down.app->onlineTransfer().negotiateOnlinePolicy(Context::Background(), t.downTask));
    EXPECT_EQ(t.toUp->sent().size(), before);
  }
}

// The same negotiations between two Apps in one room of the signalling
// double: the hub sees both final "ready" frames carry one digest.
TEST(OnlineNegotiation, TwoAppsOnTheSignallingDouble) {
  HubRoom<TransferSignalServices> room;
  std::string why;
  ASSERT_TRUE(room.start(&why)) << why;
  auto& down = room.add("client_down", "pc-down");
  auto& up = room.add("client_up", "pc-up");
  ASSERT_EQ(room.join(down), "");
  ASSERT_EQ(room.join(up), "");
  // The Apps get their DSNs some time after joining. Starting earlier could negotiate without a
  // resource identity to compare.
  ASSERT_TRUE(testing::Eventually([&] { return !down.app->getPgDSN().empty() && !up.app->getPgDSN().empty(); }));

  struct Case {
    const char* rule;
    std::optional<TransferPolicy> dl, ul;
    std::string ulDSN;
    bool policy, pg;
  };
  const Case cases[] = {
      {"equal policies", policy(3), policy(3), "", true, true},
      {"differing resource identities", policy(4), policy(4), "postgres://other", true, false},
      {"one side without a policy", policy(5), std::nullopt, "", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    OnlineTestAccess::setPolicy(*down.app, c.dl);
    OnlineTestAccess::setPolicy(*up.app, c.ul);
    if (!c.ulDSN.empty()) OnlineTestAccess::setDSN(*up.app, c.ulDSN);
    // The two clients live through the whole table, so each case needs a task id of its own.
    const std::string id = "t" + std::to_string(++n);
    auto downTask = makeTask(id, "transferring", "download");
    downTask->PeerID = up.id;
    downTask->FileMD5 = kMD5;
    downTask->onlinePolicy = OnlineTestAccess::downloadSession(*down.app);
    auto upTask = makeTask(id, "transferring", "upload");
    upTask->PeerID = down.id;
    upTask->FileMD5 = kMD5;
    upTask->onlinePolicy = OnlineTestAccess::uploadSession(*up.app, downTask->onlinePolicy->id);
    AppTestAccess::setActiveTask(*down.app, downTask);
    AppTestAccess::setActiveTask(*up.app, upTask);

    Status a, b;
    std::thread t([&] { b = up.app->onlineTransfer().negotiateOnlinePolicy(Context::Background(), upTask); });
    a = down.app->onlineTransfer().negotiateOnlinePolicy(Context::Background(), downTask);
    t.join();
    ASSERT_TRUE(a) << a.error().Message();
    ASSERT_TRUE(b) << b.error().Message();
    auto pa = TransferTestAccess::read(*down.app, [&] { return downTask->onlinePolicy->policy; });
    auto pb = TransferTestAccess::read(*up.app, [&] { return upTask->onlinePolicy->policy; });
    EXPECT_EQ(pa, pb);
    ASSERT_EQ(pa.has_value(), c.policy);
    if (pa) {
      EXPECT_EQ(pa->PGEnabled(), c.pg);
    }

    // The last "ready" of this session each client sent through the hub.
    std::map<std::string, std::string> digests;
    // The hub's record still holds the frames of earlier cases, so they are filtered by session
    // id. A later ready overwrites an earlier one of the same client, which leaves one final
    // digest for each.
    for (const auto& f : room.hub().Frames()) {
      auto m = common::ParseSignalMessage(f.text);
      // The object check must come before the lookups below, which need a JSON object.
      if (f.dropped || !m || m->type != "file_req" || !m->payload.IsObject()) continue;
      const json& p = *m->payload;
      if (p.value("online_policy_control", "") != "ready" ||
          p.value("online_session_id", "") != downTask->onlinePolicy->id)
        continue;
      digests[f.clientID] = p.value("policy_digest", "");
      EXPECT_EQ(f.text.find("postgres"), std::string::npos) << "the DSN never leaves";
    }
    ASSERT_EQ(digests.size(), 2u);
    EXPECT_EQ(digests[down.id], online::PolicyDigest(pa));
    EXPECT_EQ(digests[up.id], online::PolicyDigest(pa));
    // Puts the uploader back on the downloader's DSN, as the next case reuses the same Apps and
    // would otherwise start with the differing one.
    OnlineTestAccess::setDSN(*up.app, down.app->getPgDSN());
  }
}

// One App against a scripted peer on the fake clock.
struct ScriptedPeer {
  TransferFixture f;
  std::shared_ptr<TransferTask> task;
  Status result;
  std::atomic<bool> done{false};
  std::thread runner;
  ScriptedPeer() {
    OnlineTestAccess::setPolicy(*f.app, policy());
    task = makeTask("t1", "transferring", "download");
    task->FileMD5 = kMD5;
    task->onlinePolicy = OnlineTestAccess::downloadSession(*f.app);
  }
  // The context runs on the fake clock, so the ticker and the time limit move when a test advances
  // it. This also sets stop, which the destructor calls.
  void start() {
    AppTestAccess::setActiveTask(*f.app, task);
    auto [ctx, cancel] = WithCancel(Context::WithClock(f.clock));
    stop = cancel;
    runner = std::thread([this, ctx] {
      // The result is written before the atomic flag. A test that has seen done as true may
      // therefore read the result without joining.
      result = f.app->onlineTransfer().negotiateOnlinePolicy(ctx, task);
      done = true;
    });
  }
  ~ScriptedPeer() {
    // A test that failed early does not wait for the fake clock.
    stop();
    if (runner.joinable()) runner.join();
  }
  CancelFunc stop;
  // Starts from a matching control, puts in the id of the session the App made for itself, and
  // lets the caller's fields override the rest.
  void peerSays(json extra) {
    json p = control(f, extra.value("online_policy_control", "hello"));
    p["online_session_id"] = task->onlinePolicy->id;
    p.update(extra);
    ASSERT_TRUE(f.app->onlineTransfer().handleOnlinePolicyControl(message("peer-b", p), common::JsonValue(p)));
  }
  // One tick of the negotiation's ticker, once it waits for it.
  bool tick() {
    // Waits until the negotiation has armed its 250 ms timer. Advancing before that would move the
    // clock past a tick nobody was waiting for. A false return means no such timer appeared.
    if (!f.clock->WaitForTimerDueIn(250ms)) return false;
    f.clock->Advance(250ms);
    return true;
  }
  size_t sent(std::string_view phase) {
    size_t n = 0;
    for (auto& m : f.peer->sent("file_req"))
      if (m.payload->value("online_policy_control", "") == phase) n++;
    return n;
  }
};

TEST(OnlineNegotiation, ReadyBeforeHelloEndsOnlyAfterTheHello) {
  ScriptedPeer s;
  s.start();
  ASSERT_TRUE(eventuallyTrue([&] { return s.sent("hello") == 1; }));
  // The digest both sides would reach from two equal policies. The early ready is thus correct,
  // and the missing hello alone keeps the negotiation open.
  const std::string digest = online::PolicyDigest(online::IntersectOnlinePolicies(policy(), policy()));
  s.peerSays({{"online_policy_control", "ready"}, {"policy_digest", digest}});
  // Ticks go on: hellos only, no ready and no end.
  ASSERT_TRUE(s.tick());
  ASSERT_TRUE(s.tick());
  // One hello at the start and one for each of the two ticks.
  ASSERT_TRUE(eventuallyTrue([&] { return s.sent("hello") == 3; }));
  EXPECT_FALSE(s.done);
  EXPECT_EQ(s.sent("ready"), 0u);
  json hello = {{"online_policy_control", "hello"},
                {"transfer_policy", json::parse(*common::EncodeJson(policy()))},
                {"resource_identity", online::ResourceIdentity(s.task->onlinePolicy->id, "")}};
  s.peerSays(hello);
  ASSERT_TRUE(eventuallyTrue([&] { return s.done.load(); }));
  ASSERT_TRUE(s.result) << s.result.error().Message();
  EXPECT_EQ(s.sent("ready"), 2u) << "the answer to the hello and the final one";
  EXPECT_TRUE(TransferTestAccess::read(*s.f.app, [&] { return s.task->onlinePolicy->negotiated; }));
}

TEST(OnlineNegotiation, AnInvalidPeerPolicyEndsIt) {
  ScriptedPeer s;
  s.start();
  ASSERT_TRUE(eventuallyTrue([&] { return s.sent("hello") == 1; }));
  TransferPolicy bad = policy();
  // The changed schema version makes the policy invalid. The negotiation ends on receiving it,
  // with no tick of the clock.
  bad.schema_version = 2;
  s.peerSays({{"online_policy_control", "hello"}, {"transfer_policy", json::parse(*common::EncodeJson(bad))}});
  ASSERT_TRUE(eventuallyTrue([&] { return s.done.load(); }));
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error().Message(), "invalid peer transfer policy");
  EXPECT_FALSE(TransferTestAccess::read(*s.f.app, [&] { return s.task->onlinePolicy->negotiated; }));
}

TEST(OnlineNegotiation, ASilentPeerEndsItAfterFiveSeconds) {
  ScriptedPeer s;
  const TimePoint start = s.f.clock->Now();
  s.start();
  // Twenty ticks of 250 ms are 5 s, so the loop can reach the limit but not pass it.
  for (int i = 0; i < 20 && !s.done; ++i) ASSERT_TRUE(s.tick()) << i;
  ASSERT_TRUE(eventuallyTrue([&] { return s.done.load(); }));
  ASSERT_FALSE(s.result);
  EXPECT_TRUE(errors::Is(s.result.error(), ErrDeadlineExceeded)) << s.result.error().Message();
  EXPECT_GE(s.f.clock->Now() - start, 5s);
  // A lower bound, well under the 21 that a first hello and twenty ticks could give.
  EXPECT_GE(s.sent("hello"), 10u) << "at once and on the 250 ms ticker";
  EXPECT_EQ(s.sent("ready"), 0u);
}

TEST(OnlinePolicyStore, RevisionsOnlyGoUp) {
  TransferFixture f;
  OnlineTestAccess::setPolicy(*f.app, policy(5));
  // Pairs of the revision offered and the revision kept. Offering 4 to a store at 5 changes
  // nothing, while 6 replaces it.
  const std::pair<uint64_t, uint64_t> steps[] = {{4, 5}, {5, 5}, {6, 6}};
  for (auto [given, kept] : steps) {
    OnlineTestAccess::applyPolicy(*f.app, policy(given));
    EXPECT_EQ(AppTestAccess::policyRevision(*f.app), kept) << given;
  }
  // Revision 7 would win if the policy were valid. Removing one channel from the order makes it
  // invalid, so the refusal is not due to its revision.
  TransferPolicy bad = policy(7);
  bad.channel_order.pop_back();
  OnlineTestAccess::applyPolicy(*f.app, bad);
  OnlineTestAccess::applyPolicy(*f.app, std::nullopt);
  EXPECT_EQ(AppTestAccess::policyRevision(*f.app), 6u) << "invalid and missing policies are ignored";
}

TEST(OnlinePGRelayPlan, AdmissionAndTheBoundOfTheDatabaseRelay) {
  TransferFixture f;
  // Exactly at the bound, which is exclusive: 524,288,000 bytes are refused and one byte less is
  // admitted further down.
  auto task = makeTask("t1", "transferring", "download", 524288000);
  AppTestAccess::setActiveTask(*f.app, task);
  const std::vector<core::relaypath::RelayBlockAssignment> plan{{0, 0, 100, "relay-1"}};
  EXPECT_FALSE(f.app->onlineTransfer().queueOnlinePGRelayPlan("t1", "file.bin", 524288000, 100, 1, plan));
  EXPECT_EQ(f.app->onlineTransfer().validateOnlinePGDownload("t1", "file.bin", 524288000).error().Message(),
            "暂时未能连接，正在查找其他可用线路");
  TransferTestAccess::change(*f.app, [&] { task->FileSize = 524287999; });
  // With the size now in range, this and the next two calls each have one thing wrong: the file
  // name, a zero block size and an empty list of assignments.
  EXPECT_FALSE(f.app->onlineTransfer().queueOnlinePGRelayPlan("t1", "other.bin", 524287999, 100, 1, plan));
  EXPECT_FALSE(f.app->onlineTransfer().queueOnlinePGRelayPlan("t1", "file.bin", 524287999, 0, 1, plan));
  EXPECT_FALSE(f.app->onlineTransfer().queueOnlinePGRelayPlan("t1", "file.bin", 524287999, 100, 1, {}));
  EXPECT_EQ(f.app->onlineTransfer().validateOnlinePGDownload("t2", "file.bin", 524287999).error().Message(),
            "file metadata does not match active download");
  EXPECT_TRUE(f.app->onlineTransfer().queueOnlinePGRelayPlan("t1", "file.bin", 524287999, 100, 1, plan));
  auto got = f.app->onlineTransfer().takeOnlinePGRelayPlan(task);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->assignments, plan);
  EXPECT_FALSE(f.app->onlineTransfer().takeOnlinePGRelayPlan(task))
      << "taken off the task; one look with no relaying peers";
  // The metadata still matches, so the error comes from the task's status.
  TransferTestAccess::change(*f.app, [&] { task->Status = "terminated"; });
  EXPECT_EQ(f.app->onlineTransfer().validateOnlinePGDownload("t1", "file.bin", 524287999).error().Message(),
            "transfer_terminated");

  // Through the read loop: a refused plan is logged.
  TransferTestAccess::change(*f.app, [&] {
    task->Status = "transferring";
    task->FileSize = 524288000;
  });
  // Describes the same single block as the plan above, but with the size back at the bound and the
  // status active, so that the size is the reason for the refusal.
  json relayPlan = {{"task_id", "t1"},          {"target_client_id", f.me}, {"target_file", "file.bin"},
                    {"file_size", 524288000},    {"block_size", 100},       {"total_blocks", 1},
                    {"relays", {"relay-1"}},
                    {"assignments",
                     {{{"block_index", 0}, {"offset", 0}, {"size", 100}, {"relay_client_id", "relay-1"}}}}};
  f.feed(Frame("relay_plan", "peer-b", relayPlan));
  EXPECT_NE(f.logText().find("PG-backed relay plan rejected by online file policy: task=t1 size=524288000"),
            std::string::npos);
}

// With two relaying peers the call keeps looking for a plan instead of looking once. A plan queued
// after about one second is picked up within the next half second, and without one the call gives
// up after at least 6.5 s.
TEST(OnlinePGRelayPlan, TakeWaitsWithTwoRelayingPeers) {
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued);
    TransferFixture f;
    f.transfer->relayPeers.resize(2);
    auto task = makeTask("t1", "transferring", "download");
    AppTestAccess::setActiveTask(*f.app, task);
    std::optional<transfer::OnlinePGRelayPlan> got;
    std::atomic<bool> done{false};
    const TimePoint start = f.clock->Now();
    std::thread t([&] {
      got = f.app->onlineTransfer().takeOnlinePGRelayPlan(task);
      done = true;
    });
    if (queued) {
      // Steps of 100 ms let the waiting thread take its looks while the clock moves towards one
      // second.
      ASSERT_TRUE(advanceUntil(*f.clock, [&] { return f.clock->Now() - start >= 1s; }, 100ms));
      ASSERT_TRUE(
          f.app->onlineTransfer().queueOnlinePGRelayPlan("t1", "file.bin", 1000, 100, 10, {{0, 0, 100, "relay-1"}}));
    }
    ASSERT_TRUE(advanceUntil(*f.clock, [&] { return done.load(); }, 100ms));
    t.join();
    EXPECT_EQ(got.has_value(), queued);
    const Duration waited = f.clock->Now() - start;
    if (queued) {
      EXPECT_LT(waited, 1500ms) << "taken at the next look";
    } else {
      // The upper bound leaves room for the steps of the clock between the end of the wait and the
      // moment the test notices it.
      EXPECT_GE(waited, 6500ms);
      EXPECT_LT(waited, 7000ms);
    }
  }
}

}  // namespace
}  // namespace pelorvane::app

namespace pelorvane::app {
namespace {

// The sender makes its upload's session from the download request.
TEST(OnlinePolicySessions, TheDownloadRequestCarriesTheSession) {
  // One App plays both sides here: it sends the request as the downloader and then builds the
  // upload session from the id found in it.
  TransferFixture f;
  OnlineTestAccess::setPolicy(*f.app, policy(4));
  auto task = makeTask("t1", "pending");
  task->onlinePolicy = OnlineTestAccess::downloadSession(*f.app);
  ASSERT_TRUE(task->onlinePolicy);
  EXPECT_EQ(task->onlinePolicy->local, policy(4)) << "a copy of the stored policy";
  AppTestAccess::setActiveTask(*f.app, task);
  f.app->beginDownloadAfterStartupProbe(task);
  auto reqs = f.peer->sent("file_req");
  ASSERT_FALSE(reqs.empty());
  const json& p = *reqs[0].payload;
  EXPECT_EQ(p["online_policy_version"], 1);
  EXPECT_EQ(p["online_session_id"], task->onlinePolicy->id);
  auto up = OnlineTestAccess::uploadSession(*f.app, p["online_session_id"].get<std::string>());
  ASSERT_TRUE(up);
  EXPECT_EQ(up->id, task->onlinePolicy->id);
  // Ends the download begun above before the fixture is destroyed.
  TransferTestAccess::change(*f.app, [&] { task->Status = "terminated"; });
}

}  // namespace
}  // namespace pelorvane::app
