// How a fuzz target reports a broken promise: one line naming the target and
// the promise, then abort(), which libFuzzer records as a crash and saves the
// input for.
#pragma once

#include <errno.h>  // program_invocation_short_name

#include <cstdio>
#include <cstdlib>

namespace kestrava::fuzz {

[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
  std::abort();
}

inline void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

}  // namespace kestrava::fuzz
