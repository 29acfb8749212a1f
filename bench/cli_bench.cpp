// kestrava-bench-cli: kestrava-cli update as a whole process against the
// least a host can do (kestrava-bench-floor-host: blocking reads, one write
// per block) and a plain Python host, on a pseudo-terminal with an instant
// device: a thread of this program that does no more than the protocol asks
// (the simulator, which records and checks every byte and can play faults,
// takes longer per block than a host, and would hide the hosts' costs). Each round runs every host
// once, in turn, the order alternating from round to round, so that the machine's load falls on all
// of them alike; the ratios are taken within a round.
//   kestrava-bench-cli [--rounds N] [--blocks N] [--no-python] [--other-cli PATH]
// --other-cli adds another build of kestrava-cli (an earlier one, say) as a
// host of its own, so that two builds are compared in one run.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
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

#include <atomic>
#include <thread>

#include "bench/BenchCommon.h"
#include "update/Protocol.h"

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

struct Timed {
  double seconds = -1;    // wall time; negative when it did not end with exit code 0
  double cpuSeconds = 0;  // its own processor time, user and system, all its threads
};

// Runs `args` with its output thrown away, and times it.
Timed TimedRun(const std::vector<std::string>& args) {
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
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  Timed timed;
  const double seconds = SecondsSince(start);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) timed.seconds = seconds;
  const auto of = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  timed.cpuSeconds = of(usage.ru_utime) + of(usage.ru_stime);
  return timed;
}

// The device's side of the protocol and nothing else, on the master of a
// pseudo-terminal: when a host opens the port it greets and sends an identity
// record, then reads each block (its length bytes, then its payload) and
// acknowledges it at once, until the host closes the port.
class InstantDevice {
 public:
  InstantDevice() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) Die("no pseudo-terminal");
    port_ = ptsname(master_);
    watch_ = inotify_init1(IN_CLOEXEC);
    if (watch_ < 0 || inotify_add_watch(watch_, port_.c_str(), IN_OPEN) < 0) Die("no inotify");
    std::thread([this] { Serve(); }).detach();  // lives as long as the program
  }
  const std::string& port() const { return port_; }
  // Sessions that have ended: the host closed the port.
  int Ended() const { return ended_.load(); }

 private:
  void Serve() {
    for (;;) {
      alignas(inotify_event) char events[4096];
      if (read(watch_, events, sizeof events) <= 0) return;
      // The host opens, then makes the line raw: before that, the greeting
      // would be echoed back and taken for the host's.
      usleep(20000);
      uint8_t hello[1 + kestrava::kIdentitySize];
      hello[0] = kestrava::kGreeting;
      std::memset(hello + 1, 'A', kestrava::kIdentitySize);
      if (!Write(hello, sizeof hello)) continue;
      std::vector<uint8_t> payload(kestrava::kMaxPayload);
      const uint8_t ack = kestrava::kAck;
      for (;;) {
        uint8_t length[2];
        if (!Read(length, 2)) break;
        if (!Read(payload.data(), length[0] * 256 + length[1]) || !Write(&ack, 1)) break;
      }
      ++ended_;
    }
  }
  // Blocking; false once the host has closed the port (EIO).
  bool Read(uint8_t* into, int count) {
    while (count > 0) {
      const ssize_t n = read(master_, into, static_cast<size_t>(count));
      if (n <= 0) return false;
      into += n;
      count -= static_cast<int>(n);
    }
    return true;
  }
  bool Write(const uint8_t* from, int count) {
    return write(master_, from, static_cast<size_t>(count)) == count;
  }

  int master_ = -1;
  int watch_ = -1;
  std::string port_;
  std::atomic<int> ended_{0};
};

struct Host {
  std::string name;
  std::vector<std::string> args;
  std::vector<double> seconds;  // one a round
  std::vector<double> cpu;      // its processor time, one a round
};

}  // namespace
}  // namespace kestrava::bench

int main(int argc, char** argv) {
  using namespace kestrava::bench;
  CLI::App app{"kestrava-cli update against the least possible host"};
  int rounds = 5;
  int blocks = 131072;
  bool noPython = false;
  std::string otherCli;
  app.add_option("--rounds", rounds, "Rounds, each running every host once")
      ->check(CLI::Range(1, 100));
  app.add_option("--blocks", blocks, "Two-byte blocks in the image")
      ->check(CLI::Range(1, kestrava::kImageCapacity / 2));
  app.add_flag("--no-python", noPython, "Leave the Python host out");
  app.add_option("--other-cli", otherCli, "Another kestrava-cli to compare, as a host of its own")
      ->check(CLI::ExistingFile);
  CLI11_PARSE(app, argc, argv);

  TempDir dir;
  const std::vector<uint8_t> image = MakeImage(2, 2 * blocks);
  const std::string text = dir.Write("image.hex", ImageText(image));
  const std::string bytes = dir.Write("image.bin", std::string(image.begin(), image.end()));

  InstantDevice device;
  const std::string& port = device.port();

  std::vector<Host> hosts = {
      {"floor (C, blocking reads)", {KESTRAVA_FLOOR_HOST_PATH, port, bytes}, {}, {}},
      {"kestrava-cli update", {KESTRAVA_CLI_PATH, "update", "--port", port, text}, {}, {}},
  };
  if (!otherCli.empty()) {
    hosts.push_back({"kestrava-cli update (" + otherCli + ")",
                     {otherCli, "update", "--port", port, text},
                     {},
                     {}});
  }
  if (!noPython) {
    hosts.push_back({"plain Python host", {"python3", "-c", kPythonHost, port, bytes}, {}, {}});
  }

  int sessions = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<Host*> order;
    for (Host& h : hosts) order.push_back(&h);
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    for (Host* h : order) {
      const Timed t = TimedRun(h->args);
      if (t.seconds < 0) Die(h->name + " failed in round " + std::to_string(round + 1));
      // The device is back waiting before the next host opens.
      ++sessions;
      for (int i = 0; i < 3000 && device.Ended() < sessions; ++i) usleep(1000);
      if (device.Ended() < sessions) Die("the session did not end");
      h->seconds.push_back(t.seconds);
      h->cpu.push_back(t.cpuSeconds);
    }
    std::printf("round %d:", round + 1);
    for (const Host& h : hosts) {
      std::printf("  %s %.3f s (CPU %.3f s)", h.name.c_str(), h.seconds.back(), h.cpu.back());
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  const std::vector<double>& floor = hosts[0].seconds;
  for (std::size_t i = 1; i < hosts.size(); ++i) {
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) ratios.push_back(hosts[i].seconds[r] / floor[r]);
    const double median = Median(ratios);
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    const std::string value = Format(
        "%.2fx floor time (median of %d rounds; %.2f to %.2f), %.0f blocks/s; its own "
        "processor time %.1f us a block, %.2fx the floor's",
        median, rounds, *low, *high, blocks / Median(hosts[i].seconds),
        Median(hosts[i].cpu) * 1e6 / blocks, Median(hosts[i].cpu) / Median(hosts[0].cpu));
    const bool isCli = i == 1;
    Row(hosts[i].name + ", 2-byte blocks", value, isCli ? "<= 1.10x" : "-",
        isCli ? (median <= 1.10 ? "met" : "missed") : "-");
  }
  Row("floor host, 2-byte blocks",
      Format("%.0f blocks/s; its own processor time %.1f us a block", blocks / Median(floor),
             Median(hosts[0].cpu) * 1e6 / blocks),
      "(baseline)", "-");
  return 0;
}
