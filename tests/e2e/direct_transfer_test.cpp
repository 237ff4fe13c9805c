// A download over the room's peer session between two client processes: the
// direct mode's handshake, the chunk transfer and the installed file.
#include <random>

#include "room.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using nlohmann::json;

std::string randomContent(size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// Whether a page was told of an active "p2p" path of the task.
bool sawActiveP2P(e2e::ClientProcess& c, const std::string& taskID) {
  for (const json& d : e2e::Room::events(c, "transport_path_updated")) {
    const json p = d.is_array() && !d.empty() ? d[0] : d;
    if (p.is_object() && p.value("taskId", p.value("task_id", taskID)) == taskID && p.value("route", "") == "p2p" &&
        p.value("phase", "") == "active")
      return true;
  }
  return false;
}

TEST(DirectTransfer, AFileArrivesOverThePeerSessionAndBothPagesSeeTheDirectPath) {
  e2e::Room room(2, "e2e-direct");
  ASSERT_TRUE(room.server);
  ASSERT_TRUE(room.join()) << room.clients[0]->output();
  auto& a = *room.clients[0];
  auto& b = *room.clients[1];
  const std::string content = randomContent(8 << 20);
  const std::string offerID = room.offer(0, "direct.bin", content);
  ASSERT_FALSE(offerID.empty()) << a.output();
  ASSERT_TRUE(eventually([&] { return b.eventsText().find(offerID) != std::string::npos; }));
  const std::string taskID = room.download(1, offerID);
  ASSERT_FALSE(taskID.empty()) << b.output();

  auto status = [&](e2e::ClientProcess& c) {
    json snap = c.call("GetTransferSnapshot").value("result", json());
    return snap.is_object() && snap.value("id", "") == taskID ? snap : json();
  };
  ASSERT_TRUE(eventually([&] { return status(b).value("status", "") == "completed"; }, 180s)) << b.output();
  // The sender ends only on the receiver's confirmation.
  ASSERT_TRUE(eventually([&] { return status(a).value("status", "") == "completed"; }, 60s)) << a.output();
  EXPECT_EQ(status(b).value("transport", ""), "DirectP2P");

  const std::filesystem::path storage = b.call("GetStoragePath").value("result", "");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(storage)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"direct.bin"});
  std::ifstream in(storage / "direct.bin", std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(got == content) << "received " << got.size() << " bytes";

  EXPECT_TRUE(sawActiveP2P(a, taskID)) << a.eventsText().substr(0, 4000);
  EXPECT_TRUE(sawActiveP2P(b, taskID));
}

}  // namespace
}  // namespace pelorvane
