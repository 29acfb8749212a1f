// The handles this process holds, to catch leaks: what CountOpenFds is to
// the POSIX tests.
#pragma once

#include <windows.h>

namespace kestrava::testing {

inline DWORD OpenHandles() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

}  // namespace kestrava::testing
