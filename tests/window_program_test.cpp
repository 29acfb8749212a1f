// The window program's own flags: --help and --version print and exit
// without opening the window. Run as a process, offscreen, so that a window
// that opens anyway keeps running and is caught by the time guard.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrava/Version.h"
#include "support/TempDir.h"

namespace {

struct WindowRun {
  int exitCode = -1;
  std::string out;
  std::string err;
  bool killed = false;
};

// Hang guard only: printing takes milliseconds; a window would stay open.
constexpr int kLimitMs = 10000;

// The window program with `args` and exactly the environment `env`, its
// output and errors collected until it ends or `limitMs` have passed (then
// it is killed).
WindowRun RunWindowProgram(std::vector<std::string> args,
                           std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen"},
                           int limitMs = kLimitMs) {
  WindowRun run;
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  args.insert(args.begin(), KESTRAVA_WINDOW_PATH);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Qt's own leaks at exit, where the program runs under the leak checker.
  env.push_back("LSAN_OPTIONS=suppressions=" KESTRAVA_LSAN_SUPPRESSIONS);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, KESTRAVA_WINDOW_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(out[0]);
    close(err[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  pollfd fds[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[] = {&run.out, &run.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || poll(fds, 2, static_cast<int>(left)) == 0) {
      run.killed = true;
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;  // poll skips it
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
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
      {{"--help"}, "Usage: kestrava [--help | --version] [Qt options] [[--] IMAGE-FILE]"},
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

// Qt itself would print its plugin list, advise reinstalling and abort (134).
TEST(WindowProgramTest, NoDisplayIsSaidInOneLineWithExitCodeOne) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string err;
  } const cases[] = {
      {"no display at all",
       {"QT_QPA_PLATFORM=xcb"},
       "kestrava: cannot open the window: no display (DISPLAY and WAYLAND_DISPLAY are not set); "
       "kestrava-cli needs no display\n"},
      {"the default platform, no display", {}, ""},
      {"a display nobody serves",
       {"QT_QPA_PLATFORM=xcb", "DISPLAY=:9999"},
       "kestrava: cannot open the window: could not connect to display :9999; "
       "kestrava-cli needs no display\n"},
  };
  const std::string noDisplay = cases[0].err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowRun run = RunWindowProgram({}, c.env);
    EXPECT_FALSE(run.killed) << "the window opened";
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, c.err.empty() ? noDisplay : c.err);
    EXPECT_EQ(run.out, "");
  }
}

// Qt's own options are Qt's; any other option, and a second file, are the
// user's mistake, said in one line. One file opens the window.
TEST(WindowProgramTest, UnknownOptionsAreAUsageErrorAndOneFileOpensTheWindow) {
  // Qt's runtime folder must be the user's own, or Qt warns about it.
  kestrava::testing::TempDir runtime;
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
  const std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen",
                                        "XDG_RUNTIME_DIR=" + runtime.path().string()};
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } const cases[] = {
      {{"--bogus"}, "kestrava: unknown option '--bogus' (kestrava --help shows the usage)\n"},
      {{"-platform", "offscreen", "-x", "image.hex"},
       "kestrava: unknown option '-x' (kestrava --help shows the usage)\n"},
      {{"a.hex", "b.hex"},
       "kestrava: one image file at most ('a.hex' and 'b.hex' were given) (kestrava --help shows "
       "the usage)\n"},
      {{"--", "-a.hex", "--b.hex"},
       "kestrava: one image file at most ('-a.hex' and '--b.hex' were given) (kestrava --help "
       "shows the usage)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const WindowRun run = RunWindowProgram(c.args, env);
    EXPECT_FALSE(run.killed) << "the window opened";
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, c.err);
  }
  // These open the window, which stays until it is killed.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"image.hex"}, {"-platform", "offscreen", "--", "-image.hex"}}) {
    SCOPED_TRACE(args.back());
    const WindowRun run = RunWindowProgram(args, env, 1500);
    EXPECT_TRUE(run.killed) << "exit code " << run.exitCode << ": " << run.err;
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
