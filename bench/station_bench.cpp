// kestrava-bench-station: kestrava-cli station as a process, against
// simulated devices that this program makes arrive in the watched folder.
//
//   open      from a port's link appearing to the station having the port
//             open (the device's side sees the open: inotify on the
//             pseudo-terminal), over many arrivals one at a time, against a
//             floor measured the same way, arrivals interleaved: a bare
//             program that waits for the folder's inotify event and opens
//             the port; then while 16 other slots flash at 38400 baud, and
//             for 16 devices arriving together
//   sixteen   16 slots flashing at once at 38400 baud against one slot
//             alone, the same image, rounds alternating; the median ratio
//   arrivals  many arrivals in one station run (bench/station_arrivals.cpp)
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench/StationArrivals.h"
#include "bench/StationHarness.h"

namespace kestrava::bench {
namespace {

constexpr int32_t kPacedImageBytes = 8192;  // 32 blocks: about 2.2 s at 38400 baud
constexpr int kPaced = 38400;
constexpr int kSlots = 16;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "kestrava-bench-station: %s\n", why.c_str());
  std::exit(1);
}

std::string SlotName(int i) {
  return Format("s%02d", i + 1);
}

sim::Script DeviceScript(int number, int baud) {
  sim::Script script;
  script.serial = Format("KV%06d", number);
  script.baud = baud;
  return script;
}

// The floor: a program that does nothing but wait for the folder's
// inotify event and open (and close) each entry that appears.
int FloorOpener(const std::string& folder) {
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) return 1;
  std::printf("{\"event\":\"floor_ready\"}\n");
  std::fflush(stdout);
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return 1;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->len == 0) continue;
      const std::string path = folder + "/" + e->name;
      const int port = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (port >= 0) close(port);
    }
  }
}

// The station of the open and sixteen figures, with the devices it meets.
class Bench {
 public:
  explicit Bench(const TempDir& dir)
      : image_(MakeImage(258, kPacedImageBytes)),
        imagePath_(dir.Write("paced.hex", ImageText(image_))),
        slots_(dir.path() + "/slots"),
        floorSlots_(dir.path() + "/floor"),
        watch_(inbox_),
        follow_(inbox_),
        station_({KESTRAVA_CLI_PATH, "station", imagePath_, "--sha256", FileSha256(imagePath_),
                  "--watch", MakeFolder(slots_), "--json"},
                 inbox_) {
    if (!station_.started() || !follow_.Until([this] { return !follow_.lastKind().empty(); }, 30) ||
        follow_.lastKind() != "station_ready") {
      Die("the station did not start");
    }
  }

  // One device into `slot` (a fast one unless paced), through its attempt
  // and out again: the time from its link to its port being open.
  double OneArrival(const std::string& slot, int baud) {
    SlotDevice device(DeviceScript(++serial_, baud), slots_ + "/" + slot);
    SlotTally& tally = follow_.Slot(slot);
    const int ended = tally.ended;
    Arrive(device);
    if (!follow_.Until([&] { return tally.ended > ended; })) Die("no attempt ended in " + slot);
    Check(tally, device);
    const double ms = OpenMs(device);
    Leave(device, tally);
    return ms;
  }

  // The same against the floor program.
  std::vector<double> FloorAndStation(int arrivals) {
    MakeFolder(floorSlots_);
    // Its own inbox: its output ending is not the station's.
    Inbox floorInbox;
    JsonChild floor({"/proc/self/exe", "--floor-opener", floorSlots_}, floorInbox);
    const auto ready = floorInbox.Take(Clock::now() + std::chrono::seconds(30));
    if (!ready || ready->event.value("event", "") != "floor_ready") {
      Die("the floor program did not start");
    }
    std::vector<double> bare;
    for (int i = 0; i < arrivals; ++i) {
      SlotDevice device(DeviceScript(++serial_, 0), floorSlots_ + "/a");
      Arrive(device);
      bare.push_back(OpenMs(device));
      device.Leave();
      idle_.push_back(OneArrival("a", 0));
    }
    floor.Stop();
    return bare;
  }

  // Arrivals one at a time into a seventeenth slot while 16 others flash.
  std::vector<double> WhileFlashing(int arrivals) {
    std::vector<double> busy;
    while (static_cast<int>(busy.size()) < arrivals) {
      std::vector<std::unique_ptr<SlotDevice>> devices = ArriveAll(kPaced);
      while (!AllEnded(devices) && static_cast<int>(busy.size()) < arrivals) {
        busy.push_back(OneArrival("probe", 0));
      }
      LeaveAll(devices);
    }
    return busy;
  }

  // Seconds from the first link to the last attempt's end: one device, or
  // 16 at once. The open times go to `opens` (if given), each attempt's own
  // seconds (the station's, from its start to its end) to `attempts`.
  double Round(int count, std::vector<double>* opens, std::vector<double>* attempts) {
    std::vector<std::unique_ptr<SlotDevice>> devices = ArriveAll(kPaced, count);
    if (!follow_.Until([&] { return AllEnded(devices); })) Die("a paced attempt did not end");
    Clock::time_point last = devices[0]->linkedAt();
    for (int i = 0; i < count; ++i) {
      SlotTally& tally = follow_.Slot(SlotName(i));
      Check(tally, *devices[static_cast<std::size_t>(i)]);
      last = std::max(last, tally.endedAt);
      const auto& d = *devices[static_cast<std::size_t>(i)];
      if (opens != nullptr) opens->push_back(OpenMs(d));
      attempts->push_back(tally.lastEnded.value("seconds", 0.0));
    }
    LeaveAll(devices);
    return Seconds(devices[0]->linkedAt(), last);
  }

  int Stop() { return station_.Stop(); }

  const std::vector<double>& idle() const { return idle_; }

 private:
  static std::string MakeFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) Die("cannot make " + path);
    return path;
  }

  // Arrives and waits for its port's open.
  void Arrive(SlotDevice& device) {
    std::string error;
    if (!device.Arrive(watch_, &error)) Die(error);
    OpenMs(device);
  }

  // From its link to its port's open, once that has been seen.
  double OpenMs(const SlotDevice& device) {
    if (!follow_.Until([&] { return follow_.OpenedAt(device.watch()).has_value(); })) {
      Die("a port was never opened");
    }
    return Ms(*follow_.OpenedAt(device.watch()) - device.linkedAt());
  }

  std::vector<std::unique_ptr<SlotDevice>> ArriveAll(int baud, int count = kSlots) {
    std::vector<std::unique_ptr<SlotDevice>> devices;
    for (int i = 0; i < count; ++i) {
      baseline_[SlotName(i)] = follow_.Slot(SlotName(i)).ended;
      devices.push_back(
          std::make_unique<SlotDevice>(DeviceScript(++serial_, baud), slots_ + "/" + SlotName(i)));
    }
    std::string error;
    for (auto& device : devices) {
      if (!device->Arrive(watch_, &error)) Die(error);
    }
    return devices;
  }

  bool AllEnded(const std::vector<std::unique_ptr<SlotDevice>>& devices) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const std::string slot = SlotName(static_cast<int>(i));
      if (follow_.Slot(slot).ended <= baseline_[slot]) return false;
    }
    return true;
  }

  void LeaveAll(std::vector<std::unique_ptr<SlotDevice>>& devices) {
    if (!follow_.Until([&] { return AllEnded(devices); })) Die("a paced attempt did not end");
    for (std::size_t i = 0; i < devices.size(); ++i) {
      Leave(*devices[i], follow_.Slot(SlotName(static_cast<int>(i))));
    }
  }

  void Leave(SlotDevice& device, SlotTally& tally) {
    const int emptied = tally.emptied;
    device.Leave();
    if (!follow_.Until([&] { return tally.emptied > emptied; })) Die("a slot was not emptied");
  }

  // Every attempt measured here passed, with the image byte for byte.
  void Check(const SlotTally& tally, SlotDevice& device) {
    if (tally.lastEnded.value("result", "") != "succeeded" ||
        device.device().Accepted() != image_) {
      Die("an attempt did not flash its device: " + tally.lastEnded.dump());
    }
  }

  const std::vector<uint8_t> image_;
  const std::string imagePath_;
  const std::string slots_;
  const std::string floorSlots_;
  Inbox inbox_;
  OpenWatch watch_;
  Follower follow_;
  JsonChild station_;
  std::map<std::string, int> baseline_;  // attempts ended per slot before a round
  std::vector<double> idle_;
  int serial_ = 0;
};

void OpenFigures(Bench& bench, int arrivals) {
  std::printf("open: %d arrivals each, the floor's and the station's interleaved\n", arrivals);
  std::fflush(stdout);
  const std::vector<double> floor = bench.FloorAndStation(arrivals);
  const std::vector<double>& idle = bench.idle();
  std::printf("  floor    %s\n  station  %s\n", Distribution(floor).c_str(),
              Distribution(idle).c_str());
  std::fflush(stdout);
  const std::vector<double> busy = bench.WhileFlashing(arrivals);
  std::printf("  while 16 slots flash  %s\n", Distribution(busy).c_str());
  Row("Link appears to port open: a bare inotify watcher that opens it", Distribution(floor),
      "(baseline)", "-");
  Row("Link appears to port open: station, nothing else running",
      Distribution(idle) + Format(", median %.2fx the floor's", Median(idle) / Median(floor)),
      "< 20 ms", Max(idle) < 20 ? "met" : "missed");
  Row("Link appears to port open: station, while 16 other slots flash at 38400 baud",
      Distribution(busy) + Format(", median %.2fx the floor's", Median(busy) / Median(floor)),
      "< 20 ms", Max(busy) < 20 ? "met" : "missed");
}

void SixteenFigures(Bench& bench, int runs) {
  std::printf("sixteen: %d rounds of one slot and of 16 at once, alternating\n", runs);
  std::fflush(stdout);
  std::vector<double> one, sixteen, ratios, together, oneAttempt, sixteenAttempts;
  for (int r = 0; r < runs; ++r) {
    one.push_back(bench.Round(1, nullptr, &oneAttempt));
    sixteen.push_back(bench.Round(kSlots, &together, &sixteenAttempts));
    ratios.push_back(sixteen.back() / one.back());
    std::printf("  round %d: one %.3f s, sixteen %.3f s, %.3fx\n", r + 1, one.back(),
                sixteen.back(), ratios.back());
    std::fflush(stdout);
  }
  Row(Format("16 slots at once vs one alone (38400 baud, %d-byte image, %d rounds)",
             kPacedImageBytes, runs),
      Format("%.3fx (median ratio; %.3f s vs %.3f s; the attempts themselves: median %.3f s "
             "vs %.3f s)",
             Median(ratios), Median(sixteen), Median(one), Median(sixteenAttempts),
             Median(oneAttempt)),
      "<= 1.05x", Median(ratios) <= 1.05 ? "met" : "missed");
  Row("Link appears to port open: station, 16 devices arriving together", Distribution(together),
      "< 20 ms", Max(together) < 20 ? "met" : "missed");
}

}  // namespace
}  // namespace kestrava::bench

int main(int argc, char** argv) {
  using namespace kestrava::bench;
  if (argc == 3 && std::string(argv[1]) == "--floor-opener") return FloorOpener(argv[2]);
  int runs = 5;
  int opens = 200;
  ArrivalOptions arrivals;
  bool onlyOpen = false, onlySixteen = false, onlyArrivals = false;
  CLI::App app{"kestrava-cli station against simulated devices arriving in its folder.",
               "kestrava-bench-station"};
  AddRunsOption(app, runs);
  app.add_option("--opens", opens, "Arrivals for each open-time series (default 200)")
      ->check(CLI::Range(1, 100000));
  AddArrivalOptions(app, arrivals);
  auto* o = app.add_flag("--only-open", onlyOpen, "Only the open times");
  auto* s = app.add_flag("--only-sixteen", onlySixteen, "Only 16 slots against one");
  auto* a = app.add_flag("--only-arrivals", onlyArrivals, "Only the many arrivals");
  o->excludes(s, a);
  s->excludes(a);
  CLI11_PARSE(app, argc, argv);
  const bool any = onlyOpen || onlySixteen || onlyArrivals;
  TempDir dir;
  if (!any || onlyOpen || onlySixteen) {
    Bench bench(dir);
    if (!any || onlyOpen) OpenFigures(bench, opens);
    if (!any || onlySixteen) SixteenFigures(bench, runs);
    if (bench.Stop() != 130) Die("the station did not end as stopped by Ctrl-C");
  }
  if (!any || onlyArrivals) ManyArrivals(dir, arrivals);
  return 0;
}
