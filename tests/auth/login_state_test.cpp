// Sign-in, sign-out, expiry and the refreshed login state, against the
// account API double over https with a key store in memory and a fake clock.
#include "auth/login_state.h"

#include <gtest/gtest.h>

#include <future>

#include "auth/auth_errors.h"
#include "auth/state_tokens.h"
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

// The shortest key that is accepted: the same form with 11 bytes is refused.
constexpr const char* kGoodKey = "pv-123456789";  // 12 bytes
constexpr const char* kLoginBase = "https://console.example.com/login?redirect=%2Fpay%2Fapi-key";

struct Event {
  std::string name, json;
};

// Wires a real LoginState and HTTPClient to the test server, a key store in memory and one fake
// clock. The hooks only record what they are called with, and tests compare those records with the
// returned state, the stored key and the requests the server saw.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = ProductServer::Start(testing::ListenMode::Https, &why);
    ASSERT_TRUE(server) << why;
    api = std::make_unique<AccountAPI>(*server);
    api->AddKey(kGoodKey, "u-1", "Alice");
    // The first three of 40 characters are replaced by the prefix, so the key stays 40 bytes long.
    api->AddKey(std::string(40, 'k').replace(0, 3, "pv-"), "u-2", "Bob");
    make();
  }
  void TearDown() override {
    // The hooks capture the fixture and use mu and the lists, which are declared after state and
    // so would be destroyed before it. The state has to go here, while they still exist. The
    // server may be null if SetUp failed.
    state.reset();
    if (server) server->ReleaseHangs();
  }
  // Replaces the store, client, token store and login state but keeps the server, the clock and
  // everything recorded so far. A test that calls it repeatedly must clear the records itself.
  void make(std::optional<std::string> storedKey = std::nullopt, std::string loginBase = kLoginBase) {
    state.reset();
    store = std::make_shared<FakeCredentialStore>(storedKey);
    http::ClientOptions inner;
    // The test server's certificate is not in the system's trust list, so https to it works only
    // with this CA file.
    inner.extraCAFile = server->caFile();
    http = std::make_shared<HTTPClient>(store, server->httpsURL("/"), false, inner);
    LoginOptions o;
    o.http = http;
    o.loginBaseURL = std::move(loginBase);
    o.keyPrefix = "pv-";
    // The login state, its window and the state tokens share one clock, so a single Advance moves
    // all their time limits together.
    o.clock = clock;
    o.window = Context::WithClock(clock);
    stateTokens = std::make_shared<StateTokenStore>(kStateTokenTTL, clock);
    stateTokens->StartCleaner();
    o.stateTokens = stateTokens;
    // Hooks can run on background threads while the test reads the lists, hence the lock in each
    // of them.
    o.hooks.emit = [this](std::string_view n, std::string j) {
      std::lock_guard lk(mu);
      events.push_back({std::string(n), std::move(j)});
    };
    o.hooks.clearOfflineState = [this] { ++sideEffects; };
    // The address is recorded before the outcome is decided, so a failed attempt to open the
    // browser shows up in opened too.
    o.hooks.openBrowser = [this](std::string_view url) -> Status {
      std::lock_guard lk(mu);
      opened.emplace_back(url);
      if (!browserOpens) return Fail("no browser");
      return {};
    };
    // Builds a hook that appends its own name. The name is captured by value because the hook
    // outlives this call, and the shared list keeps the order across the three hooks.
    auto step = [this](const char* name) {
      return [this, name] {
        std::lock_guard lk(mu);
        steps.emplace_back(name);
      };
    };
    o.hooks.clearAccountDeviceProfile = step("clear account device name");
    o.hooks.stopFolderEngines = step("stop folder engines");
    o.hooks.startFolderHandshake = step("start folder handshake");
    state = std::make_unique<LoginState>(std::move(o));
  }
  std::vector<std::string> eventNames() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }
  // Takes the lock through eventNames, so it must not be called with mu held: the mutex is not
  // recursive.
  size_t count(std::string_view name) {
    size_t n = 0;
    for (const auto& e : eventNames()) n += e == name;
    return n;
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<ProductServer> server;
  std::unique_ptr<AccountAPI> api;
  std::shared_ptr<FakeCredentialStore> store;
  std::shared_ptr<HTTPClient> http;
  std::shared_ptr<StateTokenStore> stateTokens;
  std::unique_ptr<LoginState> state;
  std::mutex mu;
  std::vector<Event> events;
  std::vector<std::string> steps;  // the identity-change hooks in call order
  std::vector<std::string> opened;
  bool browserOpens = true;
  std::atomic<int> sideEffects{0};
};

TEST_F(LoginTest, KeysAndAttempts) {
  struct Case {
    const char* name;
    std::string key;
    Error want;  // empty: signed in
  };
  // Each refused key breaks one rule and keeps the others. The non-ASCII key has 11 + 2 = 13
  // bytes, so it is long enough and fails on its characters, and the longest has 3 + 4094 = 4097
  // bytes.
  const Case cases[] = {
      {"11 bytes", "pv-12345678", ErrInvalidAPIKey},
      {"12 bytes", kGoodKey, {}},
      {"blanks around are trimmed", std::string("  ") + kGoodKey + "\t", {}},
      {"a blank inside", "pv-1234 56789", ErrInvalidAPIKey},
      {"a dot", "pv-1234.56789", ErrInvalidAPIKey},
      {"a non-ASCII letter", "pv-12345678\xC3\xA9", ErrInvalidAPIKey},
      {"another prefix", "pk-123456789", ErrInvalidAPIKey},
      {"4,097 bytes", "pv-" + std::string(4094, 'a'), ErrInvalidAPIKey},
      {"unknown to the server", "pv-999999999", ErrInvalidAPIKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client and store for each case make the generation and the stored key start afresh.
    // The server is shared, so its request list is cleared separately.
    make();
    server->ClearRequests();
    auto id = state->BeginManualLogin();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 26u);
    auto info = state->LoginByApikey(c.key, *id);
    if (c.want) {
      ASSERT_FALSE(info);
      EXPECT_TRUE(info.error().Same(c.want)) << info.error().Message();
      // The unknown key is well formed, so only the server can refuse it. It is the one refused
      // case in which a request is expected.
      EXPECT_FALSE(store->key().has_value());
      // A key of the wrong form never leaves the machine.
      if (std::string_view(c.name) != "unknown to the server") {
        EXPECT_TRUE(server->Requests().empty());
      }
    } else {
      ASSERT_TRUE(info) << info.error().Message();
      EXPECT_EQ(*info, (MembershipInfo{true, "verified", "Alice", "pv-1****6789", "已登录", kLoginBase}));
      // For the key with blanks around it, this shows that the trimmed form is stored and not the
      // text as typed.
      EXPECT_EQ(store->key().value_or(""), kGoodKey);
      EXPECT_EQ(http->Generation(), 1u);
      EXPECT_EQ(eventNames(), (std::vector<std::string>{"auth_login_success", "auth_state_updated"}));
      // The account's nickname is no device name: the old account's name
      // goes and the folder handshake brings the new one.
      EXPECT_EQ(steps, (std::vector<std::string>{"clear account device name", "stop folder engines",
                                                 "start folder handshake"}));
    }
    // The attempt is used up either way.
    auto again = state->LoginByApikey(kGoodKey, *id);
    // The second try uses a valid key, so the refusal can only be due to the used id.
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Same(ErrLoginCancelled));
    std::lock_guard lk(mu);
    // The records survive make(), so without clearing them the next case would see these events
    // and steps again.
    events.clear();
    steps.clear();
  }
}

TEST_F(LoginTest, MaskedKeys) {
  // With 11 bytes nothing is shown. From 12 bytes the first and last four remain, so
  // "pv-123456789" gives "pv-1****6789". That still holds at 34 bytes, while a 40-byte key shows
  // its first eight.
  EXPECT_EQ(MaskAPIKey("pv-12345678"), "****");
  EXPECT_EQ(MaskAPIKey("pv-123456789"), "pv-1****6789");
  EXPECT_EQ(MaskAPIKey("pv-45678901234567890"), "pv-4****7890");  // 20 bytes
  EXPECT_EQ(MaskAPIKey(std::string(34, 'a').replace(0, 3, "pv-")), "pv-a****aaaa");
  EXPECT_EQ(MaskAPIKey("pv-abcdefghijklmnopqrstuvwxyz0123456789a"), "pv-abcde****789a");  // 40 bytes
}

TEST_F(LoginTest, StaleIdsAndLateKeys) {
  auto first = state->BeginManualLogin();
  auto second = state->BeginManualLogin();
  ASSERT_TRUE(first && second);
  state->CancelLogin(*first);  // old id: the current attempt stays
  auto stale = state->LoginByApikey(kGoodKey, *first);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Same(ErrLoginCancelled));
  // More than 8 s after it began, an attempt takes no key.
  clock->Advance(8s);
  auto late = state->LoginByApikey(kGoodKey, *second);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Same(ErrLoginCancelled));
  // Time counts from each attempt's own start, so a new one works at once without the clock being
  // moved.
  auto third = state->BeginManualLogin();
  ASSERT_TRUE(third);
  EXPECT_TRUE(state->LoginByApikey(kGoodKey, *third));
}

TEST_F(LoginTest, SignOutDuringVerificationWins) {
  // The delayed answer holds the verification open long enough for the sign-out to happen in the
  // middle of it.
  api->ScriptProfile(ScriptedResponse{.status = 200, .body = AccountAPI::ProfileBody("u-1", "Alice"),
                                      .delay = 400ms});
  auto id = state->BeginManualLogin();
  ASSERT_TRUE(id);
  auto login = std::async(std::launch::async, [&] { return state->LoginByApikey(kGoodKey, *id); });
  // Waits until the request has reached the server. Otherwise the sign-out could run before the
  // login had started, and the test would not cover the overlap.
  ASSERT_TRUE(server->WaitForRequests(1));
  ASSERT_TRUE(state->LogoutAuth());
  auto r = login.get();
  ASSERT_FALSE(r);
  // The server accepted the key, yet the login must fail: a success arriving after the sign-out
  // may not store the key or announce a login.
  EXPECT_TRUE(r.error().Same(ErrLoginCancelled)) << r.error().Message();
  EXPECT_FALSE(store->key().has_value());
  EXPECT_EQ(state->GetMembershipInfo().Status, "signed_out");
  EXPECT_EQ(count("auth_login_success"), 0u);
}

TEST_F(LoginTest, TwoExpiriesOneEvent) {
  auto id = state->BeginManualLogin();
  ASSERT_TRUE(id && state->LoginByApikey(kGoodKey, *id));
  const uint64_t g = http->Generation();
  // Both calls name the same generation, as when two requests with one key are refused. The first
  // ends that sign-in, and the second must find nothing left to expire.
  http->Expire(g);
  http->Expire(g);
  ASSERT_TRUE(Eventually([&] { return count("auth_expired") == 1; }));
  // The event count is final only when no task can add to it. The state goes first because it
  // shares ownership of the client, so resetting http afterwards releases the last reference.
  state.reset();  // joins
  http.reset();   // joins the client's hook tasks
  EXPECT_EQ(count("auth_expired"), 1u);
  EXPECT_FALSE(store->key().has_value());
}

TEST_F(LoginTest, ExpiryOfAnOlderGenerationChangesNothing) {
  auto id = state->BeginManualLogin();
  ASSERT_TRUE(id && state->LoginByApikey(kGoodKey, *id));
  // The first sign-in leads to generation 1, so 0 stands for an earlier identity, and its late
  // expiry must not sign out the current one.
  state->NotifyAuthExpiredAt(0);
  EXPECT_EQ(count("auth_expired"), 0u);
}

TEST_F(LoginTest, AfterShutdownNothingStarts) {
  state->Stop();
  auto id = state->BeginManualLogin();
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Same(ErrLoginCancelled));
  EXPECT_EQ(state->GetMembershipInfo().Status, "signed_out");
  // Nobody has signed in, yet the generation is 1, the same number that a first sign-in gives.
  EXPECT_EQ(http->Generation(), 1u);
  // The state tokens of browser login stopped with it.
  auto token = stateTokens->Issue();
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().Same(ErrStateTokensStopped));
}

TEST_F(LoginTest, TheKeyPageOpensOnlyAtTheSetAddress) {
  ASSERT_TRUE(state->OpenLoginKeyPage());
  browserOpens = false;
  auto failed = state->OpenLoginKeyPage();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Same(ErrBrowserNotOpened));
  // Without an address (a development run with no console here) nothing is opened.
  browserOpens = true;
  // The new login state still appends to the same opened list, so the final comparison covers both
  // phases.
  make(std::nullopt, "");
  auto none = state->OpenLoginKeyPage();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Same(ErrBrowserNotOpened));
  std::lock_guard lk(mu);
  // The two entries are the successful and the failed opening. The call without an address adds
  // none.
  EXPECT_EQ(opened, (std::vector<std::string>{kLoginBase, kLoginBase}));
}

// ---- the refreshed state ----

TEST_F(LoginTest, RefreshWithoutAKeyReportsSignedOut) {
  // The first call answers at once with "checking" and starts the refresh in the background.
  // WaitIdle lets that refresh finish, so the next call can show its result.
  auto first = state->GetMembershipInfo();
  EXPECT_EQ(first, (MembershipInfo{false, "checking", "", "", "正在确认登录状态", kLoginBase}));
  state->WaitIdle();
  EXPECT_EQ(state->GetMembershipInfo(), (MembershipInfo{false, "signed_out", "", "", "未登录", kLoginBase}));
  EXPECT_EQ(count("auth_state_updated"), 1u);
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(LoginTest, RefreshEveryThirtySecondsAndWhileOffline) {
  // The key is in the store before the state is built, as after a restart of a signed-in program.
  make(kGoodKey);
  state->GetMembershipInfo();
  state->WaitIdle();
  EXPECT_EQ(state->GetMembershipInfo().Status, "verified");
  EXPECT_EQ(api->ProfileRequests().size(), 1u);
  // 29 s after the check the result still counts as fresh, so the number of requests stays at 1.
  // One second more makes exactly 30 s, and the next call refreshes.
  clock->Advance(29s);
  state->GetMembershipInfo();
  state->WaitIdle();
  EXPECT_EQ(api->ProfileRequests().size(), 1u);
  clock->Advance(1s);
  api->ScriptProfile(ScriptedResponse{.status = 500});
  state->GetMembershipInfo();
  state->WaitIdle();
  auto offline = state->GetMembershipInfo();  // starts another: offline is always due
  // A server error is no refusal of the key: the user stays signed in, with the name and masked
  // key known from the last good check.
  EXPECT_EQ(offline, (MembershipInfo{true, "offline", "Alice", "pv-1****6789", "暂时无法确认登录状态", kLoginBase}));
  state->WaitIdle();
  // The three requests are the first check, the one at 30 s that failed, and the one started by
  // reading the offline state with no time passed.
  EXPECT_EQ(api->ProfileRequests().size(), 3u);
}

TEST_F(LoginTest, LateVerifiedAfterSignOutIsDropped) {
  make(kGoodKey);
  api->ScriptProfile(ScriptedResponse{.status = 200, .body = AccountAPI::ProfileBody("u-1", "Alice"),
                                      .delay = 400ms});
  state->GetMembershipInfo();
  // The refresh must be under way before the sign-out, so that its "verified" answer arrives late
  // and has to be dropped.
  ASSERT_TRUE(server->WaitForRequests(1));
  ASSERT_TRUE(state->LogoutAuth());
  state->WaitIdle();
  EXPECT_EQ(state->GetMembershipInfo().Status, "signed_out");
  // Only the sign-out's update.
  EXPECT_EQ(count("auth_state_updated"), 1u);
}

TEST_F(LoginTest, UnauthorizedRefreshSignsOutOnce) {
  // This key was never added to the account API, so the server refuses it although its form is
  // valid.
  make("pv-revoked-key-1");
  state->GetMembershipInfo();
  ASSERT_TRUE(Eventually([&] { return count("auth_expired") == 1; }));
  state->WaitIdle();
  EXPECT_EQ(state->GetMembershipInfo().Status, "signed_out");
  EXPECT_FALSE(store->key().has_value());
  // Further reads must not send requests, since the expiry removed the key. The final count of one
  // profile request confirms it.
  for (int i = 0; i < 3; ++i) state->GetMembershipInfo();
  // State and client are joined before counting, so a second expiry event still on its way would
  // be included.
  state.reset();
  http.reset();
  EXPECT_EQ(count("auth_expired"), 1u);
  EXPECT_EQ(api->ProfileRequests().size(), 1u);
}

}  // namespace
}  // namespace pelorvane::auth
