// Transfers over a transport plugin between two client processes: the
// plugin host takes the server's signed catalog, installs etcat on demand
// and carries the file over it.
#include "base/crypto.h"
#include "plugin_room.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using nlohmann::json;

constexpr size_t kSender = 0, kReceiver = 1;

// The clients use the built-in tailcat transport, so their transfers and
// warm-ups prepare only "tailcat"; etcat is installed when the Settings panel
// allows it.
TEST(PluginTransfer, EtcatIsInstalledOnceOnDemandAndCarriesTheFileOverItsRelay) {
  e2e::PluginRoom r("e2e-plugin-etcat");
  ASSERT_TRUE(r.ready()) << r.why;
  ASSERT_TRUE(r.join()) << r.why;

  // The catalog is applied at start-up; it installs nothing.
  for (size_t i : {kSender, kReceiver})
    ASSERT_TRUE(eventually([&] { return r.pluginState(i, "etcat") == "pending"; }, 60s)) << r.report(i);
  EXPECT_EQ(r.releaseDownloads(), 0u);
  for (size_t i : {kSender, kReceiver}) {
    ASSERT_TRUE(r.allowEtcat(i)) << r.why;
    ASSERT_TRUE(eventually([&] { return r.pluginState(i, "etcat") == "ready"; }, 90s)) << r.report(i);
  }
  EXPECT_EQ(r.releaseDownloads(), 2u) << "one download per client";

  const std::filesystem::path source = r.room->dir.path() / "plugin.bin";
  e2e::writeRandomFile(source, size_t(40) << 20);
  const std::string want = Sha256File(source).value();
  const uint64_t relayed = r.gateway->StreamBytesIn();
  const std::string taskID = r.startDownload(source);
  ASSERT_FALSE(taskID.empty()) << r.why;
  ASSERT_TRUE(r.completed(taskID)) << r.why;
  EXPECT_EQ(r.task(kReceiver, taskID).value("transport", ""), "Etcat");
  EXPECT_EQ(r.task(kSender, taskID).value("transport", ""), "Etcat");

  EXPECT_EQ(r.receivedSha256("plugin.bin"), want) << "the file arrived identical";
  // etcat's programs report no path of their own (only tailcat's status
  // lines do), so the pages' task path stays "unknown"; the node carried
  // the bytes.
  EXPECT_GE(r.gateway->StreamBytesIn() - relayed, uint64_t(40) << 20) << "the bytes went through the relay node";

  // The transfer installed nothing again, and both Settings panels list
  // etcat as ready once its sessions have ended.
  EXPECT_EQ(r.releaseDownloads(), 2u);
  for (size_t i : {kSender, kReceiver})
    EXPECT_TRUE(eventually([&] { return r.pluginState(i, "etcat") == "ready"; }, 60s)) << r.plugins(i).dump();
}

}  // namespace
}  // namespace pelorvane
