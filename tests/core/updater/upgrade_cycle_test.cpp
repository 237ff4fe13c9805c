/*
 * Runs whole upgrade cycles against a local host: a signed manifest names a version, a package URL
 * and a digest, and RunUpgradeCycle decides whether to download, verify, stage and hand the
 * package over. Its return value is true when the cycle failed, so EXPECT_FALSE means it went
 * well. The fixture fills deps once; tests then swap the manifest through serve() and replace the
 * callbacks or the progress object. Outcomes are read from the progress snapshot, the state file,
 * the directories and the number of package GETs.
 */
#include "core/updater/upgrade_cycle.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/temp_dir.h"
#include "support/update_host.h"

namespace pelorvane::core::updater {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::ManifestFields;
using pelorvane::testing::ScriptedResponse;
using pelorvane::testing::TempDir;
using pelorvane::testing::UpdateHost;

constexpr uint64_t kSize = 200 * 1024;

class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    host = UpdateHost::Start(&why);
    ASSERT_TRUE(host) << why;
    // Seed and size must match those in serve(), or the manifest's digest would not fit the
    // package.
    host->ServePackage("/pkg", kSize, 3);
    deps.runningVersion = "2.11.29";
    deps.serverHost = host->server().hostPort();
    deps.channel = "stable";
    // Trusts the key of the very host that signs the manifests, so a failure in these tests does
    // not come from the signature.
    deps.check.trust.keys.push_back(*config::ParseUpdatePublisherKey(host->PublisherKeySetting()));
    deps.origin = config::UpdatePackageOrigin::LoopbackOnly;
    deps.downloadsDir = dir / "upgrade" / "downloads";
    deps.statePath = dir / "upgrade" / "state.json";
    deps.stagedDir = dir / "upgrade" / "staged";
    deps.clock = &clock;
    deps.progress = &progress;
  }
  // An empty sha means the package's true digest. Any other value is signed into the manifest as
  // given, so the mismatch shows up only after the download.
  void serve(std::string version, std::string sha = "") {
    ManifestFields f;
    f.latestVersion = std::move(version);
    f.downloadUrl = host->httpURL("/pkg");
    f.sha256 = sha.empty() ? UpdateHost::PackageSHA256(3, kSize) : sha;
    host->ServeManifest(ScriptedResponse{.body = host->SignedManifest(f)});
  }
  size_t packageGets() {
    size_t n = 0;
    // Adds 1 for a GET and 0 for another method, so HEAD requests do not count.
    for (auto& r : host->server().RequestsTo("/pkg")) n += r.method == "GET";
    return n;
  }

  TempDir dir;
  FakeClock clock;
  UpgradeProgress progress{std::make_shared<FakeClock>()};
  // Holds raw pointers to clock and progress, which are declared above it and so outlive it.
  UpgradeCycleDeps deps;
  std::unique_ptr<UpdateHost> host;
};

TEST_F(CycleTest, StagesANewerVersion) {
  serve("2.12.0");
  std::string prepared;
  // Stands in for the hand-off to the next launch: it notes the version it was given and reports
  // success.
  deps.prepareNextLaunch = [&](const Context&, std::string_view v, std::string_view) -> Result<bool> {
    prepared = std::string(v);
    return true;
  };
  EXPECT_FALSE(RunUpgradeCycle(Context::Background(), deps));
  auto v = progress.snapshot();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->phase, "staged");
  EXPECT_TRUE(v->readyToRestart);
  EXPECT_EQ(v->targetVersion, "2.12.0");
  EXPECT_EQ(prepared, "2.12.0");
  EXPECT_TRUE(IsRegularFile(deps.stagedDir / "upgrade_2.12.0.pkg"));
  // Staging leaves the download in place, so the package exists in both directories.
  EXPECT_TRUE(IsRegularFile(deps.downloadsDir / "upgrade_2.12.0.pkg"));
  EXPECT_EQ(LoadState(deps.statePath)->State, "staged");
  // Ready: a later cycle does nothing.
  host->server().ClearRequests();
  EXPECT_FALSE(RunUpgradeCycle(Context::Background(), deps));
  EXPECT_TRUE(host->server().Requests().empty());
}

TEST_F(CycleTest, OutcomesTable) {
  struct Case {
    const char* name;
    std::string version, sha;
    bool transferring;
    bool prepareFails;
    bool wantFailed;
    const char* wantPhase;  // "" when the view is untouched
    size_t wantGets;
  };
  // The older version is 2.9.0 because it sorts after 2.11.29 as text but before it as numbers. A
  // running transfer counts as a failure although nothing was tried, and it leaves the progress
  // view empty.
  const Case cases[] = {
      {"the running version", "2.11.29", "", false, false, false, "idle", 0},
      {"an older version", "2.9.0", "", false, false, false, "idle", 0},
      {"a transfer runs", "2.12.0", "", true, false, true, "", 0},
      {"the digest differs", "2.12.0", std::string(64, 'b'), false, false, true, "failed", 1},
      {"the hand-off fails", "2.12.0", "", false, true, true, "failed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cycle does nothing once progress says ready, and a phase would carry over too, so each
    // case gets its own object.
    UpgradeProgress fresh(std::make_shared<FakeClock>());
    deps.progress = &fresh;
    // Removes the state file, downloads and staged packages of the previous case together.
    fs::remove_all(dir / "upgrade");
    host->server().ClearRequests();
    serve(c.version, c.sha);
    deps.isTransferring = [&] { return c.transferring; };
    deps.prepareNextLaunch = [&](const Context&, std::string_view, std::string_view) -> Result<bool> {
      if (c.prepareFails) return Fail("prepared executable differs from the verified package");
      return true;
    };
    EXPECT_EQ(RunUpgradeCycle(Context::Background(), deps), c.wantFailed);
    auto v = fresh.snapshot();
    if (std::string(c.wantPhase).empty()) {
      EXPECT_FALSE(v);
      // Not even the manifest was requested, so the check for a transfer comes first.
      EXPECT_TRUE(host->server().Requests().empty());
    } else {
      ASSERT_TRUE(v);
      EXPECT_EQ(v->phase, c.wantPhase);
      EXPECT_FALSE(v->readyToRestart);
    }
    // Zero for versions that are not newer; one for the failing cases, which shows that a bad
    // digest is not downloaded again within the cycle.
    EXPECT_EQ(packageGets(), c.wantGets);
  }
}

TEST(UpgradeCycleBaseURLTest, Table) {
  EXPECT_EQ(UpgradeBaseURL("api.pelorvane.com:50010"), "http://api.pelorvane.com:50010");
  EXPECT_EQ(UpgradeBaseURL("https://h"), "https://h");
  EXPECT_EQ(UpgradeBaseURL("http://h"), "http://h");
}

}  // namespace
}  // namespace pelorvane::core::updater
