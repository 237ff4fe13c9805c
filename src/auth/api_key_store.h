// The API-key store: the key lives in the operating system's credential
// store (service "pelorvane", account "apikey"); after the first failure of
// that store the key goes to the fall-back key file (key_file.h) for the
// rest of the process.
//
// Two mendings of the plain scheme keep a sign-out from being undone at the
// next start: a delete always asks the OS store too, and a save to the key
// file removes the OS store's entry, so an old entry never shadows the file.
// An OS store that is not there at all (no session bus, no Secret Service)
// holds nothing, so deleting from it is no error.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/credential_store.h"
#include "auth/http_client.h"
#include "platform/protected_data.h"

namespace pelorvane::auth {

// The OS store's own answers.
extern const Error ErrKeychainEntryMissing;  // "keychain: no such entry"
extern const Error ErrKeychainAbsent;        // "keychain: no credential service"

// One entry of the OS credential store.
class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual Status Save(std::string_view secret) = 0;
  // ErrKeychainEntryMissing when there is none.
  virtual Result<std::string> Load() = 0;
  // ErrKeychainEntryMissing when there is none.
  virtual Status Delete() = 0;
};

// The user's entry in the desktop's credential store (service "pelorvane",
// account "apikey"). No session bus or no Secret Service is ErrKeychainAbsent.
std::shared_ptr<Keychain> SystemKeychain();

extern const Error ErrKeychainEmptyKey;    // "auth/keychain: empty sk"
extern const Error ErrKeychainUnavailable; // "auth/keychain: keychain unavailable"
extern const Error ErrEmptyKey;            // "auth: empty sk"

// The entry as the store sees it: its errors in the store's words.
class KeychainStore {
 public:
  explicit KeychainStore(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}
  Status SaveAPIKey(std::string_view key);
  // ErrAPIKeyNotFound when there is none.
  Result<std::string> LoadAPIKey();
  // A missing entry is no error.
  Status DeleteAPIKey();

 private:
  std::shared_ptr<Keychain> keychain_;
};

class APIKeyStore : public CredentialStore {
 public:
  // confPath: the fall-back key file. log: the application log (standard
  // error when empty).
  APIKeyStore(std::shared_ptr<Keychain> keychain, std::filesystem::path confPath,
              platform::DataProtection protection, AuthLog log = {});

  Status SaveAPIKey(std::string_view key) override;
  Result<std::string> LoadAPIKey() override;
  Status DeleteAPIKey() override;

  const std::filesystem::path& confPath() const { return confPath_; }
  bool KeychainMarkedUnavailable();

 private:
  void logf(std::string_view line);
  void markUnavailable();
  Status saveToConfig(std::string_view key);
  Result<std::string> loadFromConfig();
  Status deleteFromConfig();

  KeychainStore keychain_;
  const std::filesystem::path confPath_;
  const platform::DataProtection protection_;
  const AuthLog log_;
  std::mutex mu_;
  bool keychainUnavailable_ = false;
};

}  // namespace pelorvane::auth
