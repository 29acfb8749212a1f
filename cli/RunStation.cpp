// kestrava-cli station: the image is loaded and checked once and must be the
// approved one (its SHA-256) before any port is opened; then the station
// flashes every device that arrives in a watched folder until Ctrl-C or
// SIGTERM, which cancel every running attempt and end with the totals.
#include <algorithm>
#include <cctype>
#include <iostream>

#include "cli/Commands.h"
#include "cli/ImageReport.h"
#include "cli/ProgressTerminal.h"
#include "cli/SafeText.h"
#include "cli/StationOutput.h"
#include "cli/StationPage.h"
#include "cli/StopRequests.h"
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

// Serves the page at `http` (validated already) and says where.
bool StartPage(const std::string& http, const StationLabels& labels, Output& output,
               std::unique_ptr<StationPage>& page) {
  page::ListenAddress address;
  page::ParseListenAddress(http, &address);
  page = std::make_unique<StationPage>(labels);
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

  station::StationSettings settings;
  settings.imagePath = options.image;
  settings.baud = options.baud;
  settings.timings = options.timings;
  settings.retries = options.retries;
  settings.skipFlashed = options.skipFlashed;
  station::Station station(settings, *image, view);
  for (const std::string& folder : options.folders) {
    std::string error;
    if (!station.Watch(folder, &error)) return Refuse(output, "--watch: " + error);
  }
  std::unique_ptr<StationPage> page;
  if (!options.http.empty() && !StartPage(options.http, labels, output, page)) {
    return Refuse(output, "--http " + options.http + ": the page cannot be served");
  }
  if (page) station.AddView(*page);
#ifdef _WIN32
  const std::string watching = "the serial ports the registry lists";
#else
  const std::string watching = std::to_string(options.folders.size()) + " folder(s)";
#endif
  output.Line("Station ready: " + options.image + " (SHA-256 " + report.reading.sha256 +
              "); watching " + watching + ". Ctrl-C ends.");
  output.Json({{"event", "station_ready"},
               {"image", TextToUtf8(options.image)},
               {"sha256", report.reading.sha256},
               {"folders", options.folders}});

  StopRequests stop([&station] { station.RequestStop(); });
  const station::Totals totals = station.Run();
  if (page) page->Stop();
  const int code = stop.Signal() != 0 ? 128 + stop.Signal() : kExitOk;
  view.Finish(totals, code);
  return code;
}

}  // namespace kestrava::cli
