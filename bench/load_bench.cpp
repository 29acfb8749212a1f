// kestrava-bench-load: loading a full image (262144 items) from a file in
// each layout the format allows, with the real loader (ImageFile + HexLoader)
// and with a loader on the C library's formatted input (fscanf "%2x" into the
// same buffer), the obvious way to read this format. Both run here, under
// Google Benchmark, and must produce the same bytes; the table at the end
// gives the median MB/s of each and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchCommon.h"
#include "image/FirmwareImage.h"
#include "image/ImageFile.h"

namespace kestrava::bench {
namespace {

constexpr Layout kLayouts[] = {Layout::Spaced, Layout::RunTogether, Layout::OnePerLine};

struct Files {
  TempDir dir;
  std::vector<uint8_t> bytes;
  std::map<Layout, std::string> paths;
  std::map<Layout, std::size_t> sizes;
};

Files& TheFiles() {
  static Files files;
  static const bool ready = [] {
    files.bytes.resize(kImageCapacity);
    uint32_t x = 2463534242u;  // xorshift: every byte value, no pattern to exploit
    for (uint8_t& b : files.bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    for (const Layout layout : kLayouts) {
      const std::string text = ImageText(files.bytes, layout);
      files.paths[layout] = files.dir.Write(Format("image-%d.hex", static_cast<int>(layout)), text);
      files.sizes[layout] = text.size();
    }
    return true;
  }();
  (void)ready;
  return files;
}

bool SameAsWritten(const FirmwareImage& image) {
  const auto& bytes = TheFiles().bytes;
  return image.size == static_cast<int32_t>(bytes.size()) &&
         std::equal(bytes.begin(), bytes.end(), image.data.begin());
}

void RealLoader(benchmark::State& state) {
  const auto layout = static_cast<Layout>(state.range(0));
  const std::string& path = TheFiles().paths[layout];
  auto image = std::make_unique<FirmwareImage>();
  for (auto _ : state) {
    ImageFile file;
    if (file.Open(path) != ImageOpenResult::Opened ||
        file.LoadInto(*image) != ImageLoadResult::Loaded) {
      state.SkipWithError("the real loader failed");
      break;
    }
    benchmark::DoNotOptimize(image->data.data());
    benchmark::ClobberMemory();
  }
  if (!SameAsWritten(*image)) state.SkipWithError("the real loader read other bytes");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(TheFiles().sizes[layout]));
  state.SetLabel(LayoutName(layout));
}

void FscanfLoader(benchmark::State& state) {
  const auto layout = static_cast<Layout>(state.range(0));
  const std::string& path = TheFiles().paths[layout];
  auto image = std::make_unique<FirmwareImage>();
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
      state.SkipWithError("cannot open the image");
      break;
    }
    image->size = 0;
    unsigned value = 0;
    while (image->size < kImageCapacity && std::fscanf(f, "%2x", &value) == 1) {
      image->data[static_cast<std::size_t>(image->size++)] = static_cast<uint8_t>(value);
    }
    std::fclose(f);
    benchmark::DoNotOptimize(image->data.data());
    benchmark::ClobberMemory();
  }
  if (!SameAsWritten(*image)) state.SkipWithError("the fscanf loader read other bytes");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(TheFiles().sizes[layout]));
  state.SetLabel(LayoutName(layout));
}

BENCHMARK(RealLoader)
    ->DenseRange(0, 2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->MinTime(0.2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(FscanfLoader)
    ->DenseRange(0, 2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->MinTime(0.2)
    ->Unit(benchmark::kMillisecond);

// The console output as usual, and the median seconds of each benchmark.
class MedianReporter final : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : ConsoleReporter(OO_Tabular) {}  // no colours: the output goes to a log
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
          !run.error_occurred) {
        // Real time per iteration, in the benchmark's unit (ms).
        medianMs[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medianMs;
};

}  // namespace
}  // namespace kestrava::bench

int main(int argc, char** argv) {
  using namespace kestrava::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nlayout                    real MB/s  fscanf MB/s  ratio\n");
  int failures = 0;
  for (const Layout layout : kLayouts) {
    const std::string arg = std::to_string(static_cast<int>(layout));
    const auto real = reporter.medianMs.find("RealLoader/" + arg);
    const auto base = reporter.medianMs.find("FscanfLoader/" + arg);
    if (real == reporter.medianMs.end() || base == reporter.medianMs.end()) {
      std::fprintf(stderr, "kestrava-bench-load: no result for %s\n", LayoutName(layout));
      ++failures;
      continue;
    }
    const double megabytes = static_cast<double>(TheFiles().sizes[layout]) / 1e6;
    const double realRate = megabytes / (real->second / 1000);
    const double baseRate = megabytes / (base->second / 1000);
    const double ratio = base->second / real->second;
    std::printf("%-24s  %9.1f  %11.1f  %5.1f\n", LayoutName(layout), realRate, baseRate, ratio);
    Row(Format("Loading 262144 items, %s", LayoutName(layout)),
        Format("%.0f MB/s, %.1fx the fscanf loader (%.1f MB/s)", realRate, ratio, baseRate),
        ">= 10x", ratio >= 10 ? "met" : "missed");
  }
  return failures == 0 ? 0 : 1;
}
