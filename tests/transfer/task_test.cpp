/*
 * Pins down the JSON text of a transfer task, the snapshot made of it and the arithmetic that
 * turns byte counts into progress. The JSON tests compare whole strings, so key order, number
 * forms and left-out keys all count. The snapshot test fills a task with live handles, copies it,
 * changes the copy and then looks at the original.
 */
#include "transfer/task.h"

#include <gtest/gtest.h>

namespace pelorvane::transfer {
namespace {

// Exists so that adaptiveState is non-null before the copy; whether Cancel gets called is not
// checked.
class FakeAdaptive : public AdaptiveTaskState {
 public:
  void Cancel() override {}
};

class FakeRate : public OnlineTransportRateState {
 public:
  bool CurrentLocked(const TransferTask&, std::string_view) const override { return true; }
};

TEST(TransferTask, GoldenJsonWithEveryField) {
  TransferTask t;
  t.ID = "task_1700000000000000000";
  t.OfferID = "offer_0123456789abcdef0123456789abcdef";
  t.PeerID = "client_b";
  t.FileName = "report <final>.pdf";
  t.FileSize = 1048576;
  t.Status = "transferring";
  t.Direction = "upload";
  t.Progress = 99.9;
  t.PeakSpeed = 12.5;
  t.AvgSpeed = 3;
  t.ValleySpeed = 0.25;
  t.Duration = 1.5;
  t.Transport = "PGRelay";
  TransportPathState path;
  path.Route = "relay";
  path.Protocol = "tcp";
  path.Phase = "active";
  path.Source = "transport-ready";
  path.TaskID = t.ID;
  path.Sequence = 9;
  t.TransportPath = std::make_shared<const TransportPathState>(path);
  // The empty optional gets no key: the text goes from local straight to peer. The peer's zero
  // time is a value and is written as 0.
  t.OnlineTransportRates = OnlineTransportRates{t.ID, 4, "upload", true, true, OnlineTransportRate{1024, 1700000000123},
                                                std::nullopt, OnlineTransportRate{2048, 0}};
  t.RelayNodeID = "node-1";
  t.RelayRecommended = true;
  t.RelayCandidates = {"client_c", "client_d"};
  // Given with client_d first, yet the expected text has client_c first: the grants come out in
  // key order.
  t.RelayGrants = {{"client_d", "g2"}, {"client_c", "g1"}};
  t.QOSClass = "bulk";
  t.FileMD5 = "d41d8cd98f00b204e9800998ecf8427e";
  t.ResumeBytes = 4096;
  t.FallbackToPG = true;
  t.LatencyMS = 35;
  t.NetworkProbeWaiting = true;
  t.NetworkProbeDeadlineUnixMs = 1700000090000;
  // Path is set here but has no key in the expected text, so a local file path that slips into the
  // JSON fails the comparison.
  t.Path = "/secret/place/report.pdf";
  EXPECT_EQ(TransferTaskJson(t),
            R"({"id":"task_1700000000000000000","offerId":"offer_0123456789abcdef0123456789abcdef",)"
            R"("peerId":"client_b","fileName":"report \u003cfinal\u003e.pdf","fileSize":1048576,)"
            R"("status":"transferring","direction":"upload","progress":99.9,"error":"","peakSpeed":12.5,)"
            R"("avgSpeed":3,"valleySpeed":0.25,"duration":1.5,"transport":"PGRelay",)"
            R"("transportPath":{"generation":0,"revision":0,"route":"relay","protocol":"tcp","phase":"active",)"
            R"("source":"transport-ready","taskId":"task_1700000000000000000","sequence":9},)"
            R"("onlineTransportRates":{"taskId":"task_1700000000000000000","sequence":4,"direction":"upload",)"
            R"("dual":true,"closed":true,"local":{"bytesPerSecond":1024,"lastDataAtUnixMs":1700000000123},)"
            R"("peer":{"bytesPerSecond":2048,"lastDataAtUnixMs":0}},"relayNodeId":"node-1",)"
            R"("relayRecommended":true,"relayCandidates":["client_c","client_d"],)"
            R"("relayGrants":{"client_c":"g1","client_d":"g2"},"qosClass":"bulk",)"
            R"("fileMD5":"d41d8cd98f00b204e9800998ecf8427e","resumeBytes":4096,"fallbackToPG":true,)"
            R"("latencyMs":35,"networkProbeWaiting":true,"networkProbeDeadlineUnixMs":1700000090000})");
}

// What happens to an empty value depends on the field: offerId, error and transport are written
// even when empty, while peerId, fileMD5 and relayNodeId lose their keys.
TEST(TransferTask, EmptyFieldsAreLeftOutAsTheRecordSays) {
  TransferTask t;
  t.ID = "task_2";
  t.Status = "pending";
  t.Direction = "download";
  EXPECT_EQ(TransferTaskJson(t),
            R"({"id":"task_2","offerId":"","fileName":"","fileSize":0,"status":"pending","direction":"download",)"
            R"("progress":0,"error":"","peakSpeed":0,"avgSpeed":0,"valleySpeed":0,"duration":0,"transport":"",)"
            R"("relayRecommended":false,"resumeBytes":0,"fallbackToPG":false,"latencyMs":0})");
}

TEST(TransferTask, SnapshotIsDetachedAndDropsLiveHandles) {
  TransferTask t;
  t.ID = "task_3";
  t.pluginFileCancel = [](Error) {};
  // The cancel function belongs to a live context, so the last check can tell whether copying the
  // task cancelled it.
  auto [ctx, cancel] = WithCancel(Context::Background());
  t.pluginTaskCancel = cancel;
  t.pluginFailureWrites["etcat"] = PluginFailureWrite{};
  t.adaptiveSignals = std::make_shared<Chan<common::AdaptivePathPayload>>(4);
  t.adaptiveState = std::make_shared<FakeAdaptive>();
  t.adaptivePastSessions = {"s1"};
  t.onlineTransportRate = std::make_shared<FakeRate>();
  t.OnlineTransportRates = OnlineTransportRates{"task_3", 1, "download"};
  // Puts one event in the log. If both tasks pointed at the same log, clearing the copy's below
  // would bring this count to 0.
  RecordConnectionStage(t, "attempt", 1, Duration::zero(), WallTime(std::chrono::seconds(5)));

  EXPECT_EQ(copyTransferSnapshot(static_cast<const TransferTask*>(nullptr)), nullptr);
  auto c = copyTransferSnapshot(&t);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->pluginFileCancel);
  EXPECT_TRUE(c->pluginFailureWrites.empty());
  EXPECT_FALSE(c->adaptiveSignals);
  EXPECT_FALSE(c->adaptiveState);
  EXPECT_TRUE(c->adaptivePastSessions.empty());
  EXPECT_FALSE(c->onlineTransportRate);
  // The copy's own phase log and readings.
  c->connectionDiagnostics->events.clear();
  c->OnlineTransportRates->sequence = 99;
  EXPECT_EQ(t.connectionDiagnostics->events.size(), 1u);
  EXPECT_EQ(t.OnlineTransportRates->sequence, 1u);
  EXPECT_FALSE(ctx.Done());
}

TEST(TransferTask, ProgressFromBytes) {
  struct Case {
    const char* rule;
    int64_t size, resume, bytes;
    std::string_view status;
    double want;
  };
  // 99.9 is the ceiling until the status says completed: 5000 of 1000 bytes would be 500 percent
  // and is cut to 99.9, while a completed task gives 100 even at 10 bytes. A resume offset of 600
  // outweighs 100 bytes and gives 60.
  const Case cases[] = {
      {"half", 1000, 0, 500, task_status::kTransferring, 50},
      {"all bytes but not completed", 1000, 0, 1000, task_status::kTransferring, 99.9},
      {"above the size", 1000, 0, 5000, task_status::kTransferring, 99.9},
      {"resume offset wins", 1000, 600, 100, task_status::kTransferring, 60},
      {"negative", 1000, 0, -5, task_status::kTransferring, 0},
      {"completed", 1000, 0, 10, task_status::kCompleted, 100},
      {"unknown size keeps progress", 0, 0, 10, task_status::kTransferring, 12.5},
  };
  for (const auto& c : cases) {
    TransferTask t;
    t.FileSize = c.size;
    t.ResumeBytes = c.resume;
    t.Status = std::string(c.status);
    // No calculation in the table yields this value, so the last case passes only if the old
    // progress is handed back for a size of zero.
    t.Progress = 12.5;
    EXPECT_DOUBLE_EQ(ProgressFromBytes(t, c.bytes), c.want) << c.rule;
  }
  TransferTask t;
  t.FileSize = 1000;
  // Byte counts are held between 0 and the file size: 2000 becomes 1000 and -1 becomes 0.
  EXPECT_EQ(ConfirmedBytes(t, 2000), 1000);
  EXPECT_EQ(ConfirmedBytes(t, -1), 0);
}

}  // namespace
}  // namespace pelorvane::transfer
