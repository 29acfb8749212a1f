// A blocking read() that another thread can end at once.
//
// Waiting inside read() itself, instead of in poll() and then reading, is one
// system call a reply instead of two, and skips the poll machinery the kernel
// builds and tears down for every wait: on a stop-and-wait link that is a
// good part of the host's cost for each block. poll() could also wait for a
// cancel descriptor; read() cannot, so Stop() sends Signal() to the thread
// that reads:
//   - blocked in read(): read() fails with EINTR (the handler is installed
//     without SA_RESTART);
//   - about to call read(): the handler, which runs on that thread, points the
//     descriptor at a pipe with no writer, so the read() that follows returns
//     0 at once instead of blocking.
// A signal is only sent while its thread is between the start and the end of
// Read(), under the lock, and Read() makes sure a sent signal is delivered
// before it returns, so none reaches the thread's other system calls.
//
// The descriptor a stopped read touched reads as at its end until it is
// closed: a stopped link is closed before it is used again.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace kestrava {

class BlockingRead {
 public:
  BlockingRead();
  ~BlockingRead();
  BlockingRead(const BlockingRead&) = delete;
  BlockingRead& operator=(const BlockingRead&) = delete;

  // False when the signal could not be set up or the pipe not made (out of
  // descriptors): the caller then waits some other way.
  bool Usable() const { return deadEnd_ >= 0; }

  // read(fd, destination, count) on the calling thread, with read()'s results
  // and errno, except: -1 with ECANCELED when stopped before it began, and 0
  // or -1 with EINTR when Stop() ended it (the caller asks its own flag which).
  // One thread at a time.
  ssize_t Read(int fd, void* destination, std::size_t count);

  // Ends the Read() that runs and refuses every later one until Restart().
  // Any thread, any time, also when no Read() runs.
  void Stop();
  void Restart();

  // The signal Stop() sends. Any other sender's is a no-op for a Read() that
  // was not stopped, at most an EINTR that the caller reads again after.
  static int Signal();

 private:
  friend void OnStopSignal(int);

  int deadEnd_ = -1;  // the read end of a pipe whose write end is closed
  std::atomic<bool> stopped_{false};
  std::mutex lock_;
  bool reading_ = false;    // a thread is inside Read()
  bool signalled_ = false;  // ... and Stop() sent it the signal
  pthread_t reader_{};
};

}  // namespace kestrava
