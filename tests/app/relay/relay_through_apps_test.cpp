// A file from a sender App to a receiver App through the relay listeners of
// two other Apps, each tunnel admitted by its relay's lease.
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "app/relay/relay_members.h"
#include "base/crypto.h"
#include "core/relay/tunnel_relay_transfer.h"
#include "core/tunnel/client.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;

TEST(RelayThroughApps, AFileCrossesTwoAppRunRelays) {
  ContributingRelay r1, r2;
  RelayMember s, v;
  const std::string task = "t1";
  std::vector<std::pair<ContributingRelay*, std::pair<uint64_t, uint64_t>>> relays = {{&r1, {11, 21}}, {&r2, {12, 22}}};
  for (auto& [r, ids] : relays) {
    const std::string tok = r->token(task);
    json relayRole = relayAssignment(task, s.me, v.me, *r, ids.first, ids.second, tok);
    relayRole["target_role"] = "relay";
    r->feed(Frame("relay_tunnel_assign", "server", relayRole));
    ASSERT_TRUE(eventuallyTrue([&] { return r->count("relay_tunnel_assign") == 1; }));
    s.feed(Frame("relay_tunnel_assign", "server", relayAssignment(task, s.me, v.me, *r, ids.first, ids.second, tok)));
    v.feed(Frame("relay_tunnel_assign", "server", relayAssignment(task, s.me, v.me, *r, ids.first, ids.second, tok)));
  }
  // A tunnel counts as an endpoint before its "relay_tunnel_ready" is written, so wait for the messages.
  ASSERT_TRUE(eventuallyTrue([&] {
    return s.steps->TunnelRelayEndpoints(task, false).size() == 2 && v.steps->TunnelRelayEndpoints(task, false).size() == 2 &&
           s.peer->sent("relay_tunnel_ready").size() == 2 && v.peer->sent("relay_tunnel_ready").size() == 2;
  }));
  // Each end's "relay_tunnel_ready" reaches the other through the room.
  for (auto [from, to] : {std::pair{&s, &v}, std::pair{&v, &s}})
    for (const auto& m : from->peer->sent("relay_tunnel_ready")) to->feed(Frame("relay_tunnel_ready", from->me, *m.payload));
  ASSERT_TRUE(eventuallyTrue([&] { return s.steps->TunnelRelayEndpoints(task, true).size() == 2; }));
  // A token of another relay is refused at r1.
  core::tunnel::HandshakeReq foreign{"intruder", 99, 98, r2.token(task), task};
  EXPECT_FALSE(core::tunnel::DialRelayNode(r1.addr, foreign).has_value());

  const int64_t size = 8 * 1024 * 1024 + 12345;
  std::string data(size_t(size), '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = char(rng());
  const auto src = s.dir.path() / "src.bin";
  std::ofstream(src, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  const auto dest = v.dir.path() / "dest.bin";

  core::TunnelRelayReceiveParams rp;
  rp.TaskID = task;
  rp.DestPath = dest;
  rp.FileSize = size;
  rp.ExpectedMD5 = Md5Hex(ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  rp.BlockSize = 1024 * 1024;
  rp.Endpoints = v.steps->TunnelRelayEndpoints(task, false);
  auto received = std::async(std::launch::async, [&] { return core::TunnelRelayReceive(rp); });
  auto sent = core::TunnelRelayUpload(Context::Background(), src, size, 0, 1024 * 1024,
                                      s.steps->TunnelRelayEndpoints(task, true), nullptr, nullptr, nullptr);
  EXPECT_FALSE(sent.err) << sent.err.Message();
  auto got = received.get();
  ASSERT_FALSE(got.err) << got.err.Message();
  std::ifstream in(dest, std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(back == data);

  // Both leave the room: every slot on both relays is free again.
  EXPECT_EQ(TransferTestAccess::relayLiveTunnels(*r1.app), 2);
  s.app->LeaveGroup();
  v.app->LeaveGroup();
  EXPECT_TRUE(eventuallyTrue([&] {
    return TransferTestAccess::relayLiveTunnels(*r1.app) == 0 && TransferTestAccess::relayLiveTunnels(*r2.app) == 0;
  }));
}

}  // namespace
}  // namespace pelorvane::app
