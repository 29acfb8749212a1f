// kestrava-cli: the firmware update from a shell, for scripts, test benches
// and production lines. Argument parsing and dispatch only; the commands are
// in kestrava_cli_lib.
#include <cmath>
#include <exception>
#include <iostream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#ifdef _WIN32
#include "base/Utf16.h"
#endif
#include "cli/Commands.h"
#include "cli/Output.h"
#include "cli/ProgressTerminal.h"
#include "kestrava/Version.h"
#include "serial/PortDiagnosis.h"

namespace {

using namespace kestrava;
using namespace kestrava::cli;

constexpr const char* kExitCodes =
    "Exit codes:\n"
    "  0  success\n"
    "  1  the update failed: the device said no, did not answer, went away,\n"
    "     or did not come within --wait (info: no device, or it went away)\n"
    "  2  bad usage, or an image refused (no name, missing, too big, no data, damaged)\n"
    "  3  the port could not be opened\n"
    "With several --port, the highest code of them all.";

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
      "SECONDS>0");
}

int32_t ToMillis(double seconds) {
  return static_cast<int32_t>(std::ceil(seconds * 1000));
}

}  // namespace

static int Run(int argc, char** argv) {
  CLI::App app{"Updates the firmware of devices on serial ports.", "kestrava-cli"};
  app.set_version_flag("--version", "kestrava-cli " KESTRAVA_VERSION);
  app.require_subcommand(1);
  app.fallthrough();  // --json and --quiet work before or after the command
  app.footer(kExitCodes);

  bool json = false;
  bool quiet = false;
  app.add_flag("--json", json, "One JSON object per line: events, then the result");
  app.add_flag("-q,--quiet", quiet, "Print errors only (and what info, ports, check answer)");

  std::vector<std::string> ports;
  std::string image;
  double waitSeconds = 0;
  int32_t blockTimeoutMs = 0;
  CLI::App* update = app.add_subcommand(
      "update", "Send IMAGE to the device on each --port; several ports are updated at once");
  update->add_option("-p,--port", ports, "Serial port, e.g. /dev/ttyUSB0 (repeat for more)")
      ->required()
      ->allow_extra_args(false);
  update->add_option("IMAGE", image, "Firmware image file")->required();
  update->add_option("--wait", waitSeconds, "Give up when no device greets within SECONDS")
      ->check(WaitSeconds());
  // Test-only: shortens the wait for each block's reply so that tests of a
  // silent device finish in seconds. Hidden from --help; never needed in use.
  update->add_option("--block-timeout-ms", blockTimeoutMs)->group("")->check(CLI::Range(1, 80000));

  std::string checkImage;
  CLI::App* check =
      app.add_subcommand("check", "Load and check IMAGE as update would, without any device");
  check->add_option("IMAGE", checkImage, "Firmware image file")->required();

  CLI::App* list = app.add_subcommand("ports", "List the serial ports the system knows");

  std::string infoPort;
  double infoWait = 0;
  CLI::App* info = app.add_subcommand(
      "info", "Wait for the device's greeting, show its firmware version and serial number");
  info->add_option("-p,--port", infoPort, "Serial port, e.g. /dev/ttyUSB0")->required();
  info->add_option("--wait", infoWait, "Give up when no device greets within SECONDS")
      ->check(WaitSeconds());

  try {
    app.parse(argc, argv);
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
  } catch (const CLI::ParseError& e) {
    // A misspelt command would otherwise read "A subcommand is required".
    if (app.get_subcommands().empty() && argc > 1 && argv[1][0] != '-') {
      std::cerr << "kestrava-cli: unknown command: " << argv[1]
                << " (commands: update, check, ports, info)\n"
                << "Run with --help for more information.\n";
      return kExitUsage;
    }
    // --help and --version end well; every usage error is exit code 2.
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }

  OutputOptions outputOptions;
  outputOptions.json = json;
  outputOptions.quiet = quiet;
  outputOptions.progress = !quiet && PrepareProgressTerminal();
  Output output(std::cout, std::cerr, outputOptions);

  if (*update) {
    UpdateOptions options;
    options.ports = ports;
    options.image = image;
    if (waitSeconds > 0) options.timings.greetingLimitMs = ToMillis(waitSeconds);
    if (blockTimeoutMs > 0) options.timings.blockTimeoutMs = blockTimeoutMs;
    return RunUpdate(options, output);
  }
  if (*check) return RunCheck(checkImage, output);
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
  if (infoWait > 0) options.timings.greetingLimitMs = ToMillis(infoWait);
  return RunInfo(options, output);
}

#ifdef _WIN32
// A plain main gets its arguments in the ANSI code page, where a path such as
// C:\Prüfung\fw €.hex may arrive with "?" in it: wmain takes them as UTF-16,
// and everything inside works in UTF-8.
int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(kestrava::Utf8FromWide(wargv[i]));
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return Run(argc, argv.data());
}
#else
int main(int argc, char** argv) {
  return Run(argc, argv);
}
#endif
