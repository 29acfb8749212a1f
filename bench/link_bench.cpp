// kestrava-bench-link: the block exchange over pseudo-terminals.
//
//   floor     a bare stop-and-wait exchange (no protocol, blocking calls),
//             and the same with a poll() before each read
//   core      StartUpdate + the worker with a view that does nothing, against
//             the device simulator answering at once
//
// Both send the same blocks (a 262144-byte image of 2-, 258- and 4098-byte
// blocks; the larger blocks' image several times over per sample, see
// RepeatsFor), runs interleaved so that both see the same machine load; the
// figures are medians. With --line-rate it instead times one update with the
// simulator pacing bytes at 38400 baud, and the bare exchange paced the same
// way, against the ideal time on the wire.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench/BenchCommon.h"
#include "image/FirmwareImage.h"
#include "serial/ComPort.h"
#include "sim/DeviceSimulator.h"
#include "update/UpdateCommand.h"
#include "update/UpdateState.h"

namespace kestrava::bench {
namespace {

struct CoreRun {
  bool ok = false;
  double transferSeconds = 0;  // first block to the worker's last change
  double totalSeconds = 0;     // StartUpdate to the worker's last change
  std::string why;
};

CoreRun RunCore(const std::string& imagePath, const std::vector<uint8_t>& image, std::size_t blocks,
                const sim::Script& script) {
  CoreRun run;
  sim::DeviceSimulator device(script);
  if (!device.Start(&run.why)) return run;
  UpdateState state{std::make_unique<ComPort>()};
  NullView view;
  const auto start = Clock::now();
  if (!StartDefault(state, view, device.PortPath(), imagePath)) {
    run.why = "StartUpdate refused: " + view.log();
    return run;
  }
  JoinWorker(state);
  run.totalSeconds = Seconds(start, view.done());
  run.transferSeconds = Seconds(view.transferStart(), view.done());
  if (state.outcome.result != UpdateResult::Succeeded) {
    run.why = "update failed: " + view.log();
  } else if (static_cast<std::size_t>(state.outcome.ackedBlocks) != blocks) {
    run.why = Format("%d blocks acknowledged, %zu sent", state.outcome.ackedBlocks, blocks);
  } else if (device.Accepted() != image) {
    run.why = "the device did not get the image as it is";
  } else {
    run.ok = true;
  }
  return run;
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "kestrava-bench-link: %s\n", why.c_str());
  std::exit(1);
}

int Transfers(int runs, const std::vector<int32_t>& sizes) {
  TempDir dir;
  struct Case {
    int32_t blockBytes;
    std::vector<uint8_t> image;
    std::vector<int32_t> lengths;
    std::string path;
    std::vector<double> floor, pollFloor, core, coreTotal;
  };
  std::vector<Case> cases;
  for (const int32_t size : sizes) {
    Case c{size, MakeImage(size, kImageCapacity), {}, {}, {}, {}, {}, {}};
    c.lengths = BlockLengths(c.image);
    c.path = dir.Write(Format("image-%d.hex", size), ImageText(c.image));
    cases.push_back(std::move(c));
  }

  for (int r = 0; r < runs; ++r) {
    for (Case& c : cases) {
      const int repeats = RepeatsFor(c.blockBytes);
      const double floor = FloorSeconds(c.image, c.lengths, {.repeats = repeats});
      const double pollFloor =
          FloorSeconds(c.image, c.lengths, {.repeats = repeats, .pollFirst = true});
      if (floor <= 0 || pollFloor <= 0) Die("the floor exchange failed");
      double core = 0;
      double coreTotal = 0;
      for (int k = 0; k < repeats; ++k) {
        const CoreRun run = RunCore(c.path, c.image, c.lengths.size(), sim::Script{});
        if (!run.ok) Die(run.why);
        core += run.transferSeconds;
        coreTotal += run.totalSeconds;
      }
      c.floor.push_back(floor);
      c.pollFloor.push_back(pollFloor);
      c.core.push_back(core);
      c.coreTotal.push_back(coreTotal);
      std::printf(
          "run %d  %4d-byte blocks x%-3d floor %7.3f s  polling %7.3f s  core %7.3f s (%7.3f s with"
          " connect)\n",
          r + 1, c.blockBytes, repeats, floor, pollFloor, core, coreTotal);
      std::fflush(stdout);
    }
  }

  std::printf("\nblock bytes  blocks   floor blocks/s  core blocks/s  core/floor time\n");
  for (const Case& c : cases) {
    const double blocks = static_cast<double>(c.lengths.size() * RepeatsFor(c.blockBytes));
    const double floor = Median(c.floor);
    const double core = Median(c.core);
    const double ratio = core / floor;
    const double pollFloor = Median(c.pollFloor);
    std::printf("%11d  %6.0f  %14.0f  %13.0f  %.3f\n", c.blockBytes, blocks, blocks / floor,
                blocks / core, ratio);
    Row(Format("Turn-around floor, %d-byte blocks", c.blockBytes),
        Format("%.0f blocks/s", blocks / floor), "(baseline)", "-");
    Row(Format("Turn-around floor polling before each read, %d-byte blocks", c.blockBytes),
        Format("%.0f blocks/s, %.2fx floor time", blocks / pollFloor, pollFloor / floor),
        "(baseline)", "-");
    const double goal = c.blockBytes <= 2 ? 1.3 : (c.blockBytes >= 4098 ? 1.1 : 0);
    Row(Format("Core transfer, %d-byte blocks", c.blockBytes),
        Format("%.0f blocks/s, %.2fx floor time, %.2fx polling floor time", blocks / core, ratio,
               core / pollFloor),
        goal > 0 ? Format("<= %.1fx", goal) : std::string("-"),
        goal > 0 ? (ratio <= goal ? "met" : "missed") : "-");
  }
  std::printf("(medians of %d runs each)\n", runs);
  return 0;
}

int LineRate(int runs) {
  constexpr int32_t kBaud = 38400;
  TempDir dir;
  const auto image = MakeImage(258, kImageCapacity);
  const auto lengths = BlockLengths(image);
  const std::string path = dir.Write("image-258.hex", ImageText(image));
  // Every byte on the line, both ways: the image one way; greeting, identity
  // record and one reply per block the other. The bare exchange has no
  // greeting and no identity.
  const double blockBytes = static_cast<double>(image.size() + lengths.size());
  const double lineBytes = blockBytes + 1 + 29;
  const double ideal = lineBytes * 10 / kBaud;
  const double bareIdeal = blockBytes * 10 / kBaud;
  sim::Script script;
  script.baud = kBaud;
  std::vector<double> actual;
  std::vector<double> bare;
  for (int r = 0; r < runs; ++r) {
    const double floor = FloorSeconds(image, lengths, {.baud = kBaud});
    if (floor <= 0) Die("the paced floor exchange failed");
    bare.push_back(floor);
    const CoreRun run = RunCore(path, image, lengths.size(), script);
    if (!run.ok) Die(run.why);
    actual.push_back(run.totalSeconds);
    std::printf(
        "line-rate run %d: %zu blocks, %.0f bytes on the line, ideal %.3f s, took %.3f s;"
        " bare paced exchange ideal %.3f s, took %.3f s\n",
        r + 1, lengths.size(), lineBytes, ideal, run.totalSeconds, bareIdeal, floor);
    std::fflush(stdout);
  }
  const double took = Median(actual);
  const double efficiency = ideal / took;
  const double bareTook = Median(bare);
  const auto blocks = static_cast<double>(lengths.size());
  Row(Format("Bare paced exchange: 38400 baud, the same blocks (%d run%s)", runs,
             runs == 1 ? "" : "s"),
      Format("%.2f%% of ideal (ideal %.2f s, took %.2f s; %.0f us a block over)",
             bareIdeal / bareTook * 100, bareIdeal, bareTook,
             (bareTook - bareIdeal) / blocks * 1e6),
      "(baseline)", "-");
  Row(Format("At the line rate: 38400 baud, 262144-byte image, 258-byte blocks (%d run%s)", runs,
             runs == 1 ? "" : "s"),
      Format("%.2f%% of ideal (ideal %.2f s, took %.2f s; %.0f us a block over)", efficiency * 100,
             ideal, took, (took - ideal) / blocks * 1e6),
      ">= 99.5%", efficiency >= 0.995 ? "met" : "missed");
  return 0;
}

}  // namespace
}  // namespace kestrava::bench

int main(int argc, char** argv) {
  int runs = 5;
  bool lineRate = false;
  std::vector<int32_t> sizes;
  CLI::App app{"The turn-around floor, the core's transfer against it, and the line rate.",
               "kestrava-bench-link"};
  kestrava::bench::AddRunsOption(app, runs);
  kestrava::bench::AddBlockBytesOption(app, sizes);
  app.add_flag("--line-rate", lineRate, "Measure the transfer at 38400 baud instead");
  CLI11_PARSE(app, argc, argv);
  if (sizes.empty()) sizes = {2, 258, 4098};
  return lineRate ? kestrava::bench::LineRate(runs) : kestrava::bench::Transfers(runs, sizes);
}
