#include "online/mysql_parts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "support/mariadb_server.h"
#include "support/product_server.h"

namespace pelorvane::online {
namespace {

using testing::MariaDbAttempt;
using testing::MariaDbServer;

// Part i of a test file: n bytes that differ per part.
Bytes partBytes(int64_t index, size_t n) {
  Bytes b(n);
  uint64_t x = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(index + 1);
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b[i] = static_cast<uint8_t>(x);
  }
  return b;
}

class MySQLPartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MariaDbServer::Available()) GTEST_SKIP() << "mariadbd is not installed";
    std::string why;
    server_ = testing::SharedMariaDbServer(&why);
    ASSERT_TRUE(server_) << why;
    auto a = server_->CreateAttempt();
    ASSERT_TRUE(a) << a.error().Message();
    attempt_ = *a;
  }

  OnlineMySQLGrant grant(std::string_view role, std::string host = "127.0.0.1") const {
    OnlineMySQLGrant g;
    g.Host = std::move(host);
    g.Port = server_->port();
    g.Database = attempt_.database;
    bool sender = role == kMySQLRoleSender;
    g.Username = sender ? attempt_.senderUser : attempt_.receiverUser;
    g.Password = sender ? attempt_.senderPassword : attempt_.receiverPassword;
    g.Expires = Clock::Real()->UnixSeconds() + 3600;
    g.Attempt = attempt_.attemptID;
    g.Role = std::string(role);
    g.CAPEM = server_->caPEM();
    return g;
  }

  std::unique_ptr<OnlineMySQLParts> open(std::string_view role, std::string host = "127.0.0.1") const {
    auto g = grant(role, std::move(host));
    EXPECT_TRUE(g.Valid(attempt_.attemptID, role, Clock::Real()->UnixSeconds()));
    auto s = OnlineMySQLParts::Open(Context::Background(), g);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  static Bytes sealedOf(int64_t index, int64_t plain) {
    return partBytes(index, static_cast<size_t>(plain + kPartOverhead));
  }

  MariaDbServer* server_ = nullptr;
  MariaDbAttempt attempt_;
};

TEST_F(MySQLPartsTest, FiftyMiBFromSenderToReceiver) {
  constexpr int64_t kParts = 25;  // 25 x 2 MiB
  auto sender = open(kMySQLRoleSender);
  auto receiver = open(kMySQLRoleReceiver);
  ASSERT_TRUE(sender && receiver);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::minutes(5));
  ScopedCancel guard(cancel);

  std::atomic<int64_t> sent{0};
  Status sendResult = Ok();
  std::thread up([&] {
    for (int64_t i = 0; i < kParts; i++) {
      Bytes part = sealedOf(i, kMySQLPartSize);
      if (auto st = sender->put(ctx, i, ByteView(part), [&](int64_t n) { sent += n; }); !st) {
        sendResult = st;
        return;
      }
    }
    sendResult = sender->waitDelivered(ctx);
  });

  int64_t received = 0;
  for (int64_t i = 0; i < kParts; i++) {
    auto got = receiver->get(ctx, i, kMySQLPartSize, [&](int64_t n) { received += n; });
    ASSERT_TRUE(got) << i << ": " << got.error().Message();
    ASSERT_EQ(*got, sealedOf(i, kMySQLPartSize)) << i;
    ASSERT_TRUE(receiver->ack(ctx, i)) << i;
  }
  ASSERT_TRUE(receiver->complete(ctx));
  up.join();
  ASSERT_TRUE(sendResult) << sendResult.error().Message();
  EXPECT_EQ(sent.load(), kParts * kMySQLPartSize);
  EXPECT_EQ(received, kParts * kMySQLPartSize);
  auto left = server_->StoredParts(attempt_);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0);
}

// Advances the fake clock whenever the call under test waits on it, until
// done is set.
void driveClock(FakeClock& clock, const std::atomic<bool>& done) {
  while (!done) {
    if (clock.WaitForTimers(2, std::chrono::milliseconds(50))) clock.Advance(std::chrono::seconds(10));
  }
}

TEST_F(MySQLPartsTest, WaitsForTheStoreAtMostTwoMinutes) {
  auto sender = open(kMySQLRoleSender);
  auto receiver = open(kMySQLRoleReceiver);
  ASSERT_TRUE(sender && receiver);
  auto real = Context::Background();
  // A full store: every further put answers 0.
  for (int64_t i = 0; i < MariaDbServer::kStoreWindow; i++) ASSERT_TRUE(sender->put(real, i, ByteView(sealedOf(i, 10)), {}));
  ASSERT_TRUE(server_->HoldGets(attempt_, true));

  struct Case {
    const char* name;
    std::function<Status(const Context&)> run;
  };
  const Case cases[] = {
      {"get answering NULL",
       [&](const Context& c) -> Status {
         auto r = receiver->get(c, 0, 10, {});
         return r ? Ok() : Status(Fail(r.error()));
       }},
      {"put answering 0", [&](const Context& c) { return sender->put(c, 99, ByteView(sealedOf(99, 10)), {}); }},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<FakeClock>();
    auto ctx = Context::WithClock(clock);
    std::atomic<bool> done{false};
    std::thread driver([&] { driveClock(*clock, done); });
    TimePoint start = clock->Now();
    Status st = c.run(ctx);
    done = true;
    driver.join();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(errors::Is(st.error(), ErrDeadlineExceeded)) << c.name << ": " << st.error().Message();
    EXPECT_GE(clock->Now() - start, kMySQLPartWait) << c.name;
    EXPECT_LT(clock->Now() - start, kMySQLPartWait + std::chrono::seconds(20)) << c.name;
  }

  // Released, the same get answers at once.
  ASSERT_TRUE(server_->HoldGets(attempt_, false));
  auto got = receiver->get(real, 0, 10, {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, sealedOf(0, 10));
}

TEST_F(MySQLPartsTest, ADroppedConnectionIsRetriedOnceOnANewOne) {
  auto sender = open(kMySQLRoleSender);
  ASSERT_TRUE(sender);
  auto ctx = Context::Background();
  ASSERT_TRUE(sender->put(ctx, 0, ByteView(sealedOf(0, 100)), {}));
  auto before = server_->Connections();
  ASSERT_TRUE(before);
  auto killed = server_->KillConnections(attempt_.senderUser);  // itself one connection
  ASSERT_TRUE(killed);
  ASSERT_EQ(*killed, 1);
  int64_t told = 0;
  auto st = sender->put(ctx, 1, ByteView(sealedOf(1, 100)), [&](int64_t n) { told = n; });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(told, 100);
  auto after = server_->Connections();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after - *before, 2);  // the killing session and one new connection
  auto stored = server_->StoredParts(attempt_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, 2);
}

TEST_F(MySQLPartsTest, RefusedCallsAreNotRetried) {
  auto sender = open(kMySQLRoleSender);
  auto receiver = open(kMySQLRoleReceiver);
  ASSERT_TRUE(sender && receiver);
  auto ctx = Context::Background();
  struct Case {
    const char* name;
    std::function<Status()> run;
  };
  const Case cases[] = {
      {"receiver's put", [&] { return receiver->put(ctx, 0, ByteView(sealedOf(0, 10)), {}); }},
      {"sender's get",
       [&]() -> Status {
         auto r = sender->get(ctx, 0, 10, {});
         return r ? Ok() : Status(Fail(r.error()));
       }},
      {"sender's complete", [&] { return sender->complete(ctx); }},
      {"receiver's status", [&] { return receiver->waitDelivered(ctx); }},
      {"ack of a part never stored", [&] { return receiver->ack(ctx, 5); }},
  };
  for (const auto& c : cases) {
    auto before = server_->Connections();
    ASSERT_TRUE(before);
    Status st = c.run();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), "transfer data unavailable") << c.name;
    auto after = server_->Connections();
    ASSERT_TRUE(after);
    EXPECT_LE(*after - *before, 1) << c.name;  // at most the first connection, never a second try
  }
  EXPECT_EQ(*server_->StoredParts(attempt_), 0);
}

TEST_F(MySQLPartsTest, AnAnswerOfAnotherShapeIsRefused) {
  auto sender = open(kMySQLRoleSender);
  ASSERT_TRUE(sender);
  const std::string proc = "`" + attempt_.database + "`.pv_online_status_v1";
  for (std::string body : {"SELECT 2", "SELECT -1", "SELECT 'yes'", "SELECT NULL", "SELECT 1 UNION ALL SELECT 1",
                           "SELECT 1, 1", "SELECT 1 FROM DUAL WHERE 0", "BEGIN SELECT 1; SELECT 1; END",
                           "BEGIN END"}) {
    ASSERT_TRUE(server_->Exec("DROP PROCEDURE " + proc));
    ASSERT_TRUE(server_->Exec("CREATE PROCEDURE " + proc + "() " + body));
    ASSERT_TRUE(server_->Exec("GRANT EXECUTE ON PROCEDURE " + proc + " TO '" + attempt_.senderUser + "'@'%'"));
    auto st = sender->waitDelivered(Context::Background());
    ASSERT_FALSE(st) << body;
    EXPECT_EQ(st.error().Message(), "transfer data unavailable") << body;
  }
  // The connection is still good for the answer it expects.
  ASSERT_TRUE(server_->Exec("DROP PROCEDURE " + proc));
  ASSERT_TRUE(server_->Exec("CREATE PROCEDURE " + proc + "() SELECT 1"));
  ASSERT_TRUE(server_->Exec("GRANT EXECUTE ON PROCEDURE " + proc + " TO '" + attempt_.senderUser + "'@'%'"));
  EXPECT_TRUE(sender->waitDelivered(Context::Background()));
}

TEST_F(MySQLPartsTest, APartOfTheWrongLengthIsRefused) {
  auto sender = open(kMySQLRoleSender);
  auto receiver = open(kMySQLRoleReceiver);
  ASSERT_TRUE(sender && receiver);
  auto ctx = Context::Background();
  ASSERT_TRUE(sender->put(ctx, 0, ByteView(sealedOf(0, 1000)), {}));
  for (int64_t asked : {999, 1001, 0}) {
    auto r = receiver->get(ctx, 0, asked, {});
    ASSERT_FALSE(r) << asked;
    EXPECT_EQ(r.error().Message(), "transfer download length mismatch") << asked;
  }
  auto r = receiver->get(ctx, 0, 1000, {});
  ASSERT_TRUE(r) << r.error().Message();
}

TEST_F(MySQLPartsTest, WaitDeliveredEndsWithItsContext) {
  auto sender = open(kMySQLRoleSender);
  ASSERT_TRUE(sender);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    c();
  });
  auto st = sender->waitDelivered(ctx);
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled)) << st.error().Message();
}

TEST_F(MySQLPartsTest, TheServerMustHoldACertificateForTheGrantHost) {
  struct Case {
    const char* name;
    std::string host;
    bool withCA;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1 (named in the certificate)", "127.0.0.1", true, true},
      {"localhost over TCP (named)", "localhost", true, true},
      {"::1 (not named)", "::1", true, false},
      {"without the test CA", "127.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    auto g = grant(kMySQLRoleSender, c.host);
    if (!c.withCA) g.CAPEM.clear();
    auto s = OnlineMySQLParts::Open(Context::Background(), g);
    ASSERT_TRUE(s) << c.name;
    auto before = server_->Connections();
    auto st = (*s)->put(Context::Background(), 0, ByteView(sealedOf(0, 10)), {});
    EXPECT_EQ(st.has_value(), c.ok) << c.name << ": " << (st ? "" : st.error().Message());
    if (!st) {
      EXPECT_EQ(st.error().Message(), "transfer data unavailable") << c.name;
      EXPECT_EQ(*server_->Connections() - *before, 1) << c.name;  // not tried twice
    }
  }
}

// The service's reply for a grant.
std::string grantJSON(const OnlineMySQLGrant& g) {
  return nlohmann::json{{"host", g.Host},         {"port", g.Port},         {"database", g.Database},
                        {"username", g.Username}, {"password", g.Password}, {"expires_unix", g.Expires},
                        {"attempt_id", g.Attempt}, {"role", g.Role},        {"caPEM", g.CAPEM}}
      .dump();
}

// The whole stage: grant from the service, then the store handed to the
// stage body, for both roles.
TEST_F(MySQLPartsTest, RunOnlineMySQLHandsTheGrantedStoreToTheStage) {
  std::string why;
  auto service = testing::ProductServer::Start(testing::ListenMode::Https, &why);
  ASSERT_TRUE(service) << why;
  OnlineMySQLGrantOptions options{service->caFile()};
  const std::string senderToken = Base64RawURLEncode(ByteView(Bytes(32, 1)));
  const std::string receiverToken = Base64RawURLEncode(ByteView(Bytes(32, 2)));
  auto grantText = [&](std::string_view role) { return grantJSON(grant(role)); };
  // One route per attempt: the receiver's token gets the receiver's grant.
  service->Route(
      "/api/transfer/mysql/grant/" + attempt_.attemptID,
      [&, s = grantText(kMySQLRoleSender), r = grantText(kMySQLRoleReceiver)](const testing::RecordedRequest& req) {
        testing::ScriptedResponse out;
        if (req.Header("Authorization") == "Bearer " + senderToken) {
          out.body = s;
        } else if (req.Header("Authorization") == "Bearer " + receiverToken) {
          out.body = r;
        } else {
          out.status = 401;
        }
        return out;
      },
      "https");
  OnlineCloudPlan plan;
  plan.AttemptID = attempt_.attemptID;
  plan.BaseURL = "https://127.0.0.1:" + std::to_string(service->port());
  plan.Channel = std::string(kChannelMySQL);
  auto ctx = Context::Background();

  OnlineCloudPlan up = plan;
  up.RoleToken = senderToken;
  Status upResult = Ok();
  std::thread sender([&] {
    upResult = RunOnlineMySQL(
        ctx, "upload", up,
        [&](const Context& c, OnlinePartStore& store) -> Status {
          for (int64_t i = 0; i < 3; i++)
            if (auto st = store.put(c, i, ByteView(sealedOf(i, 5000)), {}); !st) return st;
          return store.waitDelivered(c);
        },
        options);
  });
  OnlineCloudPlan down = plan;
  down.RoleToken = receiverToken;
  Status downResult = RunOnlineMySQL(
      ctx, "download", down,
      [&](const Context& c, OnlinePartStore& store) -> Status {
        for (int64_t i = 0; i < 3; i++) {
          auto got = store.get(c, i, 5000, {});
          if (!got) return Fail(got.error());
          if (*got != sealedOf(i, 5000)) return Fail("wrong part");
          if (auto st = store.ack(c, i); !st) return st;
        }
        return store.complete(c);
      },
      options);
  sender.join();
  ASSERT_TRUE(downResult) << downResult.error().Message();
  ASSERT_TRUE(upResult) << upResult.error().Message();

  bool ran = false;
  auto st = RunOnlineMySQL(
      ctx, "sideways", down, [&](const Context&, OnlinePartStore&) { ran = true; return Ok(); }, options);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "transfer authorization unavailable");
  // The sender's token does not buy the receiver's grant.
  OnlineCloudPlan crossed = down;
  crossed.RoleToken = senderToken;
  st = RunOnlineMySQL(
      ctx, "download", crossed, [&](const Context&, OnlinePartStore&) { ran = true; return Ok(); }, options);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "transfer authorization unavailable");
  // A grant whose CA text is unusable builds no store.
  auto badCA = grant(kMySQLRoleReceiver);
  badCA.CAPEM = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  service->ServeMySQLGrant(attempt_.attemptID, receiverToken, grantJSON(badCA));
  st = RunOnlineMySQL(
      ctx, "download", down, [&](const Context&, OnlinePartStore&) { ran = true; return Ok(); }, options);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "transfer authorization unavailable");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pelorvane::online
