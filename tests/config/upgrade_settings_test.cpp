/*
 * Checks how publisher key text is parsed and which update settings a dev, a prod and an absent
 * config yield. The second test supplies the first test's key through a test variable and expects
 * it to count for dev alone. Key counts are relative to the build's own key setting, so the test
 * holds with or without one.
 */
#include "config/upgrade_settings.h"

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "config/deployment.h"
#include "support/temp_dir.h"

namespace pelorvane::config {
namespace {

using pelorvane::testing::ScopedEnv;

const char* kKey = "upd-1:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

TEST(UpgradeSettingsTest, PublisherKeyTextTable) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The refused rows differ in one point each: no text, no colon, a capital in the ID, a leading
  // digit, missing padding, nonzero spare bits before the "=", and 34 bytes instead of 32.
  const Case cases[] = {
      {kKey, true},
      {"", false},
      {"upd-1", false},
      {"Upd:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", false},
      {"1upd:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", false},
      {"upd:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", false},
      {"upd:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", false},
      {"upd:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ==", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUpdatePublisherKey(c.text).has_value(), c.ok) << c.text;
  auto k = ParseUpdatePublisherKey(kKey);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->keyID, "upd-1");
  // Has to stop the test on a wrong size, since the next line reads index 31.
  ASSERT_EQ(k->key.size(), 32u);
  EXPECT_EQ(k->key[31], 31);
}

TEST(UpgradeSettingsTest, EnvironmentsTable) {
  auto dev = Load(R"({"env":"dev"})");
  auto prod = Load(R"({"env":"prod"})");
  ASSERT_TRUE(dev && prod);
  ScopedEnv env(kEnvVar, nullptr);
  ScopedEnv key(kTestUpdatePublisherKeyVar, kKey);
  const size_t built = ParseUpdatePublisherKey(UpdatePublisherKeySetting()) ? 1 : 0;
  struct Case {
    const AppConfig* cfg;
    const char* channel;
    int interval;
    size_t keys;
    UpdatePackageOrigin origin;
  };
  // A null config gets the prod values; just the dev row gains the extra key and the loopback
  // origin.
  const Case cases[] = {
      {dev->get(), "dev", 300, built + 1, UpdatePackageOrigin::LoopbackOnly},
      {prod->get(), "stable", 3600, built, UpdatePackageOrigin::DownloadHost},
      {nullptr, "stable", 3600, built, UpdatePackageOrigin::DownloadHost},
  };
  for (const auto& c : cases) {
    UpgradeConfig u = GetUpgradeConfig(c.cfg);
    EXPECT_EQ(u.Channel, c.channel);
    EXPECT_EQ(u.CheckIntervalSec, c.interval);
    EXPECT_TRUE(u.AutoDownload);
    EXPECT_TRUE(u.RollbackOnFailure);
    EXPECT_EQ(GetUpdatePublisherKeys(c.cfg).size(), c.keys);
    EXPECT_EQ(GetUpdatePackageOrigin(c.cfg), c.origin);
    EXPECT_FALSE(GetAllowUnsignedUpdates(c.cfg));
  }
}

}  // namespace
}  // namespace pelorvane::config
