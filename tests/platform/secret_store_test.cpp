#include "platform/secret_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/secret_service_lab.h"
#include "support/temp_dir.h"

namespace pelorvane::platform {
namespace {

using testing::ReadText;
using testing::ScopedEnv;
using testing::SecretServiceLab;
using testing::TempDir;

TEST(SecretStore, WithoutASessionBusNothingIsAskedAndTheServiceIsAbsent) {
  TempDir runtime;  // no "bus" socket in it
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv run("XDG_RUNTIME_DIR", runtime.path().c_str());
  SecretStore store("pelorvane-test", "apikey");
  EXPECT_TRUE(errors::Is(store.Save("pv-secret").error(), ErrSecretServiceAbsent));
  EXPECT_TRUE(errors::Is(store.Load().error(), ErrSecretServiceAbsent));
  EXPECT_TRUE(errors::Is(store.Delete().error(), ErrSecretServiceAbsent));
  // A bus that is named but not listening is no bus either.
  ScopedEnv dead("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (runtime / "gone").string()).c_str());
  EXPECT_TRUE(errors::Is(store.Load().error(), ErrSecretServiceAbsent));
}

// One lab per process: the library keeps its connection to the first bus.
TEST(SecretStore, KeepsOneEntryPerAccountInARealSecretService) {
  SecretServiceLab lab;
  if (std::string why = lab.StartBus(); !why.empty()) GTEST_SKIP() << why;
  SecretStore store("pelorvane-test", "apikey");
  // A bus on which no Secret Service runs: absent, not a failure of one.
  {
    auto none = store.Load();
    ASSERT_FALSE(none);
    EXPECT_TRUE(errors::Is(none.error(), ErrSecretServiceAbsent)) << none.error().Message();
    EXPECT_TRUE(errors::Is(store.Save("pv-secret").error(), ErrSecretServiceAbsent));
  }
  if (std::string why = lab.StartSecretService(); !why.empty()) GTEST_SKIP() << why;

  auto missing = store.Load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrSecretNotFound)) << missing.error().Message();
  EXPECT_TRUE(errors::Is(store.Delete().error(), ErrSecretNotFound));

  const std::string first = "pv-first-secret-0001";
  ASSERT_TRUE(store.Save(first)) << store.Save(first).error().Message();
  auto loaded = store.Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded, first);

  // Saving again replaces the entry; another account is another entry; the
  // bytes come back unchanged, a zero byte and non-ASCII included.
  const std::string second("pv-\xe7\xa7\x98\0-second", 13);
  ASSERT_TRUE(store.Save(second));
  SecretStore other("pelorvane-test", "other");
  EXPECT_TRUE(errors::Is(other.Load().error(), ErrSecretNotFound));
  ASSERT_TRUE(other.Save("pv-other"));
  EXPECT_EQ(store.Load().value_or(""), second);
  EXPECT_EQ(other.Load().value_or(""), "pv-other");

  // The collection on disk holds no secret in the clear.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(lab.dir() / "home")) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = ReadText(entry.path());
    EXPECT_EQ(bytes.find("pv-first-secret"), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find("pv-other"), std::string::npos) << entry.path();
  }

  ASSERT_TRUE(store.Delete());
  EXPECT_TRUE(errors::Is(store.Load().error(), ErrSecretNotFound));
  EXPECT_EQ(other.Load().value_or(""), "pv-other");
  EXPECT_TRUE(errors::Is(store.Delete().error(), ErrSecretNotFound));

  // A service that owns its name but answers nothing: each call ends at its deadline.
  SecretStore hasty("pelorvane-test", "other", std::chrono::milliseconds(300));
  lab.PauseSecretService();
  auto stuck = hasty.Load();
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().Same(ErrSecretStoreTimeout)) << stuck.error().Message();
  EXPECT_TRUE(hasty.Delete().error().Same(ErrSecretStoreTimeout));
  lab.ResumeSecretService();
  // Answering again, it still holds the entry.
  EXPECT_EQ(other.Load().value_or(""), "pv-other");
}

}  // namespace
}  // namespace pelorvane::platform
