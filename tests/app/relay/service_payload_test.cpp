#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/app_fakes.h"
#include "base/crypto.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;
namespace rs = core::relayservice;

TEST(ServicePayload, ShippedCopyWithItsProgressEvents) {
  TempDir dir;
  const fs::path root = dir.path() / "inst";
  writeFile(root / ".pelorvane" / "manifest.json", "{}");
  const std::string content = "service executable";
  const fs::path shipped = root / ".pelorvane" / "service" / "pelorvane-service.exe";
  writeFile(shipped, content);
  AppOptions opts = testOptions(Services{}, root / "Pelorvane-Client");
  opts.servicePayloadBuild.hashTable =
      "pelorvane-service.exe:" + Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  opts.serviceAssetPath = [&](std::string_view name) -> Result<std::string> {
    return (shipped.parent_path() / std::string(name)).string();
  };
  auto app = App::New(prodConfig(), std::move(opts));
  ASSERT_TRUE(app->detectInstallPaths());
  EventLog events;
  app->SetWindowHooks(events.hooks());
  AppTestAccess::setContext(*app, Context::Background());

  auto got = app->relayContribution().prepareServicePayload(false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->path, shipped.string());
  got->release();
  auto seen = events.take();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [name, _] : seen) EXPECT_EQ(name, "service_component_progress");
  EXPECT_EQ(nlohmann::json::parse(seen[0].second),
            nlohmann::json::parse(R"([{"phase":"preparing","percent":0,"message":"正在准备后台中继组件"}])"));
  EXPECT_EQ(nlohmann::json::parse(seen[1].second),
            nlohmann::json::parse(R"([{"phase":"ready","percent":100,"message":"后台中继组件已准备好"}])"));
  // Key order as the page reads it.
  EXPECT_TRUE(seen[1].second.find(R"("phase":"ready","percent":100,"message")") != std::string::npos) << seen[1].second;

  // Without release data nothing is trusted: the shipped copy is skipped and
  // no download is possible.
  AppOptions bare = testOptions(Services{}, root / "Pelorvane-Client");
  bare.serviceAssetPath = [&](std::string_view) -> Result<std::string> { return shipped.string(); };
  auto untrusted = App::New(prodConfig(), std::move(bare));
  ASSERT_TRUE(untrusted->detectInstallPaths());
  auto refused = untrusted->relayContribution().prepareServicePayload(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), rs::kServicePayloadNotReady);
}

}  // namespace
}  // namespace pelorvane::app
