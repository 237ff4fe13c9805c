/*
 * Builds contexts as chains of State nodes, each holding its parent. Nodes from WithCancel,
 * WithDeadline and WithTimeout carry cancellation; roots and value nodes defer to the nearest such
 * ancestor, if there is one. A new cancellable node registers a callback on that ancestor and sets
 * a timer for its deadline. Explicit cancel, timer and ancestor all end in State::cancel, where
 * the first one wins. The callback and the timer hold the child weakly, so a long-lived parent
 * does not keep it alive.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace pelorvane {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State {
  std::shared_ptr<State> parent;  // for values and clock only
  std::shared_ptr<Clock> clock;
  bool cancellable = false;

  std::mutex mu;
  // Signals two changes: done, for Wait, and the end of firing, for RemoveOnDone.
  std::condition_variable cv;
  bool done = false;
  Error err;
  Error cause;
  std::optional<TimePoint> deadline;
  // Starts at 1 because OnDone returns 0 when nothing was registered.
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  bool firing = false;  // callbacks are running on firingThread
  std::thread::id firingThread;

  // Registration on the nearest cancellable ancestor, removed on cancel.
  std::shared_ptr<State> watched;
  uint64_t watchId = 0;
  std::shared_ptr<Timer> timer;

  const void* key = nullptr;
  std::any value;

  // The state that actually carries cancellation for this context.
  State* cancelState() {
    // Ends as null when no node up the chain can be cancelled; callers then treat the context as
    // never ending.
    State* s = this;
    while (s && !s->cancellable) s = s->parent.get();
    return s;
  }

  // Takes what it needs under mu and acts on it unlocked, since callbacks may query this context
  // and the timer and ancestor have locks of their own.
  void cancel(Error e, Error c) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::shared_ptr<State> watchedState;
    uint64_t wid = 0;
    std::shared_ptr<Timer> t;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = std::move(e);
      // Falls back to err, as e has been moved from by now.
      cause = c ? std::move(c) : err;
      cbs.swap(callbacks);
      // Set together with the swap: a RemoveOnDone that no longer finds its callback in the map
      // knows it may be running.
      firing = true;
      firingThread = std::this_thread::get_id();
      watchedState = std::move(watched);
      wid = watchId;
      t = std::move(timer);
    }
    cv.notify_all();
    if (t) t->Stop();
    // Keeps a long-lived ancestor from collecting an entry per finished child. When the ancestor
    // is itself the one cancelling, its map is already empty and the erase does nothing.
    if (watchedState) {
      std::lock_guard lk(watchedState->mu);
      watchedState->callbacks.erase(wid);
    }
    for (auto& [id, fn] : cbs) fn();
    {
      std::lock_guard lk(mu);
      firing = false;
    }
    cv.notify_all();
  }
};



void CancelFunc::operator()(Error cause) const {
  if (!state_) return;
  auto* s = static_cast<Context::State*>(state_.get());
  s->cancel(ErrCanceled, std::move(cause));
}

static std::shared_ptr<Context::State> makeRoot(std::shared_ptr<Clock> clock) {
  auto s = std::make_shared<Context::State>();
  s->clock = std::move(clock);
  return s;
}

Context Context::Background() {
  static auto* root = new std::shared_ptr<State>(makeRoot(Clock::Real()));
  return Context(*root);
}

Context Context::WithClock(std::shared_ptr<Clock> clock) { return Context(makeRoot(std::move(clock))); }

Context::Context() : Context(Background()) {}

bool Context::Done() const {
  State* s = s_->cancelState();
  if (!s) return false;
  std::lock_guard lk(s->mu);
  return s->done;
}

Error Context::Err() const {
  State* s = s_->cancelState();
  if (!s) return {};
  std::lock_guard lk(s->mu);
  return s->err;
}

Error Context::Cause() const {
  State* s = s_->cancelState();
  if (!s) return {};
  std::lock_guard lk(s->mu);
  return s->cause;
}

std::optional<TimePoint> Context::Deadline() const {
  State* s = s_->cancelState();
  if (!s) return std::nullopt;
  std::lock_guard lk(s->mu);
  return s->deadline;
}

const std::shared_ptr<Clock>& Context::clock() const { return s_->clock; }

void Context::Wait() const {
  State* s = s_->cancelState();
  if (!s) {
    // Never cancelled: block forever, as asked.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  std::unique_lock lk(s->mu);
  s->cv.wait(lk, [&] { return s->done; });
}

bool Context::WaitFor(Duration limit) const {
  auto [child, cancel] = WithTimeout(*this, limit);
  child.Wait();
  // The child is done either way, so only this context's own state tells an end from a time-out.
  bool parentDone = Done();
  cancel();
  return parentDone;
}

bool Context::Sleep(Duration d) const { return !WaitFor(d); }

uint64_t Context::OnDone(std::function<void()> fn) const {
  State* s = s_->cancelState();
  if (!s) return 0;
  {
    std::lock_guard lk(s->mu);
    if (!s->done) {
      uint64_t id = s->nextId++;
      s->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Already done: fn runs here on the caller's thread, after the lock is released.
  fn();
  return 0;
}

// May block until running callbacks finish, so the caller must hold no lock that a callback needs;
// Chan releases its own first.
void Context::RemoveOnDone(uint64_t id) const {
  if (!id) return;
  State* s = s_->cancelState();
  if (!s) return;
  std::unique_lock lk(s->mu);
  s->callbacks.erase(id);
  // After removal the callback is guaranteed not to be running.
  if (s->firing && s->firingThread != std::this_thread::get_id()) {
    // Skipped on the firing thread, which would wait for itself: firing is cleared only after the
    // callbacks return.
    s->cv.wait(lk, [&] { return !s->firing; });
  }
}

const std::any* Context::RawValue(const void* key) const {
  for (State* s = s_.get(); s; s = s->parent.get()) {
    // The nearest node wins, so a child's value hides its parent's under the same key.
    if (s->key == key && key) return &s->value;
  }
  return nullptr;
}

// Takes the earlier deadline, registers on the ancestor, then sets the timer. The ancestor can end
// or the clock move between these steps, hence the repeated checks.
static std::pair<Context, CancelFunc> newCancellable(const std::shared_ptr<Context::State>& ps,
                                                     std::optional<TimePoint> deadline) {
  auto s = std::make_shared<Context::State>();
  s->parent = ps;
  s->clock = ps->clock;
  s->cancellable = true;
  Context::State* anc = ps->cancelState();
  if (anc) {
    std::optional<TimePoint> pd;
    {
      std::lock_guard lk(anc->mu);
      pd = anc->deadline;
    }
    // With the ancestor due at 5 s, a child asking for 10 s gets 5 s.
    if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  }
  s->deadline = deadline;
  if (anc) {
    std::weak_ptr<Context::State> weak = s;
    // A bare anc is enough, as this runs only from within anc's own cancel, which has released mu
    // by then.
    std::function<void()> fn = [weak, anc] {
      if (auto child = weak.lock()) {
        Error e, c;
        {
          std::lock_guard lk(anc->mu);
          e = anc->err;
          c = anc->cause;
        }
        child->cancel(e, c);
      }
    };
    bool already = false;
    {
      // Checking done and registering under one lock leaves no gap in which the ancestor's cancel
      // could miss this child.
      std::lock_guard lk(anc->mu);
      if (anc->done) {
        already = true;
      } else {
        uint64_t id = anc->nextId++;
        anc->callbacks.emplace(id, std::move(fn));
        // Keep the ancestor alive while registered so that removal is safe.
        s->watched = std::shared_ptr<Context::State>(ps, anc);
        s->watchId = id;
      }
    }
    if (already) {
      Error e, c;
      {
        std::lock_guard lk(anc->mu);
        e = anc->err;
        c = anc->cause;
      }
      s->cancel(e, c);
    }
  }
  if (deadline && !s->done) {
    if (*deadline <= s->clock->Now()) {
      s->cancel(ErrDeadlineExceeded, {});
    } else {
      std::weak_ptr<Context::State> weak = s;
      auto t = s->clock->AtFunc(*deadline, [weak] {
        if (auto st = weak.lock()) st->cancel(ErrDeadlineExceeded, {});
      });
      // The clock may have passed the deadline while the timer was set.
      if (*deadline <= s->clock->Now() && t->Stop()) s->cancel(ErrDeadlineExceeded, {});
      std::lock_guard lk(s->mu);
      // A cancel that came before the timer was stored had none to stop, so it is stopped here.
      if (s->done) {
        t->Stop();
      } else {
        s->timer = std::move(t);
      }
    }
  }
  return {Context(s), CancelFunc(std::shared_ptr<void>(s, s.get()))};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return newCancellable(parent.s_, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  return newCancellable(parent.s_, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  // A zero or negative d returns a context that is already done.
  return newCancellable(parent.s_, parent.clock()->Now() + d);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto s = std::make_shared<Context::State>();
  // Not cancellable itself: Done, Wait and OnDone go through parent to the nearest node that is.
  s->parent = parent.s_;
  s->clock = parent.s_->clock;
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}

}  // namespace pelorvane
