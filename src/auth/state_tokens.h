// One-time state tokens of browser login. A token is drawn at random, is
// accepted once within its time-to-live, and a cleaner on the clock drops
// the expired ones every minute. The store is bounded: a new token pushes
// out the oldest when it is full. After Stop it holds nothing and issues
// nothing, and no timer of it is left.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace pelorvane::auth {

inline constexpr Duration kStateTokenTTL = std::chrono::seconds(600);
inline constexpr Duration kStateTokenCleanEvery = std::chrono::seconds(60);

extern const Error ErrStateTokensStopped;  // "auth: state tokens stopped"

class StateTokenStore {
 public:
  static constexpr size_t kMaxTokens = 32;

  StateTokenStore(Duration ttl, std::shared_ptr<Clock> clock);
  // Stop().
  ~StateTokenStore();
  StateTokenStore(const StateTokenStore&) = delete;
  StateTokenStore& operator=(const StateTokenStore&) = delete;

  // A fresh token (43 characters of unpadded base64url, 256 random bits).
  Result<std::string> Issue();
  // True once for a token issued within the time-to-live; it is gone after.
  bool Consume(std::string_view token);
  size_t Size() const;

  // Starts the cleaner; once.
  void StartCleaner();
  // Stops the cleaner and drops every token.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace pelorvane::auth
