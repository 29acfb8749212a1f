// Monotonic time for every time-out and duration: the serial link's waits,
// the update's greeting limit, the command line's rates and timings. Kept in
// one place so that each is computed the same way and none follows
// wall-clock jumps (NTP, a user changing the date).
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
