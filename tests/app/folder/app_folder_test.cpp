// Folder sync of a client App in env "dev" against the doubles: the folder
// API double and the signalling double on one product server double (https
// as "localhost"), the account client over a fake key store.
#include "app/folder/app_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_fakes.h"
#include "app/folder/folder_room_dial.h"
#include "auth/fake_credential_store.h"
#include "auth/http_client.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "folder/store/version_store.h"
#include "support/eventually.h"
#include "support/folder_api.h"
#include "support/pg_server.h"
#include "support/product_server.h"
#include "support/signal_hub.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Eventually;
using testing::FolderAPI;
using testing::kFolderHandshakePath;
using testing::ScriptedResponse;

class TestAccount : public Account {
 public:
  bool Built() const override { return true; }
  void InitAuth() override {}
  void StopAuthFlow() override {}
  std::shared_ptr<auth::HTTPClient> AccountHTTP() override { return http; }
  std::shared_ptr<auth::HTTPClient> http;
};

class RecordingStore : public folder::FolderContentStore {
 public:
  void Close() override { closed = true; }
  std::atomic<bool> closed{false};
};

std::string ok(const json& data) { return FolderAPI::Envelope("ok", "", data.dump()); }

class FolderApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("PELORVANE_SERVER_HOST");
    ::unsetenv("PELORVANE_ENV");
    std::string why;
    server = testing::ProductServer::Start(testing::ListenMode::Both, &why);
    ASSERT_TRUE(server) << why;
    testing::HubOptions ho;
    ho.dsn = "postgres://folder:s3cret-dsn@127.0.0.1:1/none";
    ho.maxMessageBytes = size_t{70} << 20;
    hub = testing::SignalHub::Attach(*server, ho);
    api = std::make_unique<FolderAPI>(*server);
    ::setenv(config::kSignalingCAFileVar, server->caFile().c_str(), 1);
  }
  void TearDown() override {
    folder.reset();
    app.reset();
    api.reset();
    hub.reset();
    server.reset();
    ::unsetenv(config::kSignalingCAFileVar);
  }

  // key: the stored API key ("" for none).
  void makeApp(const std::string& key, AppFolderSyncOptions fo = {}, bool realStore = false) {
    AppOptions o = testOptions(fakes.all(), dir.path() / "Pelorvane-Client");
    account = std::make_shared<TestAccount>();
    o.services.account = account;
    fo.baseURL = "https://localhost:" + std::to_string(server->port());
    if (!fo.openContent && !realStore) {
      fo.openContent = [this](const Context&, const std::string& dsn) -> Result<std::shared_ptr<folder::FolderContentStore>> {
        std::lock_guard lk(mu);
        dsns.push_back(dsn);
        return std::shared_ptr<folder::FolderContentStore>(std::make_shared<RecordingStore>());
      };
    }
    folder = std::make_shared<AppFolderSync>(fo);
    o.services.folder = folder;
    auto cfg = std::make_shared<config::AppConfig>();
    cfg->Version = "2.11.29";
    cfg->Env = "dev";
    cfg->ServerHost = "localhost:" + std::to_string(server->port());
    app = App::New(cfg, o);
    folder->Bind(app.get());
    app->initLogger();
    app->resolveStableMachineID();
    ASSERT_TRUE(app->setStoragePathAndSave(dir.path() / "inbox"));
    http::ClientOptions inner;
    inner.extraCAFile = server->caFile();
    std::optional<std::string> stored;
    if (!key.empty()) stored = key;
    store = std::make_shared<auth::FakeCredentialStore>(stored);
    account->http = std::make_shared<auth::HTTPClient>(store, fo.baseURL + "/", true, inner);
  }
  size_t handshakes() { return api->Requests(kFolderHandshakePath).size(); }
  std::string logText() {
    std::ifstream in(app->log().Path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path folderDir(const std::string& name) {
    auto p = dir.path() / name;
    std::filesystem::create_directories(p);
    return p;
  }
  // A local_folders row as an engine that ran here leaves it.
  void insertRow(const std::string& room, const std::filesystem::path& path, const std::string& settings) {
    auto b = folder->bundle();
    ASSERT_TRUE(b && b->LocalDB);
    auto lease = b->LocalDB->DB().Acquire(Context());
    ASSERT_TRUE(lease);
    auto st = (*lease)->Prepare(
        "INSERT INTO local_folders(room_id, display_name, local_path, status, status_detail, settings_json, "
        "created_at, last_full_scan_at, last_synced_at) VALUES(?, 'Docs', ?, 'idle', '', ?, 0, 0, 0)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Bind(1, room));
    ASSERT_TRUE(st->Bind(2, path.string()));
    ASSERT_TRUE(st->Bind(3, settings));
    ASSERT_TRUE(st->Run(Context()));
  }
  void joinedReply(const std::vector<std::pair<std::string, std::filesystem::path>>& rooms) {
    json joined = json::array();
    for (const auto& [id, p] : rooms) joined.push_back({{"room_id", id}, {"display_name", "Docs"}, {"local_path", p.string()}, {"settings", json::object()}});
    api->Script(kFolderHandshakePath,
                ScriptedResponse{200, ok({{"device_id", "dev-self"}, {"joined_rooms", joined}, {"available_rooms", json::array()}})});
  }
  std::vector<std::string> activeRooms() {
    std::vector<std::string> out;
    for (const auto& s : folder->FolderListActiveEngines()) out.push_back(s.room_id);
    return out;
  }

  testing::TempDir dir;
  FakeServices fakes;
  std::unique_ptr<testing::ProductServer> server;
  std::unique_ptr<testing::SignalHub> hub;
  std::unique_ptr<FolderAPI> api;
  std::shared_ptr<TestAccount> account;
  std::shared_ptr<auth::FakeCredentialStore> store;
  std::shared_ptr<AppFolderSync> folder;
  std::unique_ptr<App> app;
  std::mutex mu;
  std::vector<std::string> dsns;
};

TEST_F(FolderApp, NoKeyNoHandshakeUntilLogin) {
  makeApp("");
  folder->InitFolder();
  ASSERT_TRUE(folder->bundle());
  EXPECT_NE(logText().find("[folder] no apikey on startup; deferring device handshake until login"), std::string::npos);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(handshakes(), 0u);
  ASSERT_TRUE(store->SaveAPIKey("pv-folder-key"));
  folder->StartFolderHandshake();
  ASSERT_TRUE(Eventually([&] { return handshakes() == 1 && !folder->handshakeInFlight(); }));
}

TEST_F(FolderApp, ResumeStartsOnlyFoldersBoundHereAndNotPaused) {
  makeApp("pv-folder-key");
  api->HoldNext(kFolderHandshakePath);
  folder->InitFolder();
  ASSERT_TRUE(api->WaitHeld());
  auto bound = folderDir("bound"), paused = folderDir("paused"), other = folderDir("other"), elsewhere = folderDir("elsewhere");
  std::filesystem::create_directory_symlink(bound, dir.path() / "bound-link");
  insertRow("room-bound", bound, "{}");
  insertRow("room-paused", paused, R"({"_user_paused":true,"bandwidth_kbps":8})");
  insertRow("room-other", other, "{}");
  // The server names where each joined room lives; the last one was never run here.
  joinedReply({{"room-bound", dir.path() / "bound-link"},
               {"room-paused", paused},
               {"room-other", elsewhere},
               {"room-new", folderDir("new")}});
  api->Release();
  ASSERT_TRUE(Eventually([&] { return !folder->handshakeInFlight(); }));
  EXPECT_EQ(activeRooms(), std::vector<std::string>{"room-bound"});
  const std::string log = logText();
  EXPECT_NE(log.find("[folder] resumed joined folder room-bound"), std::string::npos);
  EXPECT_EQ(log.find("resume joined folder room-paused"), std::string::npos);
  EXPECT_NE(log.find("resume joined folder room-other skipped"), std::string::npos);
  EXPECT_NE(log.find("resume joined folder room-new skipped"), std::string::npos);
  auto st = folder->FolderEngineStatusGet("room-paused");
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->state, "paused");
  EXPECT_EQ((*st)->detail, "同步已暂停");
  auto never = folder->FolderEngineStatusGet("room-never");
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);
  // Nothing of the refused rooms changed: their rows and flags stay.
  auto paused2 = folder->FolderEngineStatusGet("room-paused");
  EXPECT_TRUE(paused2 && *paused2);
  folder->StopFolderEngines();
}

// The resume after the handshake never makes a bound folder that has gone
// (moved, deleted, its disk not mounted): the room stands in "error" with
// the folder text and nothing is made at its path.
TEST_F(FolderApp, ResumeLeavesAMissingFolderMissing) {
  makeApp("pv-folder-key");
  api->HoldNext(kFolderHandshakePath);
  folder->InitFolder();
  ASSERT_TRUE(api->WaitHeld());
  const auto gone = dir.path() / "unmounted" / "docs";
  insertRow("room-gone", gone, "{}");
  joinedReply({{"room-gone", gone}});
  api->Release();
  ASSERT_TRUE(Eventually([&] { return !folder->handshakeInFlight(); }));
  ASSERT_TRUE(Eventually([&] {
    auto st = folder->FolderEngineStatusGet("room-gone");
    return st && *st && (*st)->state == "error";
  }));
  auto st = folder->FolderEngineStatusGet("room-gone");
  EXPECT_EQ((*st)->detail, "同步文件夹不可访问，请检查目录是否被移动或磁盘是否已连接");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "unmounted"));
  auto overview = folder->FolderSyncOverview("room-gone");
  ASSERT_TRUE(overview) << overview.error().Message();
  EXPECT_TRUE(json::parse(*overview).value("folder_missing", false)) << *overview;
  folder->StopFolderEngines();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "unmounted"));
}

TEST_F(FolderApp, LogoutMidHandshakeDropsTheReplyAndLoginGetsOneHandshake) {
  makeApp("pv-folder-key");
  folder->InitFolder();
  ASSERT_TRUE(Eventually([&] { return handshakes() == 1 && !folder->handshakeInFlight(); }));
  auto bound = folderDir("bound");
  insertRow("room-bound", bound, "{}");
  joinedReply({{"room-bound", bound}});

  // Logout while the reply is held: it is dropped, nothing resumes, no retry.
  api->HoldNext(kFolderHandshakePath);
  folder->StartFolderHandshake();
  ASSERT_TRUE(api->WaitHeld());
  folder->StopFolderEngines();
  api->Release();
  ASSERT_TRUE(Eventually([&] { return !folder->handshakeInFlight(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(handshakes(), 2u);
  EXPECT_TRUE(activeRooms().empty());

  // Logout and login while the old task still waits: one new handshake.
  api->HoldNext(kFolderHandshakePath);
  folder->StartFolderHandshake();
  ASSERT_TRUE(api->WaitHeld());
  folder->StopFolderEngines();
  folder->StartFolderHandshake();
  api->Release();
  ASSERT_TRUE(Eventually([&] { return handshakes() == 4 && !folder->handshakeInFlight(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(handshakes(), 4u);
  EXPECT_EQ(activeRooms(), std::vector<std::string>{"room-bound"});
  folder->StopFolderEngines();
}

// A sign-out while an on-demand refresh waits for its answer: the previous
// account's rooms are neither kept in memory nor written to the cache file.
TEST_F(FolderApp, ASignOutDropsARefreshInFlight) {
  makeApp("pv-folder-key");
  folder->InitFolder();
  ASSERT_TRUE(Eventually([&] { return !folder->handshakeInFlight() && handshakes() == 1; }));
  const std::filesystem::path cacheFile = std::filesystem::path(app->GetStoragePath()) / "folder-cache.json";
  const std::string before = std::filesystem::exists(cacheFile) ? testing::ReadText(cacheFile) : "";
  joinedReply({{"room-previous", folderDir("previous")}});
  api->HoldNext(kFolderHandshakePath);
  auto refresh = std::async(std::launch::async, [&] { return folder->FolderRefreshHandshake(); });
  ASSERT_TRUE(api->WaitHeld());
  app->clearAccountDeviceProfile();
  api->Release();
  auto r = refresh.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  auto cached = folder->FolderCachedState();
  ASSERT_TRUE(cached);
  ASSERT_TRUE(cached->has_value());
  EXPECT_TRUE((*cached)->joined_rooms.empty());
  EXPECT_EQ(std::filesystem::exists(cacheFile) ? testing::ReadText(cacheFile) : "", before);
}

TEST_F(FolderApp, HandshakeFailuresRetryOrEnd) {
  auto clock = std::make_shared<FakeClock>();
  AppFolderSyncOptions fo;
  fo.clock = clock;
  // The clock below runs far faster than the requests on a busy machine.
  fo.handshakeTimeout = std::chrono::hours(24);
  makeApp("pv-folder-key", fo);
  // 401: no retry.
  api->Script(kFolderHandshakePath, ScriptedResponse{401, FolderAPI::Envelope("unauthorized", "no", "")});
  folder->InitFolder();
  ASSERT_TRUE(Eventually([&] { return handshakes() >= 1 && !folder->handshakeInFlight(); }));
  clock->Advance(120s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(handshakes(), 1u);

  // 503: the manager's own tries, then the task's waits, without end; the
  // first success ends it.
  api->Script(kFolderHandshakePath, ScriptedResponse{503, FolderAPI::Envelope("busy", "later", "")});
  folder->StartFolderHandshake();
  ASSERT_TRUE(Eventually([&] {
    clock->Advance(1s);
    return handshakes() >= 10;
  }));
  EXPECT_TRUE(folder->handshakeInFlight());
  EXPECT_NE(logText().find("同步信息暂未更新，将在 "), std::string::npos);
  api->Script(kFolderHandshakePath, std::nullopt);
  ASSERT_TRUE(Eventually([&] {
    clock->Advance(1s);
    return !folder->handshakeInFlight();
  }));
  EXPECT_EQ(folder->bundle()->Mgr->DeviceID(), "dev-1");
}

// Two room sockets on the signalling double: what a peer sends arrives,
// forged envelopes do not, an oversize frame and a silent server both end
// the connection and the socket dials again.
TEST_F(FolderApp, RoomSocketOnTheDouble) {
  makeApp("");
  struct Routed {
    std::string from;
    size_t bytes = 0;
  };
  std::mutex rmu;
  std::vector<Routed> routed;
  std::vector<std::string> lines;
  auto make = [&](bool record) {
    folder::FolderRoomSocketOptions o;
    o.dial = FolderRoomDialFor(app.get());
    o.openContent = [](const Context&, const std::string&) -> Result<std::shared_ptr<folder::FolderContentStore>> {
      return std::shared_ptr<folder::FolderContentStore>(std::make_shared<RecordingStore>());
    };
    o.timings.readDeadline = 1500ms;
    o.timings.pingInterval = 300ms;
    if (record) {
      o.dispatch = [&](const std::string&, std::shared_ptr<const folder::MessageEnvelope> env) {
        std::lock_guard lk(rmu);
        routed.push_back({env->FromDevice, env->Payload.size()});
      };
      o.log = [&](std::string_view line) {
        std::lock_guard lk(rmu);
        lines.emplace_back(line);
      };
    }
    return folder::FolderRoomSocket::New(std::move(o));
  };
  auto a = make(true), b = make(false);
  ASSERT_TRUE(a->Start("roomS", "devA", nullptr, 1s, false));
  ASSERT_TRUE(b->Start("roomS", "devB", nullptr, 1s, false));
  ASSERT_TRUE(Eventually([&] { return a->ContentFor("roomS") != nullptr && b->ContentFor("roomS") != nullptr; }));
  auto routedCount = [&] {
    std::lock_guard lk(rmu);
    return routed.size();
  };
  auto envelope = [](const std::string& from, size_t pad) {
    json env = {{"protocol_ver", 2}, {"type", "index"}, {"room_id", "roomS"}, {"from_device", from},
                {"payload", {{"pad", std::string(pad, 'x')}}}};
    common::SignalMessage m;
    m.type = "folder_sync_index";
    m.group_key = "roomS";
    m.sender_id = "devB";
    m.payload = common::JsonValue(env);
    return m;
  };
  // A 2 MiB index from the peer arrives whole.
  ASSERT_TRUE(b->SenderFor()->SendSignal(envelope("devB", 2 << 20)));
  ASSERT_TRUE(Eventually([&] { return routedCount() == 1; })) << [&] {
    std::string t;
    for (const auto& f : hub->Frames()) t += f.clientID + (f.dropped ? " dropped " : " ") + f.text.substr(0, 200) + "\n";
    std::lock_guard lk(rmu);
    for (const auto& l : lines) t += l + "\n";
    return t;
  }();
  EXPECT_EQ(routed[0].from, "devB");
  EXPECT_GT(routed[0].bytes, size_t{2} << 20);
  // The server vouches for devB, the envelope claims devC: dropped.
  ASSERT_TRUE(hub->SendMessage("devA", envelope("devC", 10)));
  ASSERT_TRUE(hub->SendMessage("devA", envelope("devB", 10)));
  ASSERT_TRUE(Eventually([&] { return routedCount() == 2; }));
  EXPECT_EQ(routed[1].from, "devB");

  // A frame over 64 MiB is read past and dropped; the socket stays and the
  // next envelope arrives on it.
  ASSERT_TRUE(hub->SendOversize("devA", (size_t{64} << 20) + 1024));
  ASSERT_TRUE(hub->SendMessage("devA", envelope("devB", 10)));
  ASSERT_TRUE(Eventually([&] { return routedCount() == 3; }));
  EXPECT_EQ(hub->SocketsOpened("devA"), 1u);
  EXPECT_TRUE(a->Connected("roomS"));
  // No pongs: the read ends at the read deadline and the socket dials again.
  auto readsEnded = [&] {
    std::lock_guard lk(rmu);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("[folder] ws read ended");
    });
  };
  ASSERT_TRUE(hub->Stall("devA", true));
  ASSERT_TRUE(Eventually([&] { return readsEnded() == 1; }, 60s));
  {
    std::lock_guard lk(rmu);
    auto it = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
      return l.starts_with("[folder] ws read ended");
    });
    EXPECT_NE(it->find("read deadline"), std::string::npos) << *it;
  }
  // The server still counts the silent socket as the member until it sees it go.
  hub->Stall("devA", false);
  ASSERT_TRUE(Eventually([&] { return hub->SocketsOpened("devA") == 2 && a->Connected("roomS"); }, 60s));
  {
    std::lock_guard lk(rmu);
    size_t ended = 0, retries = 0;
    for (const auto& l : lines) {
      ended += l.starts_with("[folder] ws read ended");
      retries += l.starts_with("同步连接暂不可用，将在 ");
    }
    EXPECT_GE(ended, 1u);
    EXPECT_GE(retries, 1u);
  }
  a->Shutdown();
  b->Shutdown();
}

// The sealed connection string of the server opens the real chunk store:
// the engine's content channel becomes ready.
TEST_F(FolderApp, RealChunkStoreMakesTheChannelReady) {
  std::string why;
  testing::PgServer* pg = testing::SharedPgServer(&why);
  if (!pg) GTEST_SKIP() << why;
  hub->SetDSN(pg->URL());
  makeApp("pv-folder-key", {}, true);
  folder->InitFolder();
  ASSERT_TRUE(Eventually([&] { return !folder->handshakeInFlight() && handshakes() == 1; }));
  api->Script("/api/pv/folder/rooms",
              ScriptedResponse{200, ok({{"room_id", "roompg"}, {"user_uid", 1}, {"display_name", "PG"},
                                        {"created_at", "2026-01-01T00:00:00Z"}, {"created_by_device_id", "dev-1"}})});
  auto added = folder->FolderAddLocal("", folderDir("pg").string(), "PG");
  ASSERT_TRUE(added) << added.error().Message();
  ASSERT_TRUE(Eventually([&] {
    auto s = folder->FolderEngineStatusGet("roompg");
    return s && *s && !(*s)->waiting_channel;
  }, 60s)) << logText();
  // The socket stops: the channel is no longer ready.
  ASSERT_TRUE(folder->FolderStopEngine("roompg"));
  EXPECT_EQ(folder->bundle()->socket->ContentFor("roompg"), nullptr);
  EXPECT_EQ(logText().find(pg->URL()), std::string::npos);
}

TEST(FolderQueueSummary, LastTransferCountsFiveMinutes) {
  const int64_t min = int64_t{60} * 1000000000;
  const int64_t now = 1700000000LL * 1000000000;
  auto row = [](int64_t id, const char* dir, const char* path, const char* state, int64_t done, const char* err = "") {
    folder::QueueItem q;
    q.ID = id;
    q.Direction = dir;
    q.RelPath = path;
    q.State = state;
    q.CompletedAt = done;
    q.ErrorText = err;
    return q;
  };
  struct Case {
    const char* name;
    std::vector<folder::QueueItem> rows;
    QueueSummary want;
  };
  const Case cases[] = {
      {"done 2 minutes ago", {row(1, "down", "a", "done", now - 2 * min)}, {0, 0, 0, 0, (now - 2 * min) / 1000000}},
      {"done 6 minutes ago", {row(1, "down", "a", "done", now - 6 * min)}, {0, 0, 0, 0, 0}},
      {"done, then queued again", {row(1, "down", "a", "done", now - min), row(2, "down", "a", "queued", 0)}, {1, 0, 0, 0, 0}},
      {"busy upload and a failed one",
       {row(1, "up", "a", "in_progress", 0, "file_busy"), row(2, "up", "b", "failed", 0), row(3, "down", "a", "done", now)},
       {1, 1, 1, 1, now / 1000000}},
      {"rows without a path are files of their own", {row(1, "up", "", "queued", 0), row(2, "up", "", "queued", 0)}, {2, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueSummary got = addQueueSummary(c.rows, now);
    EXPECT_EQ(got.pending, c.want.pending);
    EXPECT_EQ(got.active, c.want.active);
    EXPECT_EQ(got.failed, c.want.failed);
    EXPECT_EQ(got.busy, c.want.busy);
    EXPECT_EQ(got.lastTransferAtMs, c.want.lastTransferAtMs);
  }
}

TEST(FolderLocalPath, PrepareAndSameFolder) {
  testing::TempDir dir;
  auto base = dir.path().string();
  std::ofstream(dir.path() / "file") << "x";
  struct Case {
    std::string in;
    std::string want;  // cleaned path, or the refusal
  };
  const Case cases[] = {
      {"relative/path", "请选择本机文件夹的完整路径"},
      {"   ", "请选择本机文件夹的完整路径"},
      {base + "/a/../b  ", base + "/b"},
      {base + "/new/deeper", base + "/new/deeper"},
      {base + "/file", "无法创建或访问此文件夹，请检查路径和访问权限"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = prepareFolderLocalPath(c.in);
    EXPECT_EQ(r ? *r : r.error().Message(), c.want);
  }
  std::filesystem::create_directory_symlink(dir.path() / "b", dir.path() / "link");
  EXPECT_TRUE(sameFolderPath(base + "/b", base + "/link"));
  EXPECT_TRUE(sameFolderPath(base + "/b", base + "/./b/"));
  EXPECT_FALSE(sameFolderPath(base + "/b", base + "/new"));
  EXPECT_FALSE(sameFolderPath(base + "/gone-a", base + "/gone-b"));
  EXPECT_TRUE(sameFolderPath(base + "/gone-a", base + "/x/../gone-a"));
}

TEST_F(FolderApp, BoundMethodsAndTheirTexts) {
  makeApp("pv-folder-key");
  // Without set-up every method says so.
  EXPECT_EQ(folder->FolderListRooms(false).error().Message(), "folder subsystem not initialized");
  EXPECT_EQ(folder->FolderSyncOverview("r").error().Message(), "同步信息暂不可用，请刷新后重试");
  folder->InitFolder();
  ASSERT_TRUE(Eventually([&] { return !folder->handshakeInFlight() && handshakes() == 1; }));
  auto docs = folderDir("docs");
  api->Script("/api/pv/folder/rooms",
              ScriptedResponse{200, ok({{"room_id", "room-docs"}, {"user_uid", 1}, {"display_name", "Docs"},
                                        {"created_at", "2026-01-01T00:00:00Z"}, {"created_by_device_id", "dev-1"}})});
  auto added = folder->FolderAddLocal("", docs.string(), "Docs");
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->room_id, "room-docs");
  // Alone in the room after its first scan.
  std::string state;
  ASSERT_TRUE(Eventually([&] {
    auto s = folder->FolderEngineStatusGet("room-docs");
    state = s && *s ? (*s)->state : "";
    return state == "no-peer" || state == "idle";
  })) << state;
  // The socket joined the folder room with the handshake's device id and
  // opened the sealed store; "joined" went to the room.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return !dsns.empty();
  })) << logText();
  EXPECT_EQ(dsns[0], "postgres://folder:s3cret-dsn@127.0.0.1:1/none");
  EXPECT_EQ(logText().find("s3cret"), std::string::npos);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& f : hub->Frames()) {
      if (f.clientID == "dev-1" && f.text.find("folder_sync_membership") != std::string::npos &&
          f.text.find("\"joined\"") != std::string::npos)
        return true;
    }
    return false;
  }));

  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string want;  // "" for success
  };
  auto other = folderDir("other");
  std::filesystem::create_directory_symlink(docs, dir.path() / "docs-link");
  const Case cases[] = {
      {"rename room to blanks", [&] { return folder->FolderRenameRoom("room-docs", "  "); }, "display_name cannot be empty"},
      {"join the room under another folder", [&] { return folder->FolderJoinRoom("room-docs", other.string(), ""); },
       "此同步文件夹已绑定其他本地目录，请先退出同步再加入新目录"},
      {"join through a link to its folder", [&] { return folder->FolderJoinRoom("room-docs", (dir.path() / "docs-link").string(), ""); }, ""},
      {"sync now, running", [&] { return folder->FolderSyncNow("room-docs"); }, ""},
      {"sync now, no engine", [&] { return folder->FolderSyncNow("room-x"); }, "请先恢复同步，再立即同步"},
      {"sync now, no room", [&] { return folder->FolderSyncNow(""); }, "本机尚未配置此同步文件夹"},
      {"retry a scan item the scanner dropped", [&] { return folder->FolderQueueRetry(-42, "up"); }, "扫描任务已更新，请刷新后重试"},
      {"retry a scan item downwards", [&] { return folder->FolderQueueRetry(-42, "down"); }, "扫描任务已更新，请刷新后重试"},
      {"clear a scan item", [&] { return folder->FolderQueueClear(-42, "up"); }, "扫描尚未完成，请处理问题后重试"},
      {"pause a room never run here", [&] { return folder->FolderStopEngine("room-never"); }, "sql: no rows in result set"},
      {"resolve without engine", [&] { return folder->FolderResolveConflict("room-never", "a", "keep_local"); },
       "该文件夹的同步引擎未在运行,无法处理冲突(room room-never)"},
      {"restore without engine", [&] { return folder->FolderRestoreVersion("room-never", "00", "a"); },
       "FolderRestoreVersion: engine for room room-never not running"},
      {"open a room never run here", [&] { return folder->FolderOpenLocalPath("room-never"); }, "暂时无法定位同步文件夹，请刷新后重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.call();
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.want);
  }
  EXPECT_EQ(folder->FolderSyncOverview("room-never").error().Message(), "本机尚未配置此同步文件夹");
  auto overview = folder->FolderSyncOverview("room-docs");
  ASSERT_TRUE(overview) << overview.error().Message();
  json ov = json::parse(*overview);
  EXPECT_EQ(ov["room_id"], "room-docs");
  EXPECT_TRUE(ov["peers"].is_array());
  EXPECT_EQ(ov["last_transfer_at_ms"], 0);

  // A restore keeps the current content as a version first.
  auto e = folder->bundle()->Engines.at("room-docs");
  std::ofstream(docs / "note.txt") << "one";
  ASSERT_TRUE(folder::CaptureVersion(Context(), e->FS().get(), folder->bundle()->LocalDB.get(), "room-docs", "note.txt"));
  std::ofstream(docs / "note.txt", std::ios::trunc) << "two";
  const std::string oneDigest = HexEncode(Sha256(std::string_view("one")));
  ASSERT_TRUE(folder->FolderRestoreVersion("room-docs", oneDigest, "note.txt"));
  std::ifstream in(docs / "note.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one");
  auto versions = folder->FolderListVersions("room-docs", "note.txt");
  ASSERT_TRUE(versions);
  EXPECT_NE(versions->find(HexEncode(Sha256(std::string_view("two")))), std::string::npos);

  // Pause keeps other keys; the paused room refuses a manual scan.
  ASSERT_TRUE(folder->FolderStopEngine("room-docs"));
  auto paused = folder->FolderEngineStatusGet("room-docs");
  ASSERT_TRUE(paused && *paused);
  EXPECT_EQ((*paused)->state, "paused");
  EXPECT_EQ(folder->FolderSyncNow("room-docs").error().Message(), "请先恢复同步，再立即同步");
  EXPECT_EQ(folder->FolderResolveConflict("room-docs", "a", "keep_local").error().Message(),
            "该文件夹的同步引擎未在运行,无法处理冲突(room room-docs)");

  // Binding again resumes it (the server already has this membership).
  api->Script(kFolderHandshakePath,
              ScriptedResponse{200, ok({{"device_id", "dev-1"},
                                        {"joined_rooms", json::array({{{"room_id", "room-docs"}, {"display_name", "Docs"},
                                                                       {"local_path", docs.string()}, {"settings", json::object()}}})},
                                        {"available_rooms", json::array()}})});
  const size_t joinsBefore = api->Requests("/api/pv/folder/rooms/join").size();
  ASSERT_TRUE(folder->FolderAddLocal("room-docs", docs.string(), "Docs"));
  EXPECT_EQ(api->Requests("/api/pv/folder/rooms/join").size(), joinsBefore);
  EXPECT_EQ(activeRooms(), std::vector<std::string>{"room-docs"});

  // A refused leave keeps the engine; an accepted one purges the room here.
  api->Queue("/api/pv/folder/rooms/leave", ScriptedResponse{500, FolderAPI::Envelope("boom", "no", "")});
  EXPECT_FALSE(folder->FolderLeaveRoom("room-docs"));
  EXPECT_EQ(activeRooms(), std::vector<std::string>{"room-docs"});
  ASSERT_TRUE(folder->FolderLeaveRoom("room-docs"));
  EXPECT_TRUE(activeRooms().empty());
  EXPECT_EQ(folder->FolderSyncOverview("room-docs").error().Message(), "本机尚未配置此同步文件夹");
  EXPECT_TRUE(std::filesystem::exists(docs / "note.txt"));
}

TEST_F(FolderApp, RenamingThisDeviceShowsTheNewNameInItsProfile) {
  makeApp("pv-folder-key");
  folder->InitFolder();
  ASSERT_TRUE(Eventually([&] { return !folder->handshakeInFlight() && handshakes() == 1; }));
  const std::string self = folder->FolderRefreshHandshake()->device_id;
  ASSERT_FALSE(self.empty());
  struct Case {
    const char* name;
    std::string device, newName, shown;
  };
  const Case cases[] = {
      {"this device", self, "  新名字  ", "新名字"},
      {"another device leaves the profile", "dev-other", "别的", "新名字"},
      {"this device again", self, "第二个名字", "第二个名字"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = folder->FolderRenameDevice(c.device, c.newName);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(app->GetDeviceProfile().display_name, c.shown);
  }
  // With the account's name not shown (as after a login, before the
  // handshake applies it), the rename shows the saved name at once.
  app->clearAccountDeviceProfile();
  EXPECT_EQ(app->GetDeviceProfile().display_name, "");
  ASSERT_TRUE(folder->FolderRenameDevice(self, "第三个名字"));
  EXPECT_EQ(app->GetDeviceProfile().display_name, "第三个名字");
}

}  // namespace
}  // namespace pelorvane::app
