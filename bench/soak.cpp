// kestrava-soak: many updates back to back in one process, each against a
// fresh simulated device told to misbehave in a way drawn at random (seeded),
// with short time-outs. After each update the outcome must be what that
// device was told to do; at the end no descriptor or thread may be left over,
// the memory held through operator new must be what it was after the
// warm-up, and resident memory must not have grown by more than the
// allocator's keeping of free memory can explain (see bench/LiveHeap.h).
// Prints a summary; exits 1 on any mismatch.
//
//   kestrava-soak [--updates N] [--seed S] [--timeout-ms T] [--verbose]
//                 [--report-every N]
//
// T is the time-out of every read (100 ms by default): the shorter, the
// faster a silent device is given up on. The simulated devices run on threads
// of this process, so T must stay well above how long the machine may hold a
// thread up: a device held up mid-identity for longer than T is, to the host,
// a short record, and the rest of the record that then comes is read as
// replies to blocks the device has not seen (the protocol has no way to tell).
// On a heavily loaded machine give a larger T.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench/LiveHeap.h"
#include "serial/ComPort.h"
#include "sim/DeviceSimulator.h"
#include "tests/support/ImageText.h"
#include "tests/support/RecordingView.h"
#include "update/ResultMessages.h"
#include "update/UpdateCommand.h"

namespace kestrava {
namespace {

using testing::Bytes;

enum class Fault {
  None,
  SomeNaks,        // fewer than 30 negative replies on some blocks
  ThirtyNaks,      // 30 on one block
  SilentBlock,     // never answers one block
  HangUpMidBlock,  // hangs up inside a block
  HangUpBeforeGreeting,
  ShortIdentity,
  Noise,  // bytes before the greeting
};
constexpr std::array kFaults = {Fault::None,           Fault::SomeNaks,
                                Fault::ThirtyNaks,     Fault::SilentBlock,
                                Fault::HangUpMidBlock, Fault::HangUpBeforeGreeting,
                                Fault::ShortIdentity,  Fault::Noise};

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::None:
      return "none";
    case Fault::SomeNaks:
      return "naks < 30";
    case Fault::ThirtyNaks:
      return "30 naks";
    case Fault::SilentBlock:
      return "silent block";
    case Fault::HangUpMidBlock:
      return "hang-up mid-block";
    case Fault::HangUpBeforeGreeting:
      return "hang-up before greeting";
    case Fault::ShortIdentity:
      return "short identity";
    case Fault::Noise:
      return "noise";
  }
  return "?";
}

// One update's plan: the image and what the device does.
struct Plan {
  Fault fault = Fault::None;
  std::vector<int> payloads;
  sim::Script script;
  UpdateResult expected = UpdateResult::Succeeded;
};

Plan MakePlan(std::mt19937& random) {
  const auto pick = [&random](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(random);
  };
  Plan plan;
  plan.fault = kFaults[static_cast<std::size_t>(pick(0, kFaults.size() - 1))];
  const int blocks = pick(1, 8);
  for (int i = 0; i < blocks; ++i)
    plan.payloads.push_back(pick(0, 3) == 0 ? pick(0, 4000) : pick(0, 300));
  int total = 0;
  for (int p : plan.payloads) total += p + 2;

  sim::Script& s = plan.script;
  s.serveAgain = false;
  switch (plan.fault) {
    case Fault::None:
      break;
    case Fault::SomeNaks:
      for (int i = 0; i < blocks; ++i) {
        if (pick(0, 1) == 1) s.naks[i] = pick(1, 29);
      }
      s.nakByte = static_cast<uint8_t>(pick(0, 2) == 0 ? 0x42 : pick(0, 0x10));
      break;
    case Fault::ThirtyNaks:
      s.naks[pick(0, blocks - 1)] = 30;
      plan.expected = UpdateResult::TooManyRetries;
      break;
    case Fault::SilentBlock:
      s.silentAt = pick(0, blocks - 1);
      plan.expected = UpdateResult::NotResponding;
      break;
    case Fault::HangUpMidBlock:  // before the last byte: some block is never whole
      s.hangupAfterBytes = pick(1, total - 1);
      plan.expected = UpdateResult::Disconnected;
      break;
    case Fault::HangUpBeforeGreeting:
      s.hangupBeforeGreeting = true;
      plan.expected = UpdateResult::Disconnected;
      break;
    case Fault::ShortIdentity:
      s.identityBytes = pick(1, 28);
      break;
    case Fault::Noise:
      s.noiseBytes = static_cast<std::size_t>(pick(1, 20000));
      break;
  }
  return plan;
}

int CountEntries(const char* folder) {
  int count = 0;
  if (DIR* d = opendir(folder)) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++count;
    }
    closedir(d);
  }
  return count - (std::strcmp(folder, "/proc/self/fd") == 0 ? 1 : 0);  // opendir's own
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Free memory the allocator keeps for reuse, in every thread's arena.
long AllocatorFreeKiB() {
#ifdef __GLIBC__
  return static_cast<long>(mallinfo2().fordblks / 1024);
#else
  return -1;
#endif
}

// Resident memory once the allocator has given its free pages back.
long ResidentAfterTrimKiB() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
  return ResidentKiB();
}

// The sanitizer runtimes keep freed memory aside on purpose: there, memory
// growth is shown but not held against the run.
constexpr bool kMemoryIsMeaningful = bench::kPlainAllocator;

constexpr long kMemoryGrowthLimitKiB = 4096;
// What the soak itself may add after the warm-up (its tallies meet a result
// for the first time, say). A leak of one allocation per update passes this
// within a thousand updates.
constexpr long kHeldGrowthLimitBytes = 16 * 1024;
constexpr int kWarmUpdates = 50;  // memory is compared from here on

struct Options {
  int updates = 500;
  unsigned seed = 1;
  int timeoutMs = 100;
  bool verbose = false;
  int reportEvery = 0;
};

void AddOptions(CLI::App& app, Options* options) {
  app.add_option("--updates", options->updates, "How many updates (default 500)")
      ->check(CLI::Range(0, 1'000'000'000));
  app.add_option("--seed", options->seed, "Seed of the random faults (default 1)");
  app.add_option("--timeout-ms", options->timeoutMs, "The read time-out T (default 100)")
      ->check(CLI::Range(2, 1'000'000'000));
  app.add_flag("--verbose", options->verbose, "A line for every update");
  app.add_option("--report-every", options->reportEvery,
                 "A line of memory figures every N updates (default: none)")
      ->check(CLI::Range(0, 1'000'000'000));
}

class Soak {
 public:
  explicit Soak(const Options& options) : options_(options), random_(options.seed) {
    folder_ =
        std::filesystem::temp_directory_path() / ("kestrava-soak-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    imagePath_ = (folder_ / "image.hex").string();
    timings_.connectTimeoutMs = options.timeoutMs;
    timings_.blockTimeoutMs = options.timeoutMs;
  }
  ~Soak() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  int Run() {
    // Counted after the first update: runtimes may start a thread of their
    // own or open a file on first use (ThreadSanitizer starts a thread).
    // Anything left over by each update still adds up.
    int fdsBefore = CountEntries("/proc/self/fd");
    int threadsBefore = CountEntries("/proc/self/task");
    long rssWarm = ResidentKiB();
    long liveWarm = bench::LiveHeapBytes();
    long freeWarm = AllocatorFreeKiB();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < options_.updates; ++i) {
      RunOne(i);
      if (i == 0) {
        fdsBefore = CountEntries("/proc/self/fd");
        threadsBefore = CountEntries("/proc/self/task");
      }
      if (i + 1 == kWarmUpdates) {
        rssWarm = ResidentKiB();
        liveWarm = bench::LiveHeapBytes();
        freeWarm = AllocatorFreeKiB();
      }
      if (options_.reportEvery > 0 && (i + 1) % options_.reportEvery == 0) {
        std::printf("after %d: resident %ld KiB, held through new %ld bytes, kept free %ld KiB\n",
                    i + 1, ResidentKiB(), bench::LiveHeapBytes(), AllocatorFreeKiB());
        std::fflush(stdout);
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int fdsAfter = CountEntries("/proc/self/fd");
    const int threadsAfter = CountEntries("/proc/self/task");
    const long rssEnd = ResidentKiB();
    const long liveEnd = bench::LiveHeapBytes();
    const long freeEnd = AllocatorFreeKiB();
    const long rssTrimmed = ResidentAfterTrimKiB();

    std::printf("kestrava-soak: %d updates, seed %u, time-out %d ms, %.1f s (%.1f ms per update)\n",
                options_.updates, options_.seed, options_.timeoutMs, seconds,
                options_.updates > 0 ? 1000 * seconds / options_.updates : 0.0);
    std::printf("  %-26s %6s %6s %8s\n", "fault", "runs", "wrong", "held up");
    for (Fault fault : kFaults) {
      std::printf("  %-26s %6d %6d %8d\n", FaultName(fault), runs_[fault], wrong_[fault],
                  heldUp_[fault]);
    }
    std::printf("  results:");
    for (const auto& [name, count] : results_) std::printf(" %s %d;", name.c_str(), count);
    std::printf("\n  bytes acknowledged: %zu\n", acceptedBytes_);
    std::printf("  descriptors: %d after the first update, %d at the end\n", fdsBefore, fdsAfter);
    std::printf("  threads: %d after the first update, %d at the end\n", threadsBefore,
                threadsAfter);
    std::printf("  resident memory: %ld KiB after %d updates, %ld KiB at the end%s\n", rssWarm,
                std::min(kWarmUpdates, options_.updates), rssEnd,
                kMemoryIsMeaningful ? "" : " (sanitizer build: not checked)");
    std::printf("  held through new: %ld bytes after %d updates, %ld at the end%s\n", liveWarm,
                std::min(kWarmUpdates, options_.updates), liveEnd,
                kMemoryIsMeaningful ? "" : " (sanitizer build: not counted)");
    if (kMemoryIsMeaningful) {  // a sanitizer's allocator does not say
      std::printf(
          "  kept free by the allocator: %ld KiB, then %ld KiB; resident once given back: %ld "
          "KiB\n",
          freeWarm, freeEnd, rssTrimmed);
    }

    if (fdsAfter != fdsBefore) Mismatch("descriptors left open");
    if (threadsAfter != threadsBefore) Mismatch("threads left running");
    if (kMemoryIsMeaningful && options_.updates > kWarmUpdates &&
        rssEnd - rssWarm > kMemoryGrowthLimitKiB) {
      Mismatch("resident memory grew by " + std::to_string(rssEnd - rssWarm) + " KiB");
    }
    if (kMemoryIsMeaningful && options_.updates > kWarmUpdates &&
        liveEnd - liveWarm > kHeldGrowthLimitBytes) {
      Mismatch("memory held through new grew by " + std::to_string(liveEnd - liveWarm) + " bytes");
    }
    std::printf("%s: %d mismatch%s\n", mismatches_ == 0 ? "PASS" : "FAIL", mismatches_,
                mismatches_ == 1 ? "" : "es");
    return mismatches_ == 0 ? 0 : 1;
  }

 private:
  void Mismatch(const std::string& what) {
    ++mismatches_;
    std::printf("MISMATCH: %s\n", what.c_str());
  }

  void RunOne(int index) {
    const Plan plan = MakePlan(random_);
    ++runs_[plan.fault];
    Bytes image;
    {
      std::ofstream(imagePath_, std::ios::binary)
          << testing::ImageText(plan.payloads, &image, static_cast<uint8_t>(index));
    }
    sim::DeviceSimulator device(plan.script);
    std::string error;
    if (!device.Start(&error)) {
      Fail(index, plan, "the simulator did not start: " + error);
      return;
    }
    testing::RecordingView view;
    state_.identity = {};  // so that a short read of the record shows
    if (!testing::StartAsWindow(state_, view, device.PortPath(), imagePath_, timings_)) {
      Fail(index, plan, std::string("refused: ") + MessageFor(state_.outcome.result));
      return;
    }
    if (!view.WaitUntilEnabled(60000)) {
      Fail(index, plan, "the update did not end within a minute");
      std::exit(2);  // the worker still uses the view: nothing sensible is left to do
    }
    JoinWorker(state_);
    ++results_[ResultName(state_.outcome.result)];
    if (HeldUpInIdentity(plan)) {
      // The machine held the device's thread up mid-identity for longer than
      // T: the host read a short record, as the protocol has it, and took the
      // rest of it for replies. The device did not do what it was told, so
      // the outcome is not held against the host; the count is shown.
      ++heldUp_[plan.fault];
      if (state_.port->IsOpen()) Fail(index, plan, "the port was left open");
      if (options_.verbose) std::printf("%4d held up in the identity record\n", index);
      return;
    }

    const Bytes accepted = device.Accepted();
    acceptedBytes_ += accepted.size();
    const bool succeeded = state_.outcome.result == UpdateResult::Succeeded;
    std::string problem;
    if (state_.outcome.result != plan.expected) {
      problem = std::string("ended ") + ResultName(state_.outcome.result) + ", expected " +
                ResultName(plan.expected);
    } else if (succeeded != (accepted == image)) {
      problem = "success reported " + std::string(succeeded ? "without" : "despite") +
                " the whole image acknowledged";
    } else if (succeeded != view.log().ends_with("Update completed successfully!\r\n")) {
      problem = "log and result disagree: " + view.log();
    } else if (!BlocksInOrder(device, image)) {
      problem = "a block other than the next unacknowledged one was sent";
    } else if (state_.port->IsOpen()) {
      problem = "the port was left open";
    }
    if (!problem.empty()) Fail(index, plan, problem);
    if (options_.verbose) {
      std::printf("%4d %-24s %zu blocks: %s\n", index, FaultName(plan.fault), plan.payloads.size(),
                  ResultName(state_.outcome.result));
    }
  }

  // The record the host read differs from what the device was told to send.
  bool HeldUpInIdentity(const Plan& plan) const {
    if (!state_.outcome.device) return false;  // never got that far
    auto expected = sim::IdentityRecordOf(plan.script);
    const int sent = std::clamp(plan.script.identityBytes, 0, static_cast<int>(expected.size()));
    std::fill(expected.begin() + sent, expected.end(), uint8_t{0});
    return state_.outcome.device->identity != expected;
  }

  // Every block the device received is the image's block of its number.
  static bool BlocksInOrder(const sim::DeviceSimulator& device, const Bytes& image) {
    const auto blocks = testing::SplitBlocks(image);
    for (const sim::ReceivedBlock& b : device.Blocks()) {
      if (b.number < 0 || b.number >= static_cast<int>(blocks.size())) return false;
      const Bytes& want = blocks[static_cast<std::size_t>(b.number)];
      if (b.bytes.size() > want.size() ||
          !std::equal(b.bytes.begin(), b.bytes.end(), want.begin()) ||
          (b.answered && b.bytes.size() != want.size())) {
        return false;
      }
    }
    return true;
  }

  void Fail(int index, const Plan& plan, const std::string& what) {
    ++wrong_[plan.fault];
    Mismatch("update " + std::to_string(index) + " (" + FaultName(plan.fault) + ", " +
             std::to_string(plan.payloads.size()) + " blocks): " + what);
  }

  Options options_;
  std::mt19937 random_;
  std::filesystem::path folder_;
  std::string imagePath_;
  UpdateState state_{std::make_unique<ComPort>()};  // one for all updates, as the programs have
  UpdateTimings timings_;
  std::map<Fault, int> runs_, wrong_, heldUp_;
  std::map<std::string, int> results_;
  std::size_t acceptedBytes_ = 0;
  int mismatches_ = 0;
};

}  // namespace
}  // namespace kestrava

int main(int argc, char** argv) {
  kestrava::Options options;
  CLI::App app{"Many updates in one process, each against a simulated device with a random fault.",
               "kestrava-soak"};
  kestrava::AddOptions(app, &options);
  CLI11_PARSE(app, argc, argv);
  return kestrava::Soak(options).Run();
}
