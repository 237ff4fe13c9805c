// A transfer over the built-in tailcat transport between two client
// processes: the signed catalog names one relay node, whose gateway is the
// gateway double and whose DERP address is the mesh relay double (both with
// the node's one certificate); the hub holds the WebRTC handshake, so the
// file moves over the mesh node of each end through the relay.
#include <cstring>

#include "base/crypto.h"
#include "plugin_room.h"
#include "support/mesh_relay.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using nlohmann::json;

constexpr size_t kSender = 0, kReceiver = 1;
constexpr size_t kFileSize = size_t(40) << 20;

// A 64-byte marker that the file holds once in every MiB, each time at
// another offset inside it.
Bytes marker() {
  Bytes m(64);
  for (size_t i = 0; i < m.size(); ++i) m[i] = uint8_t("pelorvane-tailcat-plaintext-marker:"[i % 35] ^ uint8_t(i));
  return m;
}

void plantMarkers(const std::filesystem::path& file, const Bytes& m) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  for (size_t mib = 0; mib < kFileSize >> 20; ++mib) {
    f.seekp(std::streamoff((mib << 20) + mib * 4099 % ((1 << 20) - m.size())));
    f.write(reinterpret_cast<const char*>(m.data()), std::streamsize(m.size()));
  }
}

// The catalog's one node at the mesh relay's DERP address (for etcat and
// tailcat alike), and tailcat enabled with that node.
e2e::PluginRoom::CatalogEdit meshNode(std::unique_ptr<testing::MeshRelay>& relay) {
  return [&relay](e2e::PluginRoom& r, common::TransportPluginCatalog& catalog) {
    relay = testing::MeshRelay::Start(r.nodeCert.cert, r.nodeCert.key);
    if (!relay) {
      r.why = "no mesh relay double";
      return;
    }
    common::TransportPluginRelayPolicy node = catalog.plugins.at(0).relays.at(0);
    node.derp_address = "127.0.0.1:" + std::to_string(relay->Port());
    node.signature = e2e::pluginTestSign(*node.SigningBytes());
    catalog.plugins[0].relays = {node};
    common::TransportPluginPolicy tailcat{"tailcat", true};
    tailcat.relays = {node};
    catalog.plugins.push_back(tailcat);
  };
}

TEST(BuiltinTailcatTransfer, FortyMiBMoveOverTheMeshRelayEncryptedAndBothEndsAreReadyAgain) {
  std::unique_ptr<testing::MeshRelay> relay;  // outlives the room's clients
  e2e::PluginRoom r("e2e-builtin-tailcat", {}, meshNode(relay));
  ASSERT_TRUE(r.ready()) << r.why;
  ASSERT_TRUE(r.join()) << r.why;
  // The catalog readies the built-in transport without any download.
  for (size_t i : {kSender, kReceiver})
    ASSERT_TRUE(eventually([&] { return r.pluginState(i, "tailcat") == "ready"; }, 60s)) << r.report(i);

  auto& up = r.at(kSender);
  const std::filesystem::path source = r.room->dir.path() / "tailcat.bin";
  e2e::writeRandomFile(source, kFileSize);
  const Bytes m = marker();
  plantMarkers(source, m);
  relay->Watch(m);
  const std::string want = Sha256File(source).value();
  const uint64_t relayedBefore = relay->Stats().dataBytes;
  const std::string taskID = r.startDownload(source);
  ASSERT_FALSE(taskID.empty()) << r.why;
  ASSERT_TRUE(r.completed(taskID)) << r.why;
  EXPECT_EQ(r.task(kReceiver, taskID).value("transport", ""), "Tailcat");
  EXPECT_EQ(r.task(kSender, taskID).value("transport", ""), "Tailcat");

  EXPECT_EQ(r.receivedSha256("tailcat.bin"), want) << "the file arrived identical";
  const testing::MeshRelay::Seen seen = relay->Stats();
  EXPECT_GE(seen.dataBytes - relayedBefore, uint64_t(kFileSize)) << "the bytes went through the mesh relay";
  EXPECT_EQ(seen.watchHits, 0u) << "the relay forwarded the file's plaintext";
  EXPECT_EQ(r.etcatStreams(), 0u) << "etcat carried nothing";
  EXPECT_EQ(r.releaseDownloads(), 0u) << "the built-in transport needs no release";
  // The sender's wire ended with the session's graceful close (a failed
  // one would end its file run with an error).
  EXPECT_EQ(up.output().find("[plugin] file over"), std::string::npos) << up.output();

  // Both Settings panels list tailcat as ready once its sessions have ended.
  for (size_t i : {kSender, kReceiver})
    EXPECT_TRUE(eventually([&] { return r.pluginState(i, "tailcat") == "ready"; }, 60s)) << r.plugins(i).dump();
}

}  // namespace
}  // namespace pelorvane
