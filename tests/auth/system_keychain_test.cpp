// The API-key store over the desktop's real credential store: a private
// session bus with gnome-keyring's Secret Service (skipped where neither can
// run), and without a bus the key file.
#include <gtest/gtest.h>

#include <filesystem>

#include "auth/api_key_store.h"
#include "auth/auth_errors.h"
#include "platform/secret_store.h"
#include "support/secret_service_lab.h"
#include "support/temp_dir.h"

namespace pelorvane::auth {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteText;

constexpr const char* kKey = "pv-system-keychain-key-0001";

struct Logged {
  std::vector<std::string> lines;
  AuthLog fn() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  void expectNoKey() const {
    for (const auto& l : lines) EXPECT_EQ(l.find("pv-system"), std::string::npos) << l;
  }
};

APIKeyStore newStore(const fs::path& dir, Logged& log) {
  return APIKeyStore(SystemKeychain(), dir / "auth" / "conf.ini", platform::DataProtection(dir / "dp" / "user.key"),
                     log.fn());
}

TEST(SystemKeychain, WithoutASessionBusTheKeyFileHoldsTheKey) {
  TempDir tmp;
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv run("XDG_RUNTIME_DIR", tmp.path().c_str());
  Logged log;
  APIKeyStore store = newStore(tmp.path(), log);
  auto none = store.LoadAPIKey();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Same(ErrAPIKeyNotFound));
  ASSERT_TRUE(store.SaveAPIKey(kKey));
  EXPECT_TRUE(store.KeychainMarkedUnavailable());
  const std::string text = ReadText(tmp / "auth" / "conf.ini");
  EXPECT_TRUE(text.starts_with("[auth]\napikey_protected = ")) << text;
  EXPECT_EQ(text.find(kKey), std::string::npos);
  EXPECT_EQ(store.LoadAPIKey().value_or(""), kKey);
  // No credential service holds nothing: the sign-out is clean.
  ASSERT_TRUE(store.DeleteAPIKey());
  EXPECT_EQ(ReadText(tmp / "auth" / "conf.ini"), "[auth]\n");
  log.expectNoKey();
}

TEST(SystemKeychain, TheKeyLivesInTheSecretServiceAndTheFileNeverShadowsIt) {
  testing::SecretServiceLab lab;
  if (std::string why = lab.StartBus(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = lab.StartSecretService(); !why.empty()) GTEST_SKIP() << why;
  Logged log;
  const fs::path data = lab.dir() / "data";
  WriteText(data / "auth" / "conf.ini", "[other]\nx=1\n[auth]\napikey = pv-stale-clear-key\n");
  {
    APIKeyStore store = newStore(data, log);
    ASSERT_TRUE(store.SaveAPIKey(kKey));
    EXPECT_FALSE(store.KeychainMarkedUnavailable());
    EXPECT_EQ(ReadText(data / "auth" / "conf.ini"), "[other]\nx=1\n[auth]\n");
  }
  // The entry's names, as other programs of the desktop see it.
  platform::SecretStore entry("pelorvane", "apikey");
  EXPECT_EQ(entry.Load().value_or(""), kKey);
  {
    // A later process finds it there.
    APIKeyStore store = newStore(data, log);
    EXPECT_EQ(store.LoadAPIKey().value_or(""), kKey);
    ASSERT_TRUE(store.DeleteAPIKey());
    auto none = store.LoadAPIKey();
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Same(ErrAPIKeyNotFound));
    // Deleting again: nothing there is no error.
    EXPECT_TRUE(store.DeleteAPIKey());
  }
  EXPECT_TRUE(errors::Is(entry.Load().error(), platform::ErrSecretNotFound));
  EXPECT_TRUE(log.lines.empty());
  log.expectNoKey();
}

}  // namespace
}  // namespace pelorvane::auth
