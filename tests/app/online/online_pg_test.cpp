// The database stage of configured transfers between two Apps in a room of
// the signalling double, over the real PostgreSQL, on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/hub_client.h"
#include "app/online/online_access.h"
#include "app/transfer/transfer_fixture.h"
#include "base/crypto.h"
#include "core/installroot/paths.h"
#include "core/resume/resume_state.h"
#include "online/online_pg_stage.h"
#include "online/session.h"
#include "online/test_policy.h"
#include "support/memory_part_store.h"
#include "support/pg_server.h"
#include "support/signal_hub.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Room = HubRoom<TransferSignalServices>;
using Client = Room::Client;

const std::string kSession = "0123456789abcdef0123456789abcdef";
const std::string kRoom = "pgstageroom";  // also the chunk table's key
constexpr int64_t MiB = 1024 * 1024;

std::string err(const Status& s) { return s ? std::string("ok") : s.error().Message(); }
std::string outcome(const online::PGStageResult& r) { return fmt::format("{}/{}", r.done, err(r.status)); }

// The frames of one kind a client sent to the hub.
size_t sent(const pelorvane::testing::SignalHub& hub, const std::string& id, std::string_view kind) {
  size_t n = 0;
  for (const auto& f : hub.Frames()) {
    if (f.clientID != id) continue;
    auto m = common::ParseSignalMessage(f.text);
    if (m && m->type == kind) n++;
  }
  return n;
}

// The kinds of the frames a client sent, for failure messages.
std::string kinds(const pelorvane::testing::SignalHub& hub, const std::string& id) {
  std::string out;
  for (const auto& f : hub.Frames()) {
    if (f.clientID != id) continue;
    auto m = common::ParseSignalMessage(f.text);
    out += (m ? m->type : "?") + (f.dropped ? "(dropped) " : " ");
  }
  return out;
}

// Two Apps in the room: the sender with source.bin, the receiver with its
// storage folder and data root outside its App (so that a new receiver App
// finds them), each with the task of file.bin in one configured session.
struct PGRoom {
  Room room;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  pelorvane::testing::PgServer* pg = nullptr;
  pelorvane::testing::TempDir shared;
  pelorvane::testing::TempDir receiverDir;
  std::unique_ptr<Client> receiver;
  size_t receivers = 0;
  Client* up = nullptr;
  Client* down = nullptr;
  TaskRef upTask, downTask;
  std::string content;
  fs::path storage = shared.path() / "downloads";

  // Empty when both Apps are in the room.
  std::string start(std::string tokenAnswer = "token_granted") {
    std::string why;
    pg = pelorvane::testing::SharedPgServer(&why);
    if (!pg) return why;
    if (Status st = pg->CreateChunkTable(kRoom); !st) return err(st);
    if (!room.start(&why)) return why;
    pelorvane::testing::HubOptions opts;
    opts.tokenAnswer = std::move(tokenAnswer);
    room.hub().SetOptions(opts);
    up = &room.add("client_up", "pc-up", clock);
    if (auto [offers, st] = up->app->JoinGroup(kRoom); !st) return err(st);
    fs::create_directories(storage);
    return addReceiver();
  }
  // A new receiving App in place of the last one, on the same folders.
  std::string addReceiver() {
    receiver.reset();
    // A restart: the same working folder, so the same dev slot and member id.
    receiver = std::make_unique<Client>("client_down", room.server(), clock, "pc-down", nullptr, receiverDir.path());
    down = receiver.get();
    OnlineTestAccess::setStoragePath(*down->app, storage);
    AppTestAccess::setInstallPaths(*down->app, core::installroot::NewPaths(shared.path() / "root"));
    if (auto [offers, st] = down->app->JoinGroup(kRoom); !st) return err(st);
    const std::string id = down->id;
    const size_t sockets = ++receivers;
    if (!room.hub().WaitUntil([&](const auto& h) {
          auto m = h.Members(kRoom);
          return h.SocketsOpened(id) == sockets && m.size() == 2 && m[1] == id;
        }))
      return "no joins";
    return "";
  }
  ~PGRoom() {
    receiver.reset();
    room.stop();
    if (pg) (void)pg->DropChunkTable(kRoom);
  }

  // The tasks of a file of size; a session without dsn has no connection string.
  void tasks(int64_t size, std::string upDSN, std::string downDSN) {
    content = pelorvane::testing::PatternBytes(size_t(size), 9);
    const fs::path source = up->dir.path() / "source.bin";
    pelorvane::testing::WriteText(source, content);
    upTask = task(*up, "upload", down->id, upDSN);
    upTask->Path = source.string();
    downTask = task(*down, "download", up->id, downDSN);
  }
  TaskRef task(Client& c, std::string direction, std::string peer, std::string dsn) {
    auto t = makeTask("t1", "transferring", std::move(direction), int64_t(content.size()));
    t->FileMD5 = Md5Hex(content);
    t->PeerID = std::move(peer);
    t->onlinePolicy = online::NewOnlinePolicySession(kSession, nullptr, std::move(dsn), 0);
    t->onlinePolicy->negotiated = true;
    t->onlinePolicy->policy = online::testing::ValidPolicy(1);
    AppTestAccess::setActiveTask(*c.app, t);
    return t;
  }
  std::string dsn() const { return pg->URL(); }
  Context ctx() const { return Context::WithClock(clock); }

  // Both sides of one attempt of the stage, the clock at a quarter of real
  // pace, so that its 1 s signal budgets and 15-35 s limits hold on a slow
  // machine; both contexts end once cut returns true.
  std::pair<online::PGStageResult, online::PGStageResult> attempt(const std::string& part, bool reserved,
                                                                  const std::function<bool()>& cut = {}) {
    ClockDriver time(clock, 25ms, 100ms);
    auto [upCtx, cancelUp] = WithCancel(ctx());
    auto [downCtx, cancelDown] = WithCancel(ctx());
    auto sending = std::async(std::launch::async, [&, c = upCtx] {
      return up->app->executeNamedPG(c, upTask, part, reserved);
    });
    auto receiving = std::async(std::launch::async, [&, c = downCtx] {
      return down->app->executeNamedPG(c, downTask, part, reserved);
    });
    const auto limit = std::chrono::steady_clock::now() + 180s;
    while (receiving.wait_for(2ms) != std::future_status::ready && std::chrono::steady_clock::now() < limit) {
      if (cut && cut()) break;
    }
    if (receiving.wait_for(0s) != std::future_status::ready && !cut) ADD_FAILURE() << "the stage did not end";
    cancelDown();
    auto b = receiving.get();
    if (cut) cancelUp();
    if (sending.wait_for(60s) != std::future_status::ready) ADD_FAILURE() << "the sender did not end";
    cancelUp();
    auto a = sending.get();
    return {a, b};
  }
  std::string finalPhase(Client& c, const TaskRef& t) {
    return TransferTestAccess::read(*c.app, [&] { return t->onlinePolicy->pgFinalPhase; });
  }
};

// The "bytes" of every control of a phase a client sent.
std::vector<int64_t> announced(const pelorvane::testing::SignalHub& hub, const std::string& id, std::string_view phase) {
  std::vector<int64_t> out;
  for (const auto& f : hub.Frames()) {
    if (f.clientID != id) continue;
    auto m = common::ParseSignalMessage(f.text);
    if (!m || !m->payload.IsObject() || m->payload->value("online_policy_control", "") != phase) continue;
    out.push_back(m->payload->value("bytes", int64_t(0)));
  }
  return out;
}

// What the receiver holds before the stage: the whole file, or its first
// 6 MiB with the checkpoint the stage saves.
void verifiedCopy(PGRoom& r) { pelorvane::testing::WriteText(r.storage / "file.bin", r.content); }
void checkpointAt6MiB(PGRoom& r) {
  const fs::path dest = r.storage / "file.bin", temp = r.storage / "file.bin.tmp";
  pelorvane::testing::WriteText(temp, r.content.substr(0, 6 * MiB));
  const online::PGCheckpointFields f{"t1",       kRoom,
                                     "file.bin", Md5Hex(r.content),
                                     "download", r.down->app->buildTaskContentKey(r.downTask.get()),
                                     int64_t(r.content.size()), dest, temp};
  ASSERT_TRUE(core::SaveResumeState(r.down->app->resumeBaseDir(), online::PGStageCheckpoint(f, 6 * MiB)));
}

TEST(OnlinePGApp, TwoAppsOnTheHub) {
  struct Case {
    const char* name;
    std::string tokenAnswer;  // the hub's answer to "req_token"; empty: none
    bool reserved;
    bool receiverDSN;
    std::string part;
    void (*before)(PGRoom&);
    std::string want;
    // The grant signals each side sent: req_token (at most, when both
    // close), rel_token.
    std::pair<size_t, size_t> upGrant, downGrant;
  } cases[] = {
      {"granted: the file moves", "token_granted", false, true, "", nullptr,
       "up=true/ok down=true/ok ready=0 file=true final=pg-committed,pg-complete rows=0", {1, 1}, {1, 1}},
      {"granted on the server's part name", "token_granted", false, true, "part-7", nullptr,
       "up=true/ok down=true/ok ready=0 file=true final=pg-committed,pg-complete rows=0", {1, 1}, {1, 1}},
      {"reserved: no grant asked or given back", "", true, true, "", nullptr,
       "up=true/ok down=true/ok ready=0 file=true final=pg-committed,pg-complete rows=0", {0, 0}, {0, 0}},
      {"a verified copy: the three-phase end", "token_granted", false, true, "", verifiedCopy,
       "up=true/ok down=true/ok ready=7340049 file=true final=pg-committed,pg-complete rows=0", {1, 1}, {1, 1}},
      {"a 6 MiB checkpoint", "token_granted", false, true, "", checkpointAt6MiB,
       "up=true/ok down=true/ok ready=6291456 file=true final=pg-committed,pg-complete rows=0", {1, 1}, {1, 1}},
      {"denied: both close without the file", "token_denied", false, true, "", nullptr,
       "up=false/ok down=false/ok ready=none file=false final=pg-closed,pg-closed rows=0 again=false/ok,false/ok",
       {1, 1}, {1, 1}},
      {"no connection string on the receiver", "token_granted", false, false, "", nullptr,
       "up=false/ok down=false/ok ready=none file=false final=pg-closed,pg-closed rows=0 again=false/ok,false/ok",
       {1, 1}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PGRoom r;
    const std::string why = r.start(c.tokenAnswer);
    ASSERT_EQ(why, "");
    r.tasks(7 * MiB + 17, r.dsn(), c.receiverDSN ? r.dsn() : "");
    if (c.before) c.before(r);
    auto [a, b] = r.attempt(c.part, c.reserved);
    // A stage closed by both: the next attempt only completes that end.
    std::string again;
    if (!a.done && !b.done) {
      auto [a2, b2] = r.attempt(c.part, c.reserved);
      again = fmt::format(" again={},{}", outcome(a2), outcome(b2));
    }
    const fs::path dest = r.storage / "file.bin";
    const bool whole = fs::exists(dest) && pelorvane::testing::ReadText(dest) == r.content;
    auto rows = r.pg->ChunkRows(kRoom, c.part.empty() ? "online-" + kSession : c.part);
    const auto ready = announced(r.room.hub(), r.down->id, "pg-ready");
    EXPECT_EQ(fmt::format("up={} down={} ready={} file={} final={},{} rows={}{}", outcome(a), outcome(b),
                          ready.empty() ? "none" : std::to_string(ready.back()), whole,
                          r.finalPhase(*r.up, r.upTask), r.finalPhase(*r.down, r.downTask),
                          rows ? std::to_string(rows->size()) : err(Fail(rows.error())), again),
              c.want);
    // The grant is given back on every way out; the hub sees it after the stage.
    auto grants = [&](Client& side) {
      return std::make_pair(sent(r.room.hub(), side.id, "req_token"), sent(r.room.hub(), side.id, "rel_token"));
    };
    // When one side fails first, the other may be stopped before it asks,
    // or even before it prepares; every grant asked is given back. The
    // checks read the snapshot the wait accepted.
    const bool racing = !a.done && !b.done;
    std::pair<size_t, size_t> seen[2];
    EXPECT_TRUE(r.room.hub().WaitUntil([&](const auto&) {
      seen[0] = grants(*r.up);
      seen[1] = grants(*r.down);
      if (racing) return (seen[0].first == 0 || seen[0].second > 0) && (seen[1].first == 0 || seen[1].second > 0);
      return seen[0].second == c.upGrant.second && seen[1].second == c.downGrant.second;
    })) << kinds(r.room.hub(), r.up->id) << " / " << kinds(r.room.hub(), r.down->id);
    for (auto [got, want] : {std::make_pair(seen[0], c.upGrant), std::make_pair(seen[1], c.downGrant)}) {
      if (racing) {
        EXPECT_LE(got.first, want.first);
        EXPECT_LE(got.second, want.second);
        EXPECT_GE(got.second, got.first);
      } else {
        EXPECT_EQ(got, want);
      }
    }
    if (racing && c.tokenAnswer == "token_denied") {
      EXPECT_GE(grants(*r.up).first + grants(*r.down).first, 1u);
    }
    // The connection string stays out of the logs.
    for (Client* side : {r.up, r.down}) {
      const std::string log = pelorvane::testing::ReadText(side->app->log().Path());
      EXPECT_EQ(log.find(r.pg->password()), std::string::npos);
      EXPECT_EQ(log.find(r.dsn()), std::string::npos);
    }
  }
}

// The preparation on its own: the grant, the heartbeat on the fake clock
// and the release, as the hub records them.
TEST(OnlinePGApp, GrantHeartbeatAndRelease) {
  struct Case {
    const char* name;
    bool reserved;
    bool dsn;
    std::string want;  // the preparation's error, or "ok"
    // After the release: req_token, token_heartbeat (at least), rel_token.
    size_t req, beats, rel;
  } cases[] = {
      {"granted", false, true, "ok", 1, 1, 1},
      {"reserved: heartbeats only", true, true, "ok", 0, 1, 0},
      {"no connection string", false, false, "cloud connection unavailable", 0, 0, 0},
      {"reserved without a connection string", true, false, "cloud connection unavailable", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PGRoom r;
    const std::string why = r.start();
    ASSERT_EQ(why, "");
    r.tasks(3 * MiB, c.dsn ? r.dsn() : "", r.dsn());
    auto& hub = r.room.hub();
    const std::string id = r.up->id;
    Result<online::OnlinePGPrepared> prep = Fail("not run");
    {
      ClockDriver time(r.clock, 10ms, 10ms);
      prep = r.up->app->prepareOnlinePG(r.ctx(), r.upTask, "", c.reserved);
    }
    EXPECT_EQ(prep ? std::string("ok") : prep.error().Message(), c.want);
    if (prep) {
      // The first beat goes out 30 s after the preparation.
      const TimePoint prepared = r.clock->Now();
      {
        ClockDriver time(r.clock, 200ms, 10ms);
        EXPECT_TRUE(hub.WaitUntil([&](const auto& h) { return sent(h, id, "token_heartbeat") >= 1; }));
      }
      EXPECT_GE(r.clock->Now() - prepared, 30s);
      prep->release();
      prep->close();
    }
    // A control after the release marks the end of this side's frames.
    online::OnlinePolicyControl marker;
    marker.phase = "pg-closed";
    ASSERT_TRUE(r.up->app->onlineTransfer().sendOnlinePolicyControl(r.ctx(), r.upTask, marker));
    EXPECT_TRUE(hub.WaitUntil([&](const auto& h) {
      for (const auto& f : h.Frames())
        if (f.clientID == id && f.text.find("\"pg-closed\"") != std::string::npos) return true;
      return false;
    }));
    EXPECT_EQ(sent(hub, id, "req_token"), c.req);
    EXPECT_GE(sent(hub, id, "token_heartbeat"), c.beats);
    if (!c.beats) {
      EXPECT_EQ(sent(hub, id, "token_heartbeat"), 0u);
    }
    EXPECT_EQ(sent(hub, id, "rel_token"), c.rel);
  }
}

// The App's refusals before the grant: nothing is asked of the server.
TEST(OnlinePGApp, PreparationErrors) {
  struct Case {
    const char* name;
    std::string direction;
    std::function<void(TransferTask&, online::OnlinePolicySession&, const fs::path& storage)> setup;
    std::string want;
  } cases[] = {
      {"size limit", "download", [](TransferTask& t, auto&, auto&) { t.FileSize = 524288000; },
       "暂时未能连接，正在查找其他可用线路"},
      {"database resource off", "download",
       [](auto&, online::OnlinePolicySession& s, auto&) { (*s.policy->resources)[0].enabled = false; },
       "暂时未能连接，正在查找其他可用线路"},
      {"MD5", "download", [](TransferTask& t, auto&, auto&) { t.FileMD5 = "0123"; }, "file verification unavailable"},
      {"name with a folder", "download", [](TransferTask& t, auto&, auto&) { t.FileName = "a/b"; }, "invalid file name"},
      {"parent folder as a name", "download", [](TransferTask& t, auto&, auto&) { t.FileName = ".."; },
       "invalid file name"},
      {"empty connection string", "download", [](auto&, online::OnlinePolicySession& s, auto&) { s.pgDSN.clear(); },
       "cloud connection unavailable"},
      {"changed source", "upload",
       [](TransferTask& t, auto&, const fs::path& storage) {
         t.Path = (storage / "source.bin").string();
         pelorvane::testing::WriteText(t.Path, "shorter");
       },
       "source changed"},
      {"missing source", "upload", [](TransferTask& t, auto&, const fs::path& storage) { t.Path = (storage / "none").string(); },
       "source changed"},
      {"temporary file of another kind", "download",
       [](auto&, auto&, const fs::path& storage) { fs::create_directories(storage / "file.bin.tmp"); },
       "saved checkpoint requires another route"},
      {"tail without a resume state", "download",
       [](auto&, auto&, const fs::path& storage) {
         pelorvane::testing::WriteText(storage / "file.bin.tmp", std::string(1000, 'x'));
       },
       "saved checkpoint requires another route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferFixture f;
    const fs::path storage = f.dir.path() / "downloads";
    fs::create_directories(storage);
    OnlineTestAccess::setStoragePath(*f.app, storage);
    auto t = makeTask("t1", "transferring", c.direction, 3 * MiB);
    t->FileMD5 = "0123456789abcdef0123456789abcdef";
    t->onlinePolicy = online::NewOnlinePolicySession(kSession, nullptr, "postgres://pv@127.0.0.1:1/none", 0);
    t->onlinePolicy->negotiated = true;
    t->onlinePolicy->policy = online::testing::ValidPolicy(1);
    c.setup(*t, *t->onlinePolicy, storage);
    AppTestAccess::setActiveTask(*f.app, t);
    auto prep = f.app->prepareOnlinePG(Context::WithClock(f.clock), t, "", false);
    EXPECT_EQ(prep ? std::string("prepared") : prep.error().Message(), c.want);
    EXPECT_TRUE(f.peer->sent("req_token").empty());
  }
}

// The receiving App goes away mid-file; a new App on the same data root and
// storage folder announces the 2 MiB boundary of its checkpoint, the sender
// starts there and the file verifies.
TEST(OnlinePGApp, AReceiverTornDownMidFileResumesInANewApp) {
  PGRoom r;
  const std::string why = r.start();
  ASSERT_EQ(why, "");
  const int64_t size = 32 * MiB + 5;
  r.tasks(size, r.dsn(), r.dsn());
  auto [cutUp, cutDown] = r.attempt("part-1", false, [&] {
    return TransferTestAccess::read(*r.down->app, [&] { return r.downTask->ResumeBytes; }) >= 4 * MiB;
  });
  EXPECT_TRUE(cutDown.done);
  EXPECT_FALSE(cutDown.status);
  auto saved = core::LoadResumeState(r.down->app->resumeBaseDir(), "t1");
  ASSERT_TRUE(saved) << saved.error().Message();
  ASSERT_GE(saved->bytes_done, 4 * MiB);
  ASSERT_LT(saved->bytes_done, size);
  EXPECT_EQ(saved->transport, "PGRelay");
  EXPECT_FALSE(fs::exists(r.storage / "file.bin"));

  ASSERT_EQ(r.addReceiver(), "");
  EXPECT_EQ(r.down->app->resumeBaseDir(), r.shared.path() / "root");
  const std::string sender = r.up->id, receiver = r.down->id;
  const size_t before = announced(r.room.hub(), receiver, "pg-ready").size();
  r.tasks(size, r.dsn(), r.dsn());
  auto [a, b] = r.attempt("part-2", false);
  EXPECT_EQ(outcome(a), "true/ok");
  EXPECT_EQ(outcome(b), "true/ok");
  auto ready = announced(r.room.hub(), receiver, "pg-ready");
  ASSERT_GT(ready.size(), before);
  const int64_t offset = ready.back();
  EXPECT_EQ(offset % (2 * MiB), 0);
  EXPECT_GE(offset, 4 * MiB);
  EXPECT_LE(offset, saved->bytes_done);
  for (size_t i = before; i < ready.size(); i++) EXPECT_EQ(ready[i], offset);
  EXPECT_EQ(announced(r.room.hub(), sender, "pg-ready").back(), 0);
  EXPECT_TRUE(pelorvane::testing::ReadText(r.storage / "file.bin") == r.content);
  EXPECT_FALSE(fs::exists(r.storage / "file.bin.tmp"));
  EXPECT_EQ(TransferTestAccess::read(*r.down->app, [&] { return r.downTask->ResumeBytes; }), size);
}

}  // namespace
}  // namespace pelorvane::app
