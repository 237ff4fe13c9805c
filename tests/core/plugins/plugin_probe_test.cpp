// The start-up probe over real plugin programs (pv-test-plugin): results,
// their JSON form, the states that skip the probe, and no record change.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>

#include "base/clock.h"
#include "core/plugins/plugin_probe.h"
#include "core/plugins/transport_plugin_manager.h"
#include "core/plugins/plugin_file_trust.h"
#include "core/plugins/plugin_process.h"
#include "support/eventually.h"
#include "support/plugin_program.h"
#include "support/temp_dir.h"

namespace pelorvane::core {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::ChildProcessCount;
using pelorvane::testing::Eventually;
using pelorvane::testing::FileSha256;
using pelorvane::testing::ScopedEnv;
using pelorvane::testing::TempDir;

class StartupProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the plugin folders are checked for a root owner";
    baseChildren_ = ChildProcessCount();
    for (const std::string id : {"etcat", "tailcat"})
      exes_[id] = pelorvane::testing::InstallTestPlugin(dir_.path() / "plugins" / id, "pv-test-plugin");
    TransportPluginManagerOptions o;
    o.clock = clock_;
    o.programCheck = [](const Context& c, const TransportPluginConfig& cfg) {
      return validateTransportPluginExecutable(c, cfg);
    };
    m_ = std::make_unique<TransportPluginManager>(std::vector<TransportPluginConfig>{},
                                                  (dir_.path() / "cache").string(), std::move(o));
    for (const auto& [id, exe] : exes_) {
      TransportPluginConfig c;
      c.ID = id;
      c.Enabled = true;
      c.Executable = exe.string();
      c.SHA256 = FileSha256(exe);
      c.Version = id == "etcat" ? "0.1.0" : "0.7.0";
      auto st = m_->UpdateConfig(Context::Background(), c, 1);
      ASSERT_TRUE(st) << id << ": " << st.error().Message();
    }
  }
  void TearDown() override {
    if (m_) {
      EXPECT_TRUE(m_->Close());
    }
    EXPECT_TRUE(Eventually([&] { return ChildProcessCount() == baseChildren_; })) << "a child was left behind";
  }

  std::string state(const std::string& id) {
    for (auto& s : m_->Snapshots())
      if (s.ID == id) return s.State;
    return {};
  }

  TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::map<std::string, fs::path> exes_;
  std::unique_ptr<TransportPluginManager> m_;
  size_t baseChildren_ = 0;
};

TEST_F(StartupProbe, AReadyPluginPassesAndNothingIsRecorded) {
  const auto before = m_->Snapshots();
  auto results = m_->ProbeStartupComponent(Context::Background(), "etcat");
  ASSERT_EQ(results.size(), 1u);
  const auto& r = results[0];
  EXPECT_EQ(r.State, "ready") << r.Error;
  EXPECT_TRUE(r.Enabled);
  EXPECT_EQ(r.ProbeBytes, 16384);
  EXPECT_GE(r.ElapsedMs, 0);
  EXPECT_EQ(r.ToJSON(), R"({"id":"etcat","enabled":true,"state":"ready","stage":"startup_health","elapsedMs":)" +
                            std::to_string(r.ElapsedMs) + R"(,"probeBytes":16384})");
  EXPECT_TRUE(Eventually([&] { return m_->LiveSessionCount() == 0 && state("etcat") == "ready"; }));
  auto after = m_->Snapshots();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].ProbeAt, before[i].ProbeAt) << after[i].ID;
    EXPECT_EQ(after[i].ProbeSuccess, before[i].ProbeSuccess) << after[i].ID;
  }
}

TEST_F(StartupProbe, StatesThatSkipTheProbe) {
  ASSERT_TRUE(m_->Stop("tailcat"));
  auto stopped = m_->ProbeStartupComponent(Context::Background(), "tailcat");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].State, "disabled");
  EXPECT_FALSE(stopped[0].Enabled);
  EXPECT_EQ(stopped[0].ToJSON(),
            R"({"id":"tailcat","enabled":false,"state":"disabled","stage":"startup_health","elapsedMs":0,"probeBytes":0})");
  EXPECT_EQ(m_->LiveSessionCount(), 0u) << "no session for a stopped plugin";
  auto unknown = m_->ProbeStartupComponent(Context::Background(), "nobody");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].State, "disabled");

  // All at once: one result per plugin, in ID order, from the snapshots
  // (a stopped plugin is still enabled there, but not ready).
  auto all = m_->ProbeStartup(Context::Background());
  ASSERT_GE(all.size(), 2u);
  std::map<std::string, std::string> byID;
  for (const auto& r : all) byID[r.ID] = r.State;
  EXPECT_EQ(byID["etcat"], "ready");
  EXPECT_EQ(byID["tailcat"], "unavailable");
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].ID, all[i].ID);
}

TEST_F(StartupProbe, AProgramThatNeverReportsItsAddressFailsAfterTheReadinessWait) {
  ScopedEnv quiet("PELORVANE_TEST_FAKE_TRANSPORT_CLI", "no-address");
  const fs::path drained = exes_["etcat"].parent_path() / "stderr-drained";
  fs::remove(drained);
  auto f = std::async(std::launch::async,
                      [&] { return m_->ProbeStartupComponent(Context::WithClock(clock_), "etcat"); });
  ASSERT_TRUE(Eventually([&] { return fs::exists(drained); })) << "the program never reported";
  ASSERT_TRUE(clock_->WaitForTimerDueIn(kPluginReadinessTimeout));
  clock_->Advance(kPluginReadinessTimeout);
  auto results = f.get();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].State, "failed");
  EXPECT_EQ(results[0].Error, "transport plugin startup health failed");
  EXPECT_EQ(results[0].ElapsedMs, 15000);
  EXPECT_EQ(results[0].ProbeBytes, 0);
}

TEST_F(StartupProbe, APendingPluginIsUnavailable) {
  TransportPluginConfig c;
  c.ID = "etcat";
  c.Enabled = true;
  c.Executable = exes_["etcat"].string();
  c.SHA256 = FileSha256(exes_["etcat"]);
  c.Version = "0.1.0";
  TransportPluginManager pending({c}, (dir_.path() / "cache2").string(), {});
  auto results = pending.ProbeStartupComponent(Context::Background(), "etcat");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].State, "unavailable");
  EXPECT_TRUE(results[0].Enabled);
  EXPECT_EQ(results[0].Error, "transport plugin configuration is not ready");
  EXPECT_EQ(pending.LiveSessionCount(), 0u);
}

}  // namespace
}  // namespace pelorvane::core
