// The commands of kestrava-cli, callable without the argument parser.
// Each returns the program's exit code.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/Output.h"
#include "update/UpdateResult.h"
#include "update/UpdateState.h"

namespace kestrava::cli {

// The JSON result that ends a run refused for its usage: exit_code 2, the
// result "usage-error" and the message; `command` null when "" (none was
// recognised).
nlohmann::ordered_json UsageErrorResult(const std::string& command, const std::string& message);
// A run of `command` that cannot begin because its records cannot be used:
// `message` on standard error and as the JSON result, which is
// "records-busy" with exit code 4 when the file was `busy` past the wait
// (try again), else UsageErrorResult's. Returns the exit code.
int RefuseRecords(Output& output, const std::string& command, const std::string& message,
                  bool busy);

struct UpdateOptions {
  std::vector<std::string> ports;  // one update each, all at once
  std::string image;
  int32_t baud = kBaudRate;
  UpdateTimings timings;   // greetingLimitMs from --wait; the rest default
  std::string recordPath;  // --record: "" for none
  // --records: the records file, "" for the default one, or a line's
  // postgresql:// database; none when absent.
  std::optional<std::string> recordsPath;
  std::string recordsLocal;  // --records-local: the file beside a database; "" the default
  std::string station;       // the attempts' station name (the host's name when "")
  std::string lot;
};

// Checks the image first: a refused image ends the run before any port is
// opened. Then one update per port, all at once.
int RunUpdate(const UpdateOptions& options, Output& output);

struct StationOptions {
  std::string image;
  std::string sha256;                // the approved image's; the station refuses any other
  std::vector<std::string> folders;  // watched: each entry is a slot
  int32_t baud = kBaudRate;
  UpdateTimings timings;  // greetingLimitMs from --greeting-wait
  int retries = 0;
  bool skipFlashed = false;
  std::string stationName;  // told in each attempt's result (the host's name when "")
  std::string lot;
  std::string records;       // --records: "" the default file, a FILE or a postgresql:// URL
  std::string recordsLocal;  // --records-local: the file beside a database; "" the default
  std::string http;          // --http [ADDR:]PORT: the web page's address, "" for none
  std::vector<std::string> httpNames;  // --http-name: names the page answers to, beyond its own
  std::map<std::string, std::string> labels;  // --label / [labels]: slot name -> its label
};

// Runs until Ctrl-C or SIGTERM: 130 or 143 then. Refuses to start (2) when
// the image is refused or is not the approved one, a folder cannot be
// watched, or the records cannot be opened.
int RunStation(const StationOptions& options, Output& output);

int RunCheck(const std::string& image, Output& output);

int RunPorts(Output& output);

struct InfoOptions {
  std::string port;
  int32_t baud = kBaudRate;
  UpdateTimings timings;
};

int RunInfo(const InfoOptions& options, Output& output);

struct RecordsOptions {
  std::string path;  // "" for the default file; or a line's postgresql:// database
  std::optional<std::string> serial;
  std::string lot, station, result;
  std::string since, until;  // UTC date or time as text; "" for no bound
  std::string imageSha256;   // with serial: the exit code tells whether it has that image
  bool yield = false;
  bool csv = false;
};

// Lists the recorded attempts, newest first; or their yield per station,
// lot and day; or, with imageSha256, answers by exit code (0 yes, 1 no)
// whether the device `serial` was updated with that image.
int RunRecords(const RecordsOptions& options, Output& output);

}  // namespace kestrava::cli
