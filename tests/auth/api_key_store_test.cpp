// The API-key store: the key file's grammar, and the two modes of the store
// (OS store first, the key file after its first failure) on a scripted OS
// store.
#include "auth/api_key_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "auth/key_file.h"
#include "base/files.h"
#include "support/temp_dir.h"

namespace pelorvane::auth {
namespace {

namespace fs = std::filesystem;

std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

std::vector<std::string> split(std::string_view text) {
  auto lines = SplitKeyFileLines(text);
  EXPECT_TRUE(lines);
  return lines ? *lines : std::vector<std::string>{};
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(KeyFile, Update) {
  const std::string line = "apikey_protected = NEW";
  const std::pair<const char*, const char*> cases[] = {
      // No "[auth]": an empty line (unless the file ends in one), the header, the key.
      {"a=1", "a=1\n\n[auth]\napikey_protected = NEW\n"},
      {"a=1\n\n", "a=1\n\n[auth]\napikey_protected = NEW\n"},
      {"", "[auth]\napikey_protected = NEW\n"},
      // An empty section followed by another header: between the two.
      {"[auth]\n[other]\nx=1", "[auth]\napikey_protected = NEW\n[other]\nx=1\n"},
      // The first protected line of the first section is replaced; clear lines dropped everywhere.
      {"[auth]\napikey = old\nk=v\napikey_protected = A\napikey_protected = B\n[auth]\napikey=x\napikey_protected = C",
       "[auth]\nk=v\napikey_protected = NEW\napikey_protected = B\n[auth]\napikey_protected = C\n"},
      // The first section is the last: at the end.
      {"[x]\napikey = outside\n[auth]\nuser=me\r\n", "[x]\napikey = outside\n[auth]\nuser=me\napikey_protected = NEW\n"},
      // Headers with blanks inside or a capital are other sections; blanks around are fine.
      {"[ auth ]\napikey = a\n[Auth]\napikey = b", "[ auth ]\napikey = a\n[Auth]\napikey = b\n\n[auth]\napikey_protected = NEW\n"},
      {"  [auth]  \n apikey = a", "  [auth]  \napikey_protected = NEW\n"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(join(UpdateAuthSection(split(in), line)), want);
  }
}

TEST(KeyFile, ReadAndRemove) {
  testing::TempDir tmp;
  platform::DataProtection dp(tmp / "key");
  auto good = ProtectedKeyLine("pk-protected-key", dp);
  ASSERT_TRUE(good);
  const std::string p = *good;
  struct Case {
    std::string text;
    std::optional<std::string> key;
    std::optional<std::string> removed;  // nullopt: nothing to remove
  };
  const Case cases[] = {
      {"[auth]\n" + p, "pk-protected-key", "[auth]\n"},
      {"[auth]\napikey = pk-clear-key-00", "pk-clear-key-00", "[auth]\n"},
      // A protected line decides over clear ones, before or after it.
      {"[auth]\napikey = pk-clear\n" + p, "pk-protected-key", "[auth]\n"},
      // An empty clear value is no key, even with a later clear key.
      {"[auth]\napikey =\n[auth]\napikey = pk-later", std::nullopt, "[auth]\n[auth]\n"},
      {"[auth]\napikey =\n[auth]\n" + p, "pk-protected-key", "[auth]\n[auth]\n"},
      // A protected value that does not decode or open is no key.
      {"[auth]\napikey_protected = !!!\napikey = pk-clear", std::nullopt, "[auth]\n"},
      {"[auth]\napikey_protected = AAAA\napikey = pk-clear", std::nullopt, "[auth]\n"},
      // Outside any auth section a key line is never read or removed.
      {"apikey = pk-top\n[other]\napikey = pk-other", std::nullopt, std::nullopt},
      {"[ auth ]\napikey = pk-x", std::nullopt, std::nullopt},
      {"  [auth]\t\n  apikey  =  pk-spaced  ", "pk-spaced", "  [auth]\t\n"},
      {"[auth]\napikeyx = 1\nmy apikey = 2", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto lines = split(c.text);
    EXPECT_EQ(ReadAuthAPIKey(lines, dp), c.key);
    auto removed = RemoveAuthAPIKey(lines);
    EXPECT_EQ(removed.has_value(), c.removed.has_value());
    if (removed && c.removed) {
      EXPECT_EQ(join(*removed), *c.removed);
    }
  }
  // A line over 1 MiB makes the whole file unreadable.
  EXPECT_FALSE(SplitKeyFileLines("[auth]\napikey = " + std::string(1 << 20, 'k')));
}

// An OS store entry in memory, with scripted failures.
class ScriptedKeychain : public Keychain {
 public:
  Status Save(std::string_view s) override {
    ++saves;
    if (failSave) return Fail("keychain locked");
    entry = std::string(s);
    return Ok();
  }
  Result<std::string> Load() override {
    if (absent) return Fail(ErrKeychainAbsent);
    if (failLoad) return Fail("keychain locked");
    if (!entry) return Fail(ErrKeychainEntryMissing);
    return *entry;
  }
  Status Delete() override {
    ++deletes;
    if (absent) return Fail(ErrKeychainAbsent);
    if (failDelete) return Fail("keychain locked");
    if (!entry) return Fail(ErrKeychainEntryMissing);
    entry.reset();
    return Ok();
  }
  std::optional<std::string> entry;
  bool failSave = false, failLoad = false, failDelete = false, absent = false;
  int saves = 0, deletes = 0;
};

class StoreTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path conf = tmp / "hidden" / "auth" / "conf.ini";
  std::shared_ptr<ScriptedKeychain> kc = std::make_shared<ScriptedKeychain>();
  std::vector<std::string> logs;
  std::unique_ptr<APIKeyStore> store = newStore();
  std::unique_ptr<APIKeyStore> newStore() {
    return std::make_unique<APIKeyStore>(kc, conf, platform::DataProtection(tmp / "dp" / "user.key"),
                                         [this](std::string_view l) { logs.emplace_back(l); });
  }
};

TEST_F(StoreTest, OSStoreFirstAndTheFileNeverShadowsIt) {
  testing::WriteText(conf, "[other]\nx=1\n[auth]\napikey = pk-stale-clear\n");
  ASSERT_TRUE(store->SaveAPIKey("pk-saved-in-os"));
  EXPECT_EQ(kc->entry.value_or(""), "pk-saved-in-os");
  EXPECT_EQ(readAll(conf), "[other]\nx=1\n[auth]\n");
  EXPECT_EQ(store->LoadAPIKey().value_or(""), "pk-saved-in-os");
  ASSERT_TRUE(store->DeleteAPIKey());
  EXPECT_FALSE(kc->entry);
  auto none = store->LoadAPIKey();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Same(ErrAPIKeyNotFound));
  EXPECT_TRUE(logs.empty());
  auto empty = store->SaveAPIKey("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Same(ErrEmptyKey));
}

TEST_F(StoreTest, OneFailureSwitchesToTheFileForTheProcess) {
  kc->entry = "pk-old-os-entry";
  kc->failLoad = true;
  // A key an earlier process left in the file is still found.
  testing::WriteText(conf, "[auth]\napikey = pk-file-key\n");
  EXPECT_EQ(store->LoadAPIKey().value_or(""), "pk-file-key");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("[auth] keychain load failed: auth/keychain: keychain unavailable\nkeychain locked"))
      << logs[0];
  EXPECT_TRUE(logs[0].ends_with(" — falling back to conf.ini"));
  EXPECT_TRUE(store->KeychainMarkedUnavailable());
  // Healed, the OS store is still not used in this process.
  kc->failLoad = false;
  ASSERT_TRUE(store->SaveAPIKey("pk-new-file-key"));
  EXPECT_EQ(kc->saves, 0);
  auto text = readAll(conf);
  EXPECT_TRUE(text.starts_with("[auth]\napikey_protected = ")) << text;
  EXPECT_EQ(text.find("pk-"), std::string::npos);  // never in the clear
  EXPECT_EQ(store->LoadAPIKey().value_or(""), "pk-new-file-key");
  // The save removed the old entry, so a later process reads the file's key.
  EXPECT_FALSE(kc->entry);
  auto later = newStore();
  EXPECT_EQ(later->LoadAPIKey().value_or(""), "pk-new-file-key");
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, DeleteAlwaysAsksTheOSStore) {
  kc->failSave = true;
  ASSERT_TRUE(store->SaveAPIKey("pk-file-only-key"));
  ASSERT_TRUE(store->KeychainMarkedUnavailable());
  // An entry appears meanwhile (another process, a healed store): a sign-out removes it too.
  kc->entry = "pk-entry-from-before";
  ASSERT_TRUE(store->DeleteAPIKey());
  EXPECT_FALSE(kc->entry);
  EXPECT_EQ(readAll(conf), "[auth]\n");
  // A failing OS delete is reported, and the file is cleaned all the same.
  ASSERT_TRUE(store->SaveAPIKey("pk-file-only-key"));
  kc->entry = "pk-entry";
  kc->failDelete = true;
  auto st = store->DeleteAPIKey();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrKeychainUnavailable));
  EXPECT_EQ(readAll(conf), "[auth]\n");
  // Deleting with no key anywhere leaves the file byte for byte.
  kc->failDelete = false;
  kc->entry.reset();
  testing::WriteText(conf, "[auth]\r\nother = 1\r\n");
  ASSERT_TRUE(store->DeleteAPIKey());
  EXPECT_EQ(readAll(conf), "[auth]\r\nother = 1\r\n");
}

TEST_F(StoreTest, NoCredentialServiceMeansTheFile) {
  kc->absent = true;
  kc->failSave = true;
  EXPECT_FALSE(store->LoadAPIKey());
  ASSERT_TRUE(store->SaveAPIKey("pk-no-service-key"));
  EXPECT_EQ(store->LoadAPIKey().value_or(""), "pk-no-service-key");
  EXPECT_TRUE(store->DeleteAPIKey());
  EXPECT_EQ(readAll(conf), "[auth]\n");
  // A key file that cannot be read is reported, not taken for no key.
  fs::remove(conf);
  fs::create_directories(conf);
  EXPECT_FALSE(store->SaveAPIKey("pk-no-service-key"));
  auto unreadable = store->LoadAPIKey();
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(unreadable.error().Same(ErrAPIKeyNotFound));
}

}  // namespace
}  // namespace pelorvane::auth
