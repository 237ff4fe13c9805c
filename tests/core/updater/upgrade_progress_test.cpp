#include "core/updater/upgrade_progress.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace pelorvane::core::updater {
namespace {

TEST(UpgradeProgressTest, DisplayVersionTable) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"2.11.29", "2.11.29"},      {" 2.11.29 ", "2.11.29"}, {"v2.11.29", "v2.11.29"}, {"2", "2"},
      {"2.11", "2.11"},            {"1.2.3-beta.1", "1.2.3-beta.1"}, {"1.2.3+b.01", "1.2.3+b.01"},
      {"1.2.3.4", ""},             {"unknown", ""},          {"", ""},                 {"01.2.3", ""},
      {"1.2-beta", ""},            {"1.2.3-01", ""},         {"vv1.2.3", ""},          {"1.2.3-", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(upgradeDisplayVersion(c.in), c.want) << "[" << c.in << "]";
}

// Each operation sequence and the view it leaves.
TEST(UpgradeProgressTest, OperationsTable) {
  auto clock = std::make_shared<FakeClock>();
  struct Case {
    const char* name;
    std::function<void(UpgradeProgress&)> run;
    const char* phase;
    const char* state;
    double progress;
    bool known, ready;
    const char* lastError;
    int64_t done, total;
  };
  const Case cases[] = {
      {"begin", [](UpgradeProgress& p) { p.begin("2.11.29"); }, "checking", "checking", 0, false, false, "", 0, 0},
      {"no update", [](UpgradeProgress& p) { p.begin("2.11.29"); p.noUpdate(); }, "idle", "idle", 0, false, false,
       "", 0, 0},
      {"half a known download",
       [](UpgradeProgress& p) { p.begin("2.11.29"); p.downloading("2.12.0"); p.downloaded(512, 1024); },
       "downloading", "downloading", 50, true, false, "", 512, 1024},
      {"nearly done is 99.9",
       [](UpgradeProgress& p) { p.begin("2.11.29"); p.downloading("2.12.0"); p.downloaded(9999999, 10000000); },
       "downloading", "downloading", 99.9, true, false, "", 9999999, 10000000},
      {"no total: bytes, no percent",
       [](UpgradeProgress& p) { p.begin("2.11.29"); p.downloading("2.12.0"); p.downloaded(4096, -1); },
       "downloading", "downloading", 0, false, false, "", 4096, 0},
      {"bytes outside the download are ignored",
       [](UpgradeProgress& p) { p.begin("2.11.29"); p.downloaded(10, 20); }, "checking", "checking", 0, false,
       false, "", 0, 0},
      {"verifying is downloading",
       [](UpgradeProgress& p) { p.begin("1.0.0"); p.downloading("2.0.0"); p.downloaded(100, 100); p.verifying(); },
       "verifying", "downloading", 99.9, true, false, "", 100, 100},
      {"preparing without a total",
       [](UpgradeProgress& p) { p.begin("1.0.0"); p.downloading("2.0.0"); p.downloaded(100, 0); p.preparing(); },
       "preparing", "downloading", 0, false, false, "", 100, 0},
      {"failed halfway keeps the percent",
       [](UpgradeProgress& p) { p.begin("1.0.0"); p.downloading("2.0.0"); p.downloaded(1, 2); p.failed(); },
       "failed", "failed", 50, true, false, "暂时无法更新，仍可使用当前版本", 1, 2},
      {"staged",
       [](UpgradeProgress& p) { p.begin("1.0.0"); p.downloading("2.0.0"); p.preparing(); p.staged(); }, "staged",
       "staged", 100, true, true, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeProgress p(clock);
    EXPECT_FALSE(p.snapshot());
    c.run(p);
    auto v = p.snapshot();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->phase, c.phase);
    EXPECT_EQ(v->state, c.state);
    EXPECT_EQ(v->phaseText, phaseTextOf(c.phase));
    EXPECT_DOUBLE_EQ(v->progress, c.progress);
    EXPECT_EQ(v->progressKnown, c.known);
    EXPECT_EQ(v->readyToRestart, c.ready);
    EXPECT_EQ(v->lastError, c.lastError);
    EXPECT_EQ(v->downloadedBytes, c.done);
    EXPECT_EQ(v->totalBytes, c.total);
    EXPECT_FALSE(v->updatedAt.empty());
  }
}

TEST(UpgradeProgressTest, ViewOfTheStateFileTable) {
  FakeClock clock;
  struct Case {
    const char* state;
    double progress;
    const char* phase;
    double wantProgress;
    bool known;
    const char* lastError;
  };
  const Case cases[] = {
      {"applying", 100, "preparing", 99.9, true, ""},
      {"staged", 100, "preparing", 99.9, true, ""},
      {"downloading", 99.96, "downloading", 99.9, true, ""},
      {"idle", 0, "idle", 0, false, ""},
      {"failed", 30, "failed", 30, true, "暂时无法更新，仍可使用当前版本"},
  };
  for (const auto& c : cases) {
    UpgradeRuntimeState s = DefaultState("2.11.29", clock);
    s.State = c.state;
    s.Progress = c.progress;
    s.TargetVersion = "2.12.0";
    s.LastError = "technical: never shown";
    UpgradeRuntimeStateView v = ViewFromStateFile(s, " 2.11.29 ");
    EXPECT_EQ(v.phase, c.phase) << c.state;
    EXPECT_EQ(v.phaseText, phaseTextOf(c.phase));
    EXPECT_EQ(v.state, c.state);
    EXPECT_DOUBLE_EQ(v.progress, c.wantProgress);
    EXPECT_EQ(v.progressKnown, c.known);
    EXPECT_EQ(v.lastError, c.lastError);
    EXPECT_EQ(v.currentVersion, "2.11.29");
    EXPECT_EQ(v.targetVersion, "2.12.0");
    EXPECT_FALSE(v.readyToRestart);
    // Whole seconds.
    EXPECT_EQ(v.updatedAt.find('.'), std::string::npos);
  }
  EXPECT_EQ(phaseTextOf("applying"), "当前版本可继续使用");
}

TEST(UpgradeProgressTest, EncodesEveryKey) {
  auto j = nlohmann::json::parse(EncodeUpgradeStateView(UpgradeRuntimeStateView{}));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 12u);
  for (const char* k : {"currentVersion", "targetVersion", "state", "progress", "lastError", "updatedAt", "phase",
                        "phaseText", "downloadedBytes", "totalBytes", "progressKnown", "readyToRestart"})
    EXPECT_TRUE(j.contains(k)) << k;
}

}  // namespace
}  // namespace pelorvane::core::updater
