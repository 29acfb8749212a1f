// Built into kestrava-bench-station-counted (kestrava-cli's own main with
// LiveHeap.cpp): when the program was started with descriptor 3 open (the
// benchmark's pipe), SIGUSR1 writes the bytes it holds through operator new
// to it as one decimal line. Everything else is kestrava-cli as it is.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "bench/LiveHeap.h"

namespace {

constexpr int kReportFd = 3;

// Only what a signal handler may do: a lock-free load, digits, write().
void Report(int) {
  const int saved = errno;
  long value = kestrava::bench::LiveHeapBytes();
  char text[24];
  int at = sizeof text;
  text[--at] = '\n';
  const bool negative = value < 0;
  if (negative) value = -value;
  do {
    text[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && at > 1);
  if (negative) text[--at] = '-';
  [[maybe_unused]] const ssize_t n = write(kReportFd, text + at, sizeof text - at);
  errno = saved;
}

[[maybe_unused]] const bool installed = [] {
  if (fcntl(kReportFd, F_GETFD) == -1) return false;
  struct sigaction action {};
  action.sa_handler = Report;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGUSR1, &action, nullptr) == 0;
}();

}  // namespace
