// Waits until a condition holds, looking every `everyMs`: a hang guard only,
// so the limit is generous (a test asserts what holds, never how soon).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kestrava::testing {

inline bool WaitUntil(const std::function<bool()>& ready, int limitMs = 30000, int everyMs = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
  }
  return true;
}

}  // namespace kestrava::testing
