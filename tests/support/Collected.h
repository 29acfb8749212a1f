// What comes from a descriptor, collected on a thread of its own as it
// comes (the descriptor is closed at its end), so that a test can wait for
// what it says and read it all afterwards: a child's output, a terminal's.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kestrava::testing {

class Collected {
 public:
  // Hang guards only: what the tests wait for takes a few seconds at most.
  static constexpr int kWaitMs = 30000;

  explicit Collected(int fd) {
    reader_ = std::thread([this, fd] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        if (n <= 0) {
          closed_ = true;
          changed_.notify_all();
          break;
        }
        text_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
      close(fd);
    });
  }
  ~Collected() { Join(); }
  Collected(const Collected&) = delete;
  Collected& operator=(const Collected&) = delete;

  // Waits until `done` holds for the text so far; false after kWaitMs.
  bool WaitFor(const std::function<bool(const std::string&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
      return done(text_) || closed_;
    }) && done(text_);
  }
  bool WaitForText(const std::string& text) {
    return WaitFor([&](const std::string& out) { return out.find(text) != std::string::npos; });
  }
  // Waits for the descriptor's end.
  void Join() {
    if (reader_.joinable()) reader_.join();
  }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool closed_ = false;
};

}  // namespace kestrava::testing
