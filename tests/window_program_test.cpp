// The window program's own flags: --help and --version print and exit
// without opening the window. Run as a process, offscreen, so that a window
// that opens anyway keeps running and is caught by the time guard.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrava/Version.h"

namespace {

struct WindowRun {
  int exitCode = -1;
  std::string out;
  bool killed = false;
};

// Hang guard only: printing takes milliseconds; a window would stay open.
constexpr int kLimitMs = 10000;

WindowRun RunWindowProgram(std::vector<std::string> args) {
  WindowRun run;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  args.insert(args.begin(), KESTRAVA_WINDOW_PATH);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char platform[] = "QT_QPA_PLATFORM=offscreen";
  char* env[] = {platform, nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, KESTRAVA_WINDOW_PATH, &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{out[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
      run.killed = true;
      kill(pid, SIGKILL);
      break;
    }
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

TEST(WindowProgramTest, HelpAndVersionPrintAndExitWithoutTheWindow) {
  struct Case {
    std::vector<std::string> args;
    std::string outStart;
  } cases[] = {
      {{"--help"}, "Usage: kestrava [--help | --version]"},
      {{"-h"}, "Usage: kestrava"},
      {{"--version"}, "kestrava " KESTRAVA_VERSION "\n"},
      {{"-platform", "offscreen", "--version"}, "kestrava " KESTRAVA_VERSION "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const WindowRun run = RunWindowProgram(c.args);
    EXPECT_FALSE(run.killed) << "the window opened";
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.out.starts_with(c.outStart)) << run.out;
  }
  const WindowRun version = RunWindowProgram({"--version"});
  EXPECT_EQ(version.out, "kestrava " KESTRAVA_VERSION "\n");
}

}  // namespace
