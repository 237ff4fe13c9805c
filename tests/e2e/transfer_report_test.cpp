// A finished transfer's completion report reaches the product server in the
// outbox's batch, from the sender and from the receiver.
#include "room.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using nlohmann::json;

// The reports of the batches posted so far that name the task.
std::vector<json> reportsOf(const testing::ProductServer& server, const std::string& taskID) {
  std::vector<json> out;
  for (const auto& r : server.RequestsTo("/api/transfer-reports")) {
    json batch = json::parse(testing::DecodedBody(r), nullptr, false);
    if (!batch.is_object() || !batch.contains("reports") || !batch["reports"].is_array()) continue;
    for (const auto& rep : batch["reports"])
      if (rep.dump().find(taskID) != std::string::npos) out.push_back(rep);
  }
  return out;
}

TEST(TransferReport, AFinishedTransferIsReportedByBothSides) {
  e2e::Room room(2, "e2e-report");
  ASSERT_TRUE(room.server);
  ASSERT_TRUE(room.join()) << room.clients[0]->output();
  auto& a = *room.clients[0];
  auto& b = *room.clients[1];
  const std::string offerID = room.offer(0, "report.txt", std::string(100000, 'r'));
  ASSERT_FALSE(offerID.empty()) << a.output();
  ASSERT_TRUE(eventually([&] { return b.eventsText().find(offerID) != std::string::npos; }));
  const std::string taskID = room.download(1, offerID);
  ASSERT_FALSE(taskID.empty()) << b.output();
  auto status = [&](e2e::ClientProcess& c) {
    json snap = c.call("GetTransferSnapshot").value("result", json());
    return snap.is_object() && snap.value("id", "") == taskID ? snap.value("status", "") : std::string();
  };
  ASSERT_TRUE(eventually([&] { return status(b) == "completed"; }, 180s)) << b.output();
  ASSERT_TRUE(eventually([&] { return status(a) == "completed"; }, 60s)) << a.output();

  // The outbox posts its first batch some 30 s after it starts.
  ASSERT_TRUE(eventually([&] { return reportsOf(*room.server, taskID).size() >= 2; }, 240s))
      << reportsOf(*room.server, taskID).size() << " report(s) of the task";
  for (const auto& rep : reportsOf(*room.server, taskID)) EXPECT_TRUE(rep.contains("id")) << rep.dump();
}

}  // namespace
}  // namespace pelorvane
