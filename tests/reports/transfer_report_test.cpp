/*
 * Checks the transfer report JSON and the route evidence that goes into it. Helpers build one
 * failed download and attach a transport path to it; the route tests then set progress fields,
 * call a recorder and look at the task's history, while the report tests hand the task to the
 * builder or to the freeze call and compare the result. The clock is an argument everywhere, so
 * whole bodies can be compared as text. Order matters in the golden upload: progress and path are
 * set first, then the evidence is recorded, then the report is built.
 */
#include "reports/transfer_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "reports/outbox_record.h"
#include "transfer/task.h"
#include "transfer/transport_path.h"

namespace pelorvane::reports {
namespace {

using transfer::TransferTask;

// The 123 ms at the end show whether milliseconds survive: a time cut to whole seconds could not
// give the observed_at of 1699999999123 expected further down.
const WallTime kNow = WallTime(std::chrono::milliseconds(1700000000123));

// Slow side, punch data and server host stay at their defaults, which is why the first golden body
// has an empty slowSide and no punch keys.
ReportContext Ctx() {
  ReportContext c;
  c.clientID = "client-a";
  c.natType = "Full Cone NAT";
  c.roomID = "room-1";
  c.appVersion = "1.2.3";
  return c;
}

// The first golden body follows from these numbers: 37.5 percent of 1000 bytes gives its
// bytesTransferred of 375.
TransferTask BaseTask() {
  TransferTask t;
  t.ID = "task_1";
  t.OfferID = "offer_1";
  t.PeerID = "peer-b";
  // Mixes both kinds of separator. The report keeps only what follows the last one, movie.mkv, so
  // the sender's folders stay out of it.
  t.FileName = "C:\\dir/sub\\movie.mkv";
  t.FileSize = 1000;
  t.Direction = "download";
  t.Status = "failed";
  t.Progress = 37.5;
  t.Duration = 12.5;
  t.AvgSpeed = 1.5;
  t.PeakSpeed = 2;
  t.ValleySpeed = 0.25;
  return t;
}

// Copies the task's ID into the path, so the ID has to be set first: a path that names another
// task is not recorded. Each call also takes a new sequence number, which a recorded sample
// carries as its generation.
void SetPath(TransferTask& t, std::string route, std::string source, std::string relayProtocol = "udp") {
  transfer::TransportPathState p;
  p.TaskID = t.ID;
  p.Phase = "active";
  p.Route = std::move(route);
  p.Protocol = "udp";
  p.ICEProtocol = "udp";
  p.RelayProtocol = std::move(relayProtocol);
  p.Source = std::move(source);
  p.Sequence = transfer::NextTransportPathSequence();
  // Puts a new object in place instead of changing the old one, so a task copied earlier keeps the
  // path it had.
  t.TransportPath = std::make_shared<transfer::TransportPathState>(p);
}

// Without evidence the final entry is still written, with unknown names and zero numbers, while
// paths is empty. The text closes only the routeReport object; the test adds the brace that ends
// the body.
constexpr std::string_view kEmptyRoute =
    R"("routeReport":{"version":1,"outcome":"failed","final":{"engine":"unknown","route":"unknown",)"
    R"("protocol":"unknown","ice_protocol":"unknown","relay_protocol":"unknown","node_id":"","source":"unknown",)"
    R"("observed_at":0,"confirmed_bytes":0,"generation":0},"paths":[],"truncated":false})";

TEST(TransferReport, GoldenFailedDownloadWithoutRoutesOrPunchData) {
  TransferTask t = BaseTask();
  t.Error = "peer_offline";
  // The empty third argument lets the task's own PeerID, peer-b, into the report. In the next test
  // peer-x is passed there and wins over it.
  auto body = BuildTransferReport(t, Ctx(), "", "Unknown", kNow);
  ASSERT_TRUE(body) << body.error().Message();
  std::string want =
      R"({"clientID":"client-a","peerID":"peer-b","natType":"Full Cone NAT","peerNATType":"Unknown",)"
      R"("fileName":"movie.mkv","fileSize":1000,"roomID":"room-1","direction":"下载","duration":12.5,)"
      R"("avgSpeed":1.5,"peakSpeed":2,"valleySpeed":0.25,"transport":"Unknown","success":false,)"
      R"("errorReason":"peer_offline","appVersion":"1.2.3","taskID":"task_1","requestNAT":"Full Cone NAT",)"
      R"("relayNAT":"Unknown","qosClass":"default","relayNodeID":"","relayRecommended":false,)"
      R"("fallbackToPG":false,"latencyMs":0,"progressPct":37.5,"bytesTransferred":375,"slowSide":"",)" +
      std::string(kEmptyRoute) + "}";
  // Compared as raw text, so key order, number form (2, not 2.0) and the translated direction are
  // all fixed by this check.
  EXPECT_EQ(*body, want);
}

TEST(TransferReport, GoldenCompletedUploadWithRelayRouteAndPunchData) {
  TransferTask t = BaseTask();
  t.Status = "completed";
  t.Direction = "upload";
  t.Transport = "ServerSTUNRelay";
  t.RelayNodeID = "node-7";
  t.ResumeBytes = 1000;
  t.Progress = 100;
  // NaN, a negative speed and infinity each come out as 0, while the valley speed of 0.25 passes
  // unchanged. JSON has no way to write NaN or infinity, so passing them on would spoil the body.
  t.Duration = NAN;
  t.AvgSpeed = -1;
  t.PeakSpeed = INFINITY;
  // The source is reported under a shorter name, ice. With tls beside two udp values, a relay
  // protocol written to the wrong key would show.
  SetPath(t, "relay", "ice-selected-pair", "tls");
  t.fileObservedAt = kNow - std::chrono::seconds(1);
  t.fileProgressGeneration = 1;
  // The expected entry keeps the time of this observation but confirms 1000 bytes, not 400.
  t.fileObservedBytes = 400;
  transfer::RecordTaskRouteEvidenceLocked(t);
  ReportContext c = Ctx();
  // Code 2 is written as the word sender.
  c.slowSideCode = 2;
  // One punch field is enough to add all three punch keys; the two left unset appear as empty
  // text.
  c.punchStrategy = "birthday";
  auto body = BuildTransferReport(t, c, "peer-x", "Unknown", kNow);
  ASSERT_TRUE(body) << body.error().Message();
  // The sequence number is handed out at run time, so it is read back from the path rather than
  // written into the expected text.
  std::string gen = std::to_string(t.TransportPath->Sequence);
  std::string ev = R"({"engine":"pion","route":"relay","protocol":"udp","ice_protocol":"udp","relay_protocol":"tls",)"
                   R"("node_id":"node-7","source":"ice","observed_at":1700000000123,"confirmed_bytes":1000,"generation":)" +
                   gen + "}";
  // The observation is a second before the freeze.
  std::string evAt = ev;
  // Both stamps have 13 digits: 1700000000123 less 1000 ms is 1699999999123.
  evAt.replace(evAt.find("1700000000123"), 13, "1699999999123");
  std::string want =
      R"({"clientID":"client-a","peerID":"peer-x","natType":"Full Cone NAT","peerNATType":"Unknown",)"
      R"("fileName":"movie.mkv","fileSize":1000,"roomID":"room-1","direction":"上传","duration":0,)"
      R"("avgSpeed":0,"peakSpeed":0,"valleySpeed":0.25,"transport":"ServerSTUNRelay","success":true,)"
      R"("errorReason":"","appVersion":"1.2.3","taskID":"task_1","requestNAT":"Full Cone NAT",)"
      R"("relayNAT":"Unknown","qosClass":"default","relayNodeID":"node-7","relayRecommended":false,)"
      R"("fallbackToPG":false,"latencyMs":0,"progressPct":100,"bytesTransferred":1000,"slowSide":"sender",)"
      R"("routeReport":{"version":1,"outcome":"completed","final":)" +
      evAt + R"(,"paths":[)" + evAt + R"(],"truncated":false},)"
      R"("punchStrategy":"birthday","localNATClass":"","remoteNATClass":""})";
  EXPECT_EQ(*body, want);
  // A report is a valid outbox record.
  EXPECT_TRUE(TransferReportRecord(std::string(64, 'a'), *body));
}

TEST(TransferReport, ErrorReasons) {
  struct Case {
    std::string error, want;
  };
  // A known code passes once the white space around it is trimmed, and no error stays no error. A
  // free sentence, a capitalised word and a code-like word with a tail all become transfer_failed,
  // so their text does not reach the report.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"peer_offline", "peer_offline"},
                                         {" relay_pool_exhausted\n", "relay_pool_exhausted"},
                                         {"authorization_failed", "authorization_failed"},
                                         {"upload source size changed", "transfer_failed"},
                                         {"Path_lost", "transfer_failed"},
                                         {"transfer_terminated_x", "transfer_failed"}}) {
    EXPECT_EQ(ReportErrorReason(c.error), c.want) << c.error;
  }
}

TEST(TransferReport, FrozenOnceAndKeptByteForByte) {
  TransferTask t = BaseTask();
  t.Status = "completed";
  auto first = FreezeTransferCompletionLocked(&t, Ctx(), "", "Unknown", kNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->group, "room-1");
  EXPECT_EQ(first->event.stage, "report_unconfirmed");
  EXPECT_EQ(first->event.taskID, "task_1");
  EXPECT_EQ(first->server, TransferReportDestination(kDefaultServerHost)->serverKey);
  // Status, error and room all change between the two calls, yet the second returns the notice
  // made by the first. A notice rebuilt here would differ in its body and carry room-2.
  t.Status = "terminated";
  t.Error = "user_cancelled";
  ReportContext other = Ctx();
  other.roomID = "room-2";
  auto second = FreezeTransferCompletionLocked(&t, other, "", "Unknown", kNow);
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->body, first->body);
  EXPECT_FALSE(FreezeTransferCompletionLocked(nullptr, Ctx(), "", "Unknown", kNow));
}

TEST(TransferReport, InvalidServerHostLeavesTheKeyEmpty) {
  TransferTask t = BaseTask();
  ReportContext c = Ctx();
  c.serverHost = "http://user@host/";
  auto n = FreezeTransferCompletionLocked(&t, c, "", "Unknown", kNow);
  ASSERT_TRUE(n);
  // A host that gives no destination does not stop the freeze: the body is still built and only
  // the key is empty.
  EXPECT_EQ(n->server, "");
  EXPECT_FALSE(n->body.empty());
}

TEST(TransferReport, TerminatedDownloadReportsItsConnectionPhase) {
  TransferTask t = BaseTask();
  t.Status = "terminated";
  // For a terminated download the outcome is the phase in its connection diagnostics, which tells
  // how far it came instead of repeating the status.
  auto rep = transfer::TaskRouteReportLocked(t, kNow);
  EXPECT_NE(rep.outcome, "terminated");
  EXPECT_NE(rep.outcome, "ended");
  EXPECT_EQ(rep.outcome, t.connectionDiagnostics->phase);
  // With a direction that is not a download the phase is left aside and the plain ended is
  // reported.
  t.Direction = "sideways";
  EXPECT_EQ(transfer::TaskRouteReportLocked(t, kNow).outcome, "ended");
}

TEST(RouteHistory, SamplesOnlyAdvancingProgressAndKnownSources) {
  TransferTask t = BaseTask();
  t.Transport = "DirectP2P";
  SetPath(t, "p2p", "transport-ready");
  transfer::RecordTaskRouteEvidenceLocked(t);  // no file progress observed yet
  EXPECT_TRUE(t.routes.history.empty());
  t.fileObservedAt = kNow;
  t.fileProgressGeneration = 2;
  t.fileObservedBytes = 10;
  transfer::RecordTaskRouteEvidenceLocked(t);
  ASSERT_EQ(t.routes.history.size(), 1u);
  EXPECT_EQ(t.routes.history[0].source, "transport");
  EXPECT_EQ(t.routes.history[0].nodeID, "");
  // Same generation and bytes: no new sample; an older generation neither.
  t.fileObservedAt = kNow + std::chrono::seconds(5);
  transfer::RecordTaskRouteEvidenceLocked(t);
  // Still kNow and not five seconds later, which shows that no new sample was taken.
  EXPECT_EQ(t.routes.final.observedAtUnixMs, transfer::UnixMs(kNow));
  // Refused although 50 bytes is more than 10: a lower generation counts as old whatever its byte
  // count.
  t.fileProgressGeneration = 1;
  t.fileObservedBytes = 50;
  transfer::RecordTaskRouteEvidenceLocked(t);
  EXPECT_EQ(t.routes.final.observedAtUnixMs, transfer::UnixMs(kNow));
  // An unknown source, a path of another task, an inactive path: nothing.
  for (auto mutate : std::vector<std::function<void(transfer::TransportPathState&)>>{
           [](auto& p) { p.Source = "manager-guess"; }, [](auto& p) { p.TaskID = "other"; },
           [](auto& p) { p.Phase = "connecting"; }, [](auto& p) { p.Route = "unknown"; }}) {
    // The path is shared through a pointer, so it is copied before the change; editing it in place
    // would carry one case's change into the next.
    transfer::TransportPathState p = *t.TransportPath;
    mutate(p);
    TransferTask u = t;
    u.TransportPath = std::make_shared<transfer::TransportPathState>(p);
    // The copied task brings the earlier sample along. Clearing it lets an empty history mean that
    // this call recorded nothing.
    u.routes = {};
    transfer::RecordObservedRouteLocked(u, kNow);
    EXPECT_TRUE(u.routes.history.empty());
    EXPECT_EQ(u.routes.proofAt, WallTime{});
  }
}

TEST(RouteHistory, ThirtyThirdRouteReplacesTheLastAndRepeatsOnlyRaiseBytes) {
  TransferTask t = BaseTask();
  t.Transport = "Tailcat";
  // Routes alternate, so no step repeats the one before and 33 samples compete for 32 places. The
  // sample of i = 32 overwrites the last entry; the one of i = 0 stays in front, as its 0 bytes
  // show at the end.
  for (int i = 0; i < 33; ++i) {
    SetPath(t, i % 2 ? "relay" : "p2p", "native-transfer-status");
    t.ResumeBytes = i;
    transfer::RecordObservedRouteLocked(t, kNow + std::chrono::milliseconds(i));
  }
  ASSERT_EQ(t.routes.history.size(), 32u);
  EXPECT_TRUE(t.routes.truncated);
  EXPECT_EQ(t.routes.history.back().generation, t.TransportPath->Sequence);
  EXPECT_EQ(t.routes.history.back().engine, "ts");
  // The same route again: only the last entry's bytes grow.
  t.ResumeBytes = 900;
  // SetPath is not called again, so route and sequence are unchanged and the sample counts as a
  // repeat.
  transfer::RecordObservedRouteLocked(t, kNow + std::chrono::seconds(9));
  ASSERT_EQ(t.routes.history.size(), 32u);
  EXPECT_EQ(t.routes.history.back().confirmedBytes, 900);
  t.Status = "completed";
  t.ResumeBytes = 1000;
  // Completion lifts the last path and the final entry to 1000 bytes; earlier paths keep the count
  // they were recorded with.
  auto rep = transfer::TaskRouteReportLocked(t, kNow);
  EXPECT_TRUE(rep.truncated);
  EXPECT_EQ(rep.paths.back().confirmedBytes, 1000);
  EXPECT_EQ(rep.final.confirmedBytes, 1000);
  EXPECT_EQ(rep.paths.front().confirmedBytes, 0);
}

TEST(RouteHistory, Engines) {
  // Letter case does not matter: tailcat gives ts here, as Tailcat does in the test above. Names
  // without a known engine, the empty one included, give unknown.
  for (auto [transport, engine] : std::vector<std::pair<std::string, std::string>>{
           {"DirectP2P", "pion"}, {"ServerSTUNRelay", "pion"}, {"ts", "ts"}, {"tailcat", "ts"},
           {"TLSRelay", "cloud"}, {"CloudRelay", "cloud"}, {"PGRelay", "unknown"}, {"", "unknown"}}) {
    EXPECT_EQ(transfer::RouteEngine(transport), engine) << transport;
  }
}

}  // namespace
}  // namespace pelorvane::reports
