// Shared pieces of the benchmark programs: images of a given block size, the
// bare pseudo-terminal exchange that is the floor for every transfer, a view
// that does nothing, medians, and the result rows that scripts/bench.sh
// gathers into its table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "update/UpdateEvents.h"
#include "update/UpdateLog.h"
#include "update/UpdateState.h"

namespace kestrava::bench {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point from);
double Seconds(Clock::time_point from, Clock::time_point to);

// The median of `values` (the mean of the middle two for an even count).
double Median(std::vector<double> values);
// The largest value, and the value below which `fraction` of them lie.
double Max(const std::vector<double>& values);
double Percentile(std::vector<double> values, double fraction);

// Image bytes that fill `totalBytes` with blocks of `blockBytes` (length bytes
// included, so the payload is blockBytes - 2), the last one a shorter filler
// when the size does not divide evenly. Payload bytes count up.
std::vector<uint8_t> MakeImage(int32_t blockBytes, int32_t totalBytes);
// The length of each block of `image`, length bytes included, in order.
std::vector<int32_t> BlockLengths(const std::vector<uint8_t>& image);

enum class Layout { Spaced, RunTogether, OnePerLine };
const char* LayoutName(Layout layout);
// The image file text for `bytes`: "AB CD ", "ABCD" or "AB\n" per item.
std::string ImageText(const std::vector<uint8_t>& bytes, Layout layout = Layout::Spaced);

// A file in a private temporary folder, removed with it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Write(const std::string& name, std::string_view text) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// How the floor exchange below waits and paces.
struct FloorOptions {
  int repeats = 1;
  // Both ends poll() before each read, as the update core's link and the
  // simulator must (for their time-outs and for being stopped), instead of
  // blocking in read().
  bool pollFirst = false;
  // > 0: the device holds each reply back as the simulator does at that
  // rate: until the block and the reply would have crossed the line, counted
  // from when it saw the block's first byte.
  int32_t baud = 0;
};

// The turn-around floor: the host writes each block to the slave of a fresh
// pseudo-terminal pair, a device thread on the master reads the whole block
// and writes one byte back, the host reads that byte. Raw mode, blocking
// calls, no protocol. The image is sent `repeats` times over, each time over a
// fresh pair to a fresh device thread. Returns the seconds the exchanges took,
// or a negative value when a pair could not be set up or a call failed.
double FloorSeconds(const std::vector<uint8_t>& image, const std::vector<int32_t>& lengths,
                    const FloorOptions& options = {});

// The benchmarks' shared options: --runs N (at least 1), --block-bytes N
// (repeatable; bytes on the line, 2 to 65537).
void AddRunsOption(CLI::App& app, int& runs);
void AddBlockBytesOption(CLI::App& app, std::vector<int32_t>& sizes);

// StartUpdate with the programs' own timings.
bool StartDefault(UpdateState& state, UpdateListener& listener, const std::string& port,
                  const std::string& imagePath);

// How many times an image of `blockBytes` blocks is sent for one timed
// sample, so that a sample of large blocks is not over in a few milliseconds.
int RepeatsFor(int32_t blockBytes);

// A listener that does nothing but keep the log and note when the block
// transfer began (the device's identity comes just before the first block)
// and when the update finished. Read it after JoinWorker.
class NullView final : public UpdateListener {
 public:
  void OnEvent(const UpdateEvent& event) override;

  bool finished() const { return finished_; }
  Clock::time_point transferStart() const { return transferStart_; }
  Clock::time_point done() const { return done_; }
  const std::string& log() const { return log_; }

 private:
  UpdateLog updateLog_;
  std::string log_;
  Clock::time_point transferStart_{};
  Clock::time_point done_{};
  std::atomic<bool> finished_{false};
};

// One line of the final table: "ROW|figure|value|goal|verdict". `verdict` is
// "met", "missed" or "-" (no goal); it is the reader's, not a test result.
void Row(std::string_view figure, std::string_view value, std::string_view goal,
         std::string_view verdict);
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The peak resident set of this process in KiB (VmHWM), or -1.
long PeakResidentKiB();

}  // namespace kestrava::bench
