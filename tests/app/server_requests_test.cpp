#include "app/server_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "support/product_server.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pelorvane::testing::ListenMode;
using pelorvane::testing::ProductServer;
using ::testing::Contains;
using ::testing::HasSubstr;

TEST(Feedback, ContactRules) {
  struct Case {
    std::string contact, content, want;  // want empty: accepted
  };
  const std::string empty(kFeedbackEmptyText), bad(kFeedbackContactText);
  for (const auto& c : std::vector<Case>{
           {"", "text", empty},
           {"not a contact", "", empty},  // emptiness is checked first
           {"", "", empty},
           {"user@example.com", "text", ""},
           {"a.b_c%d+e-f@mail-1.example.cn", "text", ""},
           {"user@example.c", "text", bad},
           {" user@example.com", "text", bad},
           {"user@example.com ", "text", bad},
           {"user@example.com\n", "text", bad},
           {"13812345678", "text", ""},
           {"19912345678", "text", ""},
           {"12812345678", "text", bad},
           {"+8613812345678", "text", bad},
           {"1381234567", "text", bad},
           {"138123456789", "text", bad},
           {"１3812345678", "text", bad},
       }) {
    Status st = ValidateFeedback(c.contact, c.content);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.contact;
    } else {
      ASSERT_FALSE(st) << c.contact;
      EXPECT_EQ(st.error().Message(), c.want) << c.contact;
    }
  }
  EXPECT_EQ(EncodeFeedback("a@b.cn", "hi <3", "cid", ""),
            R"({"contact":"a@b.cn","content":"hi \u003c3","clientID":"cid","groupKey":""})");
}

TEST(ServerAnswers, Decoding) {
  auto v = DecodeVersionInfo(R"({"latestVersion":"3.0.0","forceUpdate":true,"extra":1,"minVersion":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->latestVersion, "3.0.0");
  EXPECT_TRUE(v->forceUpdate);
  EXPECT_EQ(v->minVersion, "");
  EXPECT_FALSE(DecodeVersionInfo(R"({"forceUpdate":"yes"})"));
  EXPECT_FALSE(DecodeVersionInfo("[]"));
  EXPECT_FALSE(DecodeVersionInfo(std::string(kMaxVersionInfoBytes + 1, ' ')));

  auto n = DecodeNotices(R"([{"id":7,"title":"t","content":"c","createdAt":"2024-01-01"},{}])");
  ASSERT_TRUE(n);
  ASSERT_EQ(n->size(), 2u);
  EXPECT_EQ((*n)[0].id, 7);
  EXPECT_EQ((*n)[0].createdAt, "2024-01-01");
  EXPECT_EQ(ToJson((*n)[1]).dump(), R"({"id":0,"title":"","content":"","createdAt":""})");
  EXPECT_TRUE(DecodeNotices("null").value().empty());
  EXPECT_FALSE(DecodeNotices(R"([{"id":1.5}])"));
  EXPECT_FALSE(DecodeNotices(R"({"id":1})"));
}

class ServerRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = ProductServer::Start(ListenMode::Both, &why);
    ASSERT_TRUE(server) << why;
  }
  ProductServerRequests requests(Duration timeout = 5s, std::string version = "2.11.29") {
    ProductServerOptions o;
    o.http.extraCAFile = server->caFile();
    o.versionTimeout = o.noticesTimeout = o.feedbackTimeout = timeout;
    o.stdErr = [this](std::string_view l) {
      std::lock_guard lk(mu);
      errLines.emplace_back(l);
    };
    return ProductServerRequests(server->hostPort(), std::move(version), o);
  }
  std::vector<std::string> stderrLines() {
    std::lock_guard lk(mu);
    return errLines;
  }
  std::unique_ptr<ProductServer> server;
  Context ctx;
  std::mutex mu;
  std::vector<std::string> errLines;
};

TEST_F(ServerRequestsTest, VersionCheckOverPlainHTTP) {
  server->Respond("/api/version", {.body = R"({"latestVersion":"3.1.0","minVersion":"2.0.0","forceUpdate":true})"});
  auto v = requests(5s, "2.11.29+dev 1").CheckVersion(ctx);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->latestVersion, "3.1.0");
  auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].scheme, "http");
  EXPECT_EQ(reqs[0].target, "/api/version?version=2.11.29%2Bdev%201");
  EXPECT_THAT(stderrLines(), Contains("Version check: current=2.11.29+dev 1, latest=3.1.0, force=true"));
}

TEST_F(ServerRequestsTest, ErrorStatusIsFinalForVersionAndFeedback) {
  server->Respond("/api/version", {.status = 500, .body = "maintenance"});
  server->Respond("/feedback", {.status = 400, .body = "bad contact"});
  auto v = requests().CheckVersion(ctx);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "server returned error: maintenance");
  auto f = requests().SubmitFeedback(ctx, "a@b.cn", "hello", "cid", "room");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "server returned error: bad contact");
  EXPECT_TRUE(server->RequestsTo("/api/version", "https").empty());
  EXPECT_TRUE(server->RequestsTo("/feedback", "https").empty());
}

TEST_F(ServerRequestsTest, NoPlainAnswerFallsBackToHTTPS) {
  server->SetMode(ListenMode::Https);
  auto r = requests();
  auto v = r.CheckVersion(ctx);
  ASSERT_TRUE(v) << v.error().Message();
  auto f = r.SubmitFeedback(ctx, "13812345678", "内容", "client-1", "room-key");
  ASSERT_TRUE(f) << f.error().Message();
  auto n = r.GetNotices(ctx);
  ASSERT_TRUE(n) << n.error().Message();
  for (const char* path : {"/api/version", "/feedback", "/api/notices"}) {
    auto reqs = server->RequestsTo(path);
    ASSERT_EQ(reqs.size(), 1u) << path;
    EXPECT_EQ(reqs[0].scheme, "https") << path;
  }
  auto body = json::parse(server->RequestsTo("/feedback")[0].body);
  EXPECT_EQ(body, json({{"contact", "13812345678"}, {"content", "内容"}, {"clientID", "client-1"}, {"groupKey", "room-key"}}));
  EXPECT_EQ(server->RequestsTo("/feedback")[0].Header("Content-Type").value_or(""), "application/json");
  auto lines = stderrLines();
  EXPECT_THAT(lines, Contains(HasSubstr("HTTP version check failed, trying HTTPS: ")));
  EXPECT_THAT(lines, Contains(HasSubstr("HTTP feedback failed, trying HTTPS: ")));
  EXPECT_THAT(lines, Contains("Feedback sent via HTTP successfully"));
}

TEST_F(ServerRequestsTest, NoticesRetryOverHTTPSAfterAnyFailure) {
  server->Respond("/api/notices", {.status = 500}, "http");
  server->Respond("/api/notices", {.body = R"([{"id":1,"title":"公告","content":"c","createdAt":"x"}])"}, "https");
  auto n = requests().GetNotices(ctx);
  ASSERT_TRUE(n) << n.error().Message();
  ASSERT_EQ(n->size(), 1u);
  EXPECT_EQ((*n)[0].title, "公告");

  server->Respond("/api/notices", {.body = "not json"}, "http");
  server->Respond("/api/notices", {.status = 503}, "https");
  auto failed = requests().GetNotices(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "server error: 503");
  EXPECT_EQ(server->RequestsTo("/api/notices").size(), 4u);
}

TEST_F(ServerRequestsTest, HangingServerCostsTwoTimeOuts) {
  server->Respond("/api/version", {.hang = true});
  // The time-out also covers connecting and the TLS handshake: long enough
  // that both requests reach the server on a slow, busy machine.
  const auto timeout = 3s;
  const auto start = std::chrono::steady_clock::now();
  auto v = requests(timeout).CheckVersion(ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().Message(), HasSubstr("failed to check version: "));
  EXPECT_TRUE(errors::Is(v.error(), http::ErrTimeout));
  EXPECT_GE(took, 2 * timeout);
  EXPECT_EQ(server->RequestsTo("/api/version", "http").size(), 1u);
  EXPECT_EQ(server->RequestsTo("/api/version", "https").size(), 1u);
  server->ReleaseHangs();
}

TEST_F(ServerRequestsTest, OversizedAndUndecodableAnswers) {
  server->Respond("/api/version", {.body = std::string(kMaxVersionInfoBytes + 1, 'x')});
  auto big = requests().CheckVersion(ctx);
  ASSERT_FALSE(big);
  EXPECT_TRUE(errors::Is(big.error(), http::ErrResponseTooLarge));
  EXPECT_TRUE(server->RequestsTo("/api/version", "https").empty());

  server->Respond("/api/version", {.body = R"({"latestVersion":5})"});
  auto bad = requests().CheckVersion(ctx);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr("failed to decode version info: "));
}

}  // namespace
}  // namespace pelorvane::app
