#include <gtest/gtest.h>

#include "core/plugins/plugin_selection.h"
#include "core/plugins/transport_plugin_host.h"
#include "base/time_format.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;

const WallTime kNow = WallTime(std::chrono::seconds(1700000000));

TransportPluginSample sample(std::string id, Duration probe, Duration connect = 0s) {
  TransportPluginSample s;
  s.ID = std::move(id);
  s.ProtocolReady = true;
  s.ConnectTime = connect;
  s.ProbeTime = probe;
  s.ProbeBytes = kTransportProbeBytes;
  s.MeasuredAt = kNow - 1s;
  return s;
}

template <class F>
TransportPluginSample with(TransportPluginSample s, F f) {
  f(s);
  return s;
}

TEST(SelectTransportPlugin, LowestEstimateWithHysteresis) {
  using S = TransportPluginSample;
  struct Case {
    std::string name;
    std::vector<S> samples;
    int64_t size;
    std::string current;
    std::string want;
  };
  const int64_t probe = kTransportProbeBytes;
  const std::vector<Case> cases = {
      {"no samples", {}, probe, "", ""},
      {"older than 60 s", {with(sample("a", 1s), [](S& s) { s.MeasuredAt = kNow - 61s; })}, probe, "", ""},
      {"exactly 60 s old", {with(sample("a", 1s), [](S& s) { s.MeasuredAt = kNow - 60s; })}, probe, "", "a"},
      {"measured in the future", {with(sample("a", 1s), [](S& s) { s.MeasuredAt = kNow + 1s; })}, probe, "", ""},
      {"never measured", {with(sample("a", 1s), [](S& s) { s.MeasuredAt = WallTime{}; })}, probe, "", ""},
      {"probe of 16383 bytes",
       {with(sample("a", 1ms), [](S& s) { s.ProbeBytes = 16383; }), sample("b", 1s)},
       probe,
       "",
       "b"},
      {"not ready", {with(sample("a", 1ms), [](S& s) { s.ProtocolReady = false; }), sample("b", 1s)}, probe, "", "b"},
      {"negative connect time", {sample("a", 1ms, -1ms), sample("b", 1s)}, probe, "", "b"},
      {"failed 29 s ago", {with(sample("a", 1ms), [](S& s) { s.FailedAt = kNow - 29s; }), sample("b", 1s)}, probe, "",
       "b"},
      {"failed 30 s ago", {with(sample("a", 1ms), [](S& s) { s.FailedAt = kNow - 30s; }), sample("b", 1s)}, probe, "",
       "a"},
      {"failure in the future", {with(sample("a", 1ms), [](S& s) { s.FailedAt = kNow + 40s; }), sample("b", 1s)},
       probe, "", "b"},
      {"tie: smaller id first", {sample("b", 1s), sample("a", 1s)}, probe, "", "a"},
      {"tie: smaller id second", {sample("a", 1s), sample("b", 1s)}, probe, "", "a"},
      {"current 1.15 times slower kept", {sample("best", 1000ms), sample("cur", 1150ms)}, probe, "cur", "cur"},
      {"current 1.16 times slower replaced", {sample("best", 1000ms), sample("cur", 1160ms)}, probe, "cur", "best"},
      {"current without a usable sample", {sample("best", 1s)}, probe, "gone", "best"},
      {"zero bytes: connect time alone", {sample("slow-probe", 10s, 1ms), sample("fast-probe", 1ms, 2ms)}, 0, "",
       "slow-probe"},
      {"connect time counts", {sample("a", 1s, 5s), sample("b", 2s, 0s)}, probe, "", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SelectTransportPlugin(c.samples, c.size, c.current, kNow), c.want);
  }
}

TEST(SelectTransportPlugin, Goodput) {
  EXPECT_DOUBLE_EQ(GoodputMbps(sample("a", 1s)), 16384.0 * 8 / 1e6);
  EXPECT_EQ(GoodputMbps(sample("a", 0s)), 0);
}

TEST(TransportPluginHost, FreshSnapshotsAreTheTwoDisabledPlugins) {
  auto s = FreshTransportPluginSnapshots();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].ID, "etcat");
  EXPECT_EQ(s[1].ID, "tailcat");
  for (const auto& snap : s) {
    EXPECT_EQ(snap.State, "disabled");
    EXPECT_EQ(snap.Stage, "configuration");
    EXPECT_EQ(snap.ActualPath, "unknown");
    EXPECT_EQ(snap.ProtocolVersion, 1);
    EXPECT_EQ(snap.ControlAPI, 1);
  }
  EXPECT_EQ(s[1].Runtime, "tailcat-cli-v1");
}

TEST(TransportPluginSnapshot, JsonKeysInOrderWithZeroTimes) {
  TransportPluginSnapshot s;
  s.ID = "etcat";
  s.Enabled = true;
  s.Version = "0.1.0";
  s.ProtocolVersion = 1;
  s.State = "ready";
  s.Stage = "integrity";
  s.ActualPath = "unknown";
  s.GoodputMbps = 12.5;
  s.Runtime = "etcat-cli-v1";
  s.ControlAPI = 1;
  s.AppliedRevision = 7;
  s.NodeID = "a";
  EXPECT_EQ(*common::EncodeTransportPluginSnapshot(s),
            R"({"id":"etcat","enabled":true,"version":"0.1.0","protocolVersion":1,"state":"ready",)"
            R"("stage":"integrity","actualPath":"unknown","observedAt":"0001-01-01T00:00:00Z",)"
            R"("observedRxBytes":0,"observedTxBytes":0,"activeSessions":0,"selected":false,"handshakeMs":0,)"
            R"("goodputMbps":12.5,"probeGoodputMbps":0,"probeAt":"0001-01-01T00:00:00Z","probeSuccess":false,)"
            R"("runtime":"etcat-cli-v1","controlApi":1,"appliedRevision":7,"localDisabled":false,"nodeId":"a"})");
  s.ProbeAt = WallTime(std::chrono::milliseconds(1700000000500));
  // A set time is RFC 3339 with its fraction, in whatever zone the machine has.
  auto text = *common::EncodeTransportPluginSnapshot(s);
  const std::string key = R"("probeAt":")";
  size_t at = text.find(key) + key.size();
  auto back = ParseRFC3339(text.substr(at, text.find('"', at) - at));
  ASSERT_TRUE(back) << text;
  EXPECT_EQ(*back, s.ProbeAt);
  EXPECT_NE(text.find(".5"), std::string::npos) << text;
}

}  // namespace
}  // namespace pelorvane::core
