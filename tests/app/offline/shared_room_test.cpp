// Shared rooms of a client App in env "dev": the room calls, the upload's
// registration with its ticket, and the download's request ids, against a
// scripted offline API on the product server double over https.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "app/app.h"
#include "app/app_fakes.h"
#include "app/offline/offline_support.h"
#include "auth/fake_credential_store.h"
#include "auth/http_client.h"
#include "base/encoding.h"
#include "base/time_format.h"
#include "config/deployment.h"
#include "online/https_parts.h"
#include "support/eventually.h"
#include "support/product_server.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Runs a real App against a local https server whose answers each test queues by method and path.
// The account below only hands the App an HTTP client that trusts that server; the server's
// handler logs every request to the offline API in calls and bodies, under the mutex that also
// guards answers. Tests queue answers, call app->offline() or app->Call(), then compare the result
// or error text and the logged requests. Uploads go on in the background, so their tests poll with
// Eventually. The last tests check the settings functions directly, without an App.
class TestAccount : public Account {
 public:
  bool Built() const override { return true; }
  void InitAuth() override {}
  void StopAuthFlow() override {}
  std::shared_ptr<auth::HTTPClient> AccountHTTP() override { return http; }
  std::shared_ptr<auth::HTTPClient> http;
};

// The room id is fixed, so the scripted room paths use r1 throughout; only the file list and
// canUpload vary.
json roomJSON(json files = json::array(), bool canUpload = true) {
  return {{"id", "r1"},         {"roomKey", "ROOM-1"},    {"retentionHours", 24}, {"status", "active"},
          {"expiresAt", ""},    {"uploadDeadline", ""},   {"serverTime", ""},     {"usedBytes", 0},
          {"fileCount", 0},     {"isOwner", true},        {"canUpload", canUpload}, {"files", std::move(files)}};
}

class SharedRooms : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("PELORVANE_ENV");
    std::string why;
    server = testing::ProductServer::Start(testing::ListenMode::Https, &why);
    ASSERT_TRUE(server) << why;
    // Requests arrive while the test is running, so the handler takes the lock before it touches
    // the log or the answers. A request is logged even when nothing is queued for it, which lets a
    // test prove that no call was made at all.
    server->RoutePrefix("/api/pv/offline/", [this](const testing::RecordedRequest& r) {
      std::lock_guard lk(mu);
      calls.push_back(r.method + " " + r.path);
      // Every request adds one entry here and one to calls, so the same index means the same
      // request. An empty body is stored as null, and text that isn't JSON becomes a discarded
      // value instead of an exception.
      bodies.push_back(r.body.empty() ? json() : json::parse(r.body, nullptr, false));
      testing::ScriptedResponse out;
      auto it = answers.find(r.method + " " + r.path);
      // Without a scripted answer the request gets a 404, so a call that a test didn't expect
      // shows up as an error, not as a hang.
      if (it == answers.end() || it->second.empty()) {
        out.status = 404;
        out.body = "{}";
        return out;
      }
      out = it->second.front();
      // The last answer stays in the list. With 503 and 200 queued, three requests get 503, 200
      // and 200.
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      return out;
    });
    AppOptions o = testOptions(fakes.all(), dir.path() / "Pelorvane-Client");
    account = std::make_shared<TestAccount>();
    o.services.account = account;
    o.clock = clock;
    auto cfg = std::make_shared<config::AppConfig>();
    cfg->Version = "2.11.29";
    cfg->Env = "dev";
    // The port is known only once the server runs, so the server has to start before the
    // configuration is filled in.
    cfg->ServerHost = "localhost:" + std::to_string(server->port());
    app = App::New(cfg, o);
    app->initLogger();
    ASSERT_TRUE(app->setStoragePathAndSave(dir.path() / "inbox"));
    http::ClientOptions inner;
    inner.extraCAFile = server->caFile();
    // AccountHTTP() returns whatever is set when it is called, so the client can be filled in
    // after the App has been given the account, as long as it is there before a test makes a room
    // call.
    account->http = std::make_shared<auth::HTTPClient>(
        std::make_shared<auth::FakeCredentialStore>(std::string("pv-offline-test-key-0001")),
        "https://localhost:" + std::to_string(server->port()) + "/", true, inner);
  }

  // The App goes first, while the server it calls still exists. The server has to go here and not
  // with the members: mu, answers, calls and bodies are declared after it and would be destroyed
  // before it, though its handler uses them.
  void TearDown() override {
    app.reset();
    server.reset();
  }

  // Answers of one "METHOD /path", in order (the last one repeats).
  void answer(const std::string& key, int status, json body) {
    testing::ScriptedResponse r;
    r.status = status;
    r.body = body.dump();
    std::lock_guard lk(mu);
    // This appends and replaces nothing. If an answer is already being repeated, the next request
    // still gets that old one and only the request after it the new one. Tests that change an
    // answer midway therefore empty the list first.
    answers[key].push_back(r);
  }
  size_t callCount() {
    std::lock_guard lk(mu);
    return calls.size();
  }
  // Answers the file dialog with p, so an upload can pick its file without a window. A test that
  // never calls this leaves the App with no dialog hook.
  void chooseFile(fs::path p) {
    AppTestAccess::setContext(*app, Context());
    WindowHooks h;
    h.openFileDialog = [p](const Context&, const DialogOptions&) -> Result<std::string> { return p.string(); };
    app->SetWindowHooks(std::move(h));
  }

  testing::TempDir dir;
  FakeServices fakes;
  std::shared_ptr<TestAccount> account;
  // Calendar time from now: the double's certificate is made afresh.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(
      std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now()));
  std::unique_ptr<testing::ProductServer> server;
  std::unique_ptr<App> app;
  std::mutex mu;
  std::map<std::string, std::vector<testing::ScriptedResponse>> answers;
  std::vector<std::string> calls;
  std::vector<json> bodies;
};

const std::string kLinkPrefix = "https://" + OfflineConsoleHost() + "/pelorvane/join#i=";
// 32 bytes give 43 characters in this encoding, which has no padding.
const std::string kToken = Base64RawURLEncode(Bytes(32, 7));

TEST_F(SharedRooms, RoomCalls) {
  answer("GET /api/pv/offline/rooms", 200, json::array({roomJSON()}));
  auto list = app->offline().ListOfflineSharedRooms();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, "r1");

  // Refused before any call.
  const size_t before = callCount();
  // Each of these has one fault: a plain http link, an invitation for nobody, a slash in the file
  // id and a space in the room id. The unchanged call count shows that they are turned down
  // locally.
  EXPECT_EQ(app->offline()
                .JoinOfflineSharedRoom("http://" + OfflineConsoleHost() + "/pelorvane/join#i=" + kToken)
                .error()
                .Message(),
            "请粘贴完整的 Pelorvane 房间邀请链接");
  EXPECT_EQ(app->offline().InviteOfflineSharedRoom("r1", 0).error().Message(), "房间或邀请人数无效");
  EXPECT_EQ(app->offline().RemoveOfflineSharedFile("r1", "a/b").error().Message(),
            "文件与已授权的版本不一致，请重新选择原文件");
  EXPECT_EQ(app->offline().RevokeOfflineSharedInvite("r 1", "i1").error().Message(), "房间邀请无效");
  EXPECT_EQ(callCount(), before);

  answer("POST /api/pv/offline/invites/redeem", 200, roomJSON());
  // The blanks and the line break around a pasted link are dropped, and only the token after #i=
  // is sent on, not the link.
  auto joined = app->offline().JoinOfflineSharedRoom("  " + kLinkPrefix + kToken + "\n");
  ASSERT_TRUE(joined) << joined.error().Message();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(bodies.back(), json({{"token", kToken}}));
  }

  // Two answers for two calls: the first link points to another host and is refused although the
  // status is 200; the second has the expected prefix and is accepted.
  answer("POST /api/pv/offline/rooms/r1/invites", 200, {{"inviteUrl", "https://other.test/pelorvane/join#i=" + kToken},
                                                        {"inviteId", "i1"}});
  answer("POST /api/pv/offline/rooms/r1/invites", 200, {{"inviteUrl", kLinkPrefix + kToken}, {"inviteId", "i1"}});
  EXPECT_EQ(app->offline().InviteOfflineSharedRoom("r1", 3).error().Message(), "服务端返回的邀请无效");
  auto inv = app->offline().InviteOfflineSharedRoom("r1", 3);
  ASSERT_TRUE(inv) << inv.error().Message();
  EXPECT_EQ(inv->ID, "i1");

  // A 200 alone doesn't count as a removal. The first answer says ok and is reported as an error;
  // the second says deleted, which is the word the call looks for.
  answer("DELETE /api/pv/offline/rooms/r1/files/f1", 200, {{"status", "ok"}});
  answer("DELETE /api/pv/offline/rooms/r1/files/f1", 200, {{"status", "deleted"}});
  EXPECT_EQ(app->offline().RemoveOfflineSharedFile("r1", "f1").error().Message(), "离线传输服务暂不可用");
  EXPECT_TRUE(app->offline().RemoveOfflineSharedFile("r1", "f1"));
  answer("DELETE /api/pv/offline/rooms/r1/invites/i1", 200, {{"status", "revoked"}});
  EXPECT_TRUE(app->offline().RevokeOfflineSharedInvite("r1", "i1"));
}

TEST_F(SharedRooms, RegistrationRepeatsWithTheSameRequestIDOnlyWhenUnavailable) {
  const fs::path file = dir.path() / "report.pdf";
  std::ofstream(file, std::ios::binary) << std::string(5000, 'p');
  // The temporary string lives until the end of the whole expression, so the view into it is still
  // valid while the digest is computed.
  const std::string digest = Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(std::string(5000, 'p').data()), 5000));
  chooseFile(file);
  answer("GET /api/pv/offline/rooms/r1", 200, roomJSON());
  // One answer for each of the three attempts below. The 503 leaves open whether the service took
  // the registration, so the ticket stays and the second attempt sends the same id. The 400 is a
  // clear refusal, so the ticket goes and the third attempt starts with a new id.
  answer("POST /api/pv/offline/rooms/r1/files", 503, json::object());
  answer("POST /api/pv/offline/rooms/r1/files", 400, json::object());
  answer("POST /api/pv/offline/rooms/r1/files", 200,
         {{"id", "f1"}, {"versionId", "v1"}, {"fileName", "report.pdf"}, {"sizeBytes", 5000}, {"sha256", digest},
          {"status", "ready"}, {"createdAt", "2025-01-31T08:30:05Z"}});
  EXPECT_EQ(app->offline().UploadOfflineSharedFile("r1", "").error().Message(), "离线传输服务暂不可用");
  EXPECT_EQ(app->offline().UploadOfflineSharedFile("r1", "").error().Message(), "请检查所选文件、接收人和有效期");
  auto st = app->offline().UploadOfflineSharedFile("r1", "");
  ASSERT_TRUE(st) << st.error().Message();
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu);
    // Room lookups are logged in between, so the registrations are picked out by path and their
    // bodies by the same index.
    for (size_t i = 0; i < calls.size(); ++i)
      if (calls[i] == "POST /api/pv/offline/rooms/r1/files") ids.push_back(bodies[i].value("requestId", ""));
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(bodies.back().value("sha256", ""), digest);
    EXPECT_EQ(bodies.back().value("fileName", ""), "report.pdf");
  }
  EXPECT_EQ(ids[0], ids[1]) << "unavailable: the same request id";
  EXPECT_NE(ids[1], ids[2]) << "refused: a new one";
  const fs::path tickets = app->offline().roomStateDir("offline-upload-requests");
  ASSERT_TRUE(fs::is_directory(tickets));
  // The lock file stays in the folder, so it is the one name that may be left; a ticket still
  // there would give the next upload of this file an id that is already used up.
  for (const auto& e : fs::directory_iterator(tickets))
    EXPECT_EQ(e.path().filename(), "write.lock") << "the ticket is gone once the record is in hand";
}

TEST_F(SharedRooms, AFileAlreadyUploadedCompletelyNeedsNoUpload) {
  const std::string content(3000, 'q');
  const fs::path file = dir.path() / "done.bin";
  std::ofstream(file, std::ios::binary) << content;
  const std::string digest = Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  chooseFile(file);
  // The room lists a ready file of this user with the same name, size and digest. That is enough
  // for success even though canUpload is false, so the match has to be looked for before the right
  // to upload is.
  answer("GET /api/pv/offline/rooms/r1", 200,
         roomJSON(json::array({{{"id", "f9"}, {"versionId", "v9"}, {"fileName", "done.bin"}, {"sizeBytes", 3000},
                                {"sha256", digest}, {"status", "ready"}, {"uploadedByMe", true},
                                {"createdAt", "2025-01-31T08:30:05Z"}}}),
                  false));
  auto st = app->offline().UploadOfflineSharedFile("r1", "");
  ASSERT_TRUE(st) << st.error().Message();
  std::lock_guard lk(mu);
  EXPECT_EQ(calls, (std::vector<std::string>{"GET /api/pv/offline/rooms/r1"}));
}

TEST_F(SharedRooms, DownloadRequestIDsAreCheckedBeforeAnyCall) {
  // Upper case, braces, the all-zero id and an empty string: an id has to be in the plain
  // lower-case form, and it is refused, not converted.
  const char* bad[] = {"3F2B8C1E-4A5D-4E6F-9A0B-1C2D3E4F5A6B", "{3f2b8c1e-4a5d-4e6f-9a0b-1c2d3e4f5a6b}",
                       "00000000-0000-0000-0000-000000000000", ""};
  for (const char* id : bad)
    EXPECT_EQ(app->offline().DownloadOfflineSharedFile("r1", "f1", id).error().Message(),
              "离线领取授权不可用，请稍后重试")
        << id;
  // Here the request id is fine and the room id has a space, which gives a different error text
  // but again no call.
  EXPECT_EQ(
      app->offline().DownloadOfflineSharedFile("r 1", "f1", "3f2b8c1e-4a5d-4e6f-9a0b-1c2d3e4f5a6b").error().Message(),
      "离线传输服务暂不可用");
  EXPECT_EQ(callCount(), 0u);
}

TEST_F(SharedRooms, AnEndedRoomPassesTheExpiredError) {
  answer("GET /api/pv/offline/rooms/r1", 200,
         roomJSON(json::array({{{"id", "f1"}, {"versionId", "v1"}, {"fileName", "a.bin"}, {"sizeBytes", 10},
                                {"sha256", std::string(64, 'a')}, {"status", "ready"},
                                {"createdAt", "2025-01-31T08:30:05Z"}}})));
  // The room itself still lists the file as ready, so the 410 of the download call is what
  // produces the expired message.
  answer("POST /api/pv/offline/rooms/r1/files/f1/download", 410, json::object());
  const std::string rid = "3f2b8c1e-4a5d-4e6f-9a0b-1c2d3e4f5a6b";
  auto st = app->offline().DownloadOfflineSharedFile("r1", "f1", rid);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "有效期已结束，请刷新状态");
  std::lock_guard lk(mu);
  // The caller's request id goes out unchanged and is the only field of the body.
  EXPECT_EQ(bodies.back(), json({{"requestId", rid}}));
}

json deliveryJSON(std::string status, int64_t size, const std::string& digest, std::string deadline = "",
                  std::string serverTime = "") {
  // bytesDone is fixed at 7 so that the service's own figure can be told from one counted by the
  // App.
  return {{"id", "d1"},          {"offerId", "o1"},          {"sha256", digest},       {"roomKey", "ROOM-1"},
          {"fileName", "a.bin"}, {"sizeBytes", size},        {"direction", "sent"},    {"status", std::move(status)},
          {"expiresAt", ""},     {"uploadDeadline", deadline}, {"serverTime", serverTime}, {"bytesDone", 7}};
}

TEST_F(SharedRooms, DeliveryUploadStartDecisions) {
  const std::string digest(64, 'a');
  // Each case lists one delivery and asks for a start or a resume; ok says whether want is a
  // status or an error text. In the deadline case serverTime is one second after uploadDeadline,
  // which gives checking_upload and not an error, while a deadline that can't be parsed is an
  // error. The last case has no window because this test never calls chooseFile.
  struct Case {
    const char* name;
    json delivery;
    bool resume;
    bool ok;
    std::string want;  // status, or the error text
  } cases[] = {
      {"verifying returns at once", deliveryJSON("verifying", 10, digest), false, true, "verifying"},
      {"ready returns at once", deliveryJSON("ready", 10, digest), false, true, "ready"},
      {"another status", deliveryJSON("cancelled", 10, digest), false, false, "未能取得有效的云上传授权，请稍后重试"},
      {"deadline passed on the service's clock",
       deliveryJSON("waiting_upload", 10, digest, "2030-01-01T00:00:00Z", "2030-01-01T00:00:01Z"), false, true,
       "checking_upload"},
      {"bad deadline", deliveryJSON("waiting_upload", 10, digest, "tomorrow"), false, false,
       "未能取得有效的云上传授权，请稍后重试"},
      {"short digest", deliveryJSON("waiting_upload", 10, "abc"), false, false,
       "文件与已授权的版本不一致，请重新选择原文件"},
      {"no offer to start from", deliveryJSON("waiting_upload", 10, digest), false, false,
       "请在「我发出的」重新选择已授权的原文件"},
      {"resume without a window", deliveryJSON("upload_failed", 10, digest), true, false,
       "请在「我发出的」重新选择已授权的原文件"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(mu);
      // Without this the answer of the case before would be served first, as the last one queued
      // is kept.
      answers.clear();
    }
    answer("GET /api/pv/offline/deliveries", 200, json::array({c.delivery}));
    auto r = c.resume ? app->offline().ResumeOfflineRoomUpload("d1") : app->offline().StartOfflineRoomUpload("d1");
    ASSERT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().Message());
    EXPECT_EQ(r ? r->Status : r.error().Message(), c.want) << c.name;
  }
  std::lock_guard lk(mu);
  for (const auto& call : calls) EXPECT_EQ(call, "GET /api/pv/offline/deliveries") << "no upload call";
}

TEST_F(SharedRooms, OneUploadPerDeliveryAndItsProgressIsListedUntilTheServiceMovesOn) {
  const std::string content(150000, 'u');
  const std::string digest = Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  const fs::path file = dir.path() / "a.bin";
  std::ofstream(file, std::ios::binary) << content;
  chooseFile(file);
  ::setenv(kOfflineObjectDomainVar, "oss-test-1.bucket-store.test", 1);
  answer("GET /api/pv/offline/deliveries", 200, json::array({deliveryJSON("upload_failed", 150000, digest)}));
  // The plan splits 150000 bytes into part 1 with 102400 and part 2 with the remaining 47600. Part
  // 2 is already stored, so only part 1 has to be sent.
  answer("POST /api/pv/offline/deliveries/d1/upload", 200,
         {{"status", "uploading"}, {"partSize", 102400}, {"partCount", 2}, {"uploadedParts", {2}}});
  testing::ScriptedResponse hang;
  // The request for part 1 gets no answer until ReleaseHangs(), so the upload stays in progress
  // and its byte count stands still while the test looks at it.
  hang.hang = true;
  {
    std::lock_guard lk(mu);
    answers["POST /api/pv/offline/deliveries/d1/upload/parts/1"].push_back(hang);
  }
  auto first = app->offline().ResumeOfflineRoomUpload("d1");
  ASSERT_TRUE(first) << first.error().Message();
  // The call returns while the file is still to be hashed, so nothing is counted yet, not even the
  // stored part.
  EXPECT_EQ(*first, (OfflineUploadProgress{"uploading", 0}));
  // The plan call moved the service's record to "uploading".
  {
    std::lock_guard lk(mu);
    // Emptied so that the next listing doesn't serve upload_failed once more before the new
    // answer.
    answers["GET /api/pv/offline/deliveries"] = {};
  }
  answer("GET /api/pv/offline/deliveries", 200, json::array({deliveryJSON("uploading", 150000, digest)}));
  // Past the hashing pass the stored part counts: 150,000 - 102,400 bytes.
  const int64_t stored = 150000 - 102400;
  // The service would report 7 bytes; a count of 47600 shows that the list takes the figure of the
  // running upload while both sides say uploading.
  ASSERT_TRUE(testing::Eventually([&] {
    auto list = app->offline().ListOfflineRoomDeliveries();
    return list && list->size() == 1 && (*list)[0].Status == "uploading" && (*list)[0].BytesDone == stored;
  }));
  // A second resume joins the running upload and returns its state. The single plan call counted
  // below proves that no second upload was started.
  auto second = app->offline().ResumeOfflineRoomUpload("d1");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (OfflineUploadProgress{"uploading", stored})) << "the running entry";
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "POST /api/pv/offline/deliveries/d1/upload"), 1);
    answers["GET /api/pv/offline/deliveries"] = {};
  }
  // The service reports "ready": its status shows and the upload is dropped.
  answer("GET /api/pv/offline/deliveries", 200, json::array({deliveryJSON("ready", 150000, digest)}));
  auto list = app->offline().ListOfflineRoomDeliveries();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].Status, "ready");
  // The 7 is the service's own number again, so the local entry no longer covers it.
  EXPECT_EQ((*list)[0].BytesDone, 7);
  // Lets the stuck part request end before the fixture is taken down.
  server->ReleaseHangs();
  ::unsetenv(kOfflineObjectDomainVar);
}

TEST_F(SharedRooms, AFileOver10GiBIsRefusedBeforeHashing) {
  const fs::path file = dir.path() / "huge.bin";
  { std::ofstream(file, std::ios::binary); }
  // The limit is 10 x 1024 x 1024 x 1024 = 10737418240 bytes, so this file is one byte too long.
  // Resizing takes up hardly any disk space, and the test would be slow if the file were hashed.
  fs::resize_file(file, uintmax_t(10737418240) + 1);  // sparse
  chooseFile(file);
  EXPECT_EQ(app->offline().UploadOfflineSharedFile("r1", "").error().Message(), "请选择不超过 10 GiB 的普通文件");
  chooseFile(dir.path());
  EXPECT_EQ(app->offline().UploadOfflineSharedFile("r1", "").error().Message(), "请选择不超过 10 GiB 的普通文件")
      << "a folder";
  EXPECT_EQ(callCount(), 0u);
  // The ticket is named by the file's digest, so a folder here would mean that the size check came
  // too late.
  EXPECT_FALSE(fs::exists(app->offline().roomStateDir("offline-upload-requests")))
      << "no ticket before the file is accepted";
}

TEST_F(SharedRooms, TheLocalDeadlinePassingEndsAnUploadAsCheckingUpload) {
  const std::string content(150000, 'd');
  const std::string digest = Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  const fs::path file = dir.path() / "a.bin";
  std::ofstream(file, std::ios::binary) << content;
  chooseFile(file);
  ::setenv(kOfflineObjectDomainVar, "oss-test-1.bucket-store.test", 1);
  // All times hang on this one reading of the fake clock: the deadline is 60 s later, and the
  // first listing gives the same moment as the service's time, so the upload starts with a full
  // minute left.
  const WallTime t = clock->WallNow();
  const std::string deadline = FormatRFC3339(t + 60s);
  answer("GET /api/pv/offline/deliveries", 200,
         json::array({deliveryJSON("uploading", 150000, digest, deadline, FormatRFC3339(t))}));
  answer("POST /api/pv/offline/deliveries/d1/upload", 200,
         {{"status", "uploading"}, {"partSize", 102400}, {"partCount", 2}, {"uploadedParts", json::array()}});
  testing::ScriptedResponse hang;
  hang.hang = true;
  {
    std::lock_guard lk(mu);
    answers["POST /api/pv/offline/deliveries/d1/upload/parts/1"].push_back(hang);
  }
  auto first = app->offline().ResumeOfflineRoomUpload("d1");
  ASSERT_TRUE(first) << first.error().Message();
  // The part request has to be under way before the clock moves; otherwise the deadline could pass
  // before the upload has begun and the test would check something else.
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lk(mu);
    return std::count(calls.begin(), calls.end(), "POST /api/pv/offline/deliveries/d1/upload/parts/1") == 1;
  }));
  // The service's clock, too, is past the deadline when it lists again.
  {
    std::lock_guard lk(mu);
    answers["GET /api/pv/offline/deliveries"] = {};
  }
  answer("GET /api/pv/offline/deliveries", 200,
         json::array({deliveryJSON("uploading", 150000, digest, deadline, FormatRFC3339(t + 61s))}));
  // The new listing is in place before the clock moves, so a list call made after the deadline
  // can't get the old service time. 61 s is one second past the deadline on both clocks.
  clock->Advance(61s);
  // The upload notices the deadline in the background, so the list is asked again until the status
  // has changed.
  EXPECT_TRUE(testing::Eventually([&] {
    auto list = app->offline().ListOfflineRoomDeliveries();
    return list && list->size() == 1 && (*list)[0].Status == "checking_upload";
  }));
  server->ReleaseHangs();
  ::unsetenv(kOfflineObjectDomainVar);
}

TEST_F(SharedRooms, ACompletedDownloadEndsWithoutReading) {
  const std::string digest(64, 'c');
  answer("GET /api/pv/offline/rooms/r1", 200,
         roomJSON(json::array({{{"id", "f1"}, {"versionId", "v1"}, {"fileName", "a.bin"}, {"sizeBytes", 10},
                                {"sha256", digest}, {"status", "ready"}, {"createdAt", "2025-01-31T08:30:05Z"}}})));
  // The grant is complete and matches the listed file, with v1 as both version and delivery, and
  // its user name is made from the lease. The status completed is thus what ends the download
  // after these two calls.
  answer("POST /api/pv/offline/rooms/r1/files/f1/download", 200,
         {{"deliveryId", "v1"}, {"fileName", "a.bin"}, {"sizeBytes", 10}, {"sha256", digest}, {"status", "completed"},
          {"leaseId", "3f2b8c1e-4a5d-4e6f-9a0b-1c2d3e4f5a6b"},
          {"expiresAt", FormatRFC3339(clock->WallNow() + 60s)}, {"endpoint", "db-1.mysql.offline.test"},
          {"port", 3306}, {"database", "pv_offline"}, {"username", "pvdl_3f2b8c1e4a5d4e6f9a0b1c2d"},
          {"password", "secret"}, {"chunkBytes", 2097152}});
  auto st = app->offline().DownloadOfflineSharedFile("r1", "f1", "5a2b8c1e-4a5d-4e6f-9a0b-1c2d3e4f5a6b");
  ASSERT_TRUE(st) << st.error().Message();
  std::lock_guard lk(mu);
  EXPECT_EQ(calls, (std::vector<std::string>{"GET /api/pv/offline/rooms/r1",
                                             "POST /api/pv/offline/rooms/r1/files/f1/download"}));
}

TEST_F(SharedRooms, TheNineOperationsAreRouted) {
  // The service answers with JSON null; the operation still has to return an empty array, as the
  // first case expects.
  answer("GET /api/pv/offline/rooms", 200, nullptr);
  // Arguments come as a JSON array. A wrong type is refused with the operation's name and the
  // position counted from 1, so the string "2" in second place is reported as argument 2. Values
  // of the right type reach the operation and come back with its own error text.
  struct Case {
    std::string op, args;
    bool ok;
    std::string want;  // result JSON or error text
  } cases[] = {
      {"ListOfflineSharedRooms", "[]", true, "[]"},
      {"JoinOfflineSharedRoom", R"(["nope"])", false, "请粘贴完整的 Pelorvane 房间邀请链接"},
      {"InviteOfflineSharedRoom", R"(["r1",0])", false, "房间或邀请人数无效"},
      {"InviteOfflineSharedRoom", R"(["r1","2"])", false, "InviteOfflineSharedRoom: argument 2 must be an integer"},
      {"RevokeOfflineSharedInvite", R"(["r1","i 1"])", false, "房间邀请无效"},
      {"RemoveOfflineSharedFile", R"(["r1","f/1"])", false, "文件与已授权的版本不一致，请重新选择原文件"},
      {"UploadOfflineSharedFile", R"(["r 1",""])", false, "离线传输服务暂不可用"},
      {"DownloadOfflineSharedFile", R"(["r1","f1","x"])", false, "离线领取授权不可用，请稍后重试"},
      {"StartOfflineRoomUpload", R"(["bad id"])", false, "未能取得有效的云上传授权，请稍后重试"},
      {"ResumeOfflineRoomUpload", R"([1])", false, "ResumeOfflineRoomUpload: argument 1 must be a string"},
  };
  for (const auto& c : cases) {
    auto r = app->Call(c.op, c.args);
    ASSERT_EQ(r.has_value(), c.ok) << c.op << " " << c.args;
    EXPECT_EQ(c.ok ? *r : r.error().Message(), c.want) << c.op;
  }
}

TEST(OfflineSettings, ObjectDomainLiesWithinTheOnlineBucketPattern) {
  online::OnlineObjectHosts hosts;
  // FullMatch covers the whole text, so a domain that merely contains a matching piece would not
  // pass.
  EXPECT_TRUE(RE2::FullMatch(std::string(config::kOfflineObjectEndpointDomain), hosts.bucketEndpoint));
  config::AppConfig dev;
  dev.Env = "dev";
  ::unsetenv(kOfflineObjectDomainVar);
  EXPECT_EQ(OfflineObjectDomain(&dev), "") << "dev: only from the variable";
  ::setenv(kOfflineObjectDomainVar, "oss-test-1.bucket-store.test", 1);
  EXPECT_EQ(OfflineObjectDomain(&dev), "oss-test-1.bucket-store.test");
  ::setenv(kOfflineObjectDomainVar, "Bad..Domain", 1);
  // A malformed value gives an empty domain, the same as no variable, and not some other default.
  EXPECT_EQ(OfflineObjectDomain(&dev), "");
  ::unsetenv(kOfflineObjectDomainVar);
  config::AppConfig prod;
  prod.Env = "prod";
  // In prod the built-in domain is used and no variable is needed.
  EXPECT_EQ(OfflineObjectDomain(&prod), std::string(config::kOfflineObjectEndpointDomain));
}

// The client's reader options are the checked ones: in env "dev" a CA file
// that holds no certificate or is too large is an error, not an empty or
// cut set of authorities; the host suffix of the development double stays.
TEST(OfflineReaderOptionsOfTheClient, TheCAFileIsCheckedAndBounded) {
  auto certs = pelorvane::testing::MakeTestCertificates();
  ASSERT_TRUE(certs);
  pelorvane::testing::TempDir tmp;
  const fs::path ca = tmp.path() / "ca.pem", junk = tmp.path() / "junk.pem", big = tmp.path() / "big.pem";
  writeFile(ca, certs->caCert);
  writeFile(junk, "not a certificate\n");
  // Made only of good certificates and grown past 1 MiB (1048576 bytes), so the size is the one
  // thing wrong with this file.
  std::string many;
  while (many.size() <= (1u << 20)) many += certs->caCert;
  writeFile(big, many);
  pelorvane::testing::ScopedEnv suffix(kOfflineMySQLSuffixVar, ".mysql.local.test");
  config::AppConfig dev;
  dev.Env = "dev";
  struct Case {
    fs::path file;
    bool ok;
  } cases[] = {{ca, true}, {junk, false}, {big, false}};
  for (const auto& c : cases) {
    // Set for one round only, so each case sees its own CA file, while the host suffix above stays
    // set for the whole test.
    pelorvane::testing::ScopedEnv var(config::kSignalingCAFileVar, c.file.c_str());
    auto o = OfflineReaderOptions(&dev);
    EXPECT_EQ(o.has_value(), c.ok) << c.file;
    if (!o) continue;
    // Compared with the full certificate text, so a file that was cut short while reading would be
    // noticed.
    EXPECT_EQ(o->extraCAPEM, certs->caCert);
    EXPECT_EQ(o->providerSuffix, ".mysql.local.test");
  }
  config::AppConfig prod;
  prod.Env = "prod";
  // Both variables are set here, one to a file that made dev fail. In prod the options still
  // succeed, with the built-in suffix and no extra authority, so neither variable has any effect
  // there.
  pelorvane::testing::ScopedEnv var(config::kSignalingCAFileVar, junk.c_str());
  auto o = OfflineReaderOptions(&prod);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->providerSuffix, config::kOfflineMySQLHostSuffix);
  EXPECT_TRUE(o->extraCAPEM.empty());
}

}  // namespace
}  // namespace pelorvane::app
