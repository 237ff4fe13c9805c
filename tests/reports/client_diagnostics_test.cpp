#include "reports/client_diagnostics.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "support/eventually.h"
#include "transfer/task.h"
#include "transfer/transport_path.h"

using namespace std::chrono_literals;

namespace pelorvane::reports {
namespace {

const WallTime kT0 = WallTime(std::chrono::seconds(1700000000));

ClientDiagnosticsSnapshot Snap(std::string phase, int attempt = 1) {
  ClientDiagnosticsSnapshot s;
  s.taskID = "task_1";
  s.offerID = "offer_1";
  s.phase = std::move(phase);
  s.attempt = attempt;
  s.route = "relay";
  s.relayProtocol = "udp";
  return s;
}

ClientDiagnosticEvent Ev(std::string stage) {
  ClientDiagnosticEvent e;
  e.stage = std::move(stage);
  e.actor = "system";
  return e;
}

TEST(ClientDiagnostics, EventsFromPhaseAttemptAndRouteChanges) {
  ClientDiagnosticsReporter r;
  struct Step {
    std::string what;
    ClientDiagnosticsSnapshot snap;
    std::string stage;  // "" = no event
  };
  auto relayTcp = Snap("transferring");
  relayTcp.relayProtocol = "tcp";
  auto newGeneration = relayTcp;
  newGeneration.generation = 9;
  newGeneration.source = "ice";
  auto stalled = Snap("stalled");
  for (const Step& s : std::vector<Step>{{"first snapshot", Snap("connecting"), "connecting"},
                                         {"same again", Snap("connecting"), ""},
                                         {"new phase", Snap("transferring"), "transferring"},
                                         {"relay protocol only", relayTcp, "path_changed"},
                                         {"generation and source only", newGeneration, ""},
                                         {"new attempt, same phase", Snap("transferring", 2), "transferring"},
                                         {"stalled", Snap("stalled", 2), "stalled"}}) {
    size_t before = r.QueuedEvents();
    EXPECT_EQ(r.RecordSnapshot("room", kT0 + 3s * before, nullptr, s.snap), !s.stage.empty()) << s.what;
    ASSERT_EQ(r.QueuedEvents(), before + (s.stage.empty() ? 0 : 1)) << s.what;
  }
  auto m = r.Prepare("room", Snap("stalled", 2), kT0);
  ASSERT_EQ(m.events.size(), 5u);
  std::vector<std::string> stages;
  for (const auto& e : m.events) stages.push_back(e.stage);
  EXPECT_EQ(stages, (std::vector<std::string>{"connecting", "transferring", "path_changed", "transferring", "stalled"}));
  EXPECT_EQ(m.events[4].code, "transfer_idle");
  EXPECT_EQ(m.events[2].relayProtocol, "tcp");
  EXPECT_EQ(m.events[0].durationMs, 0);
  EXPECT_EQ(m.events[1].durationMs, 3000);
  EXPECT_TRUE(m.events[0].eventID.starts_with("diag_"));
  EXPECT_TRUE(m.events[0].eventID.ends_with("_1"));
  // No room or no task: ignored.
  EXPECT_FALSE(r.RecordSnapshot("", kT0, nullptr, Snap("x")));
  auto none = Snap("x");
  none.taskID.clear();
  EXPECT_FALSE(r.RecordSnapshot("room", kT0, nullptr, none));
}

TEST(ClientDiagnostics, StageTableAndFileErrorCodes) {
  for (auto [stage, actor, code] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"stalled", "system", "transfer_idle"},
           {"path_failed", "system", "path_lost"},
           {"server_unavailable", "system", "path_lost"},
           {"sender_terminated", "sender", "cancelled"},
           {"receiver_terminated", "receiver", "cancelled"},
           {"path_changed", "system", ""},
           {"transferring", "system", ""}}) {
    EXPECT_EQ(DiagnosticStageActorCode(stage), std::make_pair(actor, code)) << stage;
  }
  for (auto [err, code] : std::vector<std::pair<Error, std::string>>{
           {Error::Wrap(ErrCanceled, "read"), "cancelled"},
           {ErrDeadlineExceeded, "ack_timeout"},
           {Error("content identity mismatch"), "checksum_failed"},
           {Error("Digest differs at the destination"), "checksum_failed"},
           {Error("flush of the destination file failed"), "storage_failed"},
           {Error("upload source file changed"), "source_changed"},
           {Error("the lease expired"), "authorization_failed"},
           {Error("connection reset by peer"), "path_lost"}}) {
    EXPECT_EQ(DiagnosticFileErrorCode(err), code) << err.Message();
  }
}

TEST(ClientDiagnostics, QueueKeepsTheNewest64AndARoomChangeResets) {
  ClientDiagnosticsReporter r;
  for (int i = 0; i < 70; ++i) r.QueueEvent("room", Ev("e" + std::to_string(i)));
  EXPECT_EQ(r.QueuedEvents(), 64u);
  auto m = r.Prepare("room", {}, kT0);
  EXPECT_EQ(m.events.front().stage, "e6");
  EXPECT_EQ(m.snapshot.sequence, 1u);
  // A failed write keeps them all: the next message carries the same ones.
  auto again = r.Prepare("room", {}, kT0);
  EXPECT_EQ(again.events, m.events);
  r.Sent(again);
  EXPECT_EQ(r.QueuedEvents(), 48u);
  r.Sent(again);  // no longer the head of the queue
  EXPECT_EQ(r.QueuedEvents(), 48u);
  // Another room: events dropped, the sequence goes on.
  auto other = r.Prepare("room-2", {}, kT0);
  EXPECT_TRUE(other.events.empty());
  EXPECT_EQ(other.snapshot.sequence, 3u);
  r.Sent(again);
  EXPECT_EQ(r.QueuedEvents(), 0u);
  EXPECT_EQ(nlohmann::json::parse(ClientDiagnosticsPayloadJson(other.snapshot, {})).contains("events"), false);
}

TEST(ClientDiagnostics, SpeedBetweenMessagesAboutOneTask) {
  ClientDiagnosticsReporter r;
  auto s = Snap("transferring");
  s.observedBytes = 1000000;
  EXPECT_EQ(r.Prepare("room", s, kT0).snapshot.speedMbps, 0);
  s.observedBytes = 3500000;
  EXPECT_DOUBLE_EQ(r.Prepare("room", s, kT0 + 5s).snapshot.speedMbps, 4.0);
  s.taskID = "task_2";
  EXPECT_EQ(r.Prepare("room", s, kT0 + 10s).snapshot.speedMbps, 0);
}

TEST(ClientDiagnostics, EventJsonLeavesOutEmptyRouteFields) {
  ClientDiagnosticEvent e = Ev("cancel_confirmed");
  e.eventID = "diag_1_2";
  e.code = "cancelled";
  EXPECT_EQ(ClientDiagnosticEventJson(e),
            R"({"event_id":"diag_1_2","task_id":"","offer_id":"","stage":"cancel_confirmed","attempt":0,)"
            R"("actor":"system","duration_ms":0,"code":"cancelled","observed_at":0})");
  e.route = "p2p";
  e.confirmedBytes = 5;
  EXPECT_TRUE(ClientDiagnosticEventJson(e).ends_with(R"("observed_at":0,"route":"p2p","confirmed_bytes":5})"));
}

TEST(ClientDiagnostics, FortyEventsGoOutAsSixteenSixteenAndEightNeverTwiceWithinASecond) {
  auto clock = std::make_shared<FakeClock>();
  auto r = std::make_unique<ClientDiagnosticsReporter>(clock);
  std::mutex mu;
  std::vector<std::pair<TimePoint, size_t>> sent;
  for (int i = 0; i < 40; ++i) r->QueueEvent("room", Ev("e"));
  auto [ctx, cancel] = WithCancel(Context::WithClock(clock));
  r->Start(ctx, [&](const Context&) {
    auto m = r->Prepare("room", {}, clock->WallNow());
    r->Sent(m);
    std::lock_guard lk(mu);
    sent.emplace_back(clock->Now(), m.events.size());
  });
  auto sentCount = [&] {
    std::lock_guard lk(mu);
    return sent.size();
  };
  const TimePoint t0 = clock->Now();
  ASSERT_TRUE(clock->WaitForTimers(1));  // the ticker
  r->Wake();
  ASSERT_TRUE(testing::Eventually([&] { return sentCount() == 1; }));
  // More wake-ups right after: the next send waits for the rest of the second.
  r->Wake();
  ASSERT_TRUE(clock->WaitForTimerDueIn(1s));
  EXPECT_EQ(sentCount(), 1u);
  clock->Advance(1s);
  ASSERT_TRUE(testing::Eventually([&] { return sentCount() == 2; }));
  clock->Advance(4s);  // the 5 s tick
  ASSERT_TRUE(testing::Eventually([&] { return sentCount() == 3; }));
  std::lock_guard lk(mu);
  EXPECT_EQ(sent[0], std::make_pair(t0, size_t{16}));
  EXPECT_EQ(sent[1], std::make_pair(t0 + 1s, size_t{16}));
  EXPECT_EQ(sent[2], std::make_pair(t0 + 5s, size_t{8}));
  cancel();
}

}  // namespace
}  // namespace pelorvane::reports

namespace pelorvane::reports {
namespace {

TEST(ClientDiagnostics, TaskSnapshotUsesOnlyFreshRouteEvidence) {
  EXPECT_EQ(ClientTaskSnapshotLocked(nullptr, kT0).phase, "idle");
  EXPECT_EQ(ClientTaskSnapshotLocked(nullptr, kT0).route, "unknown");
  transfer::TransferTask t;
  t.ID = "task_1";
  t.Status = "transferring";
  t.Direction = "download";
  t.FileSize = 100;
  t.ResumeBytes = 40;
  t.fileObservedBytes = 150;
  t.Transport = "DirectP2P";
  transfer::TransportPathState p;
  p.TaskID = t.ID;
  p.Phase = "active";
  p.Route = "p2p";
  p.Source = "ice-selected-pair";
  p.Sequence = transfer::NextTransportPathSequence();
  t.TransportPath = std::make_shared<transfer::TransportPathState>(p);
  t.fileObservedAt = kT0;
  transfer::RecordObservedRouteLocked(t, kT0);
  struct Case {
    std::string what;
    Duration age;
    bool ended;
    std::string route;
  };
  for (const Case& c : std::vector<Case>{{"fresh", 20s, false, "p2p"},
                                         {"too old", 21s, false, "unknown"},
                                         {"in the future", -1s, false, "unknown"},
                                         {"ended", 1s, true, "unknown"}}) {
    transfer::TransferTask u = t;
    if (c.ended) u.Status = "completed";
    auto s = ClientTaskSnapshotLocked(&u, kT0 + c.age);
    EXPECT_EQ(s.route, c.route) << c.what;
    EXPECT_EQ(s.observedBytes, 100) << c.what;
    EXPECT_EQ(s.confirmedBytes, 40) << c.what;
  }
  transfer::TransferTask done = t;
  done.Status = "failed";
  ASSERT_TRUE(EndedTaskEvidenceLocked(&done));
  EXPECT_EQ(EndedTaskEvidenceLocked(&done)->confirmedBytes, 40);
  EXPECT_FALSE(EndedTaskEvidenceLocked(&t));
}

}  // namespace
}  // namespace pelorvane::reports
