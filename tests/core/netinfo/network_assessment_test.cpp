/*
 * Tests the combined network probe: STUN and TCP reachability, geolocation, and download and
 * upload speed. A local HTTP server and a STUN fake stand in for the outside services, and the
 * options point the probe at them. The tests script the answers first, run the probe once, then
 * compare the assessment with what the servers received. A failed step leaves its own fields empty
 * and does not fail the whole probe.
 */
#include "core/netinfo/network_assessment.h"

#include <gtest/gtest.h>

#include "support/product_server.h"
#include "support/stun_fake.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;
using testing::ProductServer;
using testing::ScriptedResponse;

TEST(NetworkAssessmentTest, StepTimeouts) {
  // A budget of zero or less is replaced by 8s. Each step gets a third of the budget but at least
  // 2s: 3s would give 1s and is raised, while 9s gives 3s.
  EXPECT_EQ(AssessmentStepTimeout(0s), Duration(8s) / 3);
  EXPECT_EQ(AssessmentStepTimeout(-1s), Duration(8s) / 3);
  EXPECT_EQ(AssessmentStepTimeout(3s), 2s);
  EXPECT_EQ(AssessmentStepTimeout(9s), 3s);
  // One mebibyte in a second gives exactly 8, so a megabit is 2^20 bits here; with 10^6 it would
  // be about 8.39.
  EXPECT_DOUBLE_EQ(MbpsOf(1 << 20, 1s), 8.0);
  // No elapsed time yields 0 instead of a division by zero.
  EXPECT_EQ(MbpsOf(100, 0s), 0);
}

class AssessmentDoubles : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ProductServer::Start();
    ASSERT_NE(server_, nullptr);
    stun_ = testing::StunFake::Start();
    ASSERT_NE(stun_, nullptr);
    opts_.geolocationHost = server_->hostPort();
    opts_.speedTestHost = server_->hostPort();
    // The https steps have to accept the local server's certificate, so its CA is added.
    opts_.extraCAFile = server_->caFile();
  }
  // Every double answers, so no step waits for its time-out: a long budget
  // only keeps a slow machine's steps from running out.
  NetworkAssessment run(std::string_view stun, std::string_view tcp) {
    return ProbeNetworkAssessment(Context::Background(), 90s, stun, tcp, opts_);
  }
  std::unique_ptr<ProductServer> server_;
  std::unique_ptr<testing::StunFake> stun_;
  AssessmentOptions opts_;
};

TEST_F(AssessmentDoubles, EveryStepAnswered) {
  server_->Respond("/json/",
                   ScriptedResponse{200, R"({"status":"success","query":"203.0.113.7","country":"中国",)"
                                         R"("regionName":"浙江","city":"杭州","district":"西湖区","isp":"x"})"},
                   "http");
  server_->Respond("/__down", ScriptedResponse{200, std::string(4000000, 'd'), "application/octet-stream"}, "https");
  server_->Respond("/__up", ScriptedResponse{500, "no"}, "https");
  // The HTTP server also serves as the TCP target, so TURNReachable here shows an accepted
  // connection and not a TURN exchange.
  auto a = run(stun_->hostPort(), server_->hostPort());
  EXPECT_TRUE(a.STUNReachable);
  EXPECT_EQ(a.STUNServer, stun_->hostPort());
  EXPECT_TRUE(a.TURNReachable);
  EXPECT_EQ(a.PublicIP, "203.0.113.7");
  EXPECT_EQ(a.Region, "浙江");
  EXPECT_EQ(a.District, "西湖区");
  EXPECT_GT(a.DownloadMbps, 0);
  EXPECT_GT(a.UploadMbps, 0);  // a 500 still measures

  auto geo = server_->RequestsTo("/json/", "http");
  ASSERT_EQ(geo.size(), 1u);
  EXPECT_EQ(geo[0].query, "fields=status,query,country,regionName,city,district");
  EXPECT_EQ(server_->RequestsTo("/__down", "https").at(0).query, "bytes=4000000");
  auto up = server_->RequestsTo("/__up", "https");
  ASSERT_EQ(up.size(), 1u);
  // The upload body is 1 MiB; its size is part of what the speed is worked out from.
  EXPECT_EQ(up[0].body.size(), 1u << 20);
  EXPECT_EQ(up[0].Header("Content-Type").value_or(""), "application/octet-stream");
}

TEST_F(AssessmentDoubles, FailedStepsLeaveTheirFieldsEmpty) {
  // A silent STUN server is not reachable: a send alone proves nothing.
  stun_->SetResponder([](const testing::StunRequest&) { return std::vector<testing::Bytes>{}; });
  // The answer contains an address, but its status is "fail", so the address must not be used.
  server_->Respond("/json/", ScriptedResponse{200, R"({"status":"fail","query":"203.0.113.7"})"}, "http");
  server_->Respond("/__down", ScriptedResponse{404, "404 page not found", "text/plain"}, "https");
  // The 3s budget gives steps of 2s, which keeps the wait for the silent STUN server short.
  auto a = ProbeNetworkAssessment(Context::Background(), 3s, stun_->hostPort(), "127.0.0.1:1", opts_);
  EXPECT_FALSE(a.STUNReachable);
  EXPECT_FALSE(a.TURNReachable);
  EXPECT_EQ(a.PublicIP, "");
  EXPECT_EQ(a.Country, "");
  EXPECT_EQ(a.DownloadMbps, 0);

  // No server text, or one without a port, skips or fails the probes at once.
  auto b = run("", "");
  EXPECT_FALSE(b.STUNReachable);
  // The one request dates from the first run, so the empty server text caused no sending.
  EXPECT_EQ(stun_->Requests(), 1u);
  auto c = run("127.0.0.1", "");
  EXPECT_FALSE(c.STUNReachable);
  // An address without a port fails before anything is sent, so the count has not moved.
  EXPECT_EQ(stun_->Requests(), 1u);

  // An oversized geolocation answer is not read.
  server_->Respond("/json/", ScriptedResponse{200, R"({"status":"success","query":")" + std::string(9000, '1') + "\"}"},
                   "http");
  // Apart from its 9000-digit address the answer is a well-formed success, so its size is what
  // keeps PublicIP empty.
  EXPECT_EQ(run("", "").PublicIP, "");
}

}  // namespace
}  // namespace pelorvane::core
