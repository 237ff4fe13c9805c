// The offline rooms of a client App in env "dev" against the doubles: the
// signalling double over wss as "localhost" (a server name is sent), the
// account client pinned to the product server double's https origin, and
// its offline API double. The App's clock is fake; the network is real.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_fakes.h"
#include "app/offline/offline_receive_content.h"
#include "app/signalling/room_signalling.h"
#include "auth/fake_credential_store.h"
#include "auth/http_client.h"
#include "auth/login_state.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/time_format.h"
#include "base/uuid.h"
#include "common/signal_message.h"
#include "support/eventually.h"
#include "support/offline_api.h"
#include "support/product_server.h"
#include "support/signal_hub.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Eventually;

constexpr const char* kRoom = "room-offline";
const std::string kBindError = "当前房间未能绑定离线身份，请检查房间连接后重试";

// The account service of the test: a real account client and login state.
class TestAccount : public Account {
 public:
  bool Built() const override { return true; }
  void InitAuth() override {}
  void StopAuthFlow() override {
    if (login) login->Stop();
  }
  std::shared_ptr<auth::HTTPClient> AccountHTTP() override { return http; }
  std::shared_ptr<auth::LoginState> AccountLogin() override { return login; }
  std::shared_ptr<auth::HTTPClient> http;
  std::shared_ptr<auth::LoginState> login;
};

class OfflineRoom : public ::testing::Test {
 protected:
  void start(testing::ListenMode mode) {
    ::unsetenv("PELORVANE_SERVER_HOST");
    ::unsetenv("PELORVANE_ENV");
    std::string why;
    server = testing::ProductServer::Start(testing::ListenMode::Both, &why);
    ASSERT_TRUE(server) << why;
    hub = testing::SignalHub::Attach(*server);
    api = std::make_unique<testing::OfflineAPI>(*server);
    // The mode the room socket is dialled in (https for the account calls).
    server->SetMode(mode);

    AppOptions o = testOptions(fakes.all(), dir.path() / "Pelorvane-Client");
    account = std::make_shared<TestAccount>();
    o.services.account = account;
    o.signal = signal;
    o.signalingCAFile = server->caFile();
    o.signalingHandshakeTimeout = 30s;
    o.machineClientID = [] { return std::string("offline-client"); };
    o.clock = clock;
    o.offerHashWorkers = 1;
    auto cfg = std::make_shared<config::AppConfig>();
    cfg->Version = "2.11.29";
    cfg->Env = "dev";
    cfg->ServerHost = "localhost:" + std::to_string(server->port());
    app = App::New(cfg, o);
    signal->Bind(app.get());
    app->initLogger();
    ASSERT_TRUE(app->setStoragePathAndSave(dir.path() / "inbox"));

    http::ClientOptions inner;
    inner.extraCAFile = server->caFile();
    store = std::make_shared<auth::FakeCredentialStore>(std::string("pv-offline-test-key-0001"));
    account->http = std::make_shared<auth::HTTPClient>(
        store, "https://localhost:" + std::to_string(server->port()) + "/", true, inner);
    auth::LoginOptions lo;
    lo.http = account->http;
    lo.clock = clock;
    App* a = app.get();
    lo.hooks.clearOfflineState = [a] {
      a->offline().clearOfflineRoomBinding();
      a->offline().cancelOfflineReceives();
    };
    account->login = std::make_shared<auth::LoginState>(std::move(lo));

    responder = std::thread([this] { respond(); });
  }

  void TearDown() override {
    stop = true;
    if (responder.joinable()) responder.join();
    if (app) {
      app->LeaveGroup();
      account->login->Stop();
      app.reset();
    }
    hub.reset();
    server.reset();
  }

  std::string join() {
    auto [offers, st] = app->JoinGroup(kRoom);
    if (!st) return st.error().Message();
    id = app->GetClientID();
    bool in = hub->WaitUntil([&](const testing::SignalHub& h) {
      auto m = h.Members(kRoom);
      return std::find(m.begin(), m.end(), id) != m.end();
    });
    return in ? "" : "the hub never saw the join";
  }

  // The frames of one kind this client sent, decoded.
  std::vector<common::SignalMessage> sent(std::string_view kind) const {
    std::vector<common::SignalMessage> out;
    for (const auto& f : hub->Frames()) {
      auto m = common::ParseSignalMessage(f.text);
      if (m && m->type == kind) out.push_back(*m);
    }
    return out;
  }

  // Answers every bind request with what challengeFor gives (nothing for
  // none), as the server would: sender "server", the room, the request id.
  void respond() {
    size_t seen = 0;
    while (!stop) {
      auto reqs = hub ? sent("offline_bind_request") : std::vector<common::SignalMessage>{};
      for (; seen < reqs.size(); ++seen) {
        const auto& r = reqs[seen];
        json payload = {{"challenge", "challenge-0123456789abcdef"},
                        {"request_id", r.payload->value("request_id", "")},
                        {"deviceId", r.sender_id}};
        std::vector<common::SignalMessage> out;
        {
          std::lock_guard lk(mu);
          if (!challengeFor) out.push_back({"offline_bind_challenge", r.group_key, "server", payload});
          else out = challengeFor(r, payload);
        }
        for (const auto& m : out) hub->SendMessage(r.sender_id, m);
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  Status bound() {
    json out;
    return app->offline().offlineBoundRequest(kRoom, "GET", std::string("requests?roomKey=") + kRoom, nullptr, &out);
  }

  TempDir dir;
  FakeServices fakes;
  // Calendar time from now: the doubles' certificates are made afresh.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(
      std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now()));
  std::shared_ptr<RoomSignalServices> signal = std::make_shared<RoomSignalServices>();
  std::shared_ptr<TestAccount> account;
  std::shared_ptr<auth::FakeCredentialStore> store;
  std::unique_ptr<testing::ProductServer> server;
  std::unique_ptr<testing::SignalHub> hub;
  std::unique_ptr<testing::OfflineAPI> api;
  std::unique_ptr<App> app;
  std::string id;
  std::mutex mu;
  std::function<std::vector<common::SignalMessage>(const common::SignalMessage&, json)> challengeFor;
  std::atomic<bool> stop{false};
  std::thread responder;
};

TEST_F(OfflineRoom, BindsOnceForTwoCallersAndIsReusedUntil840Seconds) {
  start(testing::ListenMode::Https);
  ASSERT_EQ(join(), "");
  auto a = std::async(std::launch::async, [&] { return bound(); });
  auto b = std::async(std::launch::async, [&] { return bound(); });
  Status sa = a.get(), sb = b.get();
  ASSERT_TRUE(sa) << sa.error().Message();
  ASSERT_TRUE(sb) << sb.error().Message();
  auto reqs = sent("offline_bind_request");
  ASSERT_EQ(reqs.size(), 1u);
  const std::string rid = reqs[0].payload->value("request_id", "");
  EXPECT_EQ(rid.size(), 26u);
  EXPECT_EQ(rid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(reqs[0].group_key, kRoom);
  EXPECT_EQ(reqs[0].sender_id, id);
  auto redeemed = api->Bindings();
  ASSERT_EQ(redeemed.size(), 1u);
  EXPECT_EQ(redeemed[0], json({{"roomKey", kRoom}, {"deviceId", id}, {"challenge", "challenge-0123456789abcdef"}}));

  clock->Advance(839s);
  ASSERT_TRUE(bound());
  EXPECT_EQ(sent("offline_bind_request").size(), 1u) << "reused within 840 s";
  clock->Advance(1s);
  ASSERT_TRUE(bound());
  EXPECT_EQ(sent("offline_bind_request").size(), 2u) << "bound again at 840 s";
  EXPECT_EQ(api->Bindings().size(), 2u);
  EXPECT_TRUE(sent("offline_unbind").empty());
}

TEST_F(OfflineRoom, ChallengesThatAreIgnored) {
  start(testing::ListenMode::Https);
  ASSERT_EQ(join(), "");
  using Edit = std::function<void(common::SignalMessage&, json&)>;
  const std::pair<const char*, Edit> cases[] = {
      {"15 characters", [](auto&, json& p) { p["challenge"] = "abcdefghijklmno"; }},
      {"a character outside the set", [](auto&, json& p) { p["challenge"] = "challenge.0123456789"; }},
      {"another sender", [](common::SignalMessage& m, json&) { m.sender_id = "peer-1"; }},
      {"another request id", [](auto&, json& p) { p["request_id"] = "AAAAAAAAAAAAAAAAAAAAAAAAAA"; }},
      {"another device", [](auto&, json& p) { p["deviceId"] = "someone-else"; }},
      {"another room", [](common::SignalMessage& m, json&) { m.group_key = "room-other"; }},
      {"not an object", [](auto&, json& p) { p = json::array({"challenge-0123456789abcdef"}); }},
  };
  size_t unbinds = 0;
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    {
      std::lock_guard lk(mu);
      challengeFor = [edit = edit](const common::SignalMessage& r, json p) {
        common::SignalMessage m{"offline_bind_challenge", r.group_key, "server", p};
        json payload = p;
        edit(m, payload);
        m.payload = payload;
        return std::vector<common::SignalMessage>{m};
      };
    }
    const size_t before = sent("offline_bind_request").size();
    auto st = std::async(std::launch::async, [&] { return bound(); });
    ASSERT_TRUE(Eventually([&] { return sent("offline_bind_request").size() == before + 1; }));
    // The bad challenge arrives and is dropped; the attempt waits out its 12 s.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(st.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(clock->WaitForTimerDueIn(12s));
    clock->Advance(12s);
    Status r = st.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), kBindError);
    EXPECT_TRUE(Eventually([&] { return sent("offline_unbind").size() == unbinds + 1; }));
    unbinds = sent("offline_unbind").size();
  }
  EXPECT_TRUE(api->Bindings().empty());
}

TEST_F(OfflineRoom, ASecondChallengeAndOneAfterTheBindingAreDropped) {
  start(testing::ListenMode::Https);
  ASSERT_EQ(join(), "");
  {
    std::lock_guard lk(mu);
    challengeFor = [](const common::SignalMessage& r, json p) {
      common::SignalMessage first{"offline_bind_challenge", r.group_key, "server", p};
      json other = p;
      other["challenge"] = "second-challenge-0123456789";
      common::SignalMessage second{"offline_bind_challenge", r.group_key, "server", other};
      return std::vector<common::SignalMessage>{first, second, second};
    };
  }
  ASSERT_TRUE(bound());
  auto redeemed = api->Bindings();
  ASSERT_EQ(redeemed.size(), 1u);
  EXPECT_EQ(redeemed[0].value("challenge", ""), "challenge-0123456789abcdef");
}

TEST_F(OfflineRoom, APlainSocketIsNeverBound) {
  start(testing::ListenMode::Http);  // the room socket over plain ws
  ASSERT_EQ(join(), "");
  server->SetMode(testing::ListenMode::Both);
  ASSERT_TRUE(app->currentSocket());
  EXPECT_EQ(app->currentSocket()->TLS(), nullptr);
  Status st = bound();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kBindError);
  EXPECT_TRUE(sent("offline_bind_request").empty());
  EXPECT_TRUE(api->Bindings().empty());
}

TEST_F(OfflineRoom, AnIdentityChangeDuringAnAttemptFailsItAndUnbinds) {
  start(testing::ListenMode::Https);
  ASSERT_EQ(join(), "");
  {
    std::lock_guard lk(mu);
    challengeFor = [](const common::SignalMessage&, json) { return std::vector<common::SignalMessage>{}; };
  }
  auto st = std::async(std::launch::async, [&] { return bound(); });
  ASSERT_TRUE(Eventually([&] { return sent("offline_bind_request").size() == 1; }));
  ASSERT_TRUE(account->login->LogoutAuth());
  Status r = st.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kBindError);
  EXPECT_TRUE(Eventually([&] { return sent("offline_unbind").size() == 1; }));
  EXPECT_TRUE(api->Bindings().empty());
}

TEST_F(OfflineRoom, IdentityModes) {
  start(testing::ListenMode::Https);
  EXPECT_EQ(app->offline().SetOfflineRoomIdentity("other").error().Message(), "请选择有效的离线身份");
  EXPECT_TRUE(app->offline().SetOfflineRoomIdentity("auto")) << "the mode in force changes nothing";
  Status guest = app->offline().SetOfflineRoomIdentity("guest");
  EXPECT_FALSE(guest) << "no guest key path for a named https origin";
}

json delivery(std::string id, std::string direction, std::string status, int64_t done = 0) {
  return {{"id", id},
          {"offerId", "o-" + id},
          {"sha256", std::string(64, 'a')},
          {"roomKey", kRoom},
          {"fileName", id + ".bin"},
          {"sizeBytes", 1000},
          {"direction", direction},
          {"status", status},
          {"expiresAt", "2099-01-01T00:00:00Z"},
          {"bytesDone", done}};
}

TEST_F(OfflineRoom, ClaimControl) {
  start(testing::ListenMode::Https);
  api->SetDeliveries(json::array({delivery("d-1", "received", "ready", 10), delivery("d-2", "sent", "ready"),
                                  delivery("d-3", "received", "completed"), delivery("d-4", "received", "expired")}));
  api->SetGrant([](const std::string& id) {
    return json({{"deliveryId", id},        {"fileName", id + ".bin"},  {"sizeBytes", 1000},
                 {"sha256", std::string(64, 'a')}, {"status", "queued"}, {"leaseId", "6f1c1d2e-6b1a-4f0e-9a59-1d2c3b4a5f60"},
                 {"expiresAt", "2099-01-01T00:00:00Z"}, {"endpoint", "db-1.mysql.offline.test"}, {"port", 3306},
                 {"database", "pv_offline"}, {"username", "pvdl_x"}, {"password", "secret"},
                 {"chunkBytes", 262144}});
  });

  auto first = app->offline().ClaimOfflineRoomDelivery("d-1");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Status, "queued");
  auto again = app->offline().ClaimOfflineRoomDelivery("d-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, "queued");
  EXPECT_EQ(api->Count("deliveries/d-1/claim"), 1u) << "a running receive starts nothing";
  auto list = app->offline().ListOfflineRoomDeliveries();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].Status, "queued");
  EXPECT_EQ((*list)[0].BytesDone, 10);

  struct Case {
    const char* id;
    std::string want;  // "" : the claim succeeds with "completed"
  };
  const Case cases[] = {
      {"d-3", ""},
      {"d-2", "离线领取授权不可用，请稍后重试"},
      {"d-4", "离线领取授权不可用，请稍后重试"},
      {"unlisted", "离线领取授权不可用，请稍后重试"},
      {"bad id!", "投递编号无效"},
      {"", "投递编号无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = app->offline().ClaimOfflineRoomDelivery(c.id);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Status, "completed");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
    EXPECT_EQ(api->Count(std::string("deliveries/") + c.id + "/claim"), 0u);
  }

  // The queued grant is asked for again after 5 s.
  ASSERT_TRUE(clock->WaitForTimerDueIn(5s));
  clock->Advance(5s);
  ASSERT_TRUE(Eventually([&] { return api->Count("deliveries/d-1/download") == 2; }));

  // A sign-out stops the receive: no further requests.
  ASSERT_TRUE(account->login->LogoutAuth());
  clock->Advance(30s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(api->Count("deliveries/d-1/download"), 2u);
}

TEST_F(OfflineRoom, AClaimAfterAFailureOrASignOutStartsAgain) {
  start(testing::ListenMode::Https);
  api->SetDeliveries(json::array({delivery("d-1", "received", "ready")}));
  std::atomic<bool> broken{true};
  api->SetGrant([&](const std::string& id) {
    return json({{"deliveryId", id}, {"fileName", id + ".bin"}, {"sizeBytes", 1000},
                 {"sha256", std::string(64, 'a')}, {"status", broken ? "refused" : "queued"},
                 {"leaseId", "6f1c1d2e-6b1a-4f0e-9a59-1d2c3b4a5f60"}, {"expiresAt", "2099-01-01T00:00:00Z"},
                 {"endpoint", "db-1.mysql.offline.test"}, {"port", 3306}, {"database", "pv_offline"},
                 {"username", "pvdl_x"}, {"password", "secret"}, {"chunkBytes", 262144}});
  });
  auto failed = app->offline().ClaimOfflineRoomDelivery("d-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "离线领取授权不可用，请稍后重试");
  auto list = app->offline().ListOfflineRoomDeliveries();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].Status, "download_failed");

  broken = false;
  auto again = app->offline().ClaimOfflineRoomDelivery("d-1");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Status, "queued");
  EXPECT_EQ(api->Count("deliveries/d-1/claim"), 2u);

  // Signed out, the receive stops; signed in again, a claim starts anew.
  ASSERT_TRUE(account->login->LogoutAuth());
  auto out = app->offline().ClaimOfflineRoomDelivery("d-1");
  EXPECT_FALSE(out) << "no offline identity while signed out";
  EXPECT_EQ(api->Count("deliveries/d-1/claim"), 2u);
  ASSERT_TRUE(account->http->CommitAPIKey(account->http->Generation(), "pv-offline-test-key-0001"));
  auto resumed = app->offline().ClaimOfflineRoomDelivery("d-1");
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(resumed->Status, "queued");
  EXPECT_EQ(api->Count("deliveries/d-1/claim"), 3u);
}

// Chunks of a text; the third read fails.
class FailingSource : public OfflineChunkSource {
 public:
  explicit FailingSource(const std::string& content) : content_(content) {}
  Result<offline::Chunk> ChunkAt(const Context&, int64_t index) override {
    if (index == 2) return Fail("connection lost");
    std::string part = content_.substr(size_t(index) * offline::kDeliveryChunkBytes, offline::kDeliveryChunkBytes);
    offline::Chunk c;
    c.data = Bytes(part.begin(), part.end());
    c.digest = Sha256Hex(c.data);
    return c;
  }

 private:
  const std::string& content_;
};

size_t privateFiles(const std::filesystem::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it)(); it.increment(ec))
    n += it->is_regular_file();
  return n;
}

TEST_F(OfflineRoom, ACompletedOrExpiredDeliveryRetiresItsPrivateFiles) {
  start(testing::ListenMode::Https);
  const std::string content(size_t(offline::kDeliveryChunkBytes) * 3, 'k');
  const std::string sha = Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  const auto cache = app->offline().offlineReceiveCache();
  ASSERT_TRUE(app->installPaths());
  ASSERT_EQ(cache, app->installPaths()->HiddenDir / "offline-receive") << "the hidden folder while CacheDir is empty";
  for (const std::string status : {"completed", "expired"}) {
    SCOPED_TRACE(status);
    const std::string id = "d-" + status;
    // An interrupted receive leaves its checkpoint.
    OfflineReceiveJob job;
    job.destDir = dir.path() / "inbox";
    job.privateDir = cache;
    job.request = [](std::string_view, const json*, json* out) {
      *out = {{"status", "downloading"}};
      return Ok();
    };
    job.status = [](std::string_view, int64_t) {};
    job.file = {id, id + ".bin", int64_t(content.size()), sha};
    job.clock = clock;
    job.reader.providerSuffix = ".mysql.offline.test";
    job.open = [&](const Context&, const offline::Grant&) -> Result<std::unique_ptr<OfflineChunkSource>> {
      return std::unique_ptr<OfflineChunkSource>(std::make_unique<FailingSource>(content));
    };
    auto l = UUID::NewV4();
    const std::string hex = HexEncode(ByteView(l->bytes().data(), l->bytes().size()));
    auto grant = offline::DecodeGrant(
        json({{"deliveryId", id}, {"fileName", id + ".bin"}, {"sizeBytes", content.size()}, {"sha256", sha},
              {"status", "downloading"}, {"leaseId", l->String()},
              {"expiresAt", FormatRFC3339(clock->WallNow() + 60s)}, {"endpoint", "db-1.mysql.offline.test"},
              {"port", 3306}, {"database", "pv_offline"}, {"username", "pvdl_" + hex.substr(0, 24)},
              {"password", "secret"}, {"chunkBytes", offline::kDeliveryChunkBytes}})
            .dump());
    ASSERT_TRUE(grant);
    ASSERT_FALSE(ReceiveOfflineContent(Context::WithClock(clock), job, *grant));
    ASSERT_GT(privateFiles(cache), 0u);
    json d = delivery(id, "received", status);
    d["sha256"] = sha;
    api->SetDeliveries(json::array({d}));
    auto list = app->offline().ListOfflineRoomDeliveries();
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_EQ(privateFiles(cache), 0u);
  }
}

std::string writeFile(const std::filesystem::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  return p.string();
}

TEST_F(OfflineRoom, Approvals) {
  start(testing::ListenMode::Https);
  ASSERT_EQ(join(), "");
  const std::string content(300000, 'q');
  const std::string path = writeFile(dir.path() / "share.bin", content);
  auto added = app->AddDroppedFiles({path});
  ASSERT_TRUE(added) << added.error().Message();
  ASSERT_TRUE(Eventually([&] {
    auto l = app->offerListCopy();
    return l.size() == 1 && l[0].Status != "preparing" && !l[0].FileMD5.empty();
  }));
  const FileOffer offer = app->offerListCopy()[0];
  auto request = [&](std::string rid, std::string name, int64_t size, std::string offerID) {
    return json({{"id", rid},          {"roomKey", kRoom},     {"offerId", offerID},  {"recipientId", "peer"},
                 {"fileName", name},   {"sizeBytes", size},    {"retentionHours", 24}, {"status", "pending"},
                 {"expiresAt", "2099-01-01T00:00:00Z"}});
  };
  api->SetRequests(json::array({request("r-ok", "share.bin", int64_t(content.size()), offer.ID),
                                request("r-name", "other.bin", int64_t(content.size()), offer.ID),
                                request("r-size", "share.bin", 5, offer.ID),
                                request("r-gone", "share.bin", int64_t(content.size()), "unknown-offer")}));
  const std::string sha = Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size()));

  struct Case {
    const char* id;
    bool approve;
    std::string want;  // "" : accepted
  };
  const Case cases[] = {
      {"r-ok", true, ""},
      {"r-ok", false, ""},
      {"bad/id", true, "申请编号无效"},
      {"r-missing", true, "申请已失效，请刷新房间"},
      {"r-name", true, "原文件已撤回或发生变化"},
      {"r-size", true, "原文件已撤回或发生变化"},
      {"r-gone", true, "原文件已撤回或发生变化"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + (c.approve ? " approve" : " reject"));
    const size_t before = api->Reviews().size();
    auto r = app->offline().ReviewOfflineRoomRequest(c.id, c.approve);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Status, c.approve ? "approved" : "rejected");
      auto reviews = api->Reviews();
      ASSERT_EQ(reviews.size(), before + 1);
      EXPECT_EQ(reviews.back().first, std::string("requests/") + c.id + (c.approve ? "/approve" : "/reject"));
      if (c.approve)
        EXPECT_EQ(reviews.back().second, json({{"sha256", sha}}));
      else
        EXPECT_TRUE(reviews.back().second.is_null());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
      EXPECT_EQ(api->Reviews().size(), before) << "nothing sent";
    }
  }

  // The same size, other bytes: the MD5 of the offer no longer holds.
  writeFile(path, std::string(content.size(), 'z'));
  auto changed = app->offline().ReviewOfflineRoomRequest("r-ok", true);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "无法验证共享文件，请重新添加文件后再试");

  // A create whose reply does not echo the request.
  offline::OfflineTransferRequestInput in{kRoom, offer.ID, "peer", 24};
  auto made = app->offline().RequestOfflineRoomTransfer(in);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->Status, "pending");
  api->SetCreate([](const json& body) {
    json out = body;
    out["id"] = "req-x";
    out["retentionHours"] = 168;
    return out;
  });
  auto echoed = app->offline().RequestOfflineRoomTransfer(in);
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error().Message(), "申请内容已变化，请刷新房间");
}

}  // namespace
}  // namespace pelorvane::app
