// Runs a function when the scope ends: OnExit done{[&] { ... }};
#pragma once

namespace pelorvane {

template <class F>
struct OnExit {
  F f;
  ~OnExit() { f(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

}  // namespace pelorvane
