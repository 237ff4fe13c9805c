// A real client signs in with an API key against the account double: the
// state survives a restart, a key the server rejects later ends in
// "auth_expired", a sign-out survives a restart, and the key appears in no
// log line or event.
#include "client_process.h"
#include "support/account_api.h"
#include "support/eventually.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::ClientProcess;
using nlohmann::json;

constexpr const char* kKey = "pv-e2e-account-key-0123456789";

json info(ClientProcess& c) { return c.call("GetMembershipInfo").value("result", json::object()); }
// The state once the account service is up (before, the record has no login address).
std::string status(ClientProcess& c) {
  json i = info(c);
  return i.value("loginBase", "").empty() ? std::string() : i.value("status", "");
}

TEST(AccountLogin, SignInSurvivesRestartExpiresAndSignsOut) {
  std::string why;
  auto server = testing::ProductServer::Start(testing::ListenMode::Both, &why);
  ASSERT_TRUE(server) << why;
  testing::AccountAPI api(*server);
  api.AddKey(kKey, "u-e2e", "E2E User");
  testing::TempDir dir;
  std::string logs;
  auto start = [&](std::unique_ptr<ClientProcess>& c) {
    c = std::make_unique<ClientProcess>(server->hostPort(), server->caFile(), dir.path() / "a");
    ASSERT_TRUE(c->started());
    ASSERT_TRUE(c->waitForShell(30s)) << c->output();
    c->watchEvents();
  };
  std::unique_ptr<ClientProcess> c;
  start(c);
  ASSERT_TRUE(testing::Eventually([&] { return status(*c) == "signed_out"; }, 30s)) << c->output();
  json id = c->beginManualLogin();
  ASSERT_TRUE(id.contains("result")) << id.dump();
  json signedIn = c->call("LoginByApikey", {std::string("  ") + kKey + " ", id["result"]});
  ASSERT_TRUE(signedIn.contains("result")) << signedIn.dump() << c->output();
  EXPECT_EQ(signedIn["result"].value("status", ""), "verified");
  EXPECT_EQ(signedIn["result"].value("nickname", ""), "E2E User");
  EXPECT_EQ(signedIn["result"].value("masked", ""), "pv-e****6789");
  ASSERT_TRUE(testing::Eventually([&] { return c->eventsText().find("auth_login_success") != std::string::npos; }, 30s));
  logs += c->output() + c->eventsText();

  // A restart verifies the stored key again, unasked: a page's first read
  // may come before the account service is up, and it hears of the outcome.
  c.reset();
  const size_t verifiedBefore = api.ProfileRequests().size();
  start(c);
  ASSERT_TRUE(testing::Eventually([&] { return api.ProfileRequests().size() > verifiedBefore; }, 30s)) << c->output();
  ASSERT_TRUE(testing::Eventually([&] { return status(*c) == "verified"; }, 30s)) << c->output();
  logs += c->output() + c->eventsText();

  // The server rejects the key: a refresh expires the session. The start's
  // own check (it may end before the event stream is watched) finds the
  // server failing; the next read, which checks again, meets the rejection.
  c.reset();
  api.ScriptProfile(testing::ScriptedResponse{.status = 500, .body = "{}"});
  start(c);
  ASSERT_TRUE(testing::Eventually([&] { return status(*c) == "offline"; }, 30s)) << c->output();
  api.ScriptProfile(testing::ScriptedResponse{.status = 401, .body = "{}"});
  ASSERT_TRUE(testing::Eventually(
      [&] {
        (void)status(*c);
        return c->eventsText().find("auth_expired") != std::string::npos;
      },
      60s))
      << c->output();
  ASSERT_TRUE(testing::Eventually([&] { return status(*c) == "signed_out"; }, 30s));
  logs += c->output() + c->eventsText();

  // Signed in again and signed out: the sign-out survives a restart.
  api.ScriptProfile(std::nullopt);
  id = c->call("BeginManualLogin");
  ASSERT_TRUE(c->call("LoginByApikey", {kKey, id["result"]}).contains("result")) << c->output();
  ASSERT_TRUE(c->call("LogoutAuth").contains("result")) << c->output();
  EXPECT_EQ(status(*c), "signed_out");
  logs += c->output() + c->eventsText();
  c.reset();
  const size_t requestsBefore = api.ProfileRequests().size();
  start(c);
  ASSERT_TRUE(testing::Eventually([&] { return status(*c) == "signed_out"; }, 30s)) << c->output();
  EXPECT_EQ(api.ProfileRequests().size(), requestsBefore);  // no key left to verify
  logs += c->output() + c->eventsText();

  EXPECT_EQ(logs.find(kKey), std::string::npos);
  EXPECT_EQ(logs.find("pv-e2e-account-key"), std::string::npos);
}

}  // namespace
}  // namespace pelorvane
