// Many arrivals in one station run. Sixteen slots, each with its own round:
// a device arrives with a fault drawn at random (seeded), the station's
// attempt ends, the device leaves (a "removed" one while its update runs),
// the slot is emptied, the next device arrives. At each checkpoint every slot
// is let run empty and the station is looked at from outside: its
// descriptors and threads (/proc) and the bytes it holds through new (it
// answers SIGUSR1 with them). What the station said of each arrival comes
// from its --json events.
#include "bench/StationArrivals.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/StationHarness.h"

namespace kestrava::bench {
namespace {

constexpr int kSlots = 16;
constexpr int kWarmArrivals = 160;  // ten per slot; compared from here on
// What the station may add after the warm-up (a slot's last log is a few
// bytes longer after one fault than after another, say); the soak's allowance.
constexpr long kHeldGrowthLimitBytes = 16 * 1024;
constexpr int kBlocks = 4;
constexpr auto kRemovedAfter = std::chrono::milliseconds(30);  // after the port's open

enum class Fault { None, NoGreeting, HangUp, Naks, Silent, Removed };

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::None:
      return "none";
    case Fault::NoGreeting:
      return "never greets";
    case Fault::HangUp:
      return "hangs up";
    case Fault::Naks:
      return "30 negative replies";
    case Fault::Silent:
      return "stops answering";
    case Fault::Removed:
      return "removed mid-update";
  }
  return "?";
}

struct Plan {
  Fault fault = Fault::None;
  sim::Script script;
  std::string expected;  // the attempt's result, as the JSON names it
};

// `faultless`: a device that does as it should.
Plan MakePlan(std::mt19937& random, const std::string& serial, bool faultless) {
  const auto pick = [&random](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(random);
  };
  Plan plan;
  plan.script.serial = serial;
  plan.script.serveAgain = false;
  const int draw = faultless ? 0 : pick(0, 99);
  plan.fault = draw < 60   ? Fault::None
               : draw < 68 ? Fault::NoGreeting
               : draw < 76 ? Fault::HangUp
               : draw < 84 ? Fault::Naks
               : draw < 92 ? Fault::Silent
                           : Fault::Removed;
  sim::Script& s = plan.script;
  switch (plan.fault) {
    case Fault::None:
      plan.expected = "succeeded";
      break;
    case Fault::NoGreeting:
      s.greet = false;
      plan.expected = "no-device";
      break;
    case Fault::HangUp:
      s.hangupAtBlock = pick(0, kBlocks - 1);
      plan.expected = "disconnected";
      break;
    case Fault::Naks:
      s.naks[pick(0, kBlocks - 1)] = 30;
      plan.expected = "too-many-retries";
      break;
    case Fault::Silent:
      s.silentAt = pick(0, kBlocks - 1);
      plan.expected = "not-responding";
      break;
    case Fault::Removed:
      s.replyDelayMs = 50;  // still at its first blocks when it goes
      plan.expected = "disconnected";
      break;
  }
  return plan;
}

struct Look {
  int descriptors = 0;
  int threads = 0;
  long held = 0;
  long residentKiB = 0;
};

class Arrivals {
 public:
  Arrivals(const TempDir& dir, const ArrivalOptions& options)
      : options_(options),
        random_(options.seed),
        image_(MakeImage(18, 18 * kBlocks)),  // 4 blocks of 16 payload bytes
        imagePath_(dir.Write("short.hex", ImageText(image_))),
        folder_(dir.path() + "/arrivals"),
        watch_(inbox_),
        follow_(inbox_) {
    mkdir(folder_.c_str(), 0700);
    slots_.resize(kSlots);
    for (int i = 0; i < kSlots; ++i) {
      slots_[static_cast<std::size_t>(i)].name = Format("a%02d", i + 1);
      slots_[static_cast<std::size_t>(i)].serial = Format("KV%06d", i + 1);
    }
  }

  void Run() {
    JsonChild station(
        {KESTRAVA_COUNTED_CLI_PATH, "station", imagePath_, "--sha256", FileSha256(imagePath_),
         "--watch", folder_, "--greeting-wait", "0.3", "--block-timeout-ms", "150", "--json"},
        inbox_, true);
    if (!follow_.Until([this] { return follow_.lastKind() == "station_ready"; }, 30)) {
      Fail("the station did not start");
      return;
    }
    const Clock::time_point start = Clock::now();
    Look warm, end;
    std::vector<int> checkpoints = {std::min(kWarmArrivals, options_.arrivals)};
    for (int at = options_.reportEvery; options_.reportEvery > 0 && at < options_.arrivals;
         at += options_.reportEvery) {
      if (at > checkpoints.back()) checkpoints.push_back(at);
    }
    if (checkpoints.back() < options_.arrivals) checkpoints.push_back(options_.arrivals);
    bool ran = true;
    for (const int checkpoint : checkpoints) {
      ran = ran && RunUntil(checkpoint);
      if (!ran) break;
      const Look look = LookAt(station, checkpoint);
      if (checkpoint == checkpoints.front()) warm = look;
      end = look;
    }
    const double seconds = SecondsSince(start);
    // Then devices the station has not seen before: it keeps the serial
    // number of each one it flashed, to tell a device flashed twice.
    newSerials_ = true;
    Look after = end;
    if (ran && options_.newSerials > 0 && RunUntil(options_.arrivals + options_.newSerials)) {
      after = LookAt(station, options_.arrivals + options_.newSerials);
    }
    const int exitCode = station.Stop();
    follow_.Until([this] { return follow_.ended(); }, 30);
    Report(warm, end, seconds, exitCode);
    if (options_.newSerials > 0) {
      Row(Format("  station's memory held through new for each new serial number flashed (%d)",
                 options_.newSerials),
          Format("%.0f bytes", static_cast<double>(after.held - end.held) / options_.newSerials),
          "-", "-");
    }
  }

 private:
  struct Slot {
    std::string name;
    std::string serial;                  // of its board
    std::unique_ptr<SlotDevice> device;  // while one is here or leaving
    Plan plan;
    std::size_t storyFrom = 0;  // where this arrival's story begins
    int endedBefore = 0;
    int emptiedBefore = 0;
    bool leaving = false;
  };

  // Runs every slot's round until `target` arrivals have begun and every
  // slot is empty again.
  bool RunUntil(int target) {
    for (;;) {
      bool busy = false;
      for (Slot& slot : slots_) {
        if (!slot.device && begun_ < target) Begin(slot);
        if (slot.device) {
          busy = true;
          Advance(slot);
        }
      }
      if (!problems_.empty() && problems_.back().starts_with("fatal")) return false;
      if (!busy && begun_ >= target) return true;
      if (follow_.ended()) {
        Fail("fatal: the station's output ended");
        return false;
      }
      follow_.Until([this] { return Changed(); }, 0.005);
    }
  }

  // Something in a slot has moved on (the open of a removed device counts).
  bool Changed() {
    for (Slot& slot : slots_) {
      if (!slot.device) continue;
      const SlotTally& tally = follow_.Slot(slot.name);
      if (slot.leaving ? tally.emptied > slot.emptiedBefore
                       : tally.ended > slot.endedBefore || RemoveNow(slot)) {
        return true;
      }
    }
    return false;
  }

  // A device to be removed mid-update goes a moment after its port was opened.
  bool RemoveNow(const Slot& slot) const {
    if (slot.plan.fault != Fault::Removed) return false;
    const auto opened = follow_.OpenedAt(slot.device->watch());
    return opened && Clock::now() - *opened >= kRemovedAfter;
  }

  void Begin(Slot& slot) {
    ++begun_;
    // The same 16 boards plugged in again and again, as kestrava-devsim
    // --fleet --count 16 --rounds N makes them; then new ones.
    slot.plan = newSerials_ ? MakePlan(random_, Format("KV%06d", 100000 + begun_), true)
                            : MakePlan(random_, slot.serial, false);
    SlotTally& tally = follow_.Slot(slot.name);
    slot.storyFrom = tally.story.size();
    slot.endedBefore = tally.ended;
    slot.emptiedBefore = tally.emptied;
    slot.leaving = false;
    slot.device = std::make_unique<SlotDevice>(slot.plan.script, folder_ + "/" + slot.name);
    std::string error;
    if (!slot.device->Arrive(watch_, &error)) Fail("fatal: " + error);
  }

  void Advance(Slot& slot) {
    const SlotTally& tally = follow_.Slot(slot.name);
    if (!slot.leaving) {
      const bool ended = tally.ended > slot.endedBefore;
      if (!ended && !RemoveNow(slot)) return;
      if (ended && slot.plan.fault == Fault::None && slot.device->device().Accepted() != image_) {
        Wrong(slot, "passed without the image byte for byte");
      }
      slot.leaving = true;
      slot.device->Leave();
      return;
    }
    if (tally.emptied <= slot.emptiedBefore) return;
    // Emptied: this arrival's story is whole. Its port's open comes on
    // another thread, which the machine may have held up for longer.
    const int watch = slot.device->watch();
    follow_.Until([&] { return follow_.OpenedAt(watch).has_value(); }, 5);
    if (const auto opened = follow_.OpenedAt(watch)) {
      opens_.push_back(Ms(*opened - slot.device->linkedAt()));
    } else {
      Wrong(slot, "its port was never opened");
    }
    const std::vector<std::string> story(tally.story.begin() + static_cast<long>(slot.storyFrom),
                                         tally.story.end());
    const std::vector<std::string> expected = {"appeared", "started", slot.plan.expected,
                                               "emptied"};
    ++byFault_[slot.plan.fault];
    started_ += static_cast<int>(std::count(story.begin(), story.end(), "started"));
    ended_ += tally.ended - slot.endedBefore;
    if (tally.ended == slot.endedBefore || story.size() < 3 || story[1] != "started") {
      ++lost_;
      Wrong(slot, "no attempt started and ended");
    } else if (story != expected) {
      Wrong(slot, "the station told " + Join(story) + ", expected " + Join(expected));
    }
    slot.device.reset();
  }

  Look LookAt(JsonChild& station, int arrivals) {
    // The station's thread is done with the last slot's events a moment
    // after it has written them.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Look look{station.Descriptors(), station.Threads(), station.HeldBytes(),
                    station.ResidentKiB()};
    std::printf(
        "  after %5d arrivals: %d descriptors, %d threads, %ld bytes held, %ld KiB "
        "resident\n",
        arrivals, look.descriptors, look.threads, look.held, look.residentKiB);
    std::fflush(stdout);
    return look;
  }

  void Report(const Look& warm, const Look& end, double seconds, int exitCode) {
    std::printf("  %d arrivals in %.1f s, then %d of new serial numbers:", options_.arrivals,
                seconds, begun_ - options_.arrivals);
    for (const auto& [fault, count] : byFault_) std::printf(" %s %d;", FaultName(fault), count);
    std::printf("\n  attempts started %d, ended %d; lost %d, told wrongly %d\n", started_, ended_,
                lost_, wrong_);
    for (std::size_t i = 0; i < problems_.size() && i < 20; ++i) {
      std::printf("  MISMATCH: %s\n", problems_[i].c_str());
    }
    const json& totals = follow_.last();
    const bool totalsRight = exitCode == 130 && follow_.lastKind() == "totals" &&
                             totals.value("passed", -1) == byFault_[Fault::None] &&
                             totals.value("failed", -1) == begun_ - byFault_[Fault::None];
    std::printf("  totals %s (exit code %d)\n", totals.dump().c_str(), exitCode);
    const bool none = lost_ == 0 && wrong_ == 0 && problems_.empty();
    Row(Format("%d arrivals in one station run (16 slots, faults drawn at random, seed %u; then %d "
               "faultless of new serial numbers)",
               options_.arrivals, options_.seed, begun_ - options_.arrivals),
        Format("%.0f s; %d attempts started, %d ended, %d lost, %d told wrongly; totals %s",
               seconds, started_, ended_, lost_, wrong_, totalsRight ? "right" : "WRONG"),
        "none lost", none && totalsRight ? "met" : "missed");
    Row("  station's descriptors, after the warm-up and at the end",
        Format("%d, %d", warm.descriptors, end.descriptors), "equal",
        warm.descriptors == end.descriptors ? "met" : "missed");
    Row("  station's threads, after the warm-up and at the end",
        Format("%d, %d", warm.threads, end.threads), "equal",
        warm.threads == end.threads ? "met" : "missed");
    Row("  station's memory held through new, after the warm-up and at the end",
        Format("%ld, %ld bytes (%+ld)", warm.held, end.held, end.held - warm.held), "<= +16 KiB",
        warm.held >= 0 && end.held - warm.held <= kHeldGrowthLimitBytes ? "met" : "missed");
    Row("  station's resident memory, after the warm-up and at the end",
        Format("%ld, %ld KiB", warm.residentKiB, end.residentKiB), "-", "-");
    Row("  link appears to port open, over these arrivals (16 slots busy)", Distribution(opens_),
        "< 20 ms", Max(opens_) < 20 ? "met" : "missed");
  }

  static std::string Join(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return "[" + text + "]";
  }

  void Wrong(const Slot& slot, const std::string& what) {
    ++wrong_;
    Fail(slot.name + " (" + FaultName(slot.plan.fault) + ", " + slot.plan.script.serial +
         "): " + what);
  }
  void Fail(const std::string& what) { problems_.push_back(what); }

  const ArrivalOptions options_;
  std::mt19937 random_;
  const std::vector<uint8_t> image_;
  const std::string imagePath_;
  const std::string folder_;
  Inbox inbox_;
  OpenWatch watch_;
  Follower follow_;
  std::vector<Slot> slots_;
  bool newSerials_ = false;
  int begun_ = 0;
  int started_ = 0;
  int ended_ = 0;
  int lost_ = 0;
  int wrong_ = 0;
  std::map<Fault, int> byFault_;
  std::vector<double> opens_;
  std::vector<std::string> problems_;
};

}  // namespace

void AddArrivalOptions(CLI::App& app, ArrivalOptions& options) {
  app.add_option("--arrivals", options.arrivals, "How many arrivals in one run (default 10000)")
      ->check(CLI::Range(1, 10'000'000));
  app.add_option("--seed", options.seed, "Seed of the faults drawn (default 1)");
  app.add_option("--report-every", options.reportEvery,
                 "A checkpoint every N arrivals (default 2000; 0: only after the warm-up and at "
                 "the end)")
      ->check(CLI::Range(0, 10'000'000));
  app.add_option("--new-serials", options.newSerials,
                 "Then N faultless arrivals of serial numbers not seen before (default 320)")
      ->check(CLI::Range(0, 10'000'000));
}

void ManyArrivals(const TempDir& dir, const ArrivalOptions& options) {
  std::printf("arrivals: %d, 16 slots\n", options.arrivals);
  std::fflush(stdout);
  Arrivals(dir, options).Run();
}

}  // namespace kestrava::bench
