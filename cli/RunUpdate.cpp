// kestrava-cli update: one update per port, all at once, each on the core's
// own worker thread with its own state and view. The main thread only starts
// them, draws the progress line and sums up.
#include <algorithm>
#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "cli/Commands.h"
#include "cli/ConsoleView.h"
#include "cli/JsonView.h"
#include "serial/PortDiagnosis.h"
#include "cli/Progress.h"
#include "cli/SafeText.h"
#include "image/BlockChain.h"
#include "update/ImagePreparation.h"
#include "update/UpdateCommand.h"

namespace kestrava::cli {
namespace {

using json = nlohmann::ordered_json;

constexpr int kTickMs = 100;                // the progress line, at most 10 times a second
constexpr double kJsonProgressEvery = 0.5;  // seconds between progress events of a port

// Where each block of the image ends, for counting acknowledged blocks; empty
// when the image will be refused anyway (the update command says why).
std::vector<int32_t> BlockEnds(const std::string& path) {
  ImageFile file;
  auto image = std::make_unique<FirmwareImage>();
  if (OpenImage(file, path) != UpdateResult::None ||
      LoadImage(file, *image) != UpdateResult::None) {
    return {};
  }
  std::vector<int32_t> ends;
  for (int32_t offset = 0; offset < image->size;) {
    offset += BlockLengthAt(*image, offset);
    ends.push_back(offset);
  }
  return ends;
}

double Seconds(MonoTime from, MonoTime to) {
  return std::chrono::duration<double>(to - from).count();
}

struct PortRun {
  std::string port;
  std::unique_ptr<PortView> view;
  ConsoleView* console = nullptr;  // the same view, in text mode
  std::unique_ptr<UpdateState> state;
  MonoTime started{};
  std::optional<PortDiagnosis> portTrouble;
  RateMeter meter;
  int32_t jsonAcked = 0;  // the last progress event
  double jsonAt = -1;
};

class Run {
 public:
  Run(const UpdateOptions& options, Output& output) : options_(options), output_(output) {}

  int Execute() {
    const auto blockEnds = BlockEnds(options_.image);
    const bool prefixed = options_.ports.size() > 1;
    for (const std::string& port : options_.ports) {
      auto& run = runs_.emplace_back();
      run.port = port;
      if (output_.options().json) {
        run.view = std::make_unique<JsonView>(output_, port, blockEnds, &latch_);
      } else {
        auto console = std::make_unique<ConsoleView>(output_, port, prefixed, blockEnds, &latch_);
        run.console = console.get();
        run.view = std::move(console);
      }
      run.state = std::make_unique<UpdateState>();
      run.state->timings = options_.timings;
    }
    start_ = MonoNow();
    for (PortRun& run : runs_) Start(run);

    const int count = static_cast<int>(runs_.size());
    while (!latch_.WaitFor(count, kTickMs)) Tick();
    output_.EndProgress();
    for (PortRun& run : runs_) JoinWorker(*run.state);
    return Finish();
  }

 private:
  void Start(PortRun& run) {
    run.started = MonoNow();
    if (StartUpdate(*run.state, *run.view, run.port, options_.image)) return;
    if (run.state->result != UpdateResult::PortUnavailable) return;
    // The port's own text is out already; the reason follows on its own lines.
    run.portTrouble = DiagnosePort(run.port, run.state->port->LastSystemError());
    if (run.console) {
      run.console->Note("Reason: " + run.portTrouble->reason, true);
      if (!run.portTrouble->hint.empty()) run.console->Note("Fix: " + run.portTrouble->hint, true);
    }
  }

  void Tick() {
    const double now = Seconds(start_, MonoNow());
    ProgressFigures figures;
    figures.ports = static_cast<int>(runs_.size());
    double slowest = -1;
    for (PortRun& run : runs_) {
      const PortProgress p = run.view->Progress();
      // An update that has ended counts as far as it got.
      figures.acked += p.acked;
      figures.total += p.done ? p.acked : p.total;
      figures.blocksAcked += p.blocksAcked;
      figures.blocksTotal += p.done ? p.blocksAcked : p.blocksTotal;
      if (!p.transferring) continue;
      figures.transferring = true;
      run.meter.Sample(now, p.acked);
      figures.bytesPerSecond += run.meter.BytesPerSecond();
      if (const auto left = run.meter.SecondsLeft(p.total - p.acked)) {
        slowest = std::max(slowest, *left);
      }
      if (output_.options().json && p.acked != run.jsonAcked &&
          now - run.jsonAt >= kJsonProgressEvery) {
        run.jsonAcked = p.acked;
        run.jsonAt = now;
        output_.Json({{"event", "progress"},
                      {"port", run.port},
                      {"bytes", p.acked},
                      {"total_bytes", p.total},
                      {"blocks", p.blocksAcked},
                      {"total_blocks", p.blocksTotal},
                      {"percent", p.total > 0 ? p.acked * 100 / p.total : 0}});
      }
    }
    if (slowest >= 0) figures.secondsLeft = slowest;
    output_.Progress(ProgressLine(figures));
  }

  int Finish() {
    int worst = kExitOk;
    int succeeded = 0;
    std::vector<std::vector<std::string>> table;
    for (PortRun& run : runs_) {
      const UpdateResult result = run.state->result;
      const int code = ExitCodeFor(result);
      worst = std::max(worst, code);
      if (result == UpdateResult::Succeeded) ++succeeded;
      const PortProgress p = run.view->Progress();
      const auto identity = run.view->Identity();
      const double seconds = Seconds(run.started, run.view->FinishedAt());

      json object = {{"event", "result"},
                     {"command", "update"},
                     {"port", run.port},
                     {"result", ResultName(result)},
                     {"exit_code", code},
                     {"serial", identity ? json(BytesToUtf8(identity->serial)) : json()},
                     {"version", identity ? json(BytesToUtf8(identity->version)) : json()},
                     {"bytes", p.acked},
                     {"total_bytes", p.total},
                     {"blocks", run.state->blocksAcked},
                     {"total_blocks", p.blocksTotal},
                     {"seconds", seconds}};
      if (run.portTrouble) {
        object["reason"] = run.portTrouble->reason;
        object["hint"] = run.portTrouble->hint;
      }
      output_.Json(object);

      char time[32];
      std::snprintf(time, sizeof time, "%.1f s", seconds);
      table.push_back({run.port, "serial " + (identity ? identity->serial : "-"),
                       "version " + (identity ? identity->version : "-"), ResultName(result),
                       time});
    }
    if (runs_.size() > 1) {
      PrintSummary(table);
      output_.Json({{"event", "summary"},
                    {"command", "update"},
                    {"exit_code", worst},
                    {"ports", runs_.size()},
                    {"succeeded", succeeded},
                    {"failed", static_cast<int>(runs_.size()) - succeeded}});
    }
    return worst;
  }

  // One line per port, in columns: port, serial, version, result, time.
  void PrintSummary(const std::vector<std::vector<std::string>>& table) {
    std::vector<std::size_t> widths(table.front().size(), 0);
    for (const auto& row : table) {
      for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    output_.Line("Summary:");
    for (const auto& row : table) {
      std::string line = " ";
      for (std::size_t i = 0; i < row.size(); ++i) {
        line += " " + row[i];
        if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 1, ' ');
      }
      output_.Line(line);
    }
  }

  const UpdateOptions& options_;
  Output& output_;
  DoneLatch latch_;
  std::vector<PortRun> runs_;
  MonoTime start_{};
};

}  // namespace

int RunUpdate(const UpdateOptions& options, Output& output) {
  Run run(options, output);
  return run.Execute();
}

}  // namespace kestrava::cli
