// A key store in memory that counts its calls and can be told to fail.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "auth/credential_store.h"

namespace pelorvane::auth {

class FakeCredentialStore : public CredentialStore {
 public:
  explicit FakeCredentialStore(std::optional<std::string> key = std::nullopt) : key_(std::move(key)) {}

  Status SaveAPIKey(std::string_view key) override {
    std::lock_guard lk(mu_);
    ++saves;
    if (failSave) return Fail("fake store: save failed");
    key_ = std::string(key);
    return Ok();
  }
  Result<std::string> LoadAPIKey() override {
    std::lock_guard lk(mu_);
    ++loads;
    if (failLoad) return Fail("fake store: load failed");
    if (!key_) return Fail(ErrAPIKeyNotFound);
    return *key_;
  }
  Status DeleteAPIKey() override {
    std::lock_guard lk(mu_);
    ++deletes;
    if (failDelete) return Fail("fake store: delete failed");
    key_.reset();
    return Ok();
  }
  std::optional<std::string> key() {
    std::lock_guard lk(mu_);
    return key_;
  }

  std::atomic<bool> failSave{false}, failLoad{false}, failDelete{false};
  std::atomic<int> saves{0}, loads{0}, deletes{0};

 private:
  std::mutex mu_;
  std::optional<std::string> key_;
};

}  // namespace pelorvane::auth
