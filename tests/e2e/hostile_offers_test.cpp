// A hostile member takes the id of a member whose socket was lost and
// announces a file as that member's; a download request written meanwhile
// reaches only the impostor. The owner's next dial proves its device and
// takes its id back while the impostor's socket still lives: the forged offer
// is gone from the other client's list and the request reaches the owner.
#include <atomic>

#include "room.h"
#include "support/hostile_member.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using nlohmann::json;

constexpr const char* kRoom = "e2e-hostile-offers";

// The names in the last offer list a client's page was sent.
std::vector<std::string> listedNames(e2e::ClientProcess& c) {
  auto lists = e2e::Room::events(c, "offers_updated");
  std::vector<std::string> out;
  if (lists.empty()) return out;
  json offers = lists.back();
  // The list may come wrapped in the event's one-element argument array.
  if (offers.is_array() && !offers.empty() && offers[0].is_array()) offers = offers[0];
  for (const auto& o : offers)
    if (o.is_object()) out.push_back(o.value("fileName", ""));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HostileOffers, AForgedOfferGoesAndALostRequestArrivesWhenTheOwnerIsBack) {
  e2e::Room room(2, kRoom, e2e::Room::kNoDirectTransfer);
  ASSERT_TRUE(room.server);
  ASSERT_TRUE(room.join()) << room.clients[0]->output();
  const std::string owner = room.ids[0];
  const std::string offerID = room.offer(0, "real.txt", "the owner's own file");
  ASSERT_FALSE(offerID.empty()) << room.clients[0]->output();
  ASSERT_TRUE(eventually([&] { return listedNames(*room.clients[1]) == std::vector<std::string>{"real.txt"}; }));

  // The owner's socket is lost; before it dials again (5 s later) another
  // socket joins under its id. Should the owner win the race, lose it again.
  std::atomic<bool> toldReclaimed{false};
  std::unique_ptr<testing::HostileMember> impostor;
  for (int tries = 0; tries < 5 && !impostor; ++tries) {
    ASSERT_TRUE(room.hub->WaitUntil([&](const testing::SignalHub& h) {
      auto m = h.Members(kRoom);
      return std::find(m.begin(), m.end(), owner) != m.end();
    }, 60s));
    ASSERT_TRUE(room.hub->Kill(owner));
    ASSERT_TRUE(room.hub->WaitUntil([&](const testing::SignalHub& h) { return h.Members(kRoom).size() == 1; }));
    const size_t refusedBefore = room.hub->JoinsRefused(owner);
    std::string why;
    auto m = testing::HostileMember::Join(room.server->hostPort(), kRoom, owner, &why, [&](const std::string& text) {
      if (text.find("client_id_reclaimed") != std::string::npos) toldReclaimed = true;
    });
    ASSERT_TRUE(m) << why;
    ASSERT_TRUE(eventually([&] { return m->Received() > 0; }));
    if (room.hub->JoinsRefused(owner) == refusedBefore) impostor = std::move(m);
  }
  ASSERT_TRUE(impostor);
  ASSERT_TRUE(impostor->Send(impostor->Frame(
      "file_offer", {{"id", "offer_forged"}, {"fileName", "payload.exe"}, {"fileSize", 7}, {"fileMD5", ""}})));
  ASSERT_TRUE(eventually([&] {
    return listedNames(*room.clients[1]) == std::vector<std::string>{"payload.exe", "real.txt"};
  }));

  // B asks for the real file while only the impostor holds the owner's id.
  const std::string taskB = room.download(1, offerID);
  ASSERT_FALSE(taskB.empty()) << room.clients[1]->output();
  // The owner's next dial takes the id back; the impostor is told and closed.
  ASSERT_TRUE(room.hub->WaitUntil([&](const testing::SignalHub& h) { return h.IDsTakenBack(owner) > 0; }, 60s))
      << room.clients[0]->output();
  EXPECT_TRUE(eventually([&] { return toldReclaimed.load(); }));
  EXPECT_EQ(room.hub->Members(kRoom).size(), 2u);

  // Back in the room, the owner's own list replaces what B kept of it, and
  // the request written again reaches it.
  EXPECT_TRUE(eventually([&] { return listedNames(*room.clients[1]) == std::vector<std::string>{"real.txt"}; }, 60s))
      << room.clients[1]->output();
  EXPECT_TRUE(room.uploading(0, taskB)) << room.clients[0]->output();
  size_t requests = 0;
  for (const auto& m : room.written(room.ids[1], "file_req"))
    requests += !m.payload->contains("capability_refresh") && (*m.payload).value("task_id", "") == taskB;
  EXPECT_GE(requests, 2u);
}

}  // namespace
}  // namespace pelorvane
