/*
 * Keeps the live tokens in two maps under one mutex: one keyed by token for lookup, one ordered by
 * age for expiry and eviction. Issue drops expired tokens before it inserts, Consume removes what
 * it finds, and the cleaner is a one-shot timer that re-arms itself until Stop. Timer callbacks
 * hold the shared state weakly, so one that fires after the store is gone does nothing.
 */
#include "auth/state_tokens.h"

#include <map>
#include <mutex>

#include "base/crypto.h"
#include "base/encoding.h"

namespace pelorvane::auth {

const Error ErrStateTokensStopped = Error::New("auth: state tokens stopped");

struct StateTokenStore::State {
  State(Duration ttl, std::shared_ptr<Clock> clock) : ttl(ttl), clock(std::move(clock)) {}

  const Duration ttl;
  const std::shared_ptr<Clock> clock;
  mutable std::mutex mu;  // guards the fields below
  using Age = std::pair<TimePoint, uint64_t>;  // issued, sequence
  std::map<std::string, Age, std::less<>> ageOf;
  std::map<Age, std::string> byAge;  // the oldest first
  // Separates tokens issued at the same clock reading; with equal keys byAge would drop the second
  // one.
  uint64_t seq = 0;
  bool cleaning = false;
  bool stopped = false;
  std::shared_ptr<Timer> timer;

  // The byAge node goes last, because the first erase reads its token.
  void eraseLocked(std::map<Age, std::string>::iterator it) {
    ageOf.erase(it->second);
    byAge.erase(it);
  }
  // A token exactly ttl old stays, as in Consume: at 600 s it is kept, at 601 s dropped.
  void dropExpiredLocked(TimePoint now) {
    while (!byAge.empty() && now - byAge.begin()->first.first > ttl) eraseLocked(byAge.begin());
  }
  void armLocked(const std::shared_ptr<State>& self) {
    std::weak_ptr<State> weak = self;
    timer = clock->AfterFunc(kStateTokenCleanEvery, [weak] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lk(s->mu);
      if (s->stopped) return;
      s->dropExpiredLocked(s->clock->Now());
      s->armLocked(s);
    });
  }
};

StateTokenStore::StateTokenStore(Duration ttl, std::shared_ptr<Clock> clock)
    : s_(std::make_shared<State>(ttl, clock ? std::move(clock) : Clock::Real())) {}

StateTokenStore::~StateTokenStore() { Stop(); }

Result<std::string> StateTokenStore::Issue() {
  auto bytes = RandomBytes(32);
  if (!bytes) return Fail(bytes.error());
  std::string token = Base64RawURLEncode(*bytes);
  std::lock_guard lk(s_->mu);
  if (s_->stopped) return Fail(ErrStateTokensStopped);
  const TimePoint now = s_->clock->Now();
  s_->dropExpiredLocked(now);
  while (s_->ageOf.size() >= kMaxTokens) s_->eraseLocked(s_->byAge.begin());
  const State::Age age{now, s_->seq++};
  s_->byAge.emplace(age, token);
  s_->ageOf.emplace(token, age);
  return token;
}

bool StateTokenStore::Consume(std::string_view token) {
  std::lock_guard lk(s_->mu);
  auto it = s_->ageOf.find(token);
  if (it == s_->ageOf.end()) return false;
  const bool fresh = s_->clock->Now() - it->second.first <= s_->ttl;
  // Erased even when too old, so no token can be tried twice.
  s_->eraseLocked(s_->byAge.find(it->second));
  return fresh && !s_->stopped;
}

size_t StateTokenStore::Size() const {
  std::lock_guard lk(s_->mu);
  return s_->ageOf.size();
}

void StateTokenStore::StartCleaner() {
  std::lock_guard lk(s_->mu);
  if (s_->cleaning || s_->stopped) return;
  s_->cleaning = true;
  s_->armLocked(s_);
}

void StateTokenStore::Stop() {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard lk(s_->mu);
    // A callback already waiting for mu sees this flag and does not re-arm.
    s_->stopped = true;
    timer = std::move(s_->timer);
    s_->byAge.clear();
    s_->ageOf.clear();
  }
  if (timer) timer->Stop();
}

}  // namespace pelorvane::auth
