// kestrava-cli update: the image is loaded and checked once, before any
// port is opened; then one update per port, all at once, each on the core's
// own worker thread with its own state and view and its own copy of the
// checked image. The main thread only starts them, draws the progress lines
// and sums up. Ctrl-C, SIGTERM or a hang-up cancels them all; each still
// ends with its result and its record, which say the exit code the process
// ends with.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "attempt/AttemptRecords.h"
#include "base/JsonText.h"
#include "cli/Commands.h"
#include "cli/ConsoleView.h"
#include "cli/IdentityJson.h"
#include "cli/ImageReport.h"
#include "cli/JsonView.h"
#include "cli/PortHolders.h"
#include "cli/PortLink.h"
#include "cli/Progress.h"
#include "cli/ProgressTerminal.h"
#include "cli/RecordFile.h"
#include "cli/RecordsNotices.h"
#include "cli/SafeText.h"
#include "cli/StopRequests.h"
#include "image/BlockChain.h"
#include "image/Sha256.h"
#include "serial/ComPort.h"
#include "serial/PortDiagnosis.h"
#include "update/ImageInspection.h"
#include "update/ResultMessages.h"
#include "update/UpdateCommand.h"
#include "update/UpdateModel.h"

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
  UpdateModel model;  // what the worker told, read on the tick and at the end
  std::unique_ptr<PortView> view;
  ConsoleView* console = nullptr;        // the same view, in text mode
  const GreetingWatch* watch = nullptr;  // the state's link
  std::unique_ptr<UpdateState> state;    // null when the image was refused
  MonoTime started{};
  std::optional<PortDiagnosis> portTrouble;
  std::vector<PortHolder> holders;  // other programs with the port open, when it opened
  std::chrono::system_clock::time_point startedAt{};
  RateMeter meter;
  int32_t jsonAcked = 0;  // the last progress event
  double jsonAt = -1;
  std::string attemptId;          // its row in the records file; "" when none was written
  attempt::RowFollower follower;  // that row while the update runs
  // Its JSON result, made (and put in --records and --record) once it ended
  // by itself (a port cancelled by a stop request waits for the request's
  // exit code), and whether both records took it.
  std::optional<json> result;
  bool resultRecorded = true;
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
    if (options_.recordsPath) {
      if (const int refused = OpenRecords(); refused != kExitOk) return refused;
    }
    // The image first: a refused one (or a typo in its name) is told as
    // such, and no device hears anything.
    report_ = InspectImage(options_.image, *image_);
    if (records_.IsOpen()) records_.SetImage(RecordedImage());
    if (report_.result != UpdateResult::None) {
      output_.Line(ResultText(report_.result), true);
      for (const std::string& line : ImageLines(report_)) output_.Line(line, true);
      for (const std::string& port : options_.ports) {
        PortRun& run = runs_.emplace_back();
        run.port = port;
        run.startedAt = std::chrono::system_clock::now();
      }
      resultsOut_ = true;
      return FinishRecords(Finish());
    }
    for (const std::string& line : ImageLines(report_)) output_.Line(line, true);

    const bool prefixed = options_.ports.size() > 1;
    for (const std::string& port : options_.ports) {
      portWidth_ = std::max(portWidth_, port.size());
      PortRun& run = runs_.emplace_back();
      run.port = port;
      std::unique_ptr<GreetingWatch> link =
          MakePortLink(output_, prefixed ? "[" + port + "] " : "");
      run.watch = link.get();
      if (output_.options().json) {
        run.view = std::make_unique<JsonView>(output_, port, run.model, &latch_);
      } else {
        auto console =
            std::make_unique<ConsoleView>(output_, port, prefixed, run.model, &latch_, run.watch);
        run.console = console.get();
        run.view = std::move(console);
      }
      run.state = std::make_unique<UpdateState>(std::move(link));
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
    const std::string text = AlsoOpenWarning(run.holders);
    if (run.console) run.console->Note(text, true);
    output_.Json({{"event", "warning"},
                  {"port", run.port},
                  {"text", BytesToUtf8(text)},
                  {"holders", HoldersJson(run.holders)}});
  }

  // One look at every port: its line on the terminal, its progress in JSON.
  void Tick() {
    const MonoTime now = MonoNow();
    const TerminalSize terminal = ProgressTerminalSize();
    std::vector<std::string> lines;
    for (PortRun& run : runs_) {
      const UpdateSnapshot update = run.model.Snapshot();
      if (update.result != UpdateResult::None && update.result != UpdateResult::Cancelled) {
        EndOf(run, update, update.result, ExitCodeFor(update.result));
      } else if (!run.attemptId.empty()) {
        RecordSoFar(run, update, now);
      }
      TellProgressInJson(run, update, now);
      lines.push_back(ProgressLine(FiguresOf(run, update, now), terminal.columns));
    }
    output_.Progress(std::move(lines), terminal.columns, terminal.rows);
  }

  // The port's progress as it stands at `now`.
  ProgressFigures FiguresOf(PortRun& run, const UpdateSnapshot& update, MonoTime now) {
    ProgressFigures f;
    // With several ports each line starts with its port, in a column.
    if (runs_.size() > 1) {
      f.port = run.port;
      f.port.resize(portWidth_, ' ');
    }
    // Every port sends the checked image: its size is known before the
    // port has loaded it.
    f.total = image_->size;
    f.blocksTotal = report_.chain.blocks;
    f.acked = update.ackedBytes;
    f.blocksAcked = update.ackedBlocks;
    if (update.result != UpdateResult::None) {
      f.ended = update.result == UpdateResult::Succeeded ? "done" : ResultText(update.result);
      return f;
    }
    f.transferring = update.running && update.device.has_value();
    const double waited = Seconds(update.waitingSince, now);
    if (update.waitingFor == HostWait::Device) {
      f.waiting = Waiting::Device;
      f.waitingSeconds = waited;
      f.waitLimitSeconds = options_.timings.greetingLimitMs / 1000.0;
      f.noiseBytes = run.watch->BytesBeforeGreeting();
    } else if (update.waitingFor == HostWait::Reply && waited >= kReplyWaitShownAfter) {
      // A reply usually comes within a block's time on the wire; one that
      // keeps the host waiting is told once it is worth telling, with
      // when the wait gives up: a one-byte read may take twice its time-out.
      f.waiting = Waiting::Reply;
      f.waitingSeconds = waited;
      f.waitLimitSeconds = 2.0 * options_.timings.blockTimeoutMs / 1000.0;
    }
    if (f.transferring) {
      const double seconds = Seconds(start_, now);
      // Stop and wait: the block in flight is the one at the bytes acknowledged.
      const int64_t inFlight =
          update.waitingFor == HostWait::Reply && update.ackedBytes + 1 < image_->size
              ? BlockLengthAt(*image_, update.ackedBytes)
              : 0;
      run.meter.Sample(seconds, update.ackedBytes);
      f.bytesPerSecond = run.meter.BytesPerSecondAt(seconds, inFlight);
      f.secondsLeft = run.meter.SecondsLeftAt(seconds, f.total - f.acked, inFlight);
    }
    return f;
  }

  // A progress event for a port that moved, at most every
  // kJsonProgressEvery seconds.
  void TellProgressInJson(PortRun& run, const UpdateSnapshot& update, MonoTime now) {
    if (!output_.options().json || !update.running || !update.device) return;
    const double seconds = Seconds(start_, now);
    if (update.ackedBytes == run.jsonAcked || seconds - run.jsonAt < kJsonProgressEvery) return;
    run.jsonAcked = update.ackedBytes;
    run.jsonAt = seconds;
    output_.Json({{"event", "progress"},
                  {"port", run.port},
                  {"bytes", update.ackedBytes},
                  {"total_bytes", update.totalBytes},
                  {"blocks", update.ackedBlocks},
                  {"total_blocks", update.totalBlocks},
                  {"percent", Percent(update.ackedBytes, update.totalBytes)}});
  }

  // How the port's update ended: the image's refusal, or the update's result
  // (a port that never started was cancelled by a stop request first).
  UpdateResult ResultOf(const UpdateSnapshot& end) const {
    if (report_.result != UpdateResult::None) return report_.result;
    return end.result == UpdateResult::None ? UpdateResult::Cancelled : end.result;
  }

  // A port cancelled by a stop request has the request's code (130 for
  // Ctrl-C, 143 for SIGTERM, 129 for a hang-up); a request that came when
  // every port had ended cancelled nothing and changes nothing.
  static int CodeFor(UpdateResult result, int stopCode) {
    return result == UpdateResult::Cancelled && stopCode != kExitOk ? stopCode
                                                                    : ExitCodeFor(result);
  }

  // Tells and records each port's result; returns the process's exit code.
  int Finish(int stopCode = kExitOk) {
    int worst = kExitOk;
    int succeeded = 0;
    bool unrecorded = false;
    std::vector<std::vector<std::string>> table;
    for (PortRun& run : runs_) {
      const UpdateSnapshot end = run.model.Snapshot();
      const UpdateResult result = ResultOf(end);
      const int code = CodeFor(result, stopCode);
      worst = std::max(worst, code);
      if (result == UpdateResult::Succeeded) ++succeeded;
      if (result == UpdateResult::Cancelled) TellCancelled(run, end);
      const json& object = EndOf(run, end, result, code);
      if (!run.resultRecorded) unrecorded = true;
      output_.Json(object);
      table.push_back(SummaryRow(run, end, result, object["seconds"].get<double>()));
    }
    // A production line must not lose a record silently.
    if (unrecorded) worst = std::max<int>(worst, kExitUpdateFailed);
    if (runs_.size() > 1) TellSummary(table, worst, succeeded);
    return worst;
  }

  // The port's JSON result, made once, when the port has ended (while the
  // other ports may still run, or at the end of the run), and put in the
  // records then: a kill afterwards loses nothing of this port.
  const json& EndOf(PortRun& run, const UpdateSnapshot& end, UpdateResult result, int code) {
    if (run.result) return *run.result;
    // Only an update that began has a time of its own.
    const double seconds =
        end.result != UpdateResult::None ? Seconds(run.started, end.endedAt) : 0.0;
    json object = ResultJson(run, end, result, code, seconds);
    run.resultRecorded = RecordResult(run, end, result, code, object);
    return run.result.emplace(std::move(object));
  }

  // The port's JSON result, which its records are made from too.
  json ResultJson(const PortRun& run, const UpdateSnapshot& end, UpdateResult result, int code,
                  double seconds) const {
    json object = {{"event", "result"},
                   {"command", "update"},
                   {"port", run.port},
                   {"result", ResultName(result)},
                   {"exit_code", code}};
    AddIdentity(end.device ? &*end.device : nullptr, object);
    object.update({{"bytes", end.ackedBytes},
                   {"total_bytes", end.totalBytes},
                   {"blocks", end.ackedBlocks},
                   {"total_blocks", end.totalBlocks},
                   {"negative_replies", end.negativeReplies},
                   {"seconds", seconds},
                   {"image", TextToUtf8(options_.image)}});
    if (IsRefusal(result) && result != UpdateResult::PortUnavailable) {
      object["message"] = ResultText(result);
    }
    AddImageReport(report_, object);
    if (run.portTrouble) {
      object["reason"] = run.portTrouble->reason;
      object["hint"] = run.portTrouble->hint;
    }
    // A busy port's holders are the ones its reason names.
    object["holders"] = HoldersJson(run.portTrouble ? run.portTrouble->holders : run.holders);
    return object;
  }

  // The port's row while its update runs: the device once it said who it
  // is and the bytes it acknowledged (RowFollower's pace); its end is
  // EndOf's. A kill then leaves each row as far as it had come.
  void RecordSoFar(PortRun& run, const UpdateSnapshot& update, MonoTime now) {
    if (run.result || !update.running) return;
    if (const auto error = run.follower.Follow(records_, run.attemptId, update, now)) {
      output_.Error("kestrava-cli: the progress of the attempt on " + run.port +
                    " was not recorded in " + records_.path() + ": " + *error);
    }
  }

  // The port's row in --records and its line in --record; false when either
  // was not written (said on standard error).
  bool RecordResult(PortRun& run, const UpdateSnapshot& end, UpdateResult result, int code,
                    json& object) {
    bool recorded = true;
    if (records_.IsOpen()) {
      recorded = EndAttempt(run, end, result, code);
      if (!run.attemptId.empty()) object["attempt_id"] = run.attemptId;
    }
    if (record_.IsOpen()) {
      const bool appended = Record(run, object);
      object["recorded"] = appended;
      recorded = recorded && appended;
    }
    return recorded;
  }

  // Port, serial, version, result, time: the port's row in the summary.
  static std::vector<std::string> SummaryRow(const PortRun& run, const UpdateSnapshot& end,
                                             UpdateResult result, double seconds) {
    char time[32];
    std::snprintf(time, sizeof time, "%.1f s", seconds);
    const std::string serial = end.device ? TrimmedField(end.device->identity, kSerialField) : "-";
    const std::string version =
        end.device ? TrimmedField(end.device->identity, kVersionField) : "-";
    return {run.port, "serial " + serial, "version " + version, ResultName(result), time};
  }

  // With several ports: the summary table in text (unless the image was
  // refused, which was one line for all ports, told already) and in JSON.
  void TellSummary(const std::vector<std::vector<std::string>>& table, int worst, int succeeded) {
    if (report_.result == UpdateResult::None) PrintSummary(table);
    output_.Json({{"event", "summary"},
                  {"command", "update"},
                  {"exit_code", worst},
                  {"ports", runs_.size()},
                  {"succeeded", succeeded},
                  {"failed", static_cast<int>(runs_.size()) - succeeded}});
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
    if (record_.Append(
            EscapeInvisibleControls(line.dump(-1, ' ', false, json::error_handler_t::replace)),
            &error)) {
      return true;
    }
    output_.Error("kestrava-cli: the record of " + run.port + " was not written to " +
                  options_.recordPath + ": " + error);
    return false;
  }

  // --records: the file is opened, and this station's attempts that were
  // cut short marked, before any port is opened. kExitOk, or the refusal's
  // exit code (said).
  int OpenRecords() {
    std::string error;
    const std::string station = options_.station.empty() ? attempt::HostName() : options_.station;
    // A line database's news, from its sender's thread; none in JSON once
    // the results are being told (the last line stays the last result).
    records_.OnLineNotice([this](const records::LineNotice& notice) {
      output_.Error("kestrava-cli: " + LineNoticeText(notice, records_.path()));
      if (!resultsOut_) output_.Json(LineNoticeJson(notice, records_.path()));
    });
    records_.OnFileRemade([this](const std::string& text) {
      output_.Error("kestrava-cli: Records: " + text);
      if (!resultsOut_) {
        output_.Json({{"event", "records_remade"}, {"message", TextToUtf8(text)}});
      }
    });
    if (records_.Open({*options_.recordsPath, options_.recordsLocal}, station, options_.lot,
                      &error)) {
      for (const records::Attempt& cut : records_.interrupted()) {
        output_.Error("kestrava-cli: " + InterruptedText(cut));
        output_.Json(InterruptedJson(cut));
      }
      return kExitOk;
    }
    return RefuseRecords(output_, "update", "--records: " + error, records_.busy());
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

  attempt::AttemptImage RecordedImage() const {
    attempt::AttemptImage image{AbsolutePath(options_.image), report_.reading.sha256, ""};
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
  bool EndAttempt(PortRun& run, const UpdateSnapshot& end, UpdateResult result, int code) {
    if (run.attemptId.empty()) StartAttempt(run);
    if (run.attemptId.empty()) return false;
    std::string error;
    if (records_.End(run.attemptId, attempt::AttemptEndOf(end, result, code), &error)) return true;
    output_.Error("kestrava-cli: the end of the attempt on " + run.port + " was not recorded in " +
                  records_.path() + ": " + error);
    return false;
  }

  // The port's last line after a cancel: how far it got, and what that
  // means for the device.
  void TellCancelled(PortRun& run, const UpdateSnapshot& end) {
    if (!run.console) return;
    std::string line;
    if (end.result == UpdateResult::None) {
      line = "Cancelled before this port was opened: nothing was sent.";
    } else if (!end.device) {
      line = "Cancelled while waiting for the device: nothing was sent.";
    } else {
      line = "Cancelled at block " + std::to_string(end.ackedBlocks + 1) + " of " +
             std::to_string(end.totalBlocks) +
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
  attempt::AttemptRecords records_;
  std::atomic<bool> resultsOut_{false};
  // Loaded and checked once; each port sends a copy of exactly these bytes.
  std::unique_ptr<FirmwareImage> image_ = std::make_unique<FirmwareImage>();
  ImageReport report_;
  DoneLatch latch_;
  std::deque<PortRun> runs_;   // each run stays where it is: the views hold on to it
  int started_ = 0;            // ports whose StartUpdate ran; each ends with a Finished event
  std::size_t portWidth_ = 0;  // the longest port name
  MonoTime start_{};
};

}  // namespace

int RunUpdate(const UpdateOptions& options, Output& output) {
  Run run(options, output);
  return run.Execute();
}

}  // namespace kestrava::cli
