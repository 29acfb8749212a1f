// The handler only writes the signal's number into a pipe, which is all a
// signal handler may safely do; a watcher thread reads it and calls onFirst.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "cli/StopRequests.h"

namespace kestrava::cli {
namespace {

std::atomic<int> gWriteEnd{-1};
std::atomic<int> gFirstSignal{0};

void OnSignal(int signal) {
  int expected = 0;
  if (!gFirstSignal.compare_exchange_strong(expected, signal)) {
    if (signal != SIGHUP) _exit(128 + expected);
    return;
  }
  const int fd = gWriteEnd.load();
  const unsigned char byte = static_cast<unsigned char>(signal);
  if (fd >= 0) [[maybe_unused]]
    const ssize_t n = write(fd, &byte, 1);
}

}  // namespace

struct StopRequests::Impl {
  int pipe[2] = {-1, -1};
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  struct sigaction oldHup {};
  bool hupIgnored = false;  // as nohup starts a program: left alone
  std::thread watcher;
};

StopRequests::StopRequests(std::function<void()> onFirst) : impl_(std::make_unique<Impl>()) {
  gFirstSignal = 0;
  if (pipe2(impl_->pipe, O_CLOEXEC) != 0) return;  // without it, signals keep their default
  gWriteEnd = impl_->pipe[1];
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &impl_->oldInt);
  sigaction(SIGTERM, &action, &impl_->oldTerm);
  sigaction(SIGHUP, nullptr, &impl_->oldHup);
  impl_->hupIgnored = impl_->oldHup.sa_handler == SIG_IGN;
  if (!impl_->hupIgnored) sigaction(SIGHUP, &action, nullptr);
  impl_->watcher = std::thread([readEnd = impl_->pipe[0], onFirst = std::move(onFirst)] {
    unsigned char byte = 0;
    for (;;) {
      const ssize_t n = read(readEnd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 0) return;  // 0: the destructor's "stop watching"
      onFirst();
      return;
    }
  });
}

StopRequests::~StopRequests() {
  if (impl_->pipe[1] < 0) return;
  sigaction(SIGINT, &impl_->oldInt, nullptr);
  sigaction(SIGTERM, &impl_->oldTerm, nullptr);
  if (!impl_->hupIgnored) sigaction(SIGHUP, &impl_->oldHup, nullptr);
  gWriteEnd = -1;
  const unsigned char stop = 0;
  [[maybe_unused]] const ssize_t n = write(impl_->pipe[1], &stop, 1);
  impl_->watcher.join();
  close(impl_->pipe[0]);
  close(impl_->pipe[1]);
}

int StopRequests::Signal() const {
  return gFirstSignal.load();
}

}  // namespace kestrava::cli
