// kestrava-cli update: the image is loaded and checked once, before any
// port is opened; then one update per port, all at once, each on the core's
// own worker thread with its own state and view and its own copy of the
// checked image. The main thread only starts them, draws the progress line
// and sums up. Ctrl-C, SIGTERM or a hang-up cancels them all; each still
// ends with its result and its record, which say the exit code the process
// ends with.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "cli/AttemptRecords.h"
#include "cli/Commands.h"
#include "cli/ConsoleView.h"
#include "cli/IdentityJson.h"
#include "cli/ImageReport.h"
#include "cli/JsonView.h"
#include "cli/Progress.h"
#include "cli/ProgressTerminal.h"
#include "cli/RecordFile.h"
#include "cli/SafeText.h"
#include "cli/StopRequests.h"
#include "image/Sha256.h"
#include "serial/ComPort.h"
#include "serial/PortDiagnosis.h"
#include "update/ImageInspection.h"
#include "update/ResultMessages.h"
#include "update/UpdateCommand.h"

namespace kestrava::cli {
namespace {

using json = nlohmann::ordered_json;

constexpr int kTickMs = 100;                  // the progress line, at most 10 times a second
constexpr double kJsonProgressEvery = 0.5;    // seconds between progress events of a port
constexpr double kReplyWaitShownAfter = 2.0;  // seconds
// How long the end waits for the attempts to reach a line's database.
constexpr std::chrono::milliseconds kLineSendAtEnd{5000};

double Seconds(MonoTime from, MonoTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// "2026-12-15T14:58:47Z": when a port's update began, for its record.
std::string UtcTime(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(at - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// The image's path as it can be found again from anywhere. On Windows the
// name is UTF-8 here and UTF-16 to the system: a narrow path would be read in
// the ANSI code page.
std::string AbsolutePath(const std::string& path) {
  std::error_code error;
#ifdef _WIN32
  const std::filesystem::path absolute = std::filesystem::absolute(
      std::filesystem::path(std::u8string(path.begin(), path.end())), error);
  if (error) return path;
  const std::u8string text = absolute.lexically_normal().u8string();
  return std::string(text.begin(), text.end());
#else
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
#endif
}

// The lines of the image report an update shows: the reason for a refusal
// and the warning when reading stopped early (its SHA-256 is in --json and
// --record, and check tells it).
std::vector<std::string> ImageLines(const ImageReport& report) {
  return ImageReportLines(report, false);
}

struct PortRun {
  std::string port;
  std::unique_ptr<PortView> view;
  ConsoleView* console = nullptr;  // the same view, in text mode
  std::unique_ptr<UpdateState> state;
  MonoTime started{};
  std::optional<PortDiagnosis> portTrouble;
  std::vector<PortHolder> holders;  // other programs with the port open, when it opened
  std::chrono::system_clock::time_point startedAt{};
  RateMeter meter;
  int32_t jsonAcked = 0;  // the last progress event
  double jsonAt = -1;
  std::string attemptId;  // its row in the records file; "" when none was written
};

class Run {
 public:
  Run(const UpdateOptions& options, Output& output) : options_(options), output_(output) {}

  int Execute() {
    if (!options_.recordPath.empty()) {
      std::string error;
      if (!record_.Open(options_.recordPath, &error)) {
        const std::string message = "--record: cannot open the record file: " + error;
        output_.Error("kestrava-cli: " + message);
        output_.Json(UsageErrorResult("update", message));
        return kExitUsage;
      }
    }
    if (options_.recordsPath && !OpenRecords()) return kExitUsage;
    // The image first: a refused one (or a typo in its name) is told as
    // such, and no device hears anything.
    report_ = InspectImage(options_.image, *image_);
    if (records_.IsOpen()) records_.SetImage(RecordedImage());
    if (report_.result != UpdateResult::None) {
      std::string message = ResultText(report_.result);
      output_.Line(message, true);
      for (const std::string& line : ImageLines(report_)) output_.Line(line, true);
      for (const std::string& port : options_.ports) {
        auto& run = runs_.emplace_back();
        run.port = port;
        run.view = std::make_unique<JsonView>(output_, port, nullptr);  // never started
        run.state = std::make_unique<UpdateState>(std::make_unique<ComPort>());
        run.state->outcome.result = report_.result;
        run.startedAt = std::chrono::system_clock::now();
      }
      resultsOut_ = true;
      return FinishRecords(Finish());
    }
    for (const std::string& line : ImageLines(report_)) output_.Line(line, true);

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
      run.state = std::make_unique<UpdateState>(std::make_unique<ComPort>());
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
    resultsOut_ = true;
    return FinishRecords(Finish(stop.Signal() != 0 ? 128 + stop.Signal() : kExitOk));
  }

 private:
  void Start(PortRun& run) {
    run.started = MonoNow();
    run.startedAt = std::chrono::system_clock::now();
    UpdateSettings settings;
    settings.port = run.port;
    settings.imagePath = options_.image;
    settings.baud = options_.baud;
    settings.timings = options_.timings;
    run.view->WhenPortOpened([this, &run] { WarnAboutOtherHolders(run); });
    if (records_.IsOpen()) StartAttempt(run);
    if (StartUpdate(*run.state, settings, *image_, *run.view)) return;
    if (run.state->outcome.result != UpdateResult::PortUnavailable) return;
    // The port's own text is out already; the reason follows on its own lines.
    run.portTrouble = DiagnosePort(run.port, run.state->outcome.portError);
    if (run.console) {
      run.console->Note("Reason: " + run.portTrouble->reason, true);
      if (!run.portTrouble->hint.empty()) run.console->Note("Fix: " + run.portTrouble->hint, true);
    }
  }

  // Programs that have the port open without locking it (a modem manager, a
  // terminal program) may take the device's bytes: named before anything is
  // sent; the update goes on.
  void WarnAboutOtherHolders(PortRun& run) {
    run.holders = OtherPortHolders(ComPort::DevicePath(run.port));
    if (run.holders.empty()) return;
    const std::string text = "Warning: the port is also open in " + HolderList(run.holders) +
                             ", which may take the device's bytes";
    if (run.console) run.console->Note(text, true);
    output_.Json({{"event", "warning"},
                  {"port", run.port},
                  {"text", BytesToUtf8(text)},
                  {"holders", HoldersJson(run.holders)}});
  }

  static json HoldersJson(const std::vector<PortHolder>& holders) {
    json list = json::array();
    for (const PortHolder& h : holders) {
      list.push_back({{"pid", h.pid}, {"program", BytesToUtf8(h.command)}});
    }
    return list;
  }

  void Tick() {
    const MonoTime nowTime = MonoNow();
    const double now = Seconds(start_, nowTime);
    ProgressFigures figures;
    figures.ports = static_cast<int>(runs_.size());
    // Every port sends the checked image: the total is known from the start
    // and stays, whatever becomes of a port.
    figures.total = static_cast<int64_t>(image_->size) * figures.ports;
    figures.blocksTotal = static_cast<int64_t>(report_.chain.blocks) * figures.ports;
    double slowest = -1;
    double longestReplyWait = 0;
    double longestDeviceWait = -1;
    for (PortRun& run : runs_) {
      const PortProgress p = run.view->Progress();
      figures.acked += p.acked;
      figures.blocksAcked += p.blocksAcked;
      // A port that ended will send no more: what it did not send is settled.
      figures.settled += p.done ? image_->size : p.acked;
      if (p.done) {
        ++figures.portsDone;
        if (p.failed) ++figures.portsFailed;
      }
      const double waited = Seconds(p.waitingSince, nowTime);
      if (p.waitingForDevice) longestDeviceWait = std::max(longestDeviceWait, waited);
      if (!p.transferring) continue;
      figures.transferring = true;
      if (p.waitingForReply) longestReplyWait = std::max(longestReplyWait, waited);
      run.meter.Sample(now, p.acked);
      figures.bytesPerSecond += run.meter.BytesPerSecondAt(now, p.inFlight);
      if (const auto left = run.meter.SecondsLeftAt(now, p.total - p.acked, p.inFlight)) {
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
    // A reply usually comes within a block's time on the wire; one that
    // keeps the host waiting is told once it is worth telling.
    if (longestReplyWait >= kReplyWaitShownAfter) {
      figures.waiting = Waiting::Reply;
      figures.waitingSeconds = longestReplyWait;
    } else if (!figures.transferring && longestDeviceWait >= 0) {
      figures.waiting = Waiting::Device;
      figures.waitingSeconds = longestDeviceWait;
    }
    output_.Progress(ProgressLine(figures, ProgressColumns()));
  }

  // Tells and records each port's result; returns the process's exit code.
  // A port cancelled by a stop request has the request's code (130 for
  // Ctrl-C, 143 for SIGTERM, 129 for a hang-up), and so has the run; a
  // request that came when every port had ended cancelled nothing and
  // changes nothing.
  int Finish(int stopCode = kExitOk) {
    int worst = kExitOk;
    int succeeded = 0;
    int unrecorded = 0;
    std::vector<std::vector<std::string>> table;
    for (PortRun& run : runs_) {
      const UpdateOutcome& outcome = run.state->outcome;
      // Not started: a request to stop came first.
      const UpdateResult result =
          outcome.result == UpdateResult::None ? UpdateResult::Cancelled : outcome.result;
      const int code =
          result == UpdateResult::Cancelled && stopCode != kExitOk ? stopCode : ExitCodeFor(result);
      worst = std::max(worst, code);
      if (result == UpdateResult::Succeeded) ++succeeded;
      const PortProgress p = run.view->Progress();
      const event::Connected* device = outcome.device ? &*outcome.device : nullptr;
      const double seconds = p.done ? Seconds(run.started, run.view->FinishedAt()) : 0.0;
      if (result == UpdateResult::Cancelled) TellCancelled(run, outcome);

      json object = {{"event", "result"},
                     {"command", "update"},
                     {"port", run.port},
                     {"result", ResultName(result)},
                     {"exit_code", code}};
      AddIdentity(device, object);
      object.update({{"bytes", outcome.ackedBytes},
                     {"total_bytes", p.total},
                     {"blocks", outcome.ackedBlocks},
                     {"total_blocks", p.blocksTotal},
                     {"negative_replies", outcome.negativeReplies},
                     {"seconds", seconds},
                     {"image", TextToUtf8(options_.image)}});
      if (IsRefusal(result) && result != UpdateResult::PortUnavailable) {
        std::string message = ResultText(result);
        object["message"] = message;
      }
      AddImageReport(report_, object);
      if (run.portTrouble) {
        object["reason"] = run.portTrouble->reason;
        object["hint"] = run.portTrouble->hint;
      }
      object["holders"] = HoldersJson(run.holders);
      if (records_.IsOpen() && !EndAttempt(run, device, object)) ++unrecorded;
      if (record_.IsOpen()) {
        const bool recorded = Record(run, object);
        object["recorded"] = recorded;
        if (!recorded) ++unrecorded;
      }
      output_.Json(object);

      char time[32];
      std::snprintf(time, sizeof time, "%.1f s", seconds);
      const std::string serial = device ? TrimmedField(device->identity, kSerialField) : "-";
      const std::string version = device ? TrimmedField(device->identity, kVersionField) : "-";
      table.push_back(
          {run.port, "serial " + serial, "version " + version, ResultName(result), time});
    }
    // A production line must not lose a record silently.
    if (unrecorded > 0) worst = std::max<int>(worst, kExitUpdateFailed);
    if (runs_.size() > 1) {
      // A refused image is one line for all ports, and was told already.
      if (report_.result == UpdateResult::None) PrintSummary(table);
      output_.Json({{"event", "summary"},
                    {"command", "update"},
                    {"exit_code", worst},
                    {"ports", runs_.size()},
                    {"succeeded", succeeded},
                    {"failed", static_cast<int>(runs_.size()) - succeeded}});
    }
    return worst;
  }

  // Appends the port's line to the --record file: who the device was before
  // the update, what it was sent and how that ended. False, with the reason
  // on standard error, when the record is not in the file.
  bool Record(const PortRun& run, const json& result) {
    const json line = {{"time", UtcTime(run.startedAt)},
                       {"port", run.port},
                       {"serial", result["serial"]},
                       {"version", result["version"]},
                       {"image", TextToUtf8(AbsolutePath(options_.image))},
                       {"sha256", result["sha256"]},
                       {"result", result["result"]},
                       {"exit_code", result["exit_code"]},
                       {"seconds", result["seconds"]},
                       {"negative_replies", result["negative_replies"]},
                       {"bytes", result["bytes"]},
                       {"total_bytes", result["total_bytes"]}};
    std::string error;
    if (record_.Append(line.dump(-1, ' ', false, json::error_handler_t::replace), &error)) {
      return true;
    }
    output_.Error("kestrava-cli: the record of " + run.port + " was not written to " +
                  options_.recordPath + ": " + error);
    return false;
  }

  // --records: the file is opened, and this station's attempts that were
  // cut short marked, before any port is opened.
  bool OpenRecords() {
    std::string error;
    const std::string station = options_.station.empty() ? HostName() : options_.station;
    // A line database's news, from its sender's thread; none in JSON once
    // the results are being told (the last line stays the last result).
    records_.OnLineNotice([this](const records::LineNotice& notice) {
      output_.Error("kestrava-cli: " + LineNoticeText(notice, records_.path()));
      if (!resultsOut_) output_.Json(LineNoticeJson(notice, records_.path()));
    });
    if (records_.Open({*options_.recordsPath, options_.recordsLocal}, station, options_.lot,
                      &error)) {
      return true;
    }
    const std::string message = "--records: " + error;
    output_.Error("kestrava-cli: " + message);
    output_.Json(UsageErrorResult("update", message));
    return false;
  }

  // The attempts that wait for a line's database get a few more seconds;
  // what is left is said, and goes with the next run.
  int FinishRecords(int code) {
    if (records_.lineDatabase().empty()) return code;
    const int64_t left = records_.FinishSending(kLineSendAtEnd);
    if (left != 0) {
      records::LineNotice unsent{records::LineNotice::Kind::Unsent, records_.lineDatabase(), "",
                                 left};
      output_.Error("kestrava-cli: " + LineNoticeText(unsent, records_.path()));
    }
    return code;
  }

  AttemptImage RecordedImage() const {
    AttemptImage image{AbsolutePath(options_.image), report_.reading.sha256, ""};
    if (report_.result == UpdateResult::None) {
      Sha256 sent;
      sent.Update(image_->data.data(), static_cast<std::size_t>(image_->size));
      image.sent = sent.HexDigest();
    }
    return image;
  }

  void StartAttempt(PortRun& run) {
    std::string error;
    run.attemptId = records_.Start(run.port, &error);
    if (run.attemptId.empty()) {
      output_.Error("kestrava-cli: the attempt on " + run.port + " was not recorded in " +
                    records_.path() + ": " + error);
    }
  }

  // Completes the port's row; a port that never started (a refused image,
  // a stop first) gets its row now. False, said, when it is not recorded.
  bool EndAttempt(PortRun& run, const event::Connected* device, json& object) {
    if (run.attemptId.empty()) StartAttempt(run);
    if (run.attemptId.empty()) return false;
    object["attempt_id"] = run.attemptId;
    std::string error;
    if (records_.End(run.attemptId, device, object, &error)) return true;
    output_.Error("kestrava-cli: the end of the attempt on " + run.port + " was not recorded in " +
                  records_.path() + ": " + error);
    return false;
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
  RecordFile record_;
  AttemptRecords records_;
  std::atomic<bool> resultsOut_{false};
  // Loaded and checked once; each port sends a copy of exactly these bytes.
  std::unique_ptr<FirmwareImage> image_ = std::make_unique<FirmwareImage>();
  ImageReport report_;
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
