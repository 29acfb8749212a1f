// A program run as a child process, its output captured: for the tests of
// whole programs (kestrava-cli, helpers of the tests).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace kestrava::testing {

struct ProgramRun {
  int exitCode = -1;  // 128 + the signal when one ended it
  std::string out;
  std::string err;
};

// Starts `argv` (argv[0] is the program's path) with standard input from
// /dev/null and its output into pipes; -1 on failure (a test failure too).
inline pid_t StartProgram(const std::vector<std::string>& argv, int* outFd, int* errFd) {
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn " << args[0] << ": " << std::strerror(spawned);
    close(outPipe[0]);
    close(errPipe[0]);
    return -1;
  }
  *outFd = outPipe[0];
  *errFd = errPipe[0];
  return pid;
}

// Reads the child's output until it closes both, then reaps it. `watch` is
// called every few milliseconds with the output so far. A child that takes
// longer than `limitMs` is killed (a hang guard, not a measure).
inline ProgramRun FinishProgram(pid_t pid, int outFd, int errFd, int limitMs = 60000,
                                const std::function<void(const std::string&)>& watch = {}) {
  ProgramRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the program did not end; killed";
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, 10) < 0 && errno != EINTR) break;
    if (watch) watch(run.out);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

inline ProgramRun RunProgram(const std::vector<std::string>& argv) {
  int out = -1;
  int err = -1;
  const pid_t pid = StartProgram(argv, &out, &err);
  if (pid < 0) return {};
  return FinishProgram(pid, out, err);
}

}  // namespace kestrava::testing
