// The service program as a relay of a room on the signalling double: it
// joins, advertises its listener, takes the server's tunnel assignment as a
// lease and forwards a file between the two tunnels of that task.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

#include "common/signal_message.h"
#include "core/tunnel/client.h"
#include "core/tunnel/handshake.h"
#include "service_fixture.h"
#include "support/eventually.h"
#include "support/product_server.h"
#include "support/signal_hub.h"

namespace pelorvane::core::relayservice {
namespace {

using pelorvane::testing::Eventually;

class ServiceRoomTest : public ServiceProcessTest {};

TEST_F(ServiceRoomTest, RelaysAFileBetweenTheTunnelsOfAnAssignedTask) {
  auto server = testing::ProductServer::Start();
  ASSERT_TRUE(server);
  auto hub = testing::SignalHub::Attach(*server);
  auto installed = runElevatedServiceBootstrap(kServiceProgram, "install", payload("room1", server->hostPort(), 1000));
  ASSERT_FALSE(installed.err) << installed.err.Message() << "\n" << installed.output;

  auto st = status();
  ASSERT_TRUE(st) << st.error().Message();
  const std::string relayID = st->ClientID;
  ASSERT_TRUE(hub->WaitUntil([&](const testing::SignalHub& h) {
    for (const auto& f : h.Frames()) {
      if (f.clientID == relayID && f.text.find("\"network_model\"") != std::string::npos) return true;
    }
    return false;
  })) << "no relay capacity advertised";
  const auto members = hub->Members("room1");
  EXPECT_NE(std::find(members.begin(), members.end(), relayID), members.end());
  ASSERT_TRUE(Eventually([&] {
    auto s = status();
    return s && s->Connected;
  }));
  const std::string addr = status()->Relay.listenAddr;
  ASSERT_FALSE(addr.empty());

  // The server assigns the task's tunnels to this relay.
  const std::string task = "task-1";
  const std::string token = fmt::format("{}|{}|{}|sig", task, relayID, std::time(nullptr) + 3600);
  nlohmann::json assign = {{"task_id", task},          {"group_key", "room1"},   {"sender_id", "sender"},
                           {"receiver_id", "receiver"}, {"expire_ts", 0},        {"relay_client_id", relayID},
                           {"relay_addr", addr},        {"relay_token", token},  {"sender_tunnel_id", 101},
                           {"recv_tunnel_id", 202}};
  ASSERT_TRUE(hub->SendMessage(relayID, common::SignalMessage{"relay_tunnel_assign", "room1", "server",
                                                              common::JsonValue(assign)}));
  ASSERT_TRUE(Eventually([&] {
    auto logs = command(HeadlessLogsCommand(100));
    return logs && logs->content.find("relay tunnel relay assign received") != std::string::npos;
  }));

  // A token of another task is refused at the handshake.
  tunnel::HandshakeReq foreign{"intruder", 303, 101, fmt::format("other|{}|{}|sig", relayID, std::time(nullptr) + 3600),
                               "other"};
  EXPECT_FALSE(tunnel::DialRelayNode(addr, foreign));

  auto receiver = tunnel::DialRelayNode(addr, tunnel::HandshakeReq{"receiver", 202, 101, token, task});
  ASSERT_TRUE(receiver) << receiver.error().Message();
  auto sender = tunnel::DialRelayNode(addr, tunnel::HandshakeReq{"sender", 101, 202, token, task});
  ASSERT_TRUE(sender) << sender.error().Message();

  std::string file(3 << 20, '\0');
  std::mt19937_64 rng(7);
  for (char& c : file) c = char(rng());
  std::thread send([&] {
    constexpr size_t kChunk = 60 * 1024;
    for (size_t off = 0; off < file.size(); off += kChunk) {
      const size_t n = std::min(kChunk, file.size() - off);
      ASSERT_TRUE((*sender)->WriteRelayData(
          202, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(file.data() + off), n)));
    }
  });
  std::string got;
  while (got.size() < file.size()) {
    auto d = (*receiver)->ReadDirectData(60s);
    ASSERT_TRUE(d) << d.error().Message();
    got.append(reinterpret_cast<const char*>(d->span().data()), d->span().size());
  }
  send.join();
  EXPECT_EQ(got.size(), file.size());
  EXPECT_TRUE(got == file) << "the relayed bytes differ";
  ASSERT_TRUE(Eventually([&] {
    auto s = status();
    return s && s->Stats.forwardedBytesSession >= int64_t(file.size());
  }));
  (*sender)->Close();
  (*receiver)->Close();

  // Leaving the room: a stopped service is no member.
  ASSERT_FALSE(runHeadlessServiceAction("stop", roots_).err);
  ASSERT_TRUE(hub->WaitUntil([&](const testing::SignalHub& h) {
    const auto m = h.Members("room1");
    return std::find(m.begin(), m.end(), relayID) == m.end();
  }));
}

}  // namespace
}  // namespace pelorvane::core::relayservice
