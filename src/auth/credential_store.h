// Where the account API key is kept. The account HTTP client loads, saves and
// deletes the key only through this interface.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorvane::auth {

// No key is stored; callers treat it as signed out and do not log it.
extern const Error ErrAPIKeyNotFound;  // "auth/keychain: api key not found"

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Status SaveAPIKey(std::string_view key) = 0;
  // ErrAPIKeyNotFound when none is stored.
  virtual Result<std::string> LoadAPIKey() = 0;
  virtual Status DeleteAPIKey() = 0;
};

}  // namespace pelorvane::auth
