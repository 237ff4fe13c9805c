// Polls a condition in real time until it holds or a generous limit passes,
// for tests that await a state another thread or process reaches.
#pragma once

#include <chrono>
#include <thread>

namespace pelorvane::testing {

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace pelorvane::testing
