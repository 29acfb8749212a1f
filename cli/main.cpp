// kestrava-cli: the firmware update from a shell, for scripts, test benches
// and production lines. Argument parsing and dispatch only; the commands are
// in kestrava_cli_lib.
#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#ifdef _WIN32
#include "base/Utf16.h"
#endif
#include "cli/Commands.h"
#include "cli/ConsoleRefusal.h"
#include "cli/JobFile.h"
#include "cli/Output.h"
#include "cli/ProgressTerminal.h"
#include "kestrava/Version.h"
#include "page/PageServer.h"
#include "serial/BaudRates.h"
#include "serial/PortDiagnosis.h"
#include "station/SlotWatcher.h"

namespace {

using namespace kestrava;
using namespace kestrava::cli;

// The help speaks of the system it runs on: its port names, its ways of
// stopping a program.
#ifdef _WIN32
constexpr const char* kPort = "COM3";
constexpr const char* kOtherPort = "COM4";
#else
constexpr const char* kPort = "/dev/ttyUSB0";
constexpr const char* kOtherPort = "/dev/ttyUSB1";
#endif

std::string Examples() {
  const std::string port = kPort;
  const std::pair<const char*, std::string> examples[] = {
      {"List the serial ports", "kestrava-cli ports"},
      {"Check an image (no device needed)", "kestrava-cli check firmware.hex"},
      {"Show a device's firmware version and serial number", "kestrava-cli info -p " + port},
      {"Update it: start this, then reset or power the device so that it greets",
       "kestrava-cli update -p " + port + " firmware.hex"},
      {"Two devices at once, each given 20 s to greet",
       "kestrava-cli update --wait 20 -p " + port + " -p " + kOtherPort + " firmware.hex"},
      {"For a script, one JSON object per line",
       "kestrava-cli --json update -p " + port + " firmware.hex > update.jsonl"},
  };
  std::string text = "Examples:\n";
  for (const auto& [what, command] : examples) {
    text += std::string("  ") + what + ":\n    " + command + "\n";
  }
  return text;
}

constexpr const char* kExitCodes =
    "Exit codes:\n"
    "  0  success\n"
    "  1  the update failed: the device said no, did not answer, went away,\n"
    "     or did not come within --wait (info: no device, or it went away);\n"
    "     or a --record line could not be written\n"
    "  2  bad usage, or an image refused (no name, missing, too big, no data, damaged),\n"
    "     or a port that carries the system console (see --allow-console)\n"
    "  3  the port could not be opened\n"
    "  4  the records file stayed locked by another program past the wait (5 s):\n"
    "     nothing was done; try again\n"
#ifdef _WIN32
    "  130, 143  update, station: stopped by Ctrl-C (130), or by Ctrl-Break or the\n"
    "     console window closing (143); every port still running was cancelled\n"
#else
    "  130, 143, 129  update, station: stopped by Ctrl-C, SIGTERM or a hang-up (SIGHUP);\n"
    "     every port still running was cancelled\n"
#endif
    "  records --serial S --image-sha256 H: 0 the device has that image, 1 not\n"
    "With several --port, the highest code of them all.";

// What each command's help ends with: the main help has the exit codes.
constexpr const char* kSeeMainHelp = "Exit codes and more examples: kestrava-cli --help";

// --wait SECONDS: a number above 0; the greeting wait in whole milliseconds.
CLI::Validator WaitSeconds() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double seconds = 0;
        if (!CLI::detail::lexical_cast(text, seconds) || !std::isfinite(seconds) || seconds <= 0 ||
            seconds > 2e6) {
          return "must be a number of seconds above 0 (at most 2000000), not " + text;
        }
        return "";
      },
      "");
}

// The baud rates, "1200, 2400, ...", broken into lines of at most `width`
// characters.
std::string BaudRateList(std::size_t width) {
  std::string list;
  std::size_t line = 0;
  for (std::size_t i = 0; i < kBaudRates.size(); ++i) {
    const std::string rate = std::to_string(kBaudRates[i]) + (i + 1 < kBaudRates.size() ? "," : "");
    if (line > 0 && line + 1 + rate.size() > width) {
      list += "\n";
      line = 0;
    } else if (i > 0) {
      list += " ";
      ++line;
    }
    list += rate;
    line += rate.size();
  }
  return list;
}

// --baud BAUD: one of kBaudRates, and if not, what is wrong with it.
CLI::Validator BaudRate() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        int64_t baud = 0;
        const bool number = CLI::detail::lexical_cast(text, baud);
        if (number && std::find(kBaudRates.begin(), kBaudRates.end(), baud) != kBaudRates.end()) {
          return "";
        }
        return (number ? text + " is not one of the baud rates "
                       : text + " is not a number of baud; the rates are ") +
               BaudRateList(std::string::npos);
      },
      "");
}

// --port PORT: a name; an empty one would only fail to open.
CLI::Validator PortName() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return text.empty() ? std::string("a port name cannot be empty (e.g. ") + kPort + ")" : "";
      },
      "");
}

constexpr const char* kBaudHelp = "Line speed in baud (8 data bits, no parity, 1 stop bit):\n";

// --http [ADDR:]PORT
CLI::Validator ListenAddressCheck() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        page::ListenAddress address;
        if (page::ParseListenAddress(text, &address)) return "";
        return "must be PORT or ADDR:PORT (an IPv6 address in brackets: [::1]:8080), port 0 to "
               "65535, not " +
               text;
      },
      "[ADDR:]PORT");
}

// Whether --json is among the arguments (before a "--", after which every
// argument is a name).
// "SLOT=LABEL" pieces into the slot -> label table; the reason when one is
// no such piece, a slot is labelled twice, or a label is not a short line
// of text (at most 16 bytes, no control characters: it leads every line).
std::string ReadLabels(const std::vector<std::string>& pieces,
                       std::map<std::string, std::string>* labels) {
  constexpr std::size_t kLongest = 16;
  for (const std::string& piece : pieces) {
    const std::size_t equals = piece.rfind('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == piece.size()) {
      return "\"" + piece + "\" is not SLOT=LABEL";
    }
    const std::string slot = piece.substr(0, equals);
    const std::string label = piece.substr(equals + 1);
    const bool control = std::any_of(label.begin(), label.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (label.size() > kLongest || control) {
      return "the label \"" + label + "\" of " + slot + " is not a short text (at most " +
             std::to_string(kLongest) + " bytes, no control characters)";
    }
    if (!labels->emplace(slot, label).second) return "the slot " + slot + " is labelled twice";
  }
  return "";
}

bool AskedForJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return false;
    if (arg == "--json") return true;
  }
  return false;
}

int32_t ToMillis(double seconds) {
  return static_cast<int32_t>(std::ceil(seconds * 1000));
}

}  // namespace

static int Run(int argc, char** argv) {
  KeepOutputHarmless();
  CLI::App app{"Updates the firmware of devices on serial ports.", "kestrava-cli"};
  app.set_version_flag("--version", "kestrava-cli " KESTRAVA_VERSION);
  app.require_subcommand(1);
  app.fallthrough();  // --json, --quiet and --verbose work before or after the command

  bool json = false;
  bool quiet = false;
  app.add_flag("--json", json, "One JSON object per line: events, then the result");
  app.add_flag("-q,--quiet", quiet, "Print errors only (and what info, ports, check answer)");
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose,
               "update, info: every byte exchanged with the device, timed, in hex, on\n"
               "standard error (the greeting, the identity, each block and each reply)");
  const std::string baudHelp = kBaudHelp + BaudRateList(48);

  std::vector<std::string> ports;
  std::string image;
  double waitSeconds = 0;
  int32_t blockTimeoutMs = 0;
  CLI::App* update = app.add_subcommand(
      "update", "Send IMAGE to the device on each --port; several ports are updated at once");
  update
      ->add_option("-p,--port", ports,
                   std::string("Serial port, e.g. ") + kPort + " (repeat for more)")
      ->required()
      ->allow_extra_args(false)
      ->type_name("PORT")
      ->check(PortName());
  update->add_option("IMAGE", image, "Firmware image file")->required()->type_name("");
  update->add_option("--wait", waitSeconds, "Give up when no device greets within SECONDS")
      ->type_name("SECONDS")
      ->check(WaitSeconds());
  int32_t baud = kBaudRate;
  update->add_option("--baud", baud, baudHelp)
      ->capture_default_str()
      ->type_name("BAUD")
      ->check(BaudRate());
  std::string recordPath;
  update
      ->add_option("--record", recordPath,
                   "Append one JSON line per port and update to FILE (a production record)")
      ->type_name("FILE");
  std::string recordsPath;
  CLI::Option* recordsOption =
      update
          ->add_option("--records", recordsPath,
                       "Record each port's attempt in the records file FILE (the default file "
                       "when none is named: write --records=FILE or put it before IMAGE), or "
                       "in the default file and on to a postgresql:// URL")
          ->expected(0, 1)
          ->type_name("[FILE|URL]");
  std::string recordsLocal;
  update->add_option("--records-local", recordsLocal,
                     "With --records postgresql://...: the local records file (default: the "
                     "station's)");
  std::string stationName;
  update
      ->add_option("--station", stationName,
                   "The station's name in the records (default: host name)")
      ->type_name("NAME");
  std::string lot;
  update->add_option("--lot", lot, "The production lot in the records")->type_name("LOT");
  // Test-only: shortens the wait for each block's reply so that tests of a
  // silent device finish in seconds. Hidden from --help; never needed in use.
  update->add_option("--block-timeout-ms", blockTimeoutMs)->group("")->check(CLI::Range(1, 80000));
  bool allowConsole = false;
  constexpr const char* kAllowConsole =
      "Use a port even when it carries the system console (the kernel writes into that line)";
  update->add_flag("--allow-console", allowConsole, kAllowConsole);
  // Test-only: the kernel's list of active consoles read from FILE, so that
  // tests can make a pseudo-terminal the console. Hidden from --help.
  std::string consoleList;
  update->add_option("--console-list", consoleList)->group("");

  std::string checkImage;
  CLI::App* check =
      app.add_subcommand("check", "Load and check IMAGE as update would, without any device");
  check->add_option("IMAGE", checkImage, "Firmware image file")->required()->type_name("");

  CLI::App* list = app.add_subcommand("ports", "List the serial ports the system knows");

  std::string infoPort;
  double infoWait = 0;
  CLI::App* info = app.add_subcommand(
      "info", "Wait for the device's greeting, show its firmware version and serial number");
  info->add_option("-p,--port", infoPort, std::string("Serial port, e.g. ") + kPort)
      ->required()
      ->type_name("PORT")
      ->check(PortName());
  info->add_option("--wait", infoWait, "Give up when no device greets within SECONDS")
      ->type_name("SECONDS")
      ->check(WaitSeconds());
  int32_t infoBaud = kBaudRate;
  info->add_option("--baud", infoBaud, baudHelp)
      ->capture_default_str()
      ->type_name("BAUD")
      ->check(BaudRate());
  info->add_flag("--allow-console", allowConsole, kAllowConsole);
  info->add_option("--console-list", consoleList)->group("");

  RecordsOptions recordsQuery;
  CLI::App* records = app.add_subcommand(
      "records", "List the recorded update attempts, newest first, or their yield");
  records
      ->add_option("--records", recordsQuery.path,
                   "The records file (default: the station's), or a line's postgresql:// "
                   "database")
      ->type_name("FILE|URL");
  records->add_option("--serial", recordsQuery.serial, "Only the device with this serial number");
  records->add_option("--lot", recordsQuery.lot, "Only this lot");
  records->add_option("--station", recordsQuery.station, "Only this station");
  // Every name a result is recorded under: a misspelt one would list nothing.
  std::vector<std::string> resultNames = {"interrupted"};
  for (int r = static_cast<int>(UpdateResult::Succeeded);
       r <= static_cast<int>(UpdateResult::Cancelled); ++r) {
    resultNames.emplace_back(ResultName(static_cast<UpdateResult>(r)));
  }
  records
      ->add_option("--result", recordsQuery.result,
                   "Only this result (succeeded, interrupted, no-device, ...)")
      ->check(CLI::IsMember(resultNames));
  records->add_option("--since", recordsQuery.since, "Only attempts started at or after (UTC)");
  records->add_option("--until", recordsQuery.until, "Only attempts started before (UTC)");
  records->add_flag("--yield", recordsQuery.yield,
                    "Passed, failed and interrupted per station, lot and day; first-pass yield");
  records->add_flag("--csv", recordsQuery.csv, "Comma-separated values, for spreadsheets");
  records->add_option("--image-sha256", recordsQuery.imageSha256,
                      "With --serial: exit code 0 when that device has this image, 1 when not");

  StationOptions station;
  std::vector<std::string> stationLabels;  // SLOT=LABEL, made into station.labels
  double greetingWait = 10;
  CLI::App* stationCommand = app.add_subcommand(
      "station", "Flash every device that is plugged into a slot, by itself, until Ctrl-C");
  stationCommand->add_option("IMAGE", station.image, "Firmware image file (the approved release)")
      ->required()
      ->ignore_case();  // "image" in a job file
  stationCommand
      ->add_option("--sha256", station.sha256,
                   "The approved image's SHA-256: any other image is refused")
      ->required();
#ifdef _WIN32
  constexpr const char* kWatchHelp = "Not on Windows: the slots are the registry's serial ports";
#else
  constexpr const char* kWatchHelp =
      "Folder whose entries are the slots (repeatable; default /dev/serial/by-path)";
#endif
  stationCommand->add_option("--watch", station.folders, kWatchHelp)->allow_extra_args(false);
  stationCommand
      ->add_option("--greeting-wait", greetingWait,
                   "FAIL a device that does not greet within SECONDS")
      ->capture_default_str()
      ->check(WaitSeconds());
  stationCommand->add_option("--retries", station.retries, "Try a failed device again N times")
      ->capture_default_str()
      ->check(CLI::Range(0, 100));
  stationCommand->add_flag("--skip-flashed", station.skipFlashed,
                           "Leave alone a device the records show flashed with this image already");
  stationCommand->add_option("--baud", station.baud, baudHelp)
      ->capture_default_str()
      ->type_name("BAUD")
      ->check(BaudRate());
  stationCommand->add_option("--station", station.stationName,
                             "This station's name, told in every attempt's result");
  stationCommand->add_option("--lot", station.lot, "The production lot, told in every result");
  stationCommand
      ->add_option("--records", station.records,
                   "The records file (default: the station's), or a line's postgresql:// "
                   "database, sent on to from the local file")
      ->type_name("FILE|URL");
  stationCommand->add_option("--records-local", station.recordsLocal,
                             "With --records postgresql://...: the local records file (default: "
                             "the station's)");
  stationCommand
      ->add_option(
          "--http", station.http,
          "Serve the station's web page at [ADDR:]PORT (127.0.0.1 unless ADDR; port 0: any)")
      ->check(ListenAddressCheck());
  stationCommand->add_option("--label", stationLabels,
                             "SLOT=LABEL: the short label the operator reads for a slot, e.g. "
                             "A1 (repeatable; in a job file the table [labels])");
  stationCommand->add_option("--http-name", station.httpNames,
                             "A name the page answers to besides this machine's name, its "
                             "addresses and localhost (repeatable; e.g. station-3.line.example)");
  stationCommand->add_option("--block-timeout-ms", blockTimeoutMs)
      ->group("")
      ->check(CLI::Range(1, 80000));
  // On the main program, where CLI11 reads configuration files; its keys are
  // the station's options (JobFile.h).
  app.set_config("--job", "", "station: read its options from FILE (key = value lines)")
      ->type_name("FILE");
  app.config_formatter(JobFileFormat(app, "station"));

  // Each command's help ends with a pointer to the main help, where the
  // exit codes are, once.
  const auto commands = app.get_subcommands([](CLI::App* c) { return !c->get_name().empty(); });
  for (CLI::App* command : commands) command->footer(kSeeMainHelp);
  stationCommand->footer(
      std::string("--job FILE reads these options from a job file, one `key = value` a line\n"
                  "(image = \"fw.hex\", greeting-wait = 10, watch = [\"/dev/serial/by-path\"]);\n"
                  "a flag wins over the file, and a typo in it is an error FILE:LINE.\n") +
      kSeeMainHelp);
  update->footer(
      std::string("Start the update, then reset or power the device so that it greets.\n") +
      kSeeMainHelp);
  app.footer(Examples() + "\n" + kExitCodes);

  // A bare "kestrava-cli" asks how it is used.
  if (argc <= 1) {
    std::cerr << app.help();
    return kExitUsage;
  }

  try {
    app.parse(argc, argv);
    if (*stationCommand) {
#ifdef _WIN32
      // A folder's entries cannot be serial ports on Windows (there is no
      // device node to link to): the system's list is the only one.
      if (!station.folders.empty()) {
        throw CLI::ValidationError(
            "--watch",
            "not on Windows: the slots are the serial ports the registry lists "
            "(HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM), each named after its COM port");
      }
#endif
      if (station.folders.empty()) station.folders.push_back(station::kSystemSlots);
      if (const std::string refusal = ReadLabels(stationLabels, &station.labels);
          !refusal.empty()) {
        throw CLI::ValidationError("--label", refusal);
      }
#ifndef _WIN32
      for (const std::string& folder : station.folders) {
        if (const auto refusal = station::WatchRefusal(folder)) {
          throw CLI::ValidationError("--watch", *refusal);
        }
      }
#endif
    } else if (app.count("--job") > 0) {
      throw CLI::ValidationError("--job", "only the station command reads a job file");
    }
    if (*update && !recordsLocal.empty() && recordsOption->count() == 0) {
      throw CLI::ValidationError("--records-local",
                                 "names the local file beside a postgresql:// --records; give "
                                 "--records too");
    }
    if (*update) {
      // Two names of one device (a link and its target, "pts/2" and
      // "/dev/pts/2") would be two updates fighting over one port.
      std::map<std::string, std::string> seen;  // real path -> the name given first
      for (const std::string& port : ports) {
        const std::string real = RealPortPath(port);
        const auto [first, added] = seen.emplace(real, port);
        if (added) continue;
        throw CLI::ValidationError(
            "--port", first->second == port
                          ? port + " is given more than once"
                          : first->second + " and " + port + " are the same device (" + real + ")");
      }
    }
    if ((*update || *info) && !allowConsole) {
      ConsoleFiles files;
      if (!consoleList.empty()) files.active = consoleList;
      const std::string why = ConsoleRefusal(*update ? ports : std::vector{infoPort}, files);
      if (!why.empty()) throw CLI::ValidationError("--port", why);
    }
  } catch (const CLI::ParseError& e) {
    const std::vector<CLI::App*> parsed = app.get_subcommands();
    const std::string command = parsed.empty() ? "" : parsed.front()->get_name();
    std::string message = e.what();
    // A misspelt command would otherwise read "A subcommand is required".
    if (parsed.empty() && argc > 1 && argv[1][0] != '-') {
      message = std::string("unknown command: ") + argv[1] +
                " (commands: update, station, check, ports, info, records)";
      std::cerr << "kestrava-cli: " << message << "\n"
                << "Run with --help for more information.\n";
    } else if (app.exit(e) == 0) {
      return kExitOk;  // --help and --version end well
    }
    // Every usage error is exit code 2; a script that asked for JSON gets
    // its one result too. The flag may come after the error, so it is looked
    // for in the arguments themselves.
    if (AskedForJson(argc, argv)) {
      OutputOptions jsonOnly;
      jsonOnly.json = true;
      Output(std::cout, std::cerr, jsonOnly).Json(UsageErrorResult(command, message));
    }
    return kExitUsage;
  }

  OutputOptions outputOptions;
  outputOptions.json = json;
  outputOptions.quiet = quiet;
  outputOptions.verbose = verbose;
  outputOptions.progress = !quiet && PrepareProgressTerminal();
  outputOptions.tellClosedOutput = update->parsed();
  Output output(std::cout, std::cerr, outputOptions);

  if (*update) {
    UpdateOptions options;
    options.ports = ports;
    options.image = image;
    options.baud = baud;
    options.recordPath = recordPath;
    if (recordsOption->count() > 0) options.recordsPath = recordsPath;
    options.recordsLocal = recordsLocal;
    options.station = stationName;
    options.lot = lot;
    if (waitSeconds > 0) options.timings.greetingLimitMs = ToMillis(waitSeconds);
    if (blockTimeoutMs > 0) options.timings.blockTimeoutMs = blockTimeoutMs;
    return RunUpdate(options, output);
  }
  if (*stationCommand) {
    station.timings.greetingLimitMs = ToMillis(greetingWait);
    if (blockTimeoutMs > 0) station.timings.blockTimeoutMs = blockTimeoutMs;
    return RunStation(station, output);
  }
  if (*check) return RunCheck(checkImage, output);
  if (*records) return RunRecords(recordsQuery, output);
  if (*list) {
    try {
      return RunPorts(output);
    } catch (const std::exception& e) {
      // The system's port list can refuse to be read (a registry value that
      // is not text, on Windows): say so instead of dying on it.
      std::cerr << "kestrava-cli: cannot list the serial ports: " << e.what() << "\n";
      return kExitUpdateFailed;
    }
  }
  InfoOptions options;
  options.port = infoPort;
  options.baud = infoBaud;
  if (infoWait > 0) options.timings.greetingLimitMs = ToMillis(infoWait);
  return RunInfo(options, output);
}

#ifdef _WIN32
// The program's text leaves it in UTF-8 (a name such as C:\Prüfung\fw €.hex
// among it): a console shows that only while its output code page is UTF-8.
// It is set so for the run and given back as it was at the end; into pipes
// and files the text goes in UTF-8 either way.
class Utf8Console {
 public:
  Utf8Console() : saved_(GetConsoleOutputCP()) {
    if (saved_ != 0 && saved_ != CP_UTF8 && !SetConsoleOutputCP(CP_UTF8)) saved_ = 0;
  }
  ~Utf8Console() {
    if (saved_ != 0 && saved_ != CP_UTF8) SetConsoleOutputCP(saved_);
  }
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

 private:
  UINT saved_;  // 0: no console
};

// A plain main gets its arguments in the ANSI code page, where a path such as
// C:\Prüfung\fw €.hex may arrive with "?" in it: wmain takes them as UTF-16,
// and everything inside works in UTF-8.
int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(kestrava::Utf8FromWide(wargv[i]));
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const Utf8Console console;
  return Run(argc, argv.data());
}
#else
int main(int argc, char** argv) {
  return Run(argc, argv);
}
#endif
