/*
 * Adapts the platform's secret store to the Keychain interface: secrets pass through unchanged,
 * while errors are translated on the way out, so that callers need to know only the keychain's own
 * errors.
 */
#include "auth/api_key_store.h"
#include "platform/secret_store.h"

namespace pelorvane::auth {

namespace {

// The platform's answers in the keychain's words.
Error keychainError(const Error& e) {
  if (errors::Is(e, platform::ErrSecretNotFound)) return ErrKeychainEntryMissing;
  // The platform's message goes along as detail here; an error that matches neither case is
  // returned as it came.
  if (errors::Is(e, platform::ErrSecretServiceAbsent)) return Error::Detailed(ErrKeychainAbsent, e.Message());
  return e;
}

class SecretServiceKeychain : public Keychain {
 public:
  Status Save(std::string_view secret) override {
    if (Status st = store_.Save(secret); !st) return Fail(keychainError(st.error()));
    return Ok();
  }
  Result<std::string> Load() override {
    auto secret = store_.Load();
    if (!secret) return Fail(keychainError(secret.error()));
    return secret;
  }
  Status Delete() override {
    if (Status st = store_.Delete(); !st) return Fail(keychainError(st.error()));
    return Ok();
  }

 private:
  platform::SecretStore store_{"pelorvane", "apikey"};
};

}  // namespace

std::shared_ptr<Keychain> SystemKeychain() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace pelorvane::auth
