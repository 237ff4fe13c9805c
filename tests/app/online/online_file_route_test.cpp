// The file route of an App in a room of the signalling double, whose
// server side answers from a script, on the fake clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "app/hub_client.h"
#include "app/online/online_access.h"
#include "app/transfer/transfer_fixture.h"
#include "base/crypto.h"
#include "base/json.h"
#include "core/resume/resume_state.h"
#include "online/session.h"
#include "support/hostile_member.h"
#include "support/eventually.h"
#include "support/signal_hub.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using pelorvane::testing::Eventually;
using pelorvane::testing::FileRouteAnswer;
using pelorvane::testing::FileRouteScript;

// Both the sessions that the fixture creates and the replies built by hand carry this ID, so a
// refused reply is refused for the one field its case varies.
const std::string kSession = "0123456789abcdef0123456789abcdef";
constexpr int64_t kMiB = 1024 * 1024;

using RouteRoom = HubRoom<TransferSignalServices>;
using Adapters = std::map<std::string, online::OnlineChannelAdapter>;

// The adapters are empty because planning is checked by the names alone. A std::map iterates in
// key order, which is why a plan request is expected to list its capabilities as "mysql", "p2p",
// "pg".
Adapters registry() { return {{"mysql", {}}, {"p2p", {}}, {"pg", {}}}; }

// Moves the fake clock on while the test runs: 200 ms every 10 ms, with a
// pause after every request the server saw so that its reply arrives
// before the next tick.
class TimeDriver {
 public:
  // The thread shares ownership of the clock but only refers to the hub, so a driver must be
  // declared after the fixture that owns the hub; reverse destruction then joins the thread first.
  TimeDriver(std::shared_ptr<FakeClock> clock, pelorvane::testing::SignalHub& hub) {
    thread_ = std::thread([this, clock, &hub] {
      size_t seen = 0;
      while (!stop_) {
        std::this_thread::sleep_for(10ms);
        const size_t n = hub.FileRouteRequests().size();
        // A changed count means a request has just gone out. The clock stands still for 100 ms of
        // real time, and "continue" reads the count again, so a request that came during the pause
        // earns a pause of its own.
        if (n != seen) {
          seen = n;
          std::this_thread::sleep_for(100ms);
          continue;
        }
        // Fake time runs at most about 20 times as fast as real time: 90 s take 450 ticks, at
        // least 4.5 s of real waiting.
        clock->Advance(200ms);
      }
    });
  }
  // The join is needed because destroying a joinable std::thread ends the process. It can take as
  // long as the sleep the loop is in, up to about 100 ms.
  ~TimeDriver() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Written by the destroying thread and read by the loop, hence atomic. It stands before thread_
  // so that it is initialised before a thread can exist and outlives it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct RouteFixture {
  RouteRoom room;
  // One clock serves the client, the contexts the tests pass in and the TimeDriver, so advancing
  // it moves the time of all of them together.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Points at the client held by the room. It is null until start() has added the client, and
  // app(), task() and pushAndDrain() dereference it, so tests assert on start() before anything
  // else.
  RouteRoom::Client* client = nullptr;
  fs::path storage;

  // Empty when the App is in the room.
  std::string start() {
    std::string why;
    if (!room.start(&why)) return why;
    client = &room.add("client_a", "pc-a", clock);
    storage = client->dir.path() / "storage";
    // The folder exists and the App points to it before the join, so nothing that arrives from the
    // room can meet an App without its storage.
    fs::create_directories(storage);
    OnlineTestAccess::setStoragePath(*client->app, storage);
    return room.join(*client);
  }
  App& app() { return *client->app; }
  pelorvane::testing::SignalHub& hub() { return room.hub(); }

  // A new active task whose session has the file route of a peer that supports it.
  std::shared_ptr<TransferTask> task(std::string id, std::string direction, int64_t size = 1000) {
    auto t = makeTask(std::move(id), "transferring", std::move(direction), size);
    t->FileName = "report.bin";
    t->FileMD5 = "d41d8cd98f00b204e9800998ecf8427e";
    t->onlinePolicy = online::NewOnlinePolicySession(kSession, nullptr, "", 1);
    // Plain writes are fine up to here because no other thread knows the task yet. Once
    // setActiveTask has handed it to the App, the tests change it through
    // TransferTestAccess::change.
    t->onlinePolicy->fileRoute->peerSupported = true;
    AppTestAccess::setActiveTask(app(), t);
    return t;
  }

  // Returns the matching requests of the hub's whole record, not those of one task or stage. A
  // test that runs several stages takes the count beforehand and indexes from there.
  std::vector<json> requests(std::string_view command) {
    std::vector<json> out;
    for (const auto& r : hub().FileRouteRequests()) {
      json j = json::parse(r.payload);
      if (j.value("command", "") == command) out.push_back(std::move(j));
    }
    return out;
  }
  // Counts request IDs instead of messages, so a request sent again under its old ID is not a
  // second one: IDs a, a, b give 2.
  size_t distinct(std::string_view command) {
    std::set<std::string> ids;
    for (const auto& r : requests(command)) ids.insert(r.value("request_id", ""));
    return ids.size();
  }
  std::string secureOrigin(const std::shared_ptr<TransferTask>& t) {
    auto& s = *t->onlinePolicy->fileRoute->secure;
    // The origin is guarded by the mutex of the secure state; the returned copy is made before the
    // lock is released.
    std::lock_guard lk(s.mu);
    return s.origin;
  }
  // A reply pushed by the server, then a marker; the replies queued before the marker.
  std::vector<online::FileRouteReply> pushAndDrain(const std::shared_ptr<TransferTask>& t, std::string sender,
                                                   const json& payload) {
    const std::string room = RouteRoom::kRoom;
    EXPECT_TRUE(hub().SendMessage(client->id, {"file_route_reply", room, std::move(sender), common::JsonValue(payload)}));
    // A refused reply leaves no trace to wait for. The marker follows it to the same client and
    // satisfies the checks on sender, session and task, so once it is in the queue the reply
    // before it has been either queued or dropped.
    json marker = {{"request_id", "marker"}, {"session_id", kSession}, {"task_id", t->ID}, {"state", "plan"}};
    EXPECT_TRUE(hub().SendMessage(client->id, {"file_route_reply", room, "server", common::JsonValue(marker)}));
    std::vector<online::FileRouteReply> got;
    auto& q = *t->onlinePolicy->fileRoute->replies;
    // Each poll empties the queue into got and looks at the last entry, so the wait ends as soon
    // as the marker has come out, with anything queued earlier in front of it.
    EXPECT_TRUE(Eventually([&] {
      while (auto r = q.TryRecv()) got.push_back(*r);
      return !got.empty() && got.back().requestID == "marker";
    }));
    if (!got.empty()) got.pop_back();
    return got;
  }
};

// The parameter is the text of a JSON array and is spliced in unparsed: ["p2p"] becomes
// {"channels":["p2p"]}. Answers are keyed by command, so callers add their own for "open", "renew"
// and "close".
FileRouteScript planScript(std::string channels) {
  FileRouteScript s;
  s.answers["plan"] = {{"plan", R"({"channels":)" + channels + "}"}};
  return s;
}

json replyOfSize(const std::string& taskID, size_t bytes) {
  json j = {{"request_id", "r1"}, {"session_id", kSession}, {"task_id", taskID}, {"state", "plan"}, {"token", ""}};
  // Measures the reply with an empty token and fills up the rest. An 'x' needs no escaping in
  // JSON, so each adds exactly one byte: from a base of 108, a reply of 200 bytes gets 92 of them.
  // The requested size must not be below the base, as the subtraction is unsigned.
  const size_t base = EncodeCompact(j)->size();
  j["token"] = std::string(bytes - base, 'x');
  EXPECT_EQ(EncodeCompact(j)->size(), bytes);
  return j;
}

TEST(OnlineFileRoute, TheReadLoopQueuesOnlyTheServersBoundedRepliesForTheSession) {
  RouteFixture f;
  ASSERT_EQ(f.start(), "");
  auto t = f.task("t1", "download");
  struct Case {
    const char* rule;
    std::string sender;
    json payload;
    bool queued;
  };
  // The first two cases send the same payload and differ in the sender alone. The sizes sit on
  // both sides of the limit, which is inclusive: 8,192 bytes are queued, one more is not.
  const Case cases[] = {
      {"from the server", "server", replyOfSize("t1", 200), true},
      {"from a member", "client_b", replyOfSize("t1", 200), false},
      {"8,192 bytes", "server", replyOfSize("t1", 8192), true},
      {"8,193 bytes", "server", replyOfSize("t1", 8193), false},
      {"another task", "server", replyOfSize("t2", 200), false},
      {"a wrong type", "server", json{{"session_id", kSession}, {"task_id", "t1"}, {"state", 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    auto got = f.pushAndDrain(t, c.sender, c.payload);
    EXPECT_EQ(got.size(), c.queued ? 1u : 0u);
  }

  // A "stop" is not queued: it stops its attempt, here one that starts later.
  const std::string attempt = "fedcba9876543210fedcba9876543210";
  json stop = {{"session_id", kSession}, {"task_id", "t1"}, {"attempt_id", attempt}, {"state", "stop"}};
  EXPECT_TRUE(f.pushAndDrain(t, "server", stop).empty());
  // The drain above has already seen the marker behind the stop, so the stop is recorded before
  // the attempt starts. The stage's context is therefore done from the outset, while release()
  // still reports true.
  auto [stage, release] = t->onlinePolicy->fileRoute->stops->Start(Context::WithClock(f.clock), attempt);
  EXPECT_TRUE(stage.Done());
  EXPECT_TRUE(release());
}

TEST(OnlineFileRoute, OnePlanPerSessionOnTheSecureConnection) {
  RouteFixture f;
  ASSERT_EQ(f.start(), "");
  auto t = f.task("t1", "download");
  f.hub().SetFileRouteScript(planScript(R"(["mysql","p2p"])"));
  const Context ctx = Context::WithClock(f.clock);
  auto first = f.app().plannedOnlineChannels(ctx, t, registry());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, (std::vector<std::string>{"mysql", "p2p"}));
  EXPECT_TRUE(f.secureOrigin(t).starts_with("https://")) << "the room socket's sealed session verified its origin";
  // The second call must be answered from the plan the session already holds; the count of plan
  // IDs below stays at 1.
  auto again = f.app().plannedOnlineChannels(ctx, t, registry());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(f.distinct("plan"), 1u);
  auto plans = f.requests("plan");
  ASSERT_FALSE(plans.empty());
  std::vector<std::string> caps = plans[0]["capabilities"];
  EXPECT_EQ(caps, (std::vector<std::string>{"mysql", "p2p", "pg"}));

  // Without the peer's support the negotiated order is the plan; nothing is sent.
  auto plain = f.task("t2", "download");
  // The task is already active, so its session is changed under the App's access. The order "pg",
  // "p2p" differs from both the registry's key order and the scripted plan, so the result can come
  // from nowhere but the policy.
  TransferTestAccess::change(f.app(), [&] {
    plain->onlinePolicy->fileRoute->peerSupported = false;
    plain->onlinePolicy->policy.emplace();
    plain->onlinePolicy->policy->channel_order = {"pg", "p2p"};
  });
  auto order = f.app().plannedOnlineChannels(ctx, plain, registry());
  ASSERT_TRUE(order);
  EXPECT_EQ(*order, (std::vector<std::string>{"pg", "p2p"}));
  EXPECT_EQ(f.distinct("plan"), 1u);
}

TEST(OnlineFileRoute, AfterAReconnectionTheSecureRepliesAndSendsFail) {
  RouteFixture f;
  ASSERT_EQ(f.start(), "");
  auto t = f.task("t1", "upload");
  FileRouteScript script = planScript(R"(["mysql","p2p"])");
  script.answers["open"] = {{"skipped", ""}};
  script.answers["close"] = {{"closed", ""}};
  f.hub().SetFileRouteScript(script);
  const Context ctx = Context::WithClock(f.clock);
  ASSERT_TRUE(f.app().plannedOnlineChannels(ctx, t, registry()));
  // Kept from the first socket, to be replayed after the reconnection as a reply that comes too
  // late.
  const std::string planID = f.requests("plan").at(0)["request_id"];

  // The upload's receiver stays in the room while this client reconnects.
  std::string why;
  auto receiver = pelorvane::testing::HostileMember::Join(f.room.server().hostPort(), RouteRoom::kRoom, "peer-b", &why);
  ASSERT_TRUE(receiver) << why;
  ASSERT_TRUE(f.hub().WaitUntil([&](const auto& h) { return h.Members(RouteRoom::kRoom).size() == 2; }));
  TimeDriver time(f.clock, f.hub());
  ASSERT_TRUE(f.hub().Kill(f.client->id));
  // Both conditions are needed. Membership alone could still be the entry of the killed socket,
  // and a second socket alone does not show that the client has joined the room again.
  ASSERT_TRUE(f.hub().WaitUntil([&](const auto& h) {
    auto m = h.Members(RouteRoom::kRoom);
    return h.SocketsOpened(f.client->id) >= 2 && std::find(m.begin(), m.end(), f.client->id) != m.end();
  }, 60000ms));

  // The plan's request ID counts only from the socket the plan went on.
  json late = {{"request_id", planID}, {"session_id", kSession}, {"task_id", "t1"}, {"state", "plan"}};
  EXPECT_TRUE(f.pushAndDrain(t, "server", late).empty());
  // The control: a copy that differs in the request ID alone is queued, so it was the old plan's
  // ID that got the first one dropped, not its sender, session or task.
  json other = late;
  other["request_id"] = "another";
  EXPECT_EQ(f.pushAndDrain(t, "server", other).size(), 1u);

  // A "mysql" stage cannot reach the server: open and close go nowhere.
  std::atomic<int> finished{-1};
  online::OnlineChannelAdapter adapter;
  // Only finish is set. Neither stage below may reach a body: one cannot open, and the other is
  // answered with "skipped".
  adapter.finish = [&](bool done) { finished = done; };
  const size_t before = f.hub().FileRouteRequests().size();
  auto r = f.app().runAuthorizedOnlineChannel(ctx, t, "mysql", 0, adapter);
  // Done together with an error ends the route: no further channel may run, since the stage could
  // not be closed with the server.
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.err.Message(), online::ErrFileRouteClosureUnavailable.Message());
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(f.hub().FileRouteRequests().size(), before) << "nothing went out on the new socket";

  // Other channels go on the room socket.
  auto p2p = f.app().runAuthorizedOnlineChannel(ctx, t, "p2p", 1, adapter);
  // The server's "skipped" gives neither done nor an error, so the caller may go on to the next
  // channel. The single open ID counted below belongs to this stage, which shows again that
  // "mysql" sent none.
  EXPECT_FALSE(p2p.done);
  EXPECT_FALSE(p2p.err) << p2p.err.Message();
  EXPECT_EQ(f.distinct("open"), 1u);
}

struct StageCase {
  const char* rule;
  std::string direction;
  // The server's answers to successive requests of that command, first to last: {"pending"},
  // {"ready"} makes the stage wait once before it may run. The cases of a lost close use an answer
  // without a state.
  std::vector<FileRouteAnswer> open, close;
  bool bodyDone, bodyFails;  // what the stage's body ends with
  bool fileThere;  // the verified received file is in the storage folder
  // True ends the route at this channel, with success or with wantErr; false without an error
  // leaves the next channel free to run.
  bool wantDone;
  bool wantErr;
  bool wantRun;
  std::string wantOutcome;  // the close's "outcome"
};

TEST(OnlineFileRoute, AuthorizedStagesCloseAndDecide) {
  // The body's result and the close reply decide together. A failed upload becomes done when the
  // close says delivered. A failed download needs the verified file in storage as well; without it
  // the next channel may run. If the close of a failed stage is lost, nobody knows what was
  // delivered, so the stage is done with an error instead of letting another channel send the file
  // again.
  const StageCase cases[] = {
      {"skipped: the next channel may run", "upload", {{"skipped", ""}}, {{"closed", ""}}, false, false, false, false, false,
       false, ""},
      {"a lost close after completion", "download", {{"ready", ""}}, {{"", ""}}, true, false, false, true, false, true,
       "complete"},
      {"a lost close of a failed stage", "download", {{"ready", ""}}, {{"", ""}}, false, true, false, true, true,
       true, ""},
      {"pending, then ready", "upload", {{"pending", ""}, {"ready", ""}}, {{"closed", ""}}, true, false, false, true,
       false, true, "complete"},
      {"rejected", "upload", {{"denied", ""}}, {{"closed", ""}}, false, false, false, false, false, false, ""},
      {"delivered upload", "upload", {{"ready", ""}}, {{"closed", R"({"delivered":true})"}}, false, true, false,
       true, false, true, ""},
      {"delivered download with the file", "download", {{"ready", ""}}, {{"closed", R"({"delivered":true})"}},
       false, true, true, true, false, true, ""},
      {"delivered download without the file", "download", {{"ready", ""}}, {{"closed", R"({"delivered":true})"}},
       false, true, false, false, false, true, ""},
  };
  RouteFixture f;
  ASSERT_EQ(f.start(), "");
  TimeDriver time(f.clock, f.hub());
  const Context ctx = Context::WithClock(f.clock);
  const std::string body = "the received report";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    auto t = f.task("t" + std::to_string(++n), c.direction, int64_t(body.size()));
    // The task's size and digest have to match the body, or the file put into storage would not
    // pass as the received one.
    TransferTestAccess::change(f.app(), [&] {
      t->FileMD5 = Md5Hex(ByteView(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    });
    // The case without the file comes right after the one with it and would otherwise find that
    // leftover.
    fs::remove(f.storage / "report.bin");
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file is closed before the stage looks for it.
    if (c.fileThere) std::ofstream(f.storage / "report.bin", std::ios::binary) << body;
    FileRouteScript script = planScript(R"(["p2p"])");
    script.answers["open"] = c.open;
    script.answers["close"] = c.close;
    f.hub().SetFileRouteScript(script);
    ASSERT_TRUE(f.app().plannedOnlineChannels(ctx, t, registry()));

    std::atomic<bool> ran{false};
    std::vector<bool> finishes;
    online::OnlineChannelAdapter adapter;
    // The body sees the reply that allowed it to run. In the pending case that is the second
    // answer, so the state is "ready" there too.
    adapter.run = [&](const Context&, int64_t index, const online::FileRouteReply& reply) {
      EXPECT_EQ(index, 2);
      EXPECT_EQ(reply.state, "ready");
      ran = true;
      return online::StageOutcome{c.bodyDone, c.bodyFails ? Error::New("stage failed") : Error()};
    };
    // Collects the calls in a list so that the comparison below also catches a finish that is
    // missing or comes twice.
    adapter.finish = [&](bool done) { finishes.push_back(done); };
    const size_t closesBefore = f.requests("close").size();
    auto r = f.app().runAuthorizedOnlineChannel(ctx, t, "p2p", 2, adapter);
    EXPECT_EQ(r.done, c.wantDone);
    EXPECT_EQ(static_cast<bool>(r.err), c.wantErr) << (r.err ? r.err.Message() : "");
    EXPECT_EQ(ran, c.wantRun);
    // Being done is not enough for finish(true): the failed stage with a lost close ends the
    // route, yet its adapter is told false.
    EXPECT_EQ(finishes, std::vector<bool>{c.wantDone && !c.wantErr});
    auto closes = f.requests("close");
    // More than one close is allowed here, as a lost one may be sent again; the first of this
    // stage is the one examined.
    ASSERT_GT(closes.size(), closesBefore);
    const json& close = closes[closesBefore];
    // The outcome reports the body's own result, not the final decision: a failed upload that
    // turns out to be delivered is done but sent no "complete".
    EXPECT_EQ(close.value("outcome", ""), c.wantOutcome);
    EXPECT_EQ(close.value("channel", ""), "p2p");
    EXPECT_EQ(close.value("index", 0), 2);
    EXPECT_FALSE(close.contains("public_key"));
    // The path is filled in only where the stage itself found the file in storage. The bodies here
    // write none, so it stays empty even when they complete.
    const std::string path = TransferTestAccess::read(f.app(), [&] { return t->Path; });
    EXPECT_EQ(path, c.fileThere ? (f.storage / "report.bin").string() : "");
  }
}

TEST(OnlineFileRoute, TheLeaseKeeperRenewsWhileThePrefixGrowsAndEndsWithTheStage) {
  RouteFixture f;
  ASSERT_EQ(f.start(), "");
  auto t = f.task("t1", "download", 6 * kMiB);
  const fs::path temp = f.storage / "report.bin.tmp";
  // resize_file needs an existing file, so an empty one is made first. The file has its full size
  // from the start; how much of it counts is told by the checkpoint alone.
  pelorvane::testing::WriteText(temp, "");
  fs::resize_file(temp, 6 * kMiB);
  auto checkpoint = [&](std::vector<int64_t> chunks) {
    core::ResumeState s;
    s.task_id = "t1";
    s.group_key = RouteRoom::kRoom;
    s.file_name = "report.bin";
    s.file_size = 6 * kMiB;
    s.direction = "download";
    s.temp_path = temp.string();
    // Three chunks of 2 MiB make up the file. Chunk 0 alone gives a prefix of 2 MiB, chunks 0 and
    // 1 give 4 MiB.
    s.bytes_done = int64_t(chunks.size()) * 2 * kMiB;
    s.chunk_size = 2 * kMiB;
    s.chunk_idx_done = int64_t(chunks.size());
    s.completed_chunks = chunks;
    // The App builds the key from the task, so the saved state is recognised as belonging to this
    // very file.
    s.content_key = f.app().buildTaskContentKey(t.get());
    ASSERT_TRUE(core::SaveResumeState(f.app().resumeBaseDir(), s));
  };
  checkpoint({0});
  ASSERT_EQ(f.app().transportPluginReceiverPrefix(t, true), 2 * kMiB);

  FileRouteScript script = planScript(R"(["p2p"])");
  script.answers["open"] = {{"ready", R"({"lease_seconds":60})"}};
  script.answers["renew"] = {{"lease", R"({"lease_seconds":60})"}};
  script.answers["close"] = {{"closed", ""}};
  f.hub().SetFileRouteScript(script);
  const Context ctx = Context::WithClock(f.clock);
  ASSERT_TRUE(f.app().plannedOnlineChannels(ctx, t, registry()));

  auto renewed = [&](int64_t bytes) {
    for (const auto& r : f.requests("renew"))
      if (r.value("resume_bytes", int64_t(0)) == bytes) return true;
    return false;
  };
  TimeDriver time(f.clock, f.hub());
  online::OnlineChannelAdapter adapter;
  TimePoint quietFrom{};
  adapter.run = [&](const Context& c, int64_t, const online::FileRouteReply&) -> online::StageOutcome {
    EXPECT_TRUE(Eventually([&] { return renewed(2 * kMiB); }));
    // The checkpoint grows only after the first renewal was seen; otherwise the keeper could read
    // 4 MiB at once and the renewal for 2 MiB would be missing.
    checkpoint({0, 1});
    EXPECT_TRUE(Eventually([&] { return renewed(4 * kMiB); }));
    // The prefix stops growing: no renewal until the lease has run out.
    quietFrom = f.clock->Now();
    // 90 s exceed the lease of 60 s, so the lease runs out while the body is still at work.
    EXPECT_TRUE(Eventually([&] { return f.clock->Now() - quietFrom > 90s; }));
    // Done only if the stage's context is still live. The expected result therefore also shows
    // that the lapsed lease did not cancel the body.
    return {!c.Done(), {}};
  };
  auto r = f.app().runAuthorizedOnlineChannel(ctx, t, "p2p", 0, adapter);
  EXPECT_TRUE(r.done);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(f.distinct("renew"), 2u);
  for (const auto& renew : f.requests("renew")) {
    EXPECT_EQ(renew.value("channel", ""), "p2p");
    // The fallbacks differ, "" here and "x" there, so two requests that both lack the attempt ID
    // do not count as equal.
    EXPECT_EQ(renew.value("attempt_id", ""), f.requests("open").at(0).value("attempt_id", "x"));
    EXPECT_FALSE(renew.contains("public_key"));
  }
  // The keeper ended before the close went out, and stays ended.
  auto all = f.hub().FileRouteRequests();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(json::parse(all.back().payload).value("command", ""), "close");
  // Grows the prefix to 6 MiB after the stage, which would give a keeper still running a reason to
  // renew. Two full leases of fake time then pass without a third renewal.
  checkpoint({0, 1, 2});
  const TimePoint after = f.clock->Now();
  EXPECT_TRUE(Eventually([&] { return f.clock->Now() - after > 120s; }));
  EXPECT_EQ(f.distinct("renew"), 2u);
}

}  // namespace
}  // namespace pelorvane::app
