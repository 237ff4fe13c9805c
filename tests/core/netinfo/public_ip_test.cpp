#include "core/netinfo/public_ip.h"

#include <gtest/gtest.h>

#include "core/webrtc/socket_address.h"
#include "support/product_server.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;
using testing::ProductServer;
using testing::ScriptedResponse;

TEST(PublicIPTest, HttpThenHttpsAndAnHourOfCache) {
  auto server = ProductServer::Start();
  ASSERT_NE(server, nullptr);
  auto clock = std::make_shared<FakeClock>();
  PublicIPCache cache(PublicIPOptions{clock, server->caFile()});
  const Context ctx = Context::Background();

  EXPECT_EQ(cache.Query(ctx, "  "), "");
  EXPECT_TRUE(server->Requests().empty());

  // A blank "ip" counts as no answer: the https address is asked next.
  server->Respond("/api/myip", ScriptedResponse{200, R"({"ip":"   "})"}, "http");
  server->Respond("/api/myip", ScriptedResponse{500, R"({"ip":" 203.0.113.9 "})"}, "https");
  EXPECT_EQ(cache.Query(ctx, server->hostPort()), "203.0.113.9");
  ASSERT_EQ(server->Requests().size(), 2u);
  EXPECT_EQ(server->Requests()[0].scheme, "http");
  EXPECT_EQ(server->Requests()[1].scheme, "https");
  EXPECT_EQ(cache.Cached(), "203.0.113.9");
  EXPECT_EQ(cache.Prefer(), "203.0.113.9");

  server->ClearRequests();
  clock->Advance(59min);
  EXPECT_EQ(cache.Query(ctx, server->hostPort()), "203.0.113.9");
  EXPECT_TRUE(server->Requests().empty());

  // Stale after an hour; a failed query keeps the old entry but reports it stale.
  clock->Advance(1min);
  EXPECT_EQ(cache.Cached(), "");
  server->Respond("/api/myip", ScriptedResponse{200, std::string(8000, 'x')}, "http");
  server->Respond("/api/myip", ScriptedResponse{200, R"({"ip":5})"}, "https");
  EXPECT_EQ(cache.Query(ctx, server->hostPort()), "");
  EXPECT_NE(cache.Prefer(), "");  // the local address stands in
}

TEST(PublicIPTest, LocalAddressIsIPv4OrUnknown) {
  std::string ip = GetLocalIP();
  ASSERT_FALSE(ip.empty());
  if (ip != "Unknown") {
    auto parsed = webrtc::IpAddress::Parse(ip);
    ASSERT_TRUE(parsed) << ip;
    EXPECT_TRUE(parsed->IsV4());
    EXPECT_FALSE(parsed->IsLoopback());
  }
}

}  // namespace
}  // namespace pelorvane::core
