// kestrava-bench-programs: figures of the built programs as processes, each
// against simulated devices in kestrava-devsim processes of their own.
//
//   waiting    CPU time (user + system, from wait4) of kestrava-cli over a
//              greeting that never comes (--wait 20) and over a block reply
//              that never comes (reply wait shortened to 20 s), as a share of
//              one core over the same wall time
//   footprint  peak resident memory of kestrava-cli during a full-size update
//              (against its own bare start), of the window program at rest,
//              and of the window during an update (a driver built like the
//              window program that clicks UPDATE by itself)
//   two ports  one kestrava-cli updating two devices at once against one
//              device, both paced at 38400 baud
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench/BenchCommon.h"
#include "image/FirmwareImage.h"

// Measures built programs from the outside, as child processes, and prints table rows comparing
// the figures with a limit where there is one. The path starts in main, which writes a full-size
// image and hands its path to the selected measurements. They start simulated devices, take the
// port names from the devices' first output line and run kestrava-cli or the window driver against
// those ports. Times and peak memory come from reaping a child, so they exist once it has ended;
// the window at rest is read through /proc while it still runs.
extern char** environ;

namespace kestrava::bench {
namespace {

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "kestrava-bench-programs: %s\n", why.c_str());
  std::exit(1);
}

// The defaults stand when wait4 fails, except for the wall time, which is filled in before that
// check.
struct Ended {
  int exitCode = -1;  // -1 when ended by a signal
  double cpuSeconds = 0;
  double wallSeconds = 0;
  long peakKiB = 0;
};

// A child process with its standard output on a pipe (or thrown away) and
// its standard error thrown away.
class Child {
 public:
  Child(const std::vector<std::string>& args, bool captureOutput,
        const std::vector<std::string>& extraEnv = {}) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Extra settings go ahead of the inherited ones, so a lookup that stops at the first match, as
    // the C library's getenv does, finds them even when the same name is inherited.
    std::vector<std::string> envText(extraEnv);
    for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    // Pointers are taken once envText has stopped growing; a later reallocation would move the
    // strings and leave these pointers dangling.
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the children started here. The dup2 action below
    // gives the child a copy on standard output without that flag.
    if (captureOutput && pipe2(pipeFds, O_CLOEXEC) != 0) Die("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (captureOutput) {
      posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Taken before the spawn, so the wall time includes the start of the process.
    started_ = Clock::now();
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (captureOutput) {
      // The parent has to give up its write end, or Line would never see the end of the output:
      // the pipe would still have a writer after the child exits.
      close(pipeFds[1]);
      output_ = fdopen(pipeFds[0], "r");
    }
    // posix_spawn returns the error number itself, so rc goes to strerror rather than errno.
    if (rc != 0) Die("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  // Ends and reaps a child that nobody waited for, such as a simulator or the window. After Wait,
  // pid_ is -1, so no signal goes to a process number the system may have reused.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      Wait();
    }
    if (output_ != nullptr) std::fclose(output_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of its output, without the line end; nullopt at the end.
  std::optional<std::string> Line() {
    if (output_ == nullptr) return std::nullopt;
    // A line longer than 4095 characters comes back in pieces over several calls.
    char buffer[4096];
    if (std::fgets(buffer, sizeof buffer, output_) == nullptr) return std::nullopt;
    std::string line = buffer;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  // Reaps the child and takes its figures from the same call. Call it once per child: pid_ is -1
  // afterwards, which wait4 reads as any child. It does not drain the pipe, so captured output
  // should be read to its end first, or a child that fills the pipe blocks for good.
  Ended Wait() {
    Ended ended;
    int status = 0;
    rusage usage{};
    pid_t got = -1;
    do {
      got = wait4(pid_, &status, 0, &usage);
    } while (got < 0 && errno == EINTR);
    ended.wallSeconds = SecondsSince(started_);
    pid_ = -1;
    if (got < 0) return ended;
    ended.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    ended.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    // Linux gives ru_maxrss in KiB, so no conversion is needed.
    ended.peakKiB = usage.ru_maxrss;
    return ended;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* output_ = nullptr;
  Clock::time_point started_{};
};

// A kestrava-devsim process; its port path comes on its first line.
class Device {
 public:
  // Blocks until the simulator prints its first line, so the port is known before a host is
  // started. "Port: /dev/pts/5" yields "/dev/pts/5".
  explicit Device(std::vector<std::string> options) : child_(Args(std::move(options)), true) {
    const auto line = child_.Line();
    if (!line || !line->starts_with("Port: ")) Die("kestrava-devsim did not start");
    port_ = line->substr(6);
  }
  const std::string& port() const { return port_; }

 private:
  // Static because it runs while child_ is still being constructed.
  static std::vector<std::string> Args(std::vector<std::string> options) {
    options.insert(options.begin(), KESTRAVA_DEVSIM_PATH);
    return options;
  }
  Child child_;
  std::string port_;
};

// Reads the peak resident size of a live process, in KiB. From "VmHWM:  5120 kB" strtol skips the
// blanks, stops at the unit and gives 5120. The result is -1 when the process has gone or the
// field is absent.
long PeakOfRunning(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::string Mib(long kib) {
  return Format("%.1f MiB", static_cast<double>(kib) / 1024);
}

// Both hosts are started before either is waited for, so the two 20 s waits overlap.
void Waiting(const std::string& image) {
  std::printf("waiting: 20 s for a greeting and 20 s for a block reply, at the same time\n");
  std::fflush(stdout);
  Device silent({"--no-greeting"});
  Device mute({"--silent-at", "0"});
  // A one-byte read may take 2 T: T = 10 s waits 20 s for the reply.
  Child greeting({KESTRAVA_CLI_PATH, "update", "--wait", "20", "--port", silent.port(), image},
                 false);
  Child reply(
      {KESTRAVA_CLI_PATH, "update", "--block-timeout-ms", "10000", "--port", mute.port(), image},
      false);
  const Ended g = greeting.Wait();
  const Ended r = reply.Wait();
  // Exit code 1 is the expected end here; any other code means the time was not spent waiting
  // until the time-out.
  if (g.exitCode != 1 || r.exitCode != 1) Die("the waiting runs did not end as failed updates");
  for (const auto& [what, e] :
       {std::pair{"greeting that never comes", g}, std::pair{"block reply that never comes", r}}) {
    // 0.02 s of processor time over 20 s gives 0.001, printed as 0.1%; the limit of 0.005 allows
    // 0.1 s.
    const double share = e.cpuSeconds / e.wallSeconds;
    std::printf("  %-28s  %.2f s wall  %.4f s CPU  %.4f%% of one core\n", what, e.wallSeconds,
                e.cpuSeconds, share * 100);
    Row(Format("Waiting for a %s (kestrava-cli, %.0f s)", what, e.wallSeconds),
        Format("%.3f%% of one core (%.1f ms CPU)", share * 100, e.cpuSeconds * 1000), "< 0.5%",
        share < 0.005 ? "met" : "missed");
  }
}

void Footprint(const std::string& image) {
  std::printf("footprint\n");
  std::fflush(stdout);
  Device device({});
  // Its peak is that of a start with no update, the baseline for the ratio below.
  Child bare({KESTRAVA_CLI_PATH, "--version"}, false);
  const Ended b = bare.Wait();
  Child update({KESTRAVA_CLI_PATH, "update", "--port", device.port(), image}, false);
  const Ended u = update.Wait();
  if (u.exitCode != 0) Die("the kestrava-cli update failed");
  std::printf("  kestrava-cli --version %ld KiB, update %ld KiB\n", b.peakKiB, u.peakKiB);
  Row("Peak memory, kestrava-cli, 262144-byte update",
      Format("%s (%.2fx its bare start, %s)", Mib(u.peakKiB).c_str(),
             static_cast<double>(u.peakKiB) / static_cast<double>(b.peakKiB),
             Mib(b.peakKiB).c_str()),
      "-", "-");

#if defined(KESTRAVA_WINDOW_PATH) && defined(KESTRAVA_DRIVER_PATH)
  // Qt's offscreen platform lets the window programs run without a display.
  const std::vector<std::string> offscreen = {"QT_QPA_PLATFORM=offscreen"};
  long windowRest = 0;
  {
    Child window({KESTRAVA_WINDOW_PATH}, false, offscreen);
    // Gives the window time to finish starting. Its peak is then read while it runs, and the
    // closing brace ends it before the driver starts.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    windowRest = PeakOfRunning(window.pid());
  }
  Child driver({KESTRAVA_DRIVER_PATH, device.port(), image}, true, offscreen);
  long driverRest = -1;
  // Reading to the end of the output also keeps the driver from blocking on a full pipe before
  // Wait. The number follows the nine characters of "rest_kib ".
  while (const auto line = driver.Line()) {
    if (line->starts_with("rest_kib ")) driverRest = std::strtol(line->c_str() + 9, nullptr, 10);
  }
  const Ended d = driver.Wait();
  if (d.exitCode != 0) Die("the window driver's update failed");
  std::printf("  kestrava at rest %ld KiB; driver at rest %ld KiB, during an update %ld KiB\n",
              windowRest, driverRest, d.peakKiB);
  Row("Peak memory, window (kestrava, offscreen) at rest", Mib(windowRest), "-", "-");
  Row("Peak memory, window during a 262144-byte update",
      Format("%s (%.2fx at rest; same window at rest: %s)", Mib(d.peakKiB).c_str(),
             static_cast<double>(d.peakKiB) / static_cast<double>(driverRest),
             Mib(driverRest).c_str()),
      "-", "-");
#else
  std::printf("  (built without the window: no window figures)\n");
#endif
}

// The small image keeps paced runs short: at ten bits a byte, 8192 bytes take about 2.1 s at 38400
// baud, where the full 262144 would take about 68 s. Single and double runs alternate, so a drift
// in machine load touches both.
void TwoPorts(const TempDir& dir, int runs) {
  constexpr int32_t kSmall = 8192;
  const std::string image = dir.Write("small.hex", ImageText(MakeImage(258, kSmall)));
  Device a({"--baud", "38400"});
  Device b({"--baud", "38400"});
  std::vector<double> one, two;
  for (int r = 0; r < runs; ++r) {
    Child single({KESTRAVA_CLI_PATH, "update", "--port", a.port(), image}, false);
    const Ended s = single.Wait();
    Child both({KESTRAVA_CLI_PATH, "update", "--port", a.port(), "--port", b.port(), image}, false);
    const Ended t = both.Wait();
    if (s.exitCode != 0 || t.exitCode != 0) Die("a paced kestrava-cli update failed");
    one.push_back(s.wallSeconds);
    two.push_back(t.wallSeconds);
    std::printf("two ports run %d: one device %.3f s, two devices %.3f s\n", r + 1, s.wallSeconds,
                t.wallSeconds);
    std::fflush(stdout);
  }
  // Updates done one after the other would come out near 2, fully parallel ones near 1.
  const double ratio = Median(two) / Median(one);
  Row(Format("Two devices at once vs one (kestrava-cli, 38400 baud, %d-byte image)", kSmall),
      Format("%.3fx (%.2f s vs %.2f s)", ratio, Median(two), Median(one)), "< 1.2x",
      ratio < 1.2 ? "met" : "missed");
}

}  // namespace
}  // namespace kestrava::bench

int main(int argc, char** argv) {
  using namespace kestrava::bench;
  bool onlyWaiting = false, onlyFootprint = false, onlyTwoPorts = false;
  int runs = 3;
  CLI::App app{"The programs as processes: waiting, footprint, two devices at once.",
               "kestrava-bench-programs"};
  AddRunsOption(app, runs);
  auto* w = app.add_flag("--only-waiting", onlyWaiting, "Only the processor time spent waiting");
  auto* f = app.add_flag("--only-footprint", onlyFootprint, "Only the peak memory");
  auto* t = app.add_flag("--only-two-ports", onlyTwoPorts, "Only two devices against one");
  // These two calls cover all three pairs of flags, since CLI11 applies an exclusion in both
  // directions.
  w->excludes(f, t);
  f->excludes(t);
  CLI11_PARSE(app, argc, argv);
  // With no flag given, all three measurements run.
  const bool any = onlyWaiting || onlyFootprint || onlyTwoPorts;
  const bool waiting = !any || onlyWaiting;
  const bool footprint = !any || onlyFootprint;
  const bool twoPorts = !any || onlyTwoPorts;
  TempDir dir;
  const std::string image =
      dir.Write("full.hex", ImageText(MakeImage(258, kestrava::kImageCapacity)));
  if (waiting) Waiting(image);
  if (footprint) Footprint(image);
  if (twoPorts) TwoPorts(dir, runs);
  return 0;
}
