// kestrava-cli station: the image is loaded and checked once and must be the
// approved one (its SHA-256) before any port is opened; then the station
// flashes every device that arrives in a watched folder until Ctrl-C or
// SIGTERM, which cancel every running attempt and end with the totals.
// Every attempt is recorded: the records file is opened (and this station's
// attempts cut short by a kill marked) before any port is opened, or the
// station does not start.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>

#include "attempt/AttemptRecords.h"
#include "attempt/StationRecords.h"
#include "base/Utf8Path.h"
#include "cli/Commands.h"
#include "cli/ImageReport.h"
#include "cli/ProgressTerminal.h"
#include "cli/RecordsNotices.h"
#include "cli/SafeText.h"
#include "cli/StationOutput.h"
#include "cli/StationPage.h"
#include "cli/StopRequests.h"
#include "image/Sha256.h"
#include "station/Station.h"
#include "update/ImageInspection.h"
#include "update/ResultMessages.h"

namespace kestrava::cli {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

int Refuse(Output& output, const std::string& message) {
  output.Error("kestrava-cli: " + message);
  output.Json(UsageErrorResult("station", message));
  return kExitUsage;
}

// How long the end waits for the attempts to reach a line's database.
constexpr std::chrono::milliseconds kLineSendAtEnd{5000};

attempt::AttemptImage RecordedImage(const std::string& path, const std::string& sha256,
                                    const FirmwareImage& image) {
  std::error_code error;
  // Through UTF-8 both ways: a plain string is the ANSI code page on Windows.
  const std::filesystem::path absolute = std::filesystem::absolute(PathFromUtf8(path), error);
  Sha256 sent;
  sent.Update(image.data.data(), static_cast<std::size_t>(image.size));
  return {error ? path : Utf8FromPath(absolute.lexically_normal()), sha256, sent.HexDigest()};
}

// Serves the page at `http` (validated already) and says where.
bool StartPage(const StationOptions& options, const StationLabels& labels, Output& output,
               std::unique_ptr<StationPage>& page) {
  page::ListenAddress address;
  page::ParseListenAddress(options.http, &address);
  page = std::make_unique<StationPage>(labels);
  // This machine's own name, as a supervisor types it, and those given.
  std::vector<std::string> names = options.httpNames;
  names.push_back(attempt::HostName());
  page->AnswerTo(std::move(names));
  std::string error;
  if (!page->Start(address, &error)) {
    output.Error("kestrava-cli: " + error);
    return false;
  }
  const bool loopback = page::IsLoopback(address.host);
  const std::string host =
      address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  const std::string url = "http://" + host + ":" + std::to_string(page->Port()) + "/";
  output.Line("Station page: " + url +
              (loopback ? "" : " (the page can be seen from other machines)"));
  output.Json({{"event", "page_ready"},
               {"url", url},
               {"address", address.host},
               {"port", page->Port()},
               {"loopback", loopback}});
  return true;
}

}  // namespace

int RunStation(const StationOptions& options, Output& output) {
  auto image = std::make_unique<FirmwareImage>();
  const ImageReport report = InspectImage(options.image, *image);
  if (report.result != UpdateResult::None) {
    std::string message = ResultText(report.result);
    for (const std::string& line : ImageReportLines(report, false)) output.Line(line, true);
    return Refuse(output, options.image + ": " + message);
  }
  // A station flashes exactly the approved release.
  if (Lower(report.reading.sha256) != Lower(options.sha256)) {
    return Refuse(output, "the image " + options.image + " has the SHA-256 " +
                              report.reading.sha256 + ", not the approved " + options.sha256 +
                              "; no device was touched");
  }

  StationMode mode = StationMode::Lines;
  if (output.options().json) {
    mode = StationMode::Json;
  } else if (!output.options().quiet && PrepareScreenTerminal()) {
    mode = StationMode::Screen;
  }
  StationLabels labels{options.image, report.reading.sha256, options.stationName, options.lot,
                       options.retries};
  StationOutput view(output, std::cout, mode, labels);

  attempt::AttemptRecords records;
  records.OnLineNotice([&view, &records](const records::LineNotice& notice) {
    view.Notice(LineNoticeText(notice, records.path()), LineNoticeJson(notice, records.path()),
                notice.kind != records::LineNotice::Kind::Reachable);
  });
  records.OnFileRemade([&view](const std::string& text) {
    view.Notice("Records: " + text, {{"event", "records_remade"}, {"message", TextToUtf8(text)}},
                true);
  });
  std::string error;
  const std::string stationName =
      options.stationName.empty() ? attempt::HostName() : options.stationName;
  if (!records.Open({options.records, options.recordsLocal}, stationName, options.lot, &error)) {
    return RefuseRecords(output, "station", "--records: " + error, records.busy());
  }
  for (const records::Attempt& cut : records.interrupted()) {
    view.Notice("Records: " + InterruptedText(cut), InterruptedJson(cut), true);
  }
  records.SetImage(RecordedImage(options.image, report.reading.sha256, *image));
  attempt::StationRecords recorder(records, [&view](const std::string& text) {
    view.Notice("Records: " + text, {{"event", "records_error"}, {"message", TextToUtf8(text)}},
                true);
  });

  station::StationSettings settings;
  settings.imagePath = options.image;
  settings.baud = options.baud;
  settings.timings = options.timings;
  settings.retries = options.retries;
  settings.skipFlashed = options.skipFlashed;
  settings.labels = options.labels;
  settings.wasFlashed = [&recorder](const event::Connected& device) {
    return recorder.WasFlashed(device);
  };
  station::Station station(settings, *image, view);
  station.AddSink(recorder);
  for (const std::string& folder : options.folders) {
    if (!station.Watch(folder, &error)) return Refuse(output, "--watch: " + error);
  }
  std::unique_ptr<StationPage> page;
  if (!options.http.empty() && !StartPage(options, labels, output, page)) {
    return Refuse(output, "--http " + options.http + ": the page cannot be served");
  }
  if (page) {
    for (const records::Attempt& cut : records.interrupted()) page->AddInterrupted(cut);
    station.AddView(*page);
  }
#ifdef _WIN32
  const std::string watching = "the serial ports the registry lists";
#else
  const std::string watching = std::to_string(options.folders.size()) + " folder(s)";
#endif
  output.Line("Station ready: " + options.image + " (SHA-256 " + report.reading.sha256 +
              "); watching " + watching + ". Ctrl-C ends.");
  output.Line("Records: " + records.path() +
              (records.lineDatabase().empty()
                   ? ""
                   : ", sent on to the line's database " + records.lineDatabase()));
  output.Json({{"event", "station_ready"},
               {"image", TextToUtf8(options.image)},
               {"sha256", report.reading.sha256},
               {"folders", options.folders},
               {"records", TextToUtf8(records.path())},
               {"line_database", records.lineDatabase().empty() ? nlohmann::ordered_json()
                                                                : nlohmann::ordered_json(TextToUtf8(
                                                                      records.lineDatabase()))}});

  StopRequests stop([&station] { station.RequestStop(); });
  const station::Totals totals = station.Run();
  if (page) page->Stop();
  const int code = stop.Signal() != 0 ? 128 + stop.Signal() : kExitOk;
  // What waits for the line's database gets a few more seconds; what is
  // left is said, and goes with the next run.
  if (const int64_t left = records.FinishSending(kLineSendAtEnd); left != 0) {
    const records::LineNotice unsent{records::LineNotice::Kind::Unsent, records.lineDatabase(), "",
                                     left};
    view.Notice(LineNoticeText(unsent, records.path()), LineNoticeJson(unsent, records.path()),
                true);
  }
  view.Finish(totals, code);
  return code;
}

}  // namespace kestrava::cli
