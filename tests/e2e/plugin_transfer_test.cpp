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
  for (size_t i : {kSender, kReceiver}) ASSERT_TRUE(r.open(i)) << r.why;
  for (size_t i : {kSender, kReceiver})
    ASSERT_TRUE(r.at(i).call("JoinGroup", {r.room->key}).contains("result")) << r.at(i).output();
  ASSERT_TRUE(r.room->hub->WaitUntil([&](const testing::SignalHub& h) { return h.Members(r.room->key).size() == 2; }));

  // The catalog is applied at start-up; it installs nothing.
  for (size_t i : {kSender, kReceiver})
    ASSERT_TRUE(eventually([&] { return r.pluginState(i, "etcat") == "pending"; }, 60s)) << r.report(i);
  EXPECT_EQ(r.releaseDownloads(), 0u);
  for (size_t i : {kSender, kReceiver}) {
    ASSERT_TRUE(r.allowEtcat(i)) << r.why;
    ASSERT_TRUE(eventually([&] { return r.pluginState(i, "etcat") == "ready"; }, 90s)) << r.report(i);
  }
  EXPECT_EQ(r.releaseDownloads(), 2u) << "one download per client";

  auto& up = r.at(kSender);
  auto& down = r.at(kReceiver);
  const std::filesystem::path source = r.room->dir.path() / "plugin.bin";
  e2e::writeRandomFile(source, size_t(40) << 20);
  const std::string want = Sha256File(source).value();
  const std::string offerID = r.room->offerPath(kSender, source, 120s);
  ASSERT_FALSE(offerID.empty()) << up.output();
  ASSERT_TRUE(eventually([&] { return down.eventsText().find(offerID) != std::string::npos; }, 60s));
  const uint64_t relayed = r.gateway->StreamBytesIn();
  const std::string taskID = r.room->download(kReceiver, offerID);
  ASSERT_FALSE(taskID.empty()) << down.output();

  auto status = [&](e2e::ClientProcess& c) {
    json snap = c.call("GetTransferSnapshot").value("result", json());
    return snap.is_object() && snap.value("id", "") == taskID ? snap : json::object();
  };
  ASSERT_TRUE(eventually([&] { return status(down).value("status", "") == "completed"; }, 300s))
      << r.report(kReceiver) << "\n---- sender ----\n" << r.report(kSender);
  ASSERT_TRUE(eventually([&] { return status(up).value("status", "") == "completed"; }, 60s)) << up.output();
  EXPECT_EQ(status(down).value("transport", ""), "Etcat");
  EXPECT_EQ(status(up).value("transport", ""), "Etcat");

  const std::filesystem::path storage = down.call("GetStoragePath").value("result", "");
  EXPECT_EQ(Sha256File(storage / "plugin.bin").value_or(""), want) << "the file arrived identical";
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
