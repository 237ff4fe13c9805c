// The peer relay between two Apps in one process through two local tunnel
// relay nodes: the sender's mode uploads, the receiver's mode watches the
// tunnel download that runs beside it.
#include <future>
#include <random>

#include "app/relay/relay_modes.h"
#include "app/transfer/transfer_fixture.h"
#include "base/crypto.h"
#include "core/tunnel/tunnel_fixture.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
using core::TunnelRelayEndpoint;
using core::tunnel::testing::NodeServer;
using core::tunnel::testing::TunnelPair;

// Gives an App tunnels the test has already dialled, so the modes move data through real nodes
// without a server's assignment. Calls worth checking later are noted in rec.
class TunnelEnds : public RecordingTransferServices {
 public:
  std::vector<TunnelRelayEndpoint> ends;
  int64_t block = 0;
  std::vector<TunnelRelayEndpoint> TunnelRelayEndpoints(std::string_view, bool) override { return ends; }
  int64_t TunnelRelayBlockSize(std::string_view) override { return block; }
  void ClearRelayTunnels(std::string_view key) override { rec.add(fmt::format("clearTunnels {}", key)); }
  // The task's block key both ends derived.
  Bytes RelayTaskEncryptionKey(std::string_view) override { return Bytes(32, 0x11); }
  void ReportContribution(int64_t bytes, std::string_view role) override {
    rec.add(fmt::format("contribution {} {}", bytes, role));
  }
};

TEST(PeerRelayModeTest, AFileCrossesTwoLocalTunnelNodes) {
  // With two tunnels the block size comes to 2 MiB, so this size makes blocks of 2 MiB, 2 MiB and
  // 1 MiB + 77 bytes: more blocks than tunnels, and a short last one.
  const int64_t size = 5 * 1024 * 1024 + 77;
  std::string content(size_t(size), '\0');
  // A fixed seed gives the same bytes on each run, and random bytes make a swapped or missing
  // block show in the comparison at the end.
  std::mt19937 rng(11);
  for (auto& c : content) c = char(rng());

  std::vector<std::unique_ptr<NodeServer>> nodes;
  std::vector<std::unique_ptr<TunnelPair>> pairs;
  auto up = std::make_shared<TunnelEnds>();
  auto down = std::make_shared<TunnelEnds>();
  for (int i = 0; i < 2; i++) {
    nodes.push_back(std::make_unique<NodeServer>());
    // Node 0 carries tunnels 200 and 201, node 1 carries 202 and 203, so no id is used twice.
    pairs.push_back(std::make_unique<TunnelPair>(nodes.back()->addr(), 200 + 2 * i, 201 + 2 * i));
    // The sender holds end a and addresses b's id; the receiver holds b and addresses a's. The
    // relay names are the client ids announced below.
    up->ends.push_back({"relay-" + std::to_string(i), pairs[i]->a, pairs[i]->b->ID, 1});
    down->ends.push_back({"relay-" + std::to_string(i), pairs[i]->b, pairs[i]->a->ID, 1});
  }
  down->block = tunnelRelayBlockSize(size, 2);

  TransferFixture sender(up);
  {
    std::lock_guard lk(up->mu);
    // Two is the smallest number the mode accepts; with one peer it refuses to start.
    up->relayPeers = {common::P2PAdvertisePayload{}, common::P2PAdvertisePayload{}};
    up->relayPeers[0].client_id = "relay-0";
    up->relayPeers[1].client_id = "relay-1";
  }
  auto out = makeTask("t1", "transferring", "upload", size);
  const auto src = sender.dir.path() / "src.bin";
  testing::WriteText(src, content);
  out->Path = src.string();
  AppTestAccess::setActiveTask(*sender.app, out);

  TransferFixture receiver(down);
  const auto downloads = receiver.dir.path() / "downloads";
  std::filesystem::create_directories(downloads);
  AppTestAccess::setStoragePath(*receiver.app, downloads);
  auto in = makeTask("t1", "transferring", "download", size);
  in->Transport = "PeerRelayClientSTUN";
  in->FileMD5 = Md5Hex(content);
  AppTestAccess::setActiveTask(*receiver.app, in);

  // The lambdas hold references to both fixtures. A future from std::async waits in its
  // destructor, and these are declared after the fixtures, so the threads end first even if the
  // assertion below returns early.
  auto receive = std::async(std::launch::async, [&] { receiver.app->runTunnelRelayDownload("t1"); });
  auto watch = std::async(std::launch::async, [&] { return receiver.app->executePeerRelayTransfer(in); });
  auto send = std::async(std::launch::async, [&] { return sender.app->executePeerRelayTransfer(out); });
  // Both fake clocks move slowly against real time, so the 10 s handshake
  // limit of the watch is far beyond the transfer's real time.
  const auto limit = std::chrono::steady_clock::now() + 120s;
  // While the watch runs, each pass spends at least 20 ms of real time before the clocks gain 20
  // ms, so fake time cannot overtake real time.
  while (watch.wait_for(20ms) != std::future_status::ready && std::chrono::steady_clock::now() < limit) {
    receiver.clock->Advance(20ms);
    sender.clock->Advance(20ms);
  }
  ASSERT_EQ(watch.wait_for(0s), std::future_status::ready);
  Status got = watch.get();
  // Neither clock moves any more, so the sender and the download have to finish without help from
  // a fake timer.
  Status sent = send.get();
  receive.get();
  EXPECT_TRUE(sent) << (sent ? "" : sent.error().Message()) << sender.logText();
  EXPECT_TRUE(got) << (got ? "" : got.error().Message()) << receiver.logText();
  EXPECT_TRUE(testing::ReadText(downloads / "file.bin") == content);
  TransferTestAccess::read(*sender.app, [&] {
    EXPECT_EQ(out->Transport, "TunnelPeerRelay");
    EXPECT_EQ(out->RelayNodeID, "relay-0,relay-1");
  });
  EXPECT_EQ(TransferTestAccess::read(*receiver.app, [&] { return in->Status; }), "completed");
  EXPECT_EQ(sender.peer->sent("relay_request").size(), 1u);
  EXPECT_TRUE(up->rec.has(fmt::format("contribution {} upload", size)));
  EXPECT_TRUE(up->rec.has("relayExec t1 tunnel_tcp true "));
  EXPECT_EQ(sender.count("transport_mode", "Tunnel 中继传输"), 1u);
  EXPECT_EQ(sender.count("relay_plan_ready", "\"transport\":\"tunnel_tcp\""), 1u);
}

}  // namespace
}  // namespace pelorvane::app
