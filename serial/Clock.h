// Monotonic time for the serial layer's time-outs. Kept apart so that every
// time-out in the link is computed the same way and never follows wall-clock
// jumps (NTP, a user changing the date).
#pragma once

#include <chrono>
#include <cstdint>

namespace kestrava {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

inline MonoTime MonoNow() {
  return MonoClock::now();
}

// Milliseconds from now until `when`, rounded up so that a wait never ends
// before its deadline; 0 when the deadline has passed.
inline int64_t MillisUntil(MonoTime when) {
  const auto left = when - MonoNow();
  if (left <= MonoClock::duration::zero()) return 0;
  return std::chrono::ceil<std::chrono::milliseconds>(left).count();
}

inline MonoTime AfterMillis(MonoTime from, int64_t ms) {
  return from + std::chrono::milliseconds(ms);
}

}  // namespace kestrava
