#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_fakes.h"
#include "app/direct/direct_network.h"
#include "app/signalling/signal_fixture.h"
#include "core/netinfo/nat_binding_check.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;

// An App in room "room-1" on a scripted socket whose direct services are the
// real ones over a scripted binding test.
struct NatFixture {
  TempDir dir;
  FakeServices fakes;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ScriptedConn> conn = std::make_shared<ScriptedConn>();
  std::mutex mu;
  std::vector<std::string> tried;
  bool fail = false;
  std::unique_ptr<App> app;

  NatFixture() {
    DirectNetworkOptions d;
    d.clock = clock;
    d.publicStunServers = {"public:3478"};
    d.stdLog = [](std::string_view) {};
    d.natCheck = [this](const Context&, const std::string& server, const std::vector<std::string>&) -> Result<std::string> {
      std::lock_guard lk(mu);
      tried.push_back(server);
      if (fail) return Fail("读取STUN响应失败: i/o timeout");
      return std::string(core::kNATCone);
    };
    Services s = fakes.all();
    s.direct = std::make_shared<DirectNetwork>(d);
    AppOptions o = testOptions(s, dir.path() / "Pelorvane-Client");
    o.clock = clock;
    auto cfg = prodConfig();
    cfg->StunServers = {" mine:3478 "};
    app = App::New(cfg, o);
    app->initLogger();
    AppTestAccess::setContext(*app, Context::Background());
    app->setCurrentGroup("room-1");
    AppTestAccess::setConn(*app, conn);
  }
  ~NatFixture() { app.reset(); }
  void setFail(bool v) {
    std::lock_guard lk(mu);
    fail = v;
  }
  std::string logText() { return readFile(app->log().Path()); }
  size_t count(std::string_view needle) {
    std::string t = logText();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) n++;
    return n;
  }
};

TEST(AppNatDetect, ResultBecomesTheNATTypeAndAFreshJoin) {
  NatFixture f;
  f.app->roomDirect().detectNATTypeAsync();
  ASSERT_TRUE(eventuallyTrue([&] { return !f.conn->sent("join").empty(); }));
  EXPECT_EQ(f.app->roomDirect().natType(), core::kNATCone);
  auto join = f.conn->sent("join").at(0);
  EXPECT_EQ(join.group_key, "room-1");
  EXPECT_EQ(join.payload->at("natType"), std::string(core::kNATCone));
  EXPECT_FALSE(join.payload->at("ip").get<std::string>().empty());  // the local address stands in
  EXPECT_EQ(f.tried, (std::vector<std::string>{"mine:3478"}));
  ASSERT_TRUE(eventuallyTrue([&] { return f.count("NAT类型检测完成: 锥型NAT (Cone NAT) (via mine:3478)") == 1; }));
  EXPECT_EQ(f.count("开始NAT类型检测..."), 1u);

  // The profile's detection reuses the known type.
  auto p = f.app->roomDirect().detectNATTypeForProfile(0s);
  EXPECT_EQ(p.NATType, core::kNATCone);
  EXPECT_EQ(p.Server, "cached");
}

TEST(AppNatDetect, FailureIsUnknownAndReportedOnceInFiveMinutes) {
  NatFixture f;
  f.setFail(true);
  f.app->roomDirect().detectNATTypeAsync();
  ASSERT_TRUE(eventuallyTrue([&] { return f.conn->sent("join").size() == 1; }));
  EXPECT_EQ(f.app->roomDirect().natType(), "Unknown");
  EXPECT_EQ(f.conn->sent("join").at(0).payload->at("natType"), "Unknown");
  const std::string report = "NAT类型检测失败（已降级PG）: 读取STUN响应失败: i/o timeout";
  ASSERT_TRUE(eventuallyTrue([&] { return f.count(report) == 1; }));

  f.clock->Advance(4min);
  f.app->roomDirect().detectNATTypeAsync();
  ASSERT_TRUE(eventuallyTrue([&] { return f.conn->sent("join").size() == 2; }));
  f.clock->Advance(1min);
  f.app->roomDirect().logNATFailure({});
  ASSERT_TRUE(eventuallyTrue([&] { return f.count("NAT类型检测失败（已降级PG）") == 2; }));
  EXPECT_EQ(f.count(report), 1u);

  // Without a socket nothing is sent, but the type is still kept.
  AppTestAccess::setConn(*f.app, nullptr);
  f.setFail(false);
  f.app->roomDirect().detectNATTypeAsync();
  ASSERT_TRUE(eventuallyTrue([&] { return f.app->roomDirect().natType() == core::kNATCone; }));
  EXPECT_EQ(f.conn->sent("join").size(), 2u);
}

}  // namespace
}  // namespace pelorvane::app
