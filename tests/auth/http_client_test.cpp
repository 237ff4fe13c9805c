// The account HTTP client against the account API double over https: the
// pinned origin, no redirects, the profile query's answers and bounds, and
// the generation rules on a key store in memory.
#include "auth/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "auth/auth_errors.h"
#include "fake_credential_store.h"
#include "support/account_api.h"
#include "support/eventually.h"
#include "support/product_server.h"

namespace pelorvane::auth {
namespace {

using namespace std::chrono_literals;
using testing::AccountAPI;
using testing::Eventually;
using testing::ProductServer;
using testing::ScriptedResponse;

constexpr const char* kKey = "pk-0123456789abcdef";

class AccountClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = ProductServer::Start(testing::ListenMode::Https, &why);
    ASSERT_TRUE(server) << why;
    api = std::make_unique<AccountAPI>(*server);
    api->AddKey(kKey, "u-42", "Alice");
    store = std::make_shared<FakeCredentialStore>(kKey);
  }
  void TearDown() override {
    if (server) server->ReleaseHangs();
  }
  std::unique_ptr<HTTPClient> client(std::string baseURL = {}) {
    http::ClientOptions inner;
    inner.extraCAFile = server->caFile();
    if (baseURL.empty()) baseURL = server->httpsURL("/");
    return std::make_unique<HTTPClient>(store, baseURL, false, inner);
  }
  http::Request get(std::string url) {
    http::Request r;
    r.url = std::move(url);
    return r;
  }

  std::unique_ptr<ProductServer> server;
  std::unique_ptr<AccountAPI> api;
  std::shared_ptr<FakeCredentialStore> store;
};

TEST_F(AccountClientTest, FetchProfileSendsTheKeyToTheBaseURLAsWritten) {
  // Host in capitals, the port with a leading zero, a trailing "/".
  auto c = client("https://LOCALHOST:0" + std::to_string(server->port()) + "/");
  ASSERT_EQ(c->accountOrigin(), "https://localhost:" + std::to_string(server->port()));
  auto p = c->FetchProfile(Context::Background(), kKey);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->UserUID, "u-42");
  EXPECT_EQ(p->Nickname, "Alice");
  auto reqs = api->ProfileRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("Authorization").value_or(""), std::string("Bearer ") + kKey);
  // The profile query never touches the session or the stored key.
  EXPECT_EQ(store->loads.load(), 0);
}

TEST_F(AccountClientTest, FetchProfileAnswers) {
  ScriptedResponse moved{.status = 302, .body = "{}"};
  moved.headers = {{"Location", server->httpsURL("/elsewhere")}};
  ScriptedResponse cut{.status = 200, .body = AccountAPI::ProfileBody("u-1", "n", 4000)};
  cut.bodyCut = 100;
  struct Case {
    const char* name;
    ScriptedResponse answer;
    Error want;  // empty: the profile is accepted
  };
  const Case cases[] = {
      {"65,536 bytes", {.status = 200, .body = AccountAPI::ProfileBody("u-1", "n", 65536)}, {}},
      {"65,537 bytes", {.status = 200, .body = AccountAPI::ProfileBody("u-1", "n", 65537)}, ErrVerifyUnavailable},
      {"no user_uid", {.status = 200, .body = R"({"code":"ok","data":{"nickname":"n"}})"}, ErrVerifyUnavailable},
      {"empty user_uid", {.status = 200, .body = R"({"code":"ok","data":{"user_uid":""}})"}, ErrVerifyUnavailable},
      {"code not ok", {.status = 200, .body = R"({"code":"OK","data":{"user_uid":"u"}})"}, ErrVerifyUnavailable},
      {"not JSON", {.status = 200, .body = "<html>"}, ErrVerifyUnavailable},
      {"401", {.status = 401, .body = "{}"}, ErrInvalidAPIKey},
      {"500", {.status = 500, .body = "{}"}, ErrVerifyUnavailable},
      {"302 not followed", moved, ErrSecureConnection},
      {"cut body", cut, ErrVerifyUnavailable},
      {"connection dropped", {.drop = true}, ErrVerifyUnavailable},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    api->ScriptProfile(tc.answer);
    server->ClearRequests();
    auto p = c->FetchProfile(Context::Background(), kKey);
    if (!tc.want) {
      ASSERT_TRUE(p) << p.error().Message();
      EXPECT_EQ(p->UserUID, "u-1");
    } else {
      ASSERT_FALSE(p);
      EXPECT_TRUE(p.error().Same(tc.want)) << p.error().Message();
    }
    // Nothing but the one request: a redirect is never followed.
    EXPECT_EQ(server->Requests().size(), 1u);
  }
  // A 401 is reported, not acted on.
  EXPECT_FALSE(c->AuthExpired());
  EXPECT_EQ(store->key().value_or(""), kKey);
}

TEST_F(AccountClientTest, FetchProfileHangEndsAfterEightSecondsOnTheClock) {
  api->ScriptProfile(ScriptedResponse{.hang = true});
  auto clock = std::make_shared<FakeClock>();
  auto c = client();
  auto result = std::async(std::launch::async, [&] { return c->FetchProfile(Context::WithClock(clock), kKey); });
  ASSERT_TRUE(server->WaitForRequests(1));
  ASSERT_TRUE(clock->WaitForTimerDueIn(8s));
  clock->Advance(8s - 1ms);
  EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
  clock->Advance(1ms);
  auto p = result.get();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Same(ErrVerifyUnavailable)) << p.error().Message();
}

TEST_F(AccountClientTest, FetchProfileCancelledIsACancellation) {
  api->ScriptProfile(ScriptedResponse{.hang = true});
  auto c = client();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto result = std::async(std::launch::async, [&, ctx = ctx] { return c->FetchProfile(ctx, kKey); });
  ASSERT_TRUE(server->WaitForRequests(1));
  cancel();
  auto p = result.get();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Same(ErrCanceled)) << p.error().Message();
}

TEST_F(AccountClientTest, RequestsLeaveOnlyForTheOrigin) {
  auto c = client();
  const std::string otherPort = "https://127.0.0.1:" + std::to_string(server->port() + 1) + "/api/pv/me/profile";
  http::Request foreignHost = get(server->httpsURL("/api/pv/me/profile"));
  foreignHost.headers = {{"Host", "console.example.com"}};
  http::Request redirected = get(server->httpsURL("/api/pv/me/profile"));
  redirected.connectTo = {"127.0.0.1:" + std::to_string(server->port()) + ":127.0.0.1:1"};
  const http::Request refused[] = {get(otherPort), get("http://127.0.0.1:" + std::to_string(server->port()) + "/x"),
                                   get(server->httpsURL("/x#frag")), foreignHost, redirected, get("")};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.url);
    auto resp = c->Do(Context::Background(), r);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Same(ErrSecureConnection)) << resp.error().Message();
  }
  // Refused before anything was sent.
  EXPECT_TRUE(server->Requests().empty());

  // A refused base URL refuses every request.
  auto none = client(server->httpsURL("/api"));
  EXPECT_EQ(none->accountBaseURL(), "");
  auto p = none->FetchProfile(Context::Background(), kKey);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Same(ErrSecureConnection));
  EXPECT_TRUE(server->Requests().empty());

  // The same host's default form and a matching Host header pass.
  http::Request sameHost = get(server->httpsURL("/api/pv/me/profile"));
  sameHost.headers = {{"host", server->hostPort()}};
  auto ok = c->Do(Context::Background(), sameHost);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
}

TEST_F(AccountClientTest, RedirectIsRefusedNotFollowed) {
  ScriptedResponse moved{.status = 302, .body = std::string(1 << 20, 'x')};
  moved.headers = {{"Location", server->httpsURL("/api/pv/me/profile")}};
  server->Respond("/moved", moved);
  auto c = client();
  auto resp = c->Do(Context::Background(), get(server->httpsURL("/moved")));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Same(ErrSecureConnection)) << resp.error().Message();
  EXPECT_TRUE(api->ProfileRequests().empty());
}

TEST_F(AccountClientTest, TransportFailures) {
  // A certificate the client does not trust: one text.
  auto untrusting = std::make_unique<HTTPClient>(store, server->httpsURL("/"), false);
  auto resp = untrusting->Do(Context::Background(), get(server->httpsURL("/api/pv/me/profile")));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Same(ErrVerifyUnavailable)) << resp.error().Message();
  auto p = untrusting->FetchProfile(Context::Background(), kKey);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Same(ErrVerifyUnavailable));
  // Network errors come back as they are.
  const uint16_t port = server->port();
  const std::string url = server->httpsURL("/api/pv/me/profile");
  server.reset();
  auto refused = std::make_unique<HTTPClient>(store, "https://127.0.0.1:" + std::to_string(port), false);
  resp = refused->Do(Context::Background(), get(url));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errors::Is(resp.error(), http::ErrConnect)) << resp.error().Message();
}

TEST_F(AccountClientTest, UnauthorizedExpiresTheSessionOnce) {
  api->ScriptProfile(ScriptedResponse{.status = 401, .body = std::string(1 << 20, 'x')});
  auto c = client();
  std::atomic<int> calls{0};
  std::atomic<uint64_t> expiredGen{99};
  c->SetOnAuthExpiredAt([&](uint64_t g) {
    expiredGen = g;
    // The hook calls back into the client.
    EXPECT_TRUE(c->AuthExpired());
    EXPECT_EQ(c->Generation(), g);
    ++calls;
  });
  for (int i = 0; i < 2; ++i) {
    auto resp = c->Do(Context::Background(), get(server->httpsURL("/api/pv/me/profile")));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Same(ErrSessionExpired)) << resp.error().Message();
  }
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  EXPECT_EQ(expiredGen.load(), 0u);
  EXPECT_TRUE(c->AuthExpired());
  EXPECT_FALSE(store->key().has_value());
  // The second request went without a key: expired sessions hand none out.
  auto reqs = api->ProfileRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].Header("Authorization").has_value());
  EXPECT_FALSE(reqs[1].Header("Authorization").has_value());
  c.reset();  // joins the hook's task
  EXPECT_EQ(calls.load(), 1);
}

// ---- generation rules, on the key store in memory ----

struct Observed {
  uint64_t generation;
  bool expired;
  bool keyStored;
  int callbacks;
  bool offlineEnded;  // a context of offline generation 0 was cancelled
};

struct GenerationCase {
  const char* rule;
  std::function<void(HTTPClient&, FakeCredentialStore&)> steps;
  Observed want;
};

TEST(AccountGenerations, Rules) {
  const GenerationCase cases[] = {
      {"two expiries of one generation give one callback",
       [](HTTPClient& c, FakeCredentialStore&) {
         c.Expire(0);
         c.Expire(0);
       },
       {0, true, false, 1, true}},
      {"an older generation's expiry changes nothing",
       [](HTTPClient& c, FakeCredentialStore&) {
         ASSERT_TRUE(c.CommitAPIKey(0, "pk-newer-key-000"));
         c.Expire(0);
       },
       {1, false, true, 0, true}},
      {"a login begun before Logout cannot commit",
       [](HTTPClient& c, FakeCredentialStore& s) {
         const uint64_t begun = c.Generation();
         ASSERT_TRUE(c.Logout());
         Status st = c.CommitAPIKey(begun, "pk-stale-login-00");
         ASSERT_FALSE(st);
         EXPECT_TRUE(st.error().Same(ErrSessionChanged));
         EXPECT_EQ(s.saves.load(), 0);
       },
       {1, true, false, 0, true}},
      {"a commit after Logout clears the expiry",
       [](HTTPClient& c, FakeCredentialStore&) {
         ASSERT_TRUE(c.Logout());
         ASSERT_TRUE(c.CommitAPIKey(1, "pk-fresh-login-00"));
       },
       {2, false, true, 0, true}},
      {"a failed save changes nothing",
       [](HTTPClient& c, FakeCredentialStore& s) {
         s.failSave = true;
         EXPECT_FALSE(c.CommitAPIKey(0, "pk-unsaved-key-00"));
       },
       {0, false, true, 0, false}},
      {"a commit under a done context changes nothing",
       [](HTTPClient& c, FakeCredentialStore& s) {
         auto [ctx, cancel] = WithCancel(Context::Background());
         cancel();
         Status st = c.CommitAPIKeyContext(ctx, 0, "pk-cancelled-00");
         ASSERT_FALSE(st);
         EXPECT_TRUE(st.error().Same(ErrCanceled));
         EXPECT_EQ(s.saves.load(), 0);
       },
       {0, false, true, 0, false}},
      {"a Logout whose delete fails still signs out",
       [](HTTPClient& c, FakeCredentialStore& s) {
         s.failDelete = true;
         EXPECT_FALSE(c.Logout());
         SessionInfo after = c.Session();
         EXPECT_TRUE(after.expired);
         EXPECT_EQ(after.key, "");
       },
       {1, true, true, 0, true}},
      {"shutdown moves the generation only",
       [](HTTPClient& c, FakeCredentialStore&) { c.InvalidatePendingRequests(); },
       {1, false, true, 0, true}},
      {"an expiry after shutdown is stale",
       [](HTTPClient& c, FakeCredentialStore&) {
         c.InvalidatePendingRequests();
         c.Expire(0);
       },
       {1, false, true, 0, true}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.rule);
    auto store = std::make_shared<FakeCredentialStore>(std::string(kKey));
    auto c = std::make_unique<HTTPClient>(store, "https://console.example.com", false);
    std::atomic<int> calls{0};
    c->SetOnAuthExpiredAt([&](uint64_t) { ++calls; });
    ASSERT_EQ(c->OfflineGeneration(), 0u);
    auto [offline, cancelOffline] = c->OfflineContext(Context::Background(), 0);
    tc.steps(*c, *store);
    const uint64_t gen = c->Generation();
    const bool expired = c->AuthExpired();
    const bool offlineEnded = offline.Done();
    c.reset();  // joins the callbacks
    EXPECT_EQ(gen, tc.want.generation);
    EXPECT_EQ(expired, tc.want.expired);
    EXPECT_EQ(store->key().has_value(), tc.want.keyStored);
    EXPECT_EQ(calls.load(), tc.want.callbacks);
    EXPECT_EQ(offlineEnded, tc.want.offlineEnded);
    cancelOffline();
  }
}

TEST(AccountGenerations, KeylessUnauthorizedExpiresNothing) {
  std::string why;
  auto server = ProductServer::Start(testing::ListenMode::Https, &why);
  ASSERT_TRUE(server) << why;
  AccountAPI api(*server);
  auto store = std::make_shared<FakeCredentialStore>();
  http::ClientOptions inner;
  inner.extraCAFile = server->caFile();
  HTTPClient c(store, server->httpsURL(""), false, inner);
  std::atomic<int> calls{0};
  c.SetOnAuthExpiredAt([&](uint64_t) { ++calls; });
  http::Request r;
  r.url = server->httpsURL("/api/pv/me/profile");
  auto resp = c.Do(Context::Background(), r);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Same(ErrSessionExpired));
  EXPECT_FALSE(c.AuthExpired());
  EXPECT_EQ(c.Generation(), 0u);
  EXPECT_EQ(store->deletes.load(), 0);
  EXPECT_EQ(calls.load(), 0);
}

TEST(AccountGenerations, OfflineContexts) {
  auto store = std::make_shared<FakeCredentialStore>(std::string(kKey));
  HTTPClient c(store, "https://console.example.com", false);
  // A stale generation gives a context cancelled at once.
  auto [stale, cancelStale] = c.OfflineContext(Context::Background(), 7);
  EXPECT_TRUE(stale.Done());
  // A current one ends with its generation, or with its parent.
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [a, cancelA] = c.OfflineContext(parent, 0);
  auto [b, cancelB] = c.OfflineContext(Context::Background(), 0);
  EXPECT_FALSE(a.Done());
  cancelParent();
  EXPECT_TRUE(a.Done());
  EXPECT_FALSE(b.Done());
  c.Expire(0);
  EXPECT_TRUE(b.Done());
  EXPECT_EQ(c.OfflineGeneration(), 1u);
  auto [d, cancelD] = c.OfflineContext(Context::Background(), 1);
  EXPECT_FALSE(d.Done());
  cancelD();
  EXPECT_TRUE(d.Done());
  cancelA();
  cancelB();
  cancelStale();
}

TEST(AccountGenerations, KeyStoreLoadFailureIsLoggedWithoutTheKey) {
  auto store = std::make_shared<FakeCredentialStore>(std::string(kKey));
  store->failLoad = true;
  HTTPClient c(store, "https://console.example.com", false);
  std::vector<std::string> lines;
  c.SetLogger([&](std::string_view l) { lines.emplace_back(l); });
  http::Request r;
  r.url = "https://console.example.com:8443/x";  // refused: nothing leaves the machine
  EXPECT_FALSE(c.Do(Context::Background(), r));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[auth] LoadAPIKey err: fake store: load failed");
  store->failLoad = false;
  ASSERT_TRUE(store->SaveAPIKey(kKey));
  lines.clear();
  (void)store->DeleteAPIKey();
  EXPECT_FALSE(c.Do(Context::Background(), r));
  EXPECT_TRUE(lines.empty());  // no key stored is no error
}

}  // namespace
}  // namespace pelorvane::auth
