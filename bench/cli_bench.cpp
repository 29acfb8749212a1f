// kestrava-bench-cli: kestrava-cli update as a whole process against the
// least a host can do (kestrava-bench-floor-host: blocking reads, one write
// per block) and a plain Python host, on a pseudo-terminal with an instant
// simulated device. Each round runs every host once, in turn, the order
// alternating from round to round, so that the machine's load falls on all
// of them alike; the ratios are taken within a round.
//   kestrava-bench-cli [--rounds N] [--blocks N] [--no-python]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench/BenchCommon.h"
#include "sim/DeviceSimulator.h"

extern char** environ;

namespace kestrava::bench {
namespace {

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "kestrava-bench-cli: %s\n", why.c_str());
  std::exit(1);
}

// The plain Python host: the floor host's steps in Python.
constexpr const char* kPythonHost = R"(
import os, sys, termios, tty
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
attrs = termios.tcgetattr(fd)
attrs[4] = attrs[5] = termios.B38400
attrs[6][termios.VMIN] = 1
attrs[6][termios.VTIME] = 0
termios.tcsetattr(fd, termios.TCSANOW, attrs)
def read(n):
    data = b''
    while len(data) < n:
        part = os.read(fd, n - len(data))
        if not part:
            sys.exit(4)
        data += part
    return data
while read(1) != b'\x42':
    pass
read(29)
image = open(sys.argv[2], 'rb').read()
at = 0
while at + 1 < len(image):
    length = image[at] * 256 + image[at + 1] + 2
    os.write(fd, image[at:at + length])
    if read(1) == b'\x11':
        at += length
os.close(fd)
)";

// Runs `args` with its output thrown away; the seconds it took, or a negative
// value when it did not end with exit code 0.
double TimedRun(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const Clock::time_point start = Clock::now();
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Die("cannot start " + args[0] + ": " + std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double seconds = SecondsSince(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

struct Host {
  std::string name;
  std::vector<std::string> args;
  std::vector<double> seconds;  // one a round
};

}  // namespace
}  // namespace kestrava::bench

int main(int argc, char** argv) {
  using namespace kestrava::bench;
  CLI::App app{"kestrava-cli update against the least possible host"};
  int rounds = 5;
  int blocks = 131072;
  bool noPython = false;
  app.add_option("--rounds", rounds, "Rounds, each running every host once")
      ->check(CLI::Range(1, 100));
  app.add_option("--blocks", blocks, "Two-byte blocks in the image")
      ->check(CLI::Range(1, kestrava::kImageCapacity / 2));
  app.add_flag("--no-python", noPython, "Leave the Python host out");
  CLI11_PARSE(app, argc, argv);

  TempDir dir;
  const std::vector<uint8_t> image = MakeImage(2, 2 * blocks);
  const std::string text = dir.Write("image.hex", ImageText(image));
  const std::string bytes = dir.Write("image.bin", std::string(image.begin(), image.end()));

  kestrava::sim::DeviceSimulator device;
  std::string error;
  if (!device.Start(&error)) Die("the simulator did not start: " + error);
  const std::string port = device.PortPath();

  std::vector<Host> hosts = {
      {"floor (C, blocking reads)", {KESTRAVA_FLOOR_HOST_PATH, port, bytes}, {}},
      {"kestrava-cli update", {KESTRAVA_CLI_PATH, "update", "--port", port, text}, {}},
  };
  if (!noPython)
    hosts.push_back({"plain Python host", {"python3", "-c", kPythonHost, port, bytes}, {}});

  int sessions = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<Host*> order;
    for (Host& h : hosts) order.push_back(&h);
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    for (Host* h : order) {
      const double s = TimedRun(h->args);
      if (s < 0) Die(h->name + " failed in round " + std::to_string(round + 1));
      // The simulator sees each host's close before the next opens.
      if (!device.WaitForSessionsEnded(++sessions, 30000)) Die("the session did not end");
      h->seconds.push_back(s);
    }
    std::printf("round %d:", round + 1);
    for (const Host& h : hosts) std::printf("  %s %.3f s", h.name.c_str(), h.seconds.back());
    std::printf("\n");
    std::fflush(stdout);
  }
  const std::vector<double>& floor = hosts[0].seconds;
  for (std::size_t i = 1; i < hosts.size(); ++i) {
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) ratios.push_back(hosts[i].seconds[r] / floor[r]);
    const double median = Median(ratios);
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    const std::string value =
        Format("%.2fx floor time (median of %d rounds; %.2f to %.2f), %.0f blocks/s", median,
               rounds, *low, *high, blocks / Median(hosts[i].seconds));
    const bool isCli = i == 1;
    Row(hosts[i].name + ", 2-byte blocks", value, isCli ? "<= 1.10x" : "-",
        isCli ? (median <= 1.10 ? "met" : "missed") : "-");
  }
  Row("floor host, 2-byte blocks", Format("%.0f blocks/s", blocks / Median(floor)), "(baseline)",
      "-");
  return 0;
}
