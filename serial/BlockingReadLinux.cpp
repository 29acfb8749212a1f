#include "serial/BlockingReadLinux.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace kestrava {

void OnStopSignal(int);

namespace {

// What the signal handler needs, for the read that runs on this thread; set
// only inside Read().
thread_local BlockingRead* volatile tReading = nullptr;
thread_local volatile int tFd = -1;
thread_local bool tUnblocked = false;

bool InstallHandler() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read() must come back with EINTR
  return sigaction(BlockingRead::Signal(), &action, nullptr) == 0;
}

}  // namespace

// Runs on the reading thread. dup3() is async-signal-safe; errno is the
// interrupted code's and is put back.
void OnStopSignal(int) {
  const int saved = errno;
  BlockingRead* const reading = tReading;
  if (reading != nullptr && reading->stopped_.load(std::memory_order_acquire)) {
    dup3(reading->deadEnd_, tFd, O_CLOEXEC);
  }
  errno = saved;
}

// A real-time signal, which nothing sends unasked; glibc keeps those below
// SIGRTMIN for itself.
int BlockingRead::Signal() {
  return SIGRTMIN + 4;
}

BlockingRead::BlockingRead() {
  static const bool installed = InstallHandler();
  int ends[2] = {-1, -1};
  if (!installed || pipe2(ends, O_CLOEXEC) != 0) return;
  close(ends[1]);
  deadEnd_ = ends[0];
}

BlockingRead::~BlockingRead() {
  if (deadEnd_ >= 0) close(deadEnd_);
}

ssize_t BlockingRead::Read(int fd, void* destination, std::size_t count) {
  if (!tUnblocked) {
    // A thread may have been started with every signal blocked; this one must
    // reach it. Once a thread.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, BlockingRead::Signal());
    tUnblocked = pthread_sigmask(SIG_UNBLOCK, &stop, nullptr) == 0;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopped_.load(std::memory_order_relaxed)) {
      errno = ECANCELED;
      return -1;
    }
    reading_ = true;
    reader_ = pthread_self();
    tFd = fd;
    tReading = this;
  }
  const ssize_t n = read(fd, destination, count);
  const int error = errno;
  bool signalled = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    reading_ = false;
    signalled = signalled_;
    signalled_ = false;
  }
  if (signalled) {
    // Stop() sent the signal before this thread took the lock, so it is
    // pending or handled; the return of any system call delivers a pending
    // one, here rather than into this thread's next blocking call.
    sigset_t pending;
    sigpending(&pending);
  }
  tReading = nullptr;
  tFd = -1;
  errno = error;
  return n;
}

void BlockingRead::Stop() {
  std::lock_guard<std::mutex> hold(lock_);
  stopped_.store(true, std::memory_order_release);
  if (reading_ && !signalled_) {
    signalled_ = pthread_kill(reader_, BlockingRead::Signal()) == 0;
  }
}

void BlockingRead::Restart() {
  std::lock_guard<std::mutex> hold(lock_);
  stopped_.store(false, std::memory_order_relaxed);
}

}  // namespace kestrava
