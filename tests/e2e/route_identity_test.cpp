// A real client joins a room of the signalling double over wss and proves
// its device: the join carries a key and a signature over the challenge the
// double sent, and a restart of the same installation sends the same key.
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "client_process.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::ClientProcess;
using nlohmann::json;

TEST(RouteIdentity, JoinProvesTheDeviceWithOneKeyAcrossRestarts) {
  std::string why;
  auto server = testing::ProductServer::Start(testing::ListenMode::Both, &why);
  ASSERT_TRUE(server) << why;
  auto hub = testing::SignalHub::Attach(*server);
  testing::TempDir dir;
  const std::string room = "route-identity-room";
  std::vector<std::string> keys, proofs;
  for (size_t run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "restart");
    ClientProcess c(server->hostPort(), server->caFile(), dir.path() / "a");
    ASSERT_TRUE(c.started());
    ASSERT_TRUE(c.waitForShell(30s)) << c.output();
    ASSERT_TRUE(c.call("JoinGroup", {room}).contains("result")) << c.output();
    ASSERT_TRUE(hub->WaitForJoins(run + 1)) << c.output();
    const testing::HubJoin j = hub->Joins().at(run);
    EXPECT_EQ(j.scheme, "https");
    ASSERT_FALSE(j.challenge.empty());
    ASSERT_TRUE(j.message.payload.IsObject()) << j.frame;
    const json& payload = j.message.payload.get();
    const std::string key = payload.value("online_route_device_key", "");
    const std::string proof = payload.value("online_route_device_proof", "");
    ASSERT_EQ(key.size(), 43u) << j.frame;
    ASSERT_EQ(proof.size(), 86u) << j.frame;
    // What the server verifies: the compact array of the label, the
    // challenge it sent, the room and the sender, as the join names them.
    auto message = EncodeCompact(json::array({"pelorvane/online-route-device/v1", j.challenge,
                                              j.message.group_key, j.message.sender_id}));
    ASSERT_TRUE(message);
    EXPECT_EQ(j.message.group_key, room);
    auto keyBytes = Base64RawURLDecode(key);
    auto proofBytes = Base64RawURLDecode(proof);
    ASSERT_TRUE(keyBytes && proofBytes);
    EXPECT_TRUE(Ed25519Verify(*keyBytes, *message, *proofBytes)) << j.frame;
    keys.push_back(key);
    proofs.push_back(proof);
    // The secret lies in the user's configuration folder, private.
    const auto identities = dir.path() / "a" / ".config" / "Pelorvane" / "online-route-identities";
    ASSERT_TRUE(std::filesystem::is_directory(identities)) << c.output();
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(identities), std::filesystem::directory_iterator()),
              1);
  }
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_NE(proofs[0], proofs[1]);  // each join answers its own challenge
}

}  // namespace
}  // namespace pelorvane
