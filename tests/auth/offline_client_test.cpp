// Offline requests through the account client, against the product-server
// double over https: path and query shapes, the identity and its header,
// the generation pin, the bounds and the status texts.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "auth/auth_errors.h"
#include "auth/http_client.h"
#include "auth/offline_query.h"
#include "fake_credential_store.h"
#include "support/product_server.h"
#include "support/temp_dir.h"

namespace pelorvane::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ProductServer;
using testing::ScriptedResponse;

// Seeded into the fake store as the account's credential, so an account request has to carry
// exactly this text after "Bearer ".
constexpr const char* kKey = "pv-offline-key-0001";

// Every test gets its own server, store and client, so scripted answers, the generation and an
// expired session never carry over from one test to the next.
class OfflineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A start that fails leaves a null pointer and the reason in why. The assert below ends SetUp
    // there, before caFile() and httpsURL() are called through it.
    server = ProductServer::Start(testing::ListenMode::Https, &why);
    ASSERT_TRUE(server) << why;
    store = std::make_shared<FakeCredentialStore>(std::string(kKey));
    http::ClientOptions inner;
    inner.extraCAFile = server->caFile();
    // An https loopback origin in development admits the guest identity.
    client = std::make_unique<HTTPClient>(store, server->httpsURL("/"), true, inner);
    // The protection key and the guest's configuration both live under tmp, so a run leaves the
    // home directory of the user who starts it alone.
    client->SetGuestProtection(platform::DataProtection(tmp / "keys" / "user.key"));
    client->ConfigureOfflineGuest(tmp / "config", "/opt/pelorvane");
    ASSERT_FALSE(client->OfflineGuestPath().empty());
  }
  // Sends no body and names no generation, unlike OfflineRequestAt. Tests that only need the
  // status leave out null.
  Status get(std::string path, json* out = nullptr) {
    return client->OfflineRequest(Context::Background(), "GET", path, nullptr, out);
  }

  // Declared first and so destroyed last: the directory outlives the client and the server that
  // use it.
  testing::TempDir tmp;
  std::unique_ptr<ProductServer> server;
  std::shared_ptr<FakeCredentialStore> store;
  std::unique_ptr<HTTPClient> client;
};

// Needs no server, since the check works on the path and the raw query text alone. What passes is
// one roomKey with a value that is not blank and within the bound, on the requests path only.
TEST(OfflineQuery, Shapes) {
  const std::string p = "/api/pv/offline/requests";
  EXPECT_TRUE(ValidOfflineQuery(p, "roomKey=abc"));
  // The empty piece after the trailing & does not count as a second parameter.
  EXPECT_TRUE(ValidOfflineQuery(p, "roomKey=a%20b&"));
  // The bound is inclusive: 512 characters pass and 513 do not.
  EXPECT_TRUE(ValidOfflineQuery(p, "roomKey=" + std::string(512, 'r')));
  EXPECT_FALSE(ValidOfflineQuery(p, "roomKey=" + std::string(513, 'r')));
  EXPECT_FALSE(ValidOfflineQuery(p, "roomKey=abc&roomKey=abd"));
  EXPECT_FALSE(ValidOfflineQuery(p, "roomKey="));
  // Both + and %20 stand for a space in a query, so this value is blank although its text is not
  // empty.
  EXPECT_FALSE(ValidOfflineQuery(p, "roomKey=+%20"));
  EXPECT_FALSE(ValidOfflineQuery(p, "roomKey=abc&x=1"));
  EXPECT_FALSE(ValidOfflineQuery(p, "roomkey=abc"));
  EXPECT_FALSE(ValidOfflineQuery(p, "roomKey=a;b"));
  EXPECT_FALSE(ValidOfflineQuery(p, "roomKey=%zz"));
  // The same query passes on the requests path above; here the path alone makes the difference.
  EXPECT_FALSE(ValidOfflineQuery("/api/pv/offline/rooms", "roomKey=abc"));
}

TEST_F(OfflineTest, PathsAndQueriesAreRefusedBeforeAnyRequest) {
  server->Respond("/api/pv/offline/requests", {.status = 200, .body = R"({"items":[]})"});
  json out;
  // A good request goes first. It shows that the path, key and server work, so the refusals below
  // cannot come from a broken set-up.
  ASSERT_TRUE(get("/api/pv/offline/requests?roomKey=abc", &out));
  EXPECT_EQ(out, json({{"items", json::array()}}));
  auto reqs = server->RequestsTo("/api/pv/offline/requests");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "roomKey=abc");
  EXPECT_EQ(reqs[0].Header("Authorization").value_or(""), std::string("Bearer ") + kKey);
  EXPECT_EQ(reqs[0].Header("Accept").value_or(""), "application/json");
  // Without this the good request would still be on record and the final check for no requests
  // would fail.
  server->ClearRequests();
  json v = {{"a", 1}};
  // Most rows break one rule: the method, a doubled, blank or extra parameter, a dot segment, an
  // escaped slash, a backslash, or a path outside the offline prefix. They all give the same
  // error, so SCOPED_TRACE is what tells them apart in a failure.
  const std::pair<const char*, std::string> refused[] = {
      {"POST", "/api/pv/offline/requests?roomKey=abc"}, {"GET", "/api/pv/offline/requests?roomKey=abc&roomKey=x"},
      {"GET", "/api/pv/offline/requests?roomKey="},      {"GET", "/api/pv/offline/requests?roomKey=a&b=1"},
      {"GET", "/api/pv/offline/a/../b"},                 {"GET", "/api/pv/offline/a%2Fb"},
      {"GET", "/api/pv/offline/a\\b"},                   {"GET", "/api/pv/other"},
  };
  for (const auto& [method, path] : refused) {
    SCOPED_TRACE(path);
    Status st = client->OfflineRequest(Context::Background(), method, path, &v, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Same(ErrSecureConnection)) << st.error().Message();
  }
  // Checked once after the loop, so it covers every row: the client refused them by itself and
  // nothing reached the server.
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(OfflineTest, Statuses) {
  // Two quotes and 1,048,574 letters make a valid JSON string of exactly 1 MiB. The next case adds
  // a space, which JSON allows at the end, so only the size can be the reason for its refusal.
  const std::string big = "\"" + std::string((1 << 20) - 2, 'x') + "\"";
  struct Case {
    const char* name;
    ScriptedResponse answer;
    // An empty Error means that the request should succeed.
    Error want;
  };
  // For 507 the body decides: the code room_limit has its own error, while an empty body or
  // another code reads as full. 400 and 422 share one error.
  const Case cases[] = {
      {"1,048,576 bytes", {.status = 200, .body = big}, {}},
      {"1,048,577 bytes", {.status = 200, .body = big + " "}, ErrOfflineUnavailable},
      {"201", {.status = 201, .body = "{}"}, {}},
      {"not JSON", {.status = 200, .body = "{"}, ErrOfflineUnavailable},
      {"400", {.status = 400}, ErrOfflineBadRequest},
      {"422", {.status = 422}, ErrOfflineBadRequest},
      {"403", {.status = 403}, ErrOfflineForbidden},
      {"409", {.status = 409}, ErrOfflineConflict},
      {"410", {.status = 410}, ErrOfflineExpired},
      {"507 room limit", {.status = 507, .body = R"({"code":"room_limit"})"}, ErrOfflineRoomLimit},
      {"507 empty", {.status = 507, .body = ""}, ErrOfflineFull},
      {"507 other", {.status = 507, .body = R"({"code":"quota"})"}, ErrOfflineFull},
      {"500", {.status = 500}, ErrOfflineUnavailable},
      {"dropped", {.drop = true}, ErrOfflineUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->Respond("/api/pv/offline/rooms", c.answer);
    json out;
    Status st = get("/api/pv/offline/rooms", &out);
    if (!c.want) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Same(c.want)) << st.error().Message();
    }
  }
  // None of the answers above, 403 included, may end the session. This has to be asked before the
  // 401 below, which does.
  EXPECT_FALSE(client->AuthExpired());
  // A 401 to the account expires its session once and reads as a switch.
  server->Respond("/api/pv/offline/rooms", {.status = 401});
  Status st = get("/api/pv/offline/rooms");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Same(ErrOfflineSwitched));
  EXPECT_TRUE(client->AuthExpired());
  EXPECT_FALSE(store->key().has_value());
}

TEST_F(OfflineTest, GuestIdentityAndGenerationPins) {
  server->Respond("/api/pv/offline/rooms", {.status = 200, .body = "{}"});
  // Taken before the switch to the guest, so that it can serve as the outdated pin further down.
  const uint64_t before = client->OfflineGeneration();
  auto accountScope = client->OfflineStateScope(before);
  ASSERT_TRUE(accountScope);
  EXPECT_EQ(client->OfflineActive().value_or(false), true);
  // The guest, even while a key is stored.
  ASSERT_EQ(client->SetOfflineGuestOnly(true).value_or(false), true);
  // The result tells whether anything changed: true for the first call, false for the repeat. The
  // fallback is the opposite value, so an error fails the check too.
  EXPECT_EQ(client->SetOfflineGuestOnly(true).value_or(true), false);
  EXPECT_EQ(client->OfflineActive().value_or(true), false);  // no guest secret yet
  // A request pinned to the older generation is refused without a request.
  Status stale = client->OfflineRequestAt(Context::Background(), before, "GET", "/api/pv/offline/rooms", nullptr,
                                          nullptr);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Same(ErrOfflineSwitched));
  EXPECT_TRUE(server->Requests().empty());
  // This unpinned request runs under the current generation. It also brings the guest secret into
  // being: OfflineActive was false before it and is true after.
  ASSERT_TRUE(get("/api/pv/offline/rooms"));
  auto reqs = server->RequestsTo("/api/pv/offline/rooms");
  ASSERT_EQ(reqs.size(), 1u);
  const std::string auth = reqs[0].Header("Authorization").value_or("");
  ASSERT_TRUE(auth.starts_with("Pelorvane-Guest ")) << auth;
  EXPECT_EQ(auth.size(), std::string("Pelorvane-Guest ").size() + 43);
  EXPECT_EQ(client->OfflineActive().value_or(false), true);
  // Asks with the current generation, as the switch has made the earlier one stale.
  auto guestScope = client->OfflineStateScope(client->OfflineGeneration());
  ASSERT_TRUE(guestScope);
  EXPECT_NE(*guestScope, *accountScope);
  EXPECT_EQ(guestScope->size(), 64u);
  EXPECT_EQ(client->OfflineSession().value_or(std::pair<uint64_t, std::string>{}).second, "guest");
}

TEST_F(OfflineTest, AnAnswerAfterLogoutIsDropped) {
  server->Respond("/api/pv/offline/rooms", {.status = 200, .body = R"({"x":1})", .delay = 400ms});
  json out = "untouched";
  // The future of std::async waits in its destructor. It is declared after out, so even when an
  // assert returns early the thread ends before out goes away.
  auto r = std::async(std::launch::async, [&] { return get("/api/pv/offline/rooms", &out); });
  // Logout has to fall between the arrival of the request and its answer 400 ms later. Without
  // this wait it could run before the request was sent and test something else.
  ASSERT_TRUE(server->WaitForRequests(1));
  ASSERT_TRUE(client->Logout());
  Status st = r.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Same(ErrOfflineSwitched)) << st.error().Message();
  // The server did send a 200 with a body, but out must keep its old value. Reading it is fine
  // here because r.get() has joined the request.
  EXPECT_EQ(out, json("untouched"));
}

TEST(OfflineGuestSwitch, DownloadsOnlyOverHttps) {
  auto store = std::make_shared<FakeCredentialStore>(std::string(kKey));
  // Plain http, even to loopback with the same flag as the fixture, allows no download and yields
  // no account host.
  HTTPClient plain(store, "http://127.0.0.1:9", true);
  Status st = plain.OfflineDownloadRequest(Context::Background(), 0, "files/x/download", json::object(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Same(ErrSecureConnection));
  EXPECT_EQ(plain.OfflineAccountHost(), "");
  // The host comes without the IPv6 brackets and the port, and the next line shows it in lower
  // case.
  EXPECT_EQ(HTTPClient(store, "https://[::1]:8443", true).OfflineAccountHost(), "::1");
  EXPECT_EQ(HTTPClient(store, "https://Console.Example.com", false).OfflineAccountHost(), "console.example.com");
}

TEST(OfflineGuestSwitch, RefusedWithoutAGuestIdentity) {
  auto store = std::make_shared<FakeCredentialStore>(std::string(kKey));
  HTTPClient c(store, "https://other.example.com", false);
  c.ConfigureOfflineGuest("/home/u/.config", "/opt/p");
  // The refused switch must leave no trace: the generation stays 0, and turning the guest off
  // again reports no change.
  auto r = c.SetOfflineGuestOnly(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Same(ErrSecureConnection));
  EXPECT_EQ(c.OfflineGeneration(), 0u);
  EXPECT_EQ(c.SetOfflineGuestOnly(false).value_or(true), false);
}

}  // namespace
}  // namespace pelorvane::auth
