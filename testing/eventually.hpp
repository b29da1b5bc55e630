// Waits, in real time and bounded, for a condition that another thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace kestrelon::testing {

// Checks every 2 ms until the condition holds or the limit passes; the last check's
// answer.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace kestrelon::testing
