// The service program as a relay of a room on the signalling double: it
// joins, advertises its listener, takes the server's tunnel assignment as a
// lease (and its refreshed token), answers members' relay requests and,
// beside a second relay, carries a file's blocks between the task's tunnels
// with the project's tunnel relay transfer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "base/crypto.h"
#include "base/scope_exit.h"
#include "common/signal_message.h"
#include "core/relay/tunnel_relay_transfer.h"
#include "core/tunnel/client.h"
#include "core/tunnel/handshake.h"
#include "core/tunnel/relay_listener.h"
#include "core/tunnel/relay_node.h"
#include "service_fixture.h"
#include "support/eventually.h"
#include "support/product_server.h"
#include "support/signal_hub.h"

namespace pelorvane::core::relayservice {
namespace {

using pelorvane::testing::Eventually;

class ServiceRoomTest : public ServiceProcessTest {};

TEST_F(ServiceRoomTest, CarriesAFileBesideASecondRelay) {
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
  // The members learn the relay and its listener from its advertisement.
  ASSERT_TRUE(hub->WaitUntil([&](const testing::SignalHub& h) {
    for (const auto& f : h.Frames()) {
      if (f.clientID != relayID || f.text.find("\"p2p_advertise\"") == std::string::npos) continue;
      auto msg = common::ParseSignalMessage(f.text);
      if (msg && msg->payload.IsObject() && msg->payload->value("can_relay", false) &&
          msg->payload->value("relay_listen_addr", "") == addr && msg->payload->value("max_slots", 0) == 4)
        return true;
    }
    return false;
  })) << "no relay advertisement naming " << addr;

  // A member's relay request is answered; an answer ("ack") or a request to
  // another member is not. Requests are read in order, so once the last one
  // is answered the ones before it that got no answer never will.
  auto request = [&](const std::string& task, const std::string& target, const char* ack) {
    nlohmann::json p = {{"target_client_id", target}, {"task_id", task}, {"offer_id", "offer-" + task},
                        {"request_client_id", "sender"}};
    if (*ack) p["ack"] = ack;
    ASSERT_TRUE(hub->SendMessage(relayID, common::SignalMessage{"p2p_relay", "room1", "sender", common::JsonValue(p)}));
  };
  auto answers = [&](const std::string& task) {
    std::vector<common::SignalMessage> out;
    for (const auto& f : hub->Frames()) {
      if (f.clientID != relayID) continue;
      auto m = common::ParseSignalMessage(f.text);
      if (m && (m->type == "p2p_relay" || m->type == "p2p_reject") && m->payload.IsObject() &&
          m->payload->value("task_id", "") == task)
        out.push_back(*m);
    }
    return out;
  };
  request("t-ack", relayID, "accepted");
  request("t-other", "someone-else", "");
  request("t-asked", relayID, "");
  ASSERT_TRUE(hub->WaitUntil([&](const testing::SignalHub&) { return !answers("t-asked").empty(); }))
      << "the relay request got no answer";
  const auto accepted = answers("t-asked");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].type, "p2p_relay");
  EXPECT_EQ(accepted[0].group_key, "room1");
  EXPECT_EQ(*accepted[0].payload,
            (nlohmann::json{{"target_client_id", "sender"}, {"ack", "accepted"}, {"task_id", "t-asked"},
                            {"offer_id", "offer-t-asked"}}));
  EXPECT_TRUE(answers("t-ack").empty());
  EXPECT_TRUE(answers("t-other").empty());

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

  // A second relay of the room: the project's node on loopback.
  auto node2 = tunnel::NewRelayNode(0, 4);
  auto listener2 = tunnel::NewRelayListener("127.0.0.1:0", node2);
  ASSERT_TRUE(listener2);
  std::shared_ptr<tunnel::RelayListener> ln2 = std::move(*listener2);
  std::thread serve2([ln2] { (void)ln2->Serve(); });
  // Ends the second relay on every path out of the test.
  OnExit stopSecond{[&] {
    (void)ln2->Close();
    serve2.join();
  }};

  auto dial = [&](const std::string& at, std::string client, uint64_t id, uint64_t peer) {
    auto t = tunnel::DialRelayNode(at, tunnel::HandshakeReq{std::move(client), id, peer, token, task});
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : nullptr;
  };
  // Receivers first: a sender's data for a tunnel not yet registered is dropped.
  std::vector<TunnelRelayEndpoint> recvEnds = {{relayID, dial(addr, "receiver", 202, 101), 101, 1},
                                               {"relay2", dial(ln2->Addr(), "receiver", 212, 111), 111, 1}};
  std::vector<TunnelRelayEndpoint> sendEnds = {{relayID, dial(addr, "sender", 101, 202), 202, 1},
                                               {"relay2", dial(ln2->Addr(), "sender", 111, 212), 212, 1}};
  for (const auto& e : recvEnds) ASSERT_TRUE(e.Tunnel);
  for (const auto& e : sendEnds) ASSERT_TRUE(e.Tunnel);

  const int64_t size = 8 * 1024 * 1024 + 12345;
  std::string data(size_t(size), '\0');
  std::mt19937 rng(7);
  for (char& c : data) c = char(rng());
  const auto src = dir_ / "src.bin";
  const auto dest = dir_ / "dest.bin";
  std::ofstream(src, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  TunnelRelayReceiveParams rp;
  rp.TaskID = task;
  rp.DestPath = dest;
  rp.FileSize = size;
  rp.ExpectedMD5 = Md5Hex(ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  rp.BlockSize = 1024 * 1024;
  rp.Endpoints = recvEnds;
  auto received = std::async(std::launch::async, [&] { return TunnelRelayReceive(rp); });
  auto sent = TunnelRelayUpload(Context::Background(), src, size, 0, 1024 * 1024, sendEnds, nullptr, nullptr, nullptr);
  EXPECT_FALSE(sent.err) << sent.err.Message();
  auto got = received.get();
  ASSERT_FALSE(got.err) << got.err.Message();
  std::ifstream in(dest, std::ios::binary);
  const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(back == data) << "the file arrived changed";
  // Both relays carried blocks.
  EXPECT_GT(node2->GetStats().ForwardedBytes, 0);
  ASSERT_TRUE(Eventually([&] {
    auto s = status();
    return s && s->Stats.forwardedBytesSession > 0;
  }));
  // The forwards that moved bytes: the sender's tunnel at this relay.
  EXPECT_EQ(status()->Stats.forwardedSessionsSession, 1);
  // A refreshed token of the task is admitted as its lease's new token.
  const std::string refreshed = fmt::format("{}|{}|{}|sig2", task, relayID, std::time(nullptr) + 7200);
  nlohmann::json refresh = {{"task_id", task},
                            {"group_key", "room1"},
                            {"refreshed_tokens", {{{"relay_client_id", relayID}, {"relay_token", refreshed},
                                                   {"expire_ts", std::time(nullptr) + 7200}}}}};
  EXPECT_FALSE(tunnel::DialRelayNode(addr, tunnel::HandshakeReq{"receiver", 202, 101, refreshed, task}));
  ASSERT_TRUE(hub->SendMessage(relayID, common::SignalMessage{"relay_token_refresh", "room1", "server",
                                                              common::JsonValue(refresh)}));
  ASSERT_TRUE(Eventually([&] {
    auto t = tunnel::DialRelayNode(addr, tunnel::HandshakeReq{"receiver", 202, 101, refreshed, task});
    if (t) (void)(*t)->Close();
    return t.has_value();
  })) << command(HeadlessLogsCommand(200))->content;
  // Only under the lease's own tunnel ids.
  EXPECT_FALSE(tunnel::DialRelayNode(addr, tunnel::HandshakeReq{"receiver", 204, 103, refreshed, task}));
  for (auto* ends : {&sendEnds, &recvEnds})
    for (auto& e : *ends) (void)e.Tunnel->Close();

  // Paused, the relay refuses requests.
  auto paused = command("pause 600");
  ASSERT_TRUE(paused && paused->ok) << (paused ? paused->error : paused.error().Message());
  request("t-paused", relayID, "");
  ASSERT_TRUE(hub->WaitUntil([&](const testing::SignalHub&) { return !answers("t-paused").empty(); }));
  const auto refused = answers("t-paused");
  EXPECT_EQ(refused[0].type, "p2p_reject");
  EXPECT_EQ(*refused[0].payload, (nlohmann::json{{"target_client_id", "sender"},
                                                 {"reason", "relay capability unavailable"},
                                                 {"task_id", "t-paused"}}));

  // Leaving the room: a stopped service is no member.
  ASSERT_FALSE(runHeadlessServiceAction("stop", roots_).err);
  ASSERT_TRUE(hub->WaitUntil([&](const testing::SignalHub& h) {
    const auto m = h.Members("room1");
    return std::find(m.begin(), m.end(), relayID) == m.end();
  }));
}

}  // namespace
}  // namespace pelorvane::core::relayservice
