#include "base/log_limiter.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/log_text.h"

namespace pelorvane {

namespace {

// Bytes of a peer identifier and a kind kept in a key (longer ones share an entry).
constexpr size_t kMaxKeyPeerBytes = 128;
constexpr size_t kMaxKeyKindBytes = 64;

// peer, NUL, kind.
std::string entryKey(std::string_view peer, std::string_view kind) {
  std::string k(CutUTF8(peer, kMaxKeyPeerBytes));
  k.push_back('\0');
  k += CutUTF8(kind, kMaxKeyKindBytes);
  return k;
}

}  // namespace

struct PeerLogLimiter::State : std::enable_shared_from_this<State> {
  struct Entry {
    std::string peer, kind;
    TimePoint end;
    uint64_t seq = 0;
    uint64_t counted = 0;
  };
  using Entries = std::map<std::string, Entry>;

  std::mutex mu;
  std::shared_ptr<Clock> clock;
  WriteFunc write;
  size_t maxEntries = kMaxPeerLogEntries;
  Entries entries;
  std::map<uint64_t, Entries::iterator> order;  // by start, oldest first
  uint64_t nextSeq = 0;
  size_t withCounts = 0;  // entries whose counted > 0
  std::shared_ptr<Timer> timer;
  bool closed = false;

  void eraseLocked(Entries::iterator it) {
    const Entry& e = it->second;
    if (e.counted > 0) {
      --withCounts;
      write(CountLine(e.peer, e.kind, e.counted));
    }
    order.erase(e.seq);
    entries.erase(it);
  }

  // Ends every minute that has passed (starts are in order, so are ends).
  void expireLocked(TimePoint now) {
    while (!order.empty() && order.begin()->second->second.end <= now) eraseLocked(order.begin()->second);
  }

  // One timer at a time, only while counts wait, due at the oldest end.
  void armLocked(TimePoint now) {
    if (timer || closed || withCounts == 0 || order.empty()) return;
    Duration d = order.begin()->second->second.end - now;
    std::weak_ptr<State> weak = weak_from_this();
    timer = clock->AfterFunc(d, [weak] {
      if (auto s = weak.lock()) s->onTimer();
    });
  }

  void onTimer() {
    std::lock_guard lk(mu);
    timer.reset();
    if (closed) return;
    TimePoint now = clock->Now();
    expireLocked(now);
    armLocked(now);
  }
};

PeerLogLimiter::PeerLogLimiter(std::shared_ptr<Clock> clock, WriteFunc write, size_t maxEntries)
    : state_(std::make_shared<State>()) {
  state_->clock = clock ? std::move(clock) : Clock::Real();
  state_->write = write ? std::move(write) : [](std::string_view) {};
  state_->maxEntries = maxEntries ? maxEntries : kMaxPeerLogEntries;
}

PeerLogLimiter::~PeerLogLimiter() {
  std::shared_ptr<Timer> t;
  {
    // Waits for a running timer callback; later ones see closed.
    std::lock_guard lk(state_->mu);
    state_->closed = true;
    t = std::move(state_->timer);
  }
  if (t) t->Stop();
}

bool PeerLogLimiter::Admit(std::string_view peer, std::string_view kind) {
  State& s = *state_;
  std::lock_guard lk(s.mu);
  if (s.closed) return false;
  const TimePoint now = s.clock->Now();
  s.expireLocked(now);
  std::string key = entryKey(peer, kind);
  auto it = s.entries.find(key);
  if (it != s.entries.end()) {
    if (it->second.counted++ == 0) ++s.withCounts;
    s.armLocked(now);
    return false;
  }
  while (!s.order.empty() && s.entries.size() >= s.maxEntries) s.eraseLocked(s.order.begin()->second);
  State::Entry e{std::string(CutUTF8(peer, kMaxKeyPeerBytes)), std::string(CutUTF8(kind, kMaxKeyKindBytes)),
                 now + kPeerLogWindow, s.nextSeq++, 0};
  const uint64_t seq = e.seq;
  it = s.entries.emplace(std::move(key), std::move(e)).first;
  s.order.emplace(seq, it);
  return true;
}

size_t PeerLogLimiter::Size() const {
  std::lock_guard lk(state_->mu);
  return state_->entries.size();
}

std::string PeerLogLimiter::CountLine(std::string_view peer, std::string_view kind, uint64_t n) {
  return fmt::format("[log] {} from {}: {} more within a minute not logged", LogText(kind), LogText(peer), n);
}

}  // namespace pelorvane
