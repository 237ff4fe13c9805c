// The user's credential store: one secret per service and account, kept by
// the desktop's Secret Service (libsecret over the session bus) in the
// user's default collection, so it lasts across logons.
//
// Without a session bus nothing is asked (no bus is ever started for it);
// a bus where no Secret Service runs or can be started is "absent" as well.
// Secrets never appear in an error text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace pelorvane::platform {

extern const Error ErrSecretNotFound;       // "secret store: no such entry"
extern const Error ErrSecretServiceAbsent;  // "secret store: no Secret Service on the session bus"
extern const Error ErrSecretStoreTimeout;   // "secret store: no answer in time"

class SecretStore {
 public:
  // The entry is found by its attributes "service" and "account"; its label
  // is "service:account". Each call waits at most `timeout` (an unlock
  // prompt of the desktop may run meanwhile).
  SecretStore(std::string service, std::string account,
              Duration timeout = std::chrono::seconds(10));

  // Creates or replaces the entry.
  Status Save(std::string_view secret);
  // ErrSecretNotFound when there is none.
  Result<std::string> Load();
  // ErrSecretNotFound when there was none.
  Status Delete();

 private:
  const std::string service_;
  const std::string account_;
  const Duration timeout_;
};

}  // namespace pelorvane::platform
