// Ctrl-C, SIGTERM and SIGHUP (on Windows: Ctrl-C, Ctrl-Break, the console
// closing) while updates run. The first request calls `onFirst` once, on a
// thread of its own, so that the updates can be cancelled and end cleanly
// with their results; a second Ctrl-C or SIGTERM ends the process at once
// with 128 + the signal of the first. A hang-up never does: it often comes
// twice (from the terminal and from the shell), and nobody is left to ask
// for it. A hang-up that was ignored when the program started (nohup) stays
// ignored. Only one StopRequests may exist at a time; the destructor
// restores the handling there was before.
#pragma once

#include <functional>
#include <memory>

namespace kestrava::cli {

class StopRequests {
 public:
  explicit StopRequests(std::function<void()> onFirst);
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // The signal of the first request (SIGHUP 1, SIGINT 2, SIGTERM 15), 0
  // while none came.
  int Signal() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrava::cli
