// Waiting in tests for what another thread does.
#pragma once

#include <chrono>
#include <thread>

namespace talvick::test {

// Polls `condition` every 5 ms for up to 10 s; the outcome of a last try.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace talvick::test
