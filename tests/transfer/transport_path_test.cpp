/*
 * Covers the records that say which way a transfer's data goes: how they are numbered, which of
 * two is newer, how protocol, phase and transport names are derived, and their JSON. The plugin
 * test is a table: each case starts from one accepted snapshot, changes it or leaves it alone, and
 * checks that route, phase and source agree with the verdict.
 */
#include "transfer/transport_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace pelorvane::transfer {
namespace {

using namespace std::chrono_literals;

TEST(TransportPath, TheFirstRecordOfTheProcessHasSequenceOne) {
  // The threadsafe style runs the test binary again for the child, so its counter starts anew. A
  // plain fork would inherit the numbers that earlier tests had used up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process for the counter.
  EXPECT_EXIT(std::exit(NewTransportPath(ConnectingPath(), "t").Sequence == 1 ? 0 : 1), ::testing::ExitedWithCode(0),
              "");
}

TEST(TransportPath, RecordsOfAllTasksShareOneGrowingSequence) {
  auto a = NewTransportPath(ConnectingPath(), "task_a");
  auto b = NewTransportPath(ConnectingPath(), "task_b");
  auto c = NewTransportPath(ConnectingPath(), "task_a");
  // Only the order is compared, since other tests in the same process draw from the same counter.
  // The third record belongs to task_a again and still comes after the one of task_b.
  EXPECT_LT(a.Sequence, b.Sequence);
  EXPECT_LT(b.Sequence, c.Sequence);
}

TEST(TransportPath, ManagerPathsReplaceOnlyOlderRecords) {
  auto rec = [](uint64_t g, uint64_t r) {
    TransportPathState s;
    s.Generation = g;
    s.Revision = r;
    return s;
  };
  auto path = [](uint64_t g, uint64_t r) {
    P2PPathState p;
    p.Generation = g;
    p.Revision = r;
    return p;
  };
  const TransportPathState connecting = NewTransportPath(ConnectingPath(), "t");
  // Generation decides before revision: (2, 1) beats (1, 9), and (1, 99) loses to (2, 1). With
  // equal generations the revision must be strictly larger, so the same report arriving twice
  // replaces nothing.
  const TransportPathState g1r9 = rec(1, 9), g2r1 = rec(2, 1);
  EXPECT_TRUE(ManagerPathIsNewer(nullptr, path(0, 0)));
  EXPECT_TRUE(ManagerPathIsNewer(&connecting, path(1, 0)));
  EXPECT_TRUE(ManagerPathIsNewer(&g1r9, path(2, 1)));
  EXPECT_FALSE(ManagerPathIsNewer(&g2r1, path(2, 1)));
  EXPECT_FALSE(ManagerPathIsNewer(&g2r1, path(1, 99)));
  EXPECT_TRUE(ManagerPathIsNewer(&g2r1, path(2, 2)));
}

TEST(TransportPath, DeclaredRelayProtocols) {
  EXPECT_EQ(RelayPathProtocol(" TCP "), "tcp");
  EXPECT_EQ(RelayPathProtocol("Tls"), "tls");
  EXPECT_EQ(RelayPathProtocol("https"), "https");
  EXPECT_EQ(RelayPathProtocol("sctp"), "");
  EXPECT_EQ(RelayPathProtocol(""), "");
  P2PPathState p = DeclaredRelayPath("sctp");
  auto json = TransportPathJson(NewTransportPath(p, "task_9"));
  // An unknown protocol has become an empty string and loses its key, which is why route stands
  // right next to phase in the text searched for below.
  EXPECT_EQ(json.find("protocol"), std::string::npos);
  EXPECT_NE(json.find(R"("route":"relay","phase":"active","source":"transport-ready")"), std::string::npos);
}

// Both terminated statuses close the path, with or without a second argument. A completed status
// counts only while that argument is empty: with "odd" it turns into failed.
TEST(TransportPath, FinishedPhases) {
  EXPECT_EQ(FinishedPathPhase("terminated", ""), "closed");
  EXPECT_EQ(FinishedPathPhase("terminated_by_peer", "peer_cancelled"), "closed");
  EXPECT_EQ(FinishedPathPhase("failed", ""), "failed");
  EXPECT_EQ(FinishedPathPhase("completed", "odd"), "failed");
  EXPECT_EQ(FinishedPathPhase("completed", ""), "completed");
}

TEST(TransportPath, ConfirmedKinds) {
  P2PPathState p;
  p.Phase = "active";
  p.Route = "p2p";
  EXPECT_EQ(ConfirmedPathTransport(p), "DirectP2P");
  p.Route = "relay";
  EXPECT_EQ(ConfirmedPathTransport(p), "ServerSTUNRelay");
  // A transport name needs both a known route and the active phase; the last check has a good
  // route but is still connecting.
  p.Route = "unknown";
  EXPECT_FALSE(ConfirmedPathTransport(p));
  p.Route = "p2p";
  p.Phase = "connecting";
  EXPECT_FALSE(ConfirmedPathTransport(p));
}

TEST(TransportPath, PluginObservations) {
  const WallTime start = WallTime(std::chrono::seconds(1000));
  const WallTime now = start + 60s;
  // A snapshot that passes: seen 2 s ago and after the start, with bytes received, one session and
  // selected. It is built anew for each case, so no change carries over.
  auto base = [&] {
    TransportPluginSnapshot s;
    s.ID = "etcat";
    s.Stage = "transfer";
    s.ActualPath = "direct";
    s.ActualPathSource = "native-transfer-status";
    s.ObservedAt = now - 2s;
    s.ObservedRxBytes = 10;
    s.ActiveSessions = 1;
    s.Selected = true;
    return s;
  };
  struct Case {
    const char* rule;
    std::function<void(TransportPluginSnapshot&)> change;
    const char* route;
    bool current;
  };
  // With now at 1060 s, an observation from 1050 s still counts and one from 1049 s does not.
  // Received or sent bytes will do, but one of the two must be above zero.
  const Case cases[] = {
      {"direct", [](TransportPluginSnapshot&) {}, "p2p", true},
      {"relay", [](TransportPluginSnapshot& s) { s.ActualPath = "relay"; }, "relay", true},
      {"peer relay", [](TransportPluginSnapshot& s) { s.ActualPath = "peer-relay"; }, "relay", true},
      {"built-in source", [](TransportPluginSnapshot& s) { s.ActualPathSource = "builtin-session-status"; }, "p2p",
       true},
      {"exactly 10 s old", [&](TransportPluginSnapshot& s) { s.ObservedAt = now - 10s; }, "p2p", true},
      {"11 s old", [&](TransportPluginSnapshot& s) { s.ObservedAt = now - 11s; }, "unknown", false},
      {"before the start", [&](TransportPluginSnapshot& s) { s.ObservedAt = start - 1s; }, "unknown", false},
      {"in the future", [&](TransportPluginSnapshot& s) { s.ObservedAt = now + 1s; }, "unknown", false},
      {"other source", [](TransportPluginSnapshot& s) { s.ActualPathSource = "guess"; }, "unknown", false},
      {"no bytes", [](TransportPluginSnapshot& s) { s.ObservedRxBytes = 0; }, "unknown", false},
      {"sent bytes only",
       [](TransportPluginSnapshot& s) {
         s.ObservedRxBytes = 0;
         s.ObservedTxBytes = 5;
       },
       "p2p", true},
      {"not selected", [](TransportPluginSnapshot& s) { s.Selected = false; }, "unknown", false},
      {"two sessions", [](TransportPluginSnapshot& s) { s.ActiveSessions = 2; }, "unknown", false},
      {"warming up", [](TransportPluginSnapshot& s) { s.Stage = "ready"; }, "unknown", false},
      {"unknown path", [](TransportPluginSnapshot& s) { s.ActualPath = "mesh"; }, "unknown", false},
  };
  for (const auto& c : cases) {
    TransportPluginSnapshot s = base();
    c.change(s);
    auto [path, current] = pluginObservedPath(start, now, s);
    EXPECT_EQ(path.Route, c.route) << c.rule;
    EXPECT_EQ(current, c.current) << c.rule;
    EXPECT_EQ(path.Phase, c.current ? "active" : "connecting") << c.rule;
    EXPECT_EQ(path.Source, c.current ? s.ActualPathSource : "") << c.rule;
  }
  // An unset start time is refused, though the same snapshot passes with a real one.
  EXPECT_FALSE(pluginObservedPath(WallTime{}, now, base()).second);
}

TEST(TransportPath, GoldenJson) {
  TransportPathState s;
  s.Generation = 3;
  s.Revision = 7;
  s.Route = "p2p";
  s.Protocol = "udp";
  s.Phase = "active";
  // With both candidate types set, their keys stand between phase and source; a record that leaves
  // them empty has neither key.
  s.LocalCandidateType = "host";
  s.RemoteCandidateType = "srflx";
  s.Source = "ice-selected-pair";
  s.TaskID = "task_1";
  s.Sequence = 42;
  EXPECT_EQ(TransportPathJson(s),
            R"({"generation":3,"revision":7,"route":"p2p","protocol":"udp","phase":"active",)"
            R"("localCandidateType":"host","remoteCandidateType":"srflx","source":"ice-selected-pair",)"
            R"("taskId":"task_1","sequence":42})");
}

}  // namespace
}  // namespace pelorvane::transfer
