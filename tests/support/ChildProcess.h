// A child process (a real kestrava-cli station, a simulated fleet) whose
// standard output and error are collected as they come, so that a test can
// wait for what it says, signal it, and read it all at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Collected.h"

extern char** environ;

namespace kestrava::testing {

class ChildProcess {
 public:
  // Hang guards only: what the tests wait for takes a few seconds at most.
  static constexpr int kWaitMs = Collected::kWaitMs;

  // With `terminal`, the child's standard output is that terminal instead
  // (its error is still collected).
  explicit ChildProcess(std::vector<std::string> args, const std::string& terminal = "") {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      out_ = std::make_unique<Collected>(open("/dev/null", O_RDONLY | O_CLOEXEC));
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (terminal.empty()) {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = std::make_unique<Collected>(out[0]);
  }
  ~ChildProcess() {
    if (pid_ > 0 && exitCode_ < 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until `done` holds for the output so far; false after kWaitMs.
  bool WaitFor(const std::function<bool(const std::string&)>& done) { return out_->WaitFor(done); }
  bool WaitForText(const std::string& text) { return out_->WaitForText(text); }

  void Signal(int signal) { kill(pid_, signal); }
  pid_t pid() const { return pid_; }

  // The exit code (128 + the signal for a killed one); killed after kWaitMs.
  int Wait() {
    if (exitCode_ >= 0) return exitCode_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "a child did not end; killed";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    out_->Join();
    return exitCode_;
  }

  std::string Output() { return out_->Text(); }

 private:
  pid_t pid_ = -1;
  int exitCode_ = -1;
  std::unique_ptr<Collected> out_;
};

}  // namespace kestrava::testing
