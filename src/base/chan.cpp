/*
 * Waits on several sources through one shared waiter, registered before the first poll so that a
 * wake between poll and wait is not lost.
 */
#include "base/chan.h"

namespace pelorvane {

int Select(const Context& ctx, const std::vector<Selectable*>& sources) {
  auto w = std::make_shared<Selectable::Waiter>();
  for (auto* s : sources) s->AddWaiter(w);
  uint64_t id = ctx.OnDone([w] { w->wake(); });
  int result = -1;
  for (;;) {
    // The lowest ready index wins, even when ctx is done.
    for (size_t i = 0; i < sources.size(); ++i) {
      if (sources[i]->Ready()) {
        result = static_cast<int>(i);
        break;
      }
    }
    if (result >= 0 || ctx.Done()) break;
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->woken; });
    w->woken = false;
  }
  ctx.RemoveOnDone(id);
  for (auto* s : sources) s->RemoveWaiter(w);
  return result;
}

}  // namespace pelorvane
