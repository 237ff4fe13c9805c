// Transfer tasks between two client processes: B downloads A's offer; the
// direct mode fails on purpose, so both run their attempt loops until one
// ends the task. The double stands in for a third member where one is needed.
#include "common/signal_payloads.h"
#include "room.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using nlohmann::json;

constexpr const char* kThird = "client_third_member";

// A and B in a room, B's download of A's offer running on both sides.
struct Download : e2e::Room {
  std::string offerID, taskID;
  Download() : Room(2, "e2e-transfer", kNoDirectTransfer) {}
  bool start() {
    if (!server || !join()) return false;
    offerID = offer(0, "data.bin", std::string(4096, 'x'));
    // B downloads once the offer has reached it.
    if (offerID.empty() || !eventually([&] { return clients[1]->eventsText().find(offerID) != std::string::npos; }))
      return false;
    taskID = download(1, offerID);
    // B's request reaches A, which serves it as an upload.
    return !taskID.empty() && uploading(0, taskID);
  }
  std::vector<common::TaskTerminationPayload> terms(size_t from, bool ack) {
    std::vector<common::TaskTerminationPayload> out;
    for (const auto& m : written(ids[from], "task_term"))
      if (auto p = common::ParseTaskTerminationPayload(m.payload); p && p->ack == ack) out.push_back(*p);
    return out;
  }
  std::vector<json> refreshes(size_t from, std::string_view kind) {
    std::vector<json> out;
    for (const auto& m : written(ids[from], "file_req"))
      if ((*m.payload).value("capability_refresh", "") == kind) out.push_back(*m.payload);
    return out;
  }
};

TEST(TransferTasks, ANoticeIsResentUntilAcknowledgedAndARepeatIsAcknowledgedAgainButActedOnOnce) {
  Download d;
  ASSERT_TRUE(d.start()) << d.clients[0]->output();
  // A hears nothing for a while: B keeps telling it.
  ASSERT_TRUE(d.hub->Stall(d.ids[0], true));
  ASSERT_EQ(d.clients[1]->call("TerminateTask"), (json{{"result", nullptr}}));
  EXPECT_TRUE(eventually([&] { return d.clients[1]->eventsText().find("task_removed") != std::string::npos; }));
  EXPECT_TRUE(d.clients[1]->call("GetTransferSnapshot").value("result", json(1)).is_null());
  ASSERT_TRUE(eventually([&] { return d.terms(1, false).size() >= 2; }, 10s));
  ASSERT_TRUE(d.hub->Stall(d.ids[0], false));

  // A ends its upload once and acknowledges after its runner stopped; B stops resending.
  ASSERT_TRUE(eventually([&] { return !d.terms(0, true).empty(); }, 15s)) << d.clients[0]->output();
  const auto notices = d.terms(1, false);
  const auto acks = d.terms(0, true);
  EXPECT_EQ(notices[0].task_id, d.taskID);
  EXPECT_EQ(notices[0].target_client_id, d.ids[0]);
  EXPECT_EQ(acks[0].notification_id, notices[0].notification_id);
  EXPECT_EQ(acks[0].target_client_id, d.ids[1]);
  json snap = d.clients[0]->call("GetTransferSnapshot").value("result", json());
  EXPECT_EQ(snap.value("status", ""), "terminated_by_peer");
  EXPECT_EQ(snap.value("error", ""), "peer_cancelled");
  std::this_thread::sleep_for(2500ms);
  const size_t sent = d.terms(1, false).size();
  EXPECT_LE(sent, 6u);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(d.terms(1, false).size(), sent);

  // The same notice once more: acknowledged again, the ended task left as it is.
  const size_t acked = d.terms(0, true).size();
  json repeat = {{"task_id", notices[0].task_id},
                 {"offer_id", notices[0].offer_id},
                 {"target_client_id", d.ids[0]},
                 {"reason", "user_cancelled"},
                 {"notification_id", notices[0].notification_id}};
  d.inject(0, "task_term", d.ids[1], repeat);
  EXPECT_TRUE(eventually([&] { return d.terms(0, true).size() >= acked + 1; }));
  EXPECT_EQ(d.clients[0]->call("GetTransferSnapshot")["result"].value("status", ""), "terminated_by_peer");
  // Dismissed, it is gone for good.
  EXPECT_EQ(d.clients[0]->call("DismissTransferTask", {d.taskID}), (json{{"result", nullptr}}));
  EXPECT_TRUE(d.clients[0]->call("GetTransferSnapshot")["result"].is_null());
}

TEST(TransferTasks, AWithdrawnQueuedRequestIsRetainedAndAcknowledged) {
  Download d;
  ASSERT_TRUE(d.start()) << d.clients[0]->output();
  // A third member asks while A is busy, then withdraws.
  d.inject(0, "file_req", kThird, {{"offerId", d.offerID}, {"task_id", "task_third"}});
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : d.written(d.ids[0], "file_req_queued"))
      if ((*m.payload).value("target_client_id", "") == kThird) return true;
    return false;
  }));
  const std::string note = "0123456789abcdef0123456789abcdef";
  d.inject(0, "task_term", kThird,
           {{"task_id", "task_third"}, {"offer_id", d.offerID}, {"target_client_id", d.ids[0]},
            {"reason", "user_cancelled"}, {"notification_id", note}});
  ASSERT_TRUE(eventually([&] {
    for (const auto& a : d.terms(0, true))
      if (a.notification_id == note && a.target_client_id == kThird) return true;
    return false;
  }));
  // The page hears of the retained record (its event stream may lag the socket).
  EXPECT_TRUE(eventually([&] {
    const std::string ev = d.clients[0]->eventsText();
    const size_t at = ev.find("task_retained");
    return at != std::string::npos && ev.find("task_third", at) != std::string::npos;
  }));
  // B's upload goes on untouched.
  EXPECT_EQ(d.clients[0]->call("GetTransferSnapshot")["result"].value("id", ""), d.taskID);
}

TEST(TransferTasks, CapabilityRefreshesCrossBothWaysAndLateResponsesAreIgnored) {
  Download d;
  ASSERT_TRUE(d.start()) << d.clients[0]->output();
  // Every attempt of each side asks the other, which answers with the same id.
  auto answered = [&](size_t asker, size_t answerer) {
    for (const auto& q : d.refreshes(asker, "request"))
      for (const auto& r : d.refreshes(answerer, "response"))
        if (r["capability_refresh_id"] == q["capability_refresh_id"] && r["target_client_id"] == d.ids[asker] &&
            r["task_id"] == d.taskID)
          return true;
    return false;
  };
  EXPECT_TRUE(eventually([&] { return answered(0, 1) && answered(1, 0); }, 30s)) << d.clients[1]->output();

  // A response nobody asked for changes nothing and is not answered.
  d.inject(1, "file_req", d.ids[0],
           {{"capability_refresh", "response"}, {"capability_refresh_id", std::string(32, 'f')},
            {"target_client_id", d.ids[1]}, {"task_id", d.taskID}, {"offer_id", d.offerID}});
  d.inject(1, "file_req", d.ids[0], {{"capability_refresh", "hello"}, {"offerId", d.offerID}});
  std::this_thread::sleep_for(500ms);
  for (const auto& r : d.refreshes(1, "response")) EXPECT_NE(r["capability_refresh_id"], std::string(32, 'f'));
  // The download is still B's one task.
  EXPECT_EQ(d.clients[1]->call("GetTransferSnapshot")["result"].value("id", ""), d.taskID);
}

}  // namespace
}  // namespace pelorvane
