// kestrava-cli update: one update per port, all at once, each on the core's
// own worker thread with its own state and view. The main thread only starts
// them, draws the progress line and sums up. Ctrl-C or SIGTERM cancels them
// all; each still ends with its result.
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
#include "cli/StopRequests.h"
#include "update/UpdateCommand.h"

namespace kestrava::cli {
namespace {

using json = nlohmann::ordered_json;

constexpr int kTickMs = 100;                // the progress line, at most 10 times a second
constexpr double kJsonProgressEvery = 0.5;  // seconds between progress events of a port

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
    const bool prefixed = options_.ports.size() > 1;
    for (const std::string& port : options_.ports) {
      auto& run = runs_.emplace_back();
      run.port = port;
      if (output_.options().json) {
        run.view = std::make_unique<JsonView>(output_, port, &latch_);
      } else {
        auto console = std::make_unique<ConsoleView>(output_, port, prefixed, &latch_);
        run.console = console.get();
        run.view = std::move(console);
      }
      run.state = std::make_unique<UpdateState>();
    }
    // Every state exists before the first request can come, and outlives it.
    StopRequests stop([this] {
      for (PortRun& run : runs_) CancelUpdate(*run.state);
    });
    start_ = MonoNow();
    for (PortRun& run : runs_) {
      // A request during the start: the ports not yet started stay untouched.
      if (stop.Signal() != 0) break;
      Start(run);
      ++started_;
    }
    // A request that came while a port was opening may have found it closed.
    if (stop.Signal() != 0) {
      for (PortRun& run : runs_) CancelUpdate(*run.state);
    }

    while (!latch_.WaitFor(started_, kTickMs)) {
      if (stop.Signal() == 0) Tick();
    }
    output_.EndProgress();
    for (PortRun& run : runs_) JoinWorker(*run.state);
    const int worst = Finish();
    return stop.Signal() != 0 ? 128 + stop.Signal() : worst;
  }

 private:
  void Start(PortRun& run) {
    run.started = MonoNow();
    UpdateSettings settings;
    settings.port = run.port;
    settings.imagePath = options_.image;
    settings.timings = options_.timings;
    if (StartUpdate(*run.state, settings, *run.view)) return;
    if (run.state->outcome.result != UpdateResult::PortUnavailable) return;
    // The port's own text is out already; the reason follows on its own lines.
    run.portTrouble = DiagnosePort(run.port, run.state->outcome.portError);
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
      const UpdateOutcome& outcome = run.state->outcome;
      const UpdateResult result = outcome.result;
      const int code = ExitCodeFor(result);
      worst = std::max(worst, code);
      if (result == UpdateResult::Succeeded) ++succeeded;
      const PortProgress p = run.view->Progress();
      const auto& identity = outcome.device;
      const bool ran = result != UpdateResult::None;  // not started: a request came first
      const double seconds = ran ? Seconds(run.started, run.view->FinishedAt()) : 0.0;
      if (result == UpdateResult::Cancelled || !ran) TellCancelled(run, outcome);

      json object = {{"event", "result"},
                     {"command", "update"},
                     {"port", run.port},
                     {"result", ResultName(result)},
                     {"exit_code", code},
                     {"serial", identity ? json(BytesToUtf8(identity->serial)) : json()},
                     {"version", identity ? json(BytesToUtf8(identity->version)) : json()},
                     {"bytes", outcome.ackedBytes},
                     {"total_bytes", p.total},
                     {"blocks", outcome.ackedBlocks},
                     {"total_blocks", p.blocksTotal},
                     {"negative_replies", outcome.negativeReplies},
                     {"seconds", seconds}};
      if (!ran) object["result"] = ResultName(UpdateResult::Cancelled);
      if (run.portTrouble) {
        object["reason"] = run.portTrouble->reason;
        object["hint"] = run.portTrouble->hint;
      }
      output_.Json(object);

      char time[32];
      std::snprintf(time, sizeof time, "%.1f s", seconds);
      table.push_back({run.port, "serial " + (identity ? identity->serial : "-"),
                       "version " + (identity ? identity->version : "-"),
                       ResultName(ran ? result : UpdateResult::Cancelled), time});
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

  // The port's last line after a cancel: how far it got, and what that
  // means for the device.
  void TellCancelled(PortRun& run, const UpdateOutcome& outcome) {
    if (!run.console) return;
    std::string line;
    if (outcome.result == UpdateResult::None) {
      line = "Cancelled before this port was opened: nothing was sent.";
    } else if (!outcome.device) {
      line = "Cancelled while waiting for the device: nothing was sent.";
    } else {
      line = "Cancelled at block " + std::to_string(outcome.ackedBlocks + 1) + " of " +
             std::to_string(outcome.totalBlocks) +
             ": the device's firmware is incomplete; run the update again.";
    }
    run.console->Note(line, true);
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
  int started_ = 0;  // ports whose StartUpdate ran; each ends with a Finished event
  MonoTime start_{};
};

}  // namespace

int RunUpdate(const UpdateOptions& options, Output& output) {
  Run run(options, output);
  return run.Execute();
}

}  // namespace kestrava::cli
