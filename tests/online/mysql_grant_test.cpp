#include "online/mysql_grant.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "support/product_server.h"
#include "support/test_certs.h"

namespace pelorvane::online {
namespace {

using testing::ProductServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;

constexpr int64_t kNow = 1700000000;
const std::string kAttempt = "0123456789abcdef0123456789abcdef";

OnlineMySQLGrant goodGrant(std::string_view role = kMySQLRoleSender) {
  OnlineMySQLGrant g;
  g.Host = "db.example.com";
  g.Port = 3306;
  g.Database = "pv_attempt_1";
  g.Username = std::string(role == kMySQLRoleSender ? "pvow_" : "pvor_") + "0123456789abcdef01234567";
  g.Password = "secret";
  g.Expires = kNow + 600;
  g.Attempt = kAttempt;
  g.Role = std::string(role);
  return g;
}

std::string longHost(size_t n) {
  std::string h;
  while (h.size() < n) {
    if (!h.empty()) h += ".";
    h += std::string(std::min<size_t>(63, n - h.size()), 'a');
  }
  return h;
}

TEST(MySQLGrantTest, Validity) {
  struct Case {
    const char* name;
    std::function<void(OnlineMySQLGrant&)> change;
    std::string_view role;
    bool valid;
  };
  const Case cases[] = {
      {"as granted", [](auto&) {}, kMySQLRoleSender, true},
      {"receiver", [](auto& g) { g = goodGrant(kMySQLRoleReceiver); }, kMySQLRoleReceiver, true},
      {"expires at the longest lifetime", [](auto& g) { g.Expires = kNow + 7260; }, kMySQLRoleSender, true},
      {"expires one second later", [](auto& g) { g.Expires = kNow + 7261; }, kMySQLRoleSender, false},
      {"expires now", [](auto& g) { g.Expires = kNow; }, kMySQLRoleSender, false},
      {"expired", [](auto& g) { g.Expires = kNow - 1; }, kMySQLRoleSender, false},
      {"sender user for the receiver", [](auto& g) { g.Role = "receiver"; }, kMySQLRoleReceiver, false},
      {"receiver user for the sender", [](auto& g) { g.Username[3] = 'r'; }, kMySQLRoleSender, false},
      {"upper-case hex in the user", [](auto& g) { g.Username = "pvow_0123456789ABCDEF01234567"; },
       kMySQLRoleSender, false},
      {"user one digit short", [](auto& g) { g.Username.pop_back(); }, kMySQLRoleSender, false},
      {"password of 512", [](auto& g) { g.Password = std::string(512, 'p'); }, kMySQLRoleSender, true},
      {"password of 513", [](auto& g) { g.Password = std::string(513, 'p'); }, kMySQLRoleSender, false},
      {"empty password", [](auto& g) { g.Password.clear(); }, kMySQLRoleSender, false},
      {"host of 253", [](auto& g) { g.Host = longHost(253); }, kMySQLRoleSender, true},
      {"host of 254", [](auto& g) { g.Host = longHost(254); }, kMySQLRoleSender, false},
      {"IPv4 host", [](auto& g) { g.Host = "192.0.2.7"; }, kMySQLRoleSender, true},
      {"IPv6 host", [](auto& g) { g.Host = "2001:db8::7"; }, kMySQLRoleSender, true},
      {"bracketed IPv6 host", [](auto& g) { g.Host = "[2001:db8::7]"; }, kMySQLRoleSender, false},
      {"label with a leading hyphen", [](auto& g) { g.Host = "-db.example.com"; }, kMySQLRoleSender, false},
      {"label of 64", [](auto& g) { g.Host = std::string(64, 'a') + ".com"; }, kMySQLRoleSender, false},
      {"underscore in the host", [](auto& g) { g.Host = "db_1.example.com"; }, kMySQLRoleSender, false},
      {"empty host", [](auto& g) { g.Host.clear(); }, kMySQLRoleSender, false},
      {"port 0", [](auto& g) { g.Port = 0; }, kMySQLRoleSender, false},
      {"port 65535", [](auto& g) { g.Port = 65535; }, kMySQLRoleSender, true},
      {"port 65536", [](auto& g) { g.Port = 65536; }, kMySQLRoleSender, false},
      {"database with a hyphen", [](auto& g) { g.Database = "pv-1"; }, kMySQLRoleSender, false},
      {"database of 64", [](auto& g) { g.Database = std::string(64, 'd'); }, kMySQLRoleSender, true},
      {"database of 65", [](auto& g) { g.Database = std::string(65, 'd'); }, kMySQLRoleSender, false},
      {"another attempt", [](auto& g) { g.Attempt = "f123456789abcdef0123456789abcdef"; }, kMySQLRoleSender, false},
      {"another role", [](auto& g) { g.Role = "receiver"; }, kMySQLRoleSender, false},
      {"caPEM of 32,769", [](auto& g) { g.CAPEM = std::string(32769, 'x'); }, kMySQLRoleSender, false},
  };
  for (const auto& c : cases) {
    OnlineMySQLGrant g = goodGrant();
    c.change(g);
    EXPECT_EQ(g.Valid(kAttempt, c.role, kNow), c.valid) << c.name;
  }
  EXPECT_FALSE(goodGrant().Valid(kAttempt.substr(1), kMySQLRoleSender, kNow));
  OnlineMySQLGrant odd = goodGrant();
  odd.Role = "observer";
  odd.Username = "pvor_0123456789abcdef01234567";
  EXPECT_FALSE(odd.Valid(kAttempt, "observer", kNow));
}

TEST(MySQLGrantTest, AddressBracketsIPv6) {
  OnlineMySQLGrant g = goodGrant();
  EXPECT_EQ(OnlineMySQLAddress(g), "db.example.com:3306");
  g.Host = "2001:db8::7";
  EXPECT_EQ(OnlineMySQLAddress(g), "[2001:db8::7]:3306");
  g.Host = "192.0.2.7";
  EXPECT_EQ(OnlineMySQLAddress(g), "192.0.2.7:3306");
}

TEST(MySQLGrantTest, RequestChecks) {
  const std::string token = Base64RawURLEncode(ByteView(Bytes(32, 0xab)));
  struct Case {
    std::string baseURL, attempt, role, token;
    bool ok;
  };
  const Case cases[] = {
      {"https://transfer.example.com", kAttempt, "sender", token, true},
      {"https://transfer.example.com:8443", kAttempt, "receiver", token, true},
      {"https://[2001:db8::1]:8443", kAttempt, "sender", token, true},
      {"https://127.0.0.1", "0123456789ABCDEF0123456789ABCDEF", "sender", token, true},
      {"https://transfer.example.com/", kAttempt, "sender", token, false},
      {"https://transfer.example.com/api", kAttempt, "sender", token, false},
      {"https://transfer.example.com?", kAttempt, "sender", token, false},
      {"https://transfer.example.com#top", kAttempt, "sender", token, false},
      {"https://user@transfer.example.com", kAttempt, "sender", token, false},
      {"http://transfer.example.com", kAttempt, "sender", token, false},
      {"https://", kAttempt, "sender", token, false},
      {"https://:443", kAttempt, "sender", token, false},
      {"https:transfer.example.com", kAttempt, "sender", token, false},
      {"https://transfer.example.com:http", kAttempt, "sender", token, false},
      {"https://[2001:db8::1", kAttempt, "sender", token, false},
      {"https://transfer.example.com", kAttempt.substr(1), "sender", token, false},
      {"https://transfer.example.com", kAttempt + "0", "sender", token, false},
      {"https://transfer.example.com", "0123456789abcdef0123456789abcdeg", "sender", token, false},
      {"https://transfer.example.com", kAttempt, "sender", token + "=", false},
      {"https://transfer.example.com", kAttempt, "sender", Base64URLEncode(ByteView(Bytes(32, 0xab))), false},
      {"https://transfer.example.com", kAttempt, "sender", Base64RawURLEncode(ByteView(Bytes(31, 1))), false},
      {"https://transfer.example.com", kAttempt, "sender", Base64RawURLEncode(ByteView(Bytes(33, 1))), false},
      {"https://transfer.example.com", kAttempt, "sender", token.substr(0, 42) + "x", false},  // stray low bits
      {"https://transfer.example.com", kAttempt, "sender", "+/" + token.substr(2), false},
      {"https://transfer.example.com", kAttempt, "observer", token, false},
  };
  for (const auto& c : cases) {
    auto st = CheckOnlineMySQLGrantRequest(c.baseURL, c.attempt, c.role, c.token);
    EXPECT_EQ(st.has_value(), c.ok) << c.baseURL << " " << c.attempt << " " << c.role << " " << c.token;
    if (!st) {
      EXPECT_EQ(st.error().Message(), "transfer authorization unavailable");
    }
  }
}

TEST(MySQLGrantTest, DecodeBody) {
  auto g = DecodeOnlineMySQLGrant(
      R"({"host":"db.example.com","port":3306,"database":"pv_1","username":"pvow_0123456789abcdef01234567",)"
      R"("password":"pw","expires_unix":1700000600,"attempt_id":"0123456789abcdef0123456789abcdef",)"
      R"("role":"sender","caPEM":"","later":true})");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->Port, 3306);
  EXPECT_EQ(g->Password, "pw");
  EXPECT_TRUE(g->Valid(kAttempt, "sender", kNow));
  for (std::string bad : {std::string("[]"), std::string(R"({"port":"3306"})"), std::string(R"({"port":3306.5})"),
                          std::string(R"({"host":7})"), std::string(R"({"expires_unix":1e30})"), std::string("{"),
                          R"({"host":")" + std::string(kMaxMySQLGrantBytes, 'a') + R"("})"}) {
    auto d = DecodeOnlineMySQLGrant(bad);
    ASSERT_FALSE(d) << bad.substr(0, 40);
    EXPECT_EQ(d.error().Message(), "transfer authorization unavailable");
  }
}

class MySQLCATest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testing::MakeTestCertificates();
    ASSERT_TRUE(c);
    certs_ = *c;
    auto d = testing::MakeTestCertificates();
    ASSERT_TRUE(d);
    otherCA_ = d->caCert;
  }
  testing::TestCertificates certs_;
  std::string otherCA_;
};

TEST_F(MySQLCATest, OnlyCertificateAuthorities) {
  std::string ca = certs_.caCert;
  std::string withHeader = ca;
  withHeader.insert(withHeader.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  struct Case {
    const char* name;
    std::string text;
    size_t count;  // 0: refused
  };
  const Case cases[] = {
      {"one CA", ca, 1},
      {"two CAs with blanks around", "\n  " + ca + "\n\n" + otherCA_ + "  \n", 2},
      {"a server certificate", certs_.serverCert, 0},
      {"a CA and a server certificate", ca + certs_.serverCert, 0},
      {"a private key", certs_.serverKey, 0},
      {"a PEM header", withHeader, 0},
      {"text before the block", "junk\n" + ca, 0},
      {"text after the block", ca + "junk\n", 0},
      {"only blanks", " \n\t ", 0},
      {"empty", "", 0},
      {"cut short", ca.substr(0, ca.size() / 2), 0},
      {"over 32,768", ca + std::string(kMaxMySQLCAPEMChars, ' '), 0},
  };
  for (const auto& c : cases) {
    auto r = ParseOnlineMySQLCAs(c.text);
    if (c.count == 0) {
      EXPECT_FALSE(r) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->size(), c.count) << c.name;
    }
  }
}

TEST_F(MySQLCATest, PrivateBundleRemovedAfterwards) {
  std::string path, dir;
  {
    auto t = OnlineMySQLTrust::Make(certs_.caCert);
    ASSERT_TRUE(t);
    path = (*t)->caFile();
    ASSERT_NE(path, SystemRootsFile());
    dir = std::filesystem::path(path).parent_path().string();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The system's roots come first, our authority after them.
    size_t at = text.find(certs_.caCert);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(dir));

  auto plain = OnlineMySQLTrust::Make("");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->caFile(), SystemRootsFile());
  EXPECT_FALSE(OnlineMySQLTrust::Make(certs_.serverCert));
}

// ---- the exchange against the product server double ----

class MySQLGrantExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = ProductServer::Start(testing::ListenMode::Https, &why);
    ASSERT_TRUE(server_) << why;
    token_ = Base64RawURLEncode(ByteView(Bytes(32, 0x5c)));
    base_ = "https://127.0.0.1:" + std::to_string(server_->port());
    options_.extraCAFile = server_->caFile();
  }

  std::string grantJSON(int64_t expiresIn = 600) const {
    nlohmann::json j = {{"host", "127.0.0.1"},
                        {"port", 3306},
                        {"database", "pv_1"},
                        {"username", "pvor_0123456789abcdef01234567"},
                        {"password", "grant-password"},
                        {"expires_unix", Clock::Real()->UnixSeconds() + expiresIn},
                        {"attempt_id", kAttempt},
                        {"role", "receiver"}};
    return j.dump();
  }

  std::string path() const { return "/api/transfer/mysql/grant/" + kAttempt; }

  Result<OnlineMySQLGrant> exchange() {
    return ExchangeOnlineMySQLGrant(Context::Background(), base_, kAttempt, kMySQLRoleReceiver, token_, options_);
  }

  std::unique_ptr<ProductServer> server_;
  std::string token_, base_;
  OnlineMySQLGrantOptions options_;
};

TEST_F(MySQLGrantExchangeTest, PostsTheBearerTokenAndTakesAValidGrant) {
  server_->ServeMySQLGrant(kAttempt, token_, grantJSON());
  auto g = exchange();
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->Username, "pvor_0123456789abcdef01234567");
  EXPECT_EQ(g->Password, "grant-password");
  auto reqs = server_->RequestsTo(path());
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + token_);
  EXPECT_TRUE(reqs[0].body.empty());
}

TEST_F(MySQLGrantExchangeTest, RefusedAnswers) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
  };
  ScriptedResponse redirect;
  redirect.status = 307;
  redirect.headers = {{"Location", base_ + "/elsewhere"}};
  ScriptedResponse tooLong;
  tooLong.body = grantJSON();
  tooLong.body.insert(tooLong.body.size() - 1, ",\"pad\":\"" + std::string(kMaxMySQLGrantBytes, 'x') + "\"");
  ScriptedResponse chunkedTooLong = tooLong;
  chunkedTooLong.chunked = true;
  ScriptedResponse expired;
  expired.body = grantJSON(-1);
  ScriptedResponse tooLate;
  tooLate.body = grantJSON(7300);
  ScriptedResponse serverError;
  serverError.status = 500;
  serverError.body = grantJSON();
  ScriptedResponse notJSON;
  notJSON.body = "<html></html>";
  const Case cases[] = {{"redirect", redirect},       {"body over 48 KiB", tooLong},
                        {"chunked over 48 KiB", chunkedTooLong}, {"expired grant", expired},
                        {"grant too long-lived", tooLate}, {"status 500", serverError},
                        {"not JSON", notJSON}};
  for (const auto& c : cases) {
    server_->ClearRequests();
    server_->Respond(path(), c.answer, "https");
    auto g = exchange();
    ASSERT_FALSE(g) << c.name;
    EXPECT_EQ(g.error().Message(), "transfer authorization unavailable") << c.name;
    EXPECT_EQ(server_->RequestsTo(path()).size(), 1u) << c.name;
  }
  EXPECT_TRUE(server_->RequestsTo("/elsewhere").empty());
}

TEST_F(MySQLGrantExchangeTest, ATransportFailureIsRetriedOnce) {
  for (int drops : {1, 2}) {
    server_->ClearRequests();
    auto seen = std::make_shared<std::atomic<int>>(0);
    std::string body = grantJSON();
    server_->Route(
        path(),
        [seen, drops, body](const RecordedRequest&) {
          ScriptedResponse r;
          if (seen->fetch_add(1) < drops) {
            r.drop = true;
          } else {
            r.body = body;
          }
          return r;
        },
        "https");
    auto g = exchange();
    EXPECT_EQ(g.has_value(), drops == 1) << drops;
    EXPECT_EQ(server_->RequestsTo(path()).size(), 2u) << drops;
  }
}

TEST_F(MySQLGrantExchangeTest, NothingIsSentForBadInputs) {
  server_->ServeMySQLGrant(kAttempt, token_, grantJSON());
  auto ctx = Context::Background();
  EXPECT_FALSE(ExchangeOnlineMySQLGrant(ctx, base_ + "/", kAttempt, "receiver", token_, options_));
  EXPECT_FALSE(ExchangeOnlineMySQLGrant(ctx, base_, kAttempt, "receiver", token_ + "=", options_));
  EXPECT_FALSE(ExchangeOnlineMySQLGrant(ctx, base_, kAttempt.substr(1), "receiver", token_, options_));
  EXPECT_FALSE(ExchangeOnlineMySQLGrant(ctx, base_, kAttempt, "both", token_, options_));
  EXPECT_TRUE(server_->Requests().empty());
  // The service's user is the receiver's: a sender may not take it.
  auto g = ExchangeOnlineMySQLGrant(ctx, base_, kAttempt, "sender", token_, options_);
  EXPECT_FALSE(g);
  // Without the test authority the server is not trusted.
  EXPECT_FALSE(ExchangeOnlineMySQLGrant(ctx, base_, kAttempt, "receiver", token_));
}

}  // namespace
}  // namespace pelorvane::online
