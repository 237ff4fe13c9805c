// A private relay session admitted through the App's own authorizer and the
// signalling double's answer, against the gateway double.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/hub_client.h"
#include "core/plugins/private_relay.h"
#include "core/plugins/transport_plugin_manager.h"
#include "support/relay_gateway.h"
#include "support/test_certs.h"

namespace pelorvane::app {
namespace {

using Mode = testing::RelayAdmissionScript::Mode;

// Joins the gtest fixture with the room, whose hub_ the test scripts, and adds a gateway double.
// The gateway's certificate is also written to a file, so that a plugin config can name it.
class PrivateRelayHub : public ::testing::Test, public HubRoom<> {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(start(&why)) << why;
    const int64_t now = Clock::Real()->UnixSeconds();
    // Valid from one hour before now to 86400 seconds, one day, after it, so a small clock
    // difference doesn't matter.
    auto node = testing::MakeSelfSignedCertificateWithKey({"localhost"}, {"127.0.0.1"}, now - 3600, now + 86400);
    ASSERT_TRUE(node);
    certFile_ = (tmp_.path() / "node.pem").string();
    testing::WriteText(certFile_, node->cert);
    // The gateway gets certificate and key, while the file above holds the certificate alone.
    gateway_ = testing::RelayGateway::Start({node->cert, node->key, 0}, &why);
    ASSERT_TRUE(gateway_) << why;
  }
  void TearDown() override {
    gateway_.reset();
    stop();
  }

  // Reads the gateway's URL and the certificate path, so it works only after SetUp has succeeded.
  core::TransportPluginConfig tailcat() const {
    core::TransportPluginConfig c;
    c.ID = "tailcat";
    c.Enabled = true;
    core::TransportPluginRelayConfig n;
    n.NodeID = "node-1";
    n.GatewayURL = gateway_->URL();
    n.CertificateFile = certFile_;
    n.DERPAddress = "127.0.0.1:3478";
    c.Relay = n;
    return c;
  }

  testing::TempDir tmp_;
  std::string certFile_;
  std::unique_ptr<testing::RelayGateway> gateway_;
};

TEST_F(PrivateRelayHub, SessionAdmittedThroughTheServersAnswer) {
  Client& a = add("client_a", "pc-a");
  ASSERT_EQ(join(a), "");
  core::TransportPluginManager manager({}, std::nullopt, {});
  App* app = a.app.get();
  // The lambda keeps a raw App pointer. The manager is local to the test body and is gone before
  // TearDown stops the room.
  manager.SetRelayAuthorizer([app](const Context& ctx, const common::RelayAdmissionRequest& req) {
    return app->authorizePrivateRelay(ctx, req);
  });
  transfer::TransferTask task;
  task.ID = "task_1";
  task.OfferID = "offer_1";
  task.PeerID = "client_b";
  // The context carries the task's identity: the IDs set above come back in the hub's recorded
  // request as task_id, offer_id and peer_id.
  const Context ctx = App::privateRelayTaskContext(Context::Background(), task, "");

  struct Case {
    std::string name;
    Mode mode;
    int64_t expiresIn;
    bool admitted;
  };
  // Only the first row is admitted. "past expiry" also gets a ticket, but one whose expiry is now
  // - 5 seconds, so a ticket alone isn't enough.
  const std::vector<Case> cases = {
      {"ticket", Mode::Ticket, 600, true},
      {"past expiry", Mode::Ticket, -5, false},
      {"error", Mode::Error, 600, false},
      {"wrong node", Mode::WrongNode, 600, false},
      {"silence", Mode::Silence, 600, false},
  };
  for (const auto& c : cases) {
    testing::RelayAdmissionScript script;
    script.mode = c.mode;
    script.ticket = "hub-ticket-" + c.name;
    script.expiresAt = Clock::Real()->UnixSeconds() + c.expiresIn;
    hub_->SetRelayAdmissionScript(script);
    // Every case, refused or not, must add exactly one request, so back() below is the request of
    // this case.
    const size_t before = hub_->RelayAdmissionRequests().size();
    auto prepared = manager.preparePrivateRelay(ctx, {"--key=new"}, tailcat());
    auto requests = hub_->RelayAdmissionRequests();
    ASSERT_EQ(requests.size(), before + 1) << c.name;
    auto sent = nlohmann::json::parse(requests.back());
    EXPECT_EQ(sent["node_id"], "node-1") << c.name;
    EXPECT_EQ(sent["plugin_id"], "tailcat") << c.name;
    EXPECT_EQ(sent["task_id"], "task_1") << c.name;
    EXPECT_EQ(sent["offer_id"], "offer_1") << c.name;
    EXPECT_EQ(sent["peer_id"], "client_b") << c.name;
    EXPECT_EQ(sent["session_id"].get<std::string>().size(), 32u) << c.name;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(sent["node_public"].get<std::string>().rfind("nodekey:", 0), 0u) << c.name;
    EXPECT_FALSE(sent.contains("probe")) << c.name;
    if (!c.admitted) {
      ASSERT_FALSE(prepared) << c.name;
      // All four refusals, from silence to the wrong node, end in the same error, so the caller
      // needs to test for one only.
      EXPECT_TRUE(prepared.error().Same(core::ErrPrivateRelayAdmission)) << c.name;
      continue;
    }
    ASSERT_TRUE(prepared) << c.name << ": " << prepared.error().Message();
    auto seen = gateway_->Requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().target, "/v1/derp/register");
    EXPECT_EQ(seen.back().authorization, "Bearer " + script.ticket);
    // The key hash that the gateway saw in the client's certificate equals the device_key sent to
    // the hub, so admission and registration use the same key.
    EXPECT_EQ(seen.back().clientSPKISHA256, sent["device_key"]);
    EXPECT_EQ(prepared->session->grant().client_id, a.id);
    // The path is copied before Close(), which must remove the folder.
    const std::string dir = prepared->session->directory();
    prepared->session->Close();
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
  // One registration over five cases: the refused ones never reached the gateway.
  EXPECT_EQ(gateway_->RequestsTo("/v1/derp/register"), 1u);
}

}  // namespace
}  // namespace pelorvane::app
