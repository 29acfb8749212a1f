// kestrava-devsim: a simulated device on a pseudo-terminal, for trying the
// updater by hand. Prints "Port: <path>" first, then one line per session.
// With --fleet, many devices that come and go (FleetMain.h).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "kestrava/Version.h"
#include "sim/DeviceSimulator.h"
#include "sim/FleetMain.h"

namespace {

using kestrava::sim::DeviceSimulator;
using kestrava::sim::Script;
using kestrava::sim::SessionSummary;

constexpr const char* kFooter =
    "Blocks are counted from 0, in the order of the image, as the device numbers them:\n"
    "kestrava-cli counts from 1, so its block N is block N-1 here. A block sent again\n"
    "after a negative reply keeps its number.\n"
    "With --fleet FOLDER: many devices that arrive in FOLDER and leave it on a\n"
    "schedule (kestrava-devsim --fleet FOLDER --help).";

// --nak BLOCK:COUNT, both whole numbers of 0 or more.
CLI::Validator NakSpec() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const auto colon = text.find(':');
        int block = 0;
        int count = 0;
        if (colon == std::string::npos ||
            !CLI::detail::lexical_cast(text.substr(0, colon), block) ||
            !CLI::detail::lexical_cast(text.substr(colon + 1), count) || block < 0 || count < 0) {
          return "must be BLOCK:COUNT with whole numbers of 0 or more, not " + text;
        }
        return "";
      },
      "");
}

// The check without its name in the help text: the option's own name says enough.
CLI::Validator Unnamed(CLI::Validator validator) {
  validator.description("");
  return validator;
}

struct Options {
  Script script;
  std::string link;
};

// Says so when `text` will not fit its field of the identity record.
void WarnIfCut(const char* option, const std::string& text, std::size_t width) {
  if (text.size() <= width) return;
  std::cerr << "kestrava-devsim: warning: " << option << " \"" << text << "\" is cut to " << width
            << " characters, the width of its field in the identity record: \""
            << text.substr(0, width) << "\"\n";
}

// The exit code when the program should end now (help, version, bad usage).
std::optional<int> ParseOptions(int argc, char** argv, Options& options) {
  Script& s = options.script;
  CLI::App app{
      "A simulated device on a pseudo-terminal, for trying the updater by hand.\n"
      "Prints \"Port: <path>\" first, then one line per session.",
      "kestrava-devsim"};
  app.set_version_flag("--version", "kestrava-devsim " KESTRAVA_VERSION);
  app.footer(kFooter);
  std::vector<std::string> naks;
  std::string nakByte;
  app.add_option("--version-string", s.version,
                 "Firmware version in the identity record, 5 characters (default 3.0.1)")
      ->type_name("V");
  app.add_option("--serial", s.serial,
                 "Serial number in the identity record, 8 characters (default KV000001)")
      ->type_name("S");
  app.add_option("--noise", s.noiseBytes, "Send N noise bytes before the greeting")
      ->check(Unnamed(CLI::NonNegativeNumber))
      ->type_name("N");
  app.add_flag(
      "--no-greeting", [&s](std::int64_t) { s.greet = false; }, "Never greet (and never answer)");
  app.add_option("--nak", naks, "Answer block BLOCK negatively COUNT times first (repeatable)")
      ->check(NakSpec())
      ->type_name("BLOCK:COUNT");
  app.add_option("--nak-byte", nakByte, "The negative reply byte, in hex (default 00)")
      ->type_name("HEX");
  app.add_option("--silent-at", s.silentAt, "Never answer block BLOCK")
      ->check(Unnamed(CLI::NonNegativeNumber))
      ->type_name("BLOCK");
  app.add_option("--stop-reading-at", s.stopReadingAt, "Stop reading when block BLOCK begins")
      ->check(Unnamed(CLI::NonNegativeNumber))
      ->type_name("BLOCK");
  app.add_option("--reply-delay", s.replyDelayMs, "Wait MS milliseconds before each reply")
      ->check(Unnamed(CLI::NonNegativeNumber))
      ->type_name("MS");
  app.add_option("--hangup-at-block", s.hangupAtBlock, "Hang up after receiving block BLOCK")
      ->check(Unnamed(CLI::NonNegativeNumber))
      ->type_name("BLOCK");
  app.add_option("--baud", s.baud, "Take 10 bits of time per byte at N baud")
      ->check(Unnamed(CLI::PositiveNumber))
      ->type_name("N");
  app.add_option("--link", options.link, "Make PATH a symbolic link to the port while running")
      ->type_name("PATH");
  app.add_flag("--ctty", s.controllingTerminal,
               "Take the port as this program's controlling terminal, in a session of its own "
               "(for hosts under wine)");
  app.add_flag(
      "--once", [&s](std::int64_t) { s.serveAgain = false; }, "Serve one session, then exit");
  try {
    app.parse(argc, argv);
    for (const std::string& nak : naks) {
      const auto colon = nak.find(':');
      s.naks[std::stoi(nak.substr(0, colon))] = std::stoi(nak.substr(colon + 1));
    }
    if (!nakByte.empty()) {
      std::size_t used = 0;
      int byte = -1;
      try {
        byte = std::stoi(nakByte, &used, 16);
      } catch (const std::exception&) {
      }
      if (used != nakByte.size() || byte < 0 || byte > 0xFF) {
        throw CLI::ValidationError("--nak-byte",
                                   "must be a byte in hex (00 to FF), not " + nakByte);
      }
      s.nakByte = static_cast<uint8_t>(byte);
    }
    if (app.count("--link") > 0 && options.link.empty()) {
      throw CLI::ValidationError("--link", "needs a path");
    }
  } catch (const CLI::ParseError& e) {
    // --help and --version end well; every usage error is exit code 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  WarnIfCut("--version-string", s.version, 5);
  WarnIfCut("--serial", s.serial, 8);
  return std::nullopt;
}

// Points `link` at `target`, replacing an older symbolic link but nothing else.
bool MakeLink(const std::string& link, const std::string& target) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::symlink(target.c_str(), link.c_str()) == 0) return true;
    if (errno != EEXIST) break;
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0) continue;  // gone meanwhile: try again
    if (!S_ISLNK(st.st_mode)) {
      std::cerr << "kestrava-devsim: " << link << " exists and is not a symbolic link\n";
      return false;
    }
    if (::unlink(link.c_str()) != 0) break;
  }
  std::cerr << "kestrava-devsim: cannot create " << link << ": " << std::strerror(errno) << "\n";
  return false;
}

// Removes `link` only if it still points at `target`.
void RemoveLink(const std::string& link, const std::string& target) {
  char buffer[4096];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n >= 0 && std::string(buffer, static_cast<std::size_t>(n)) == target) {
    ::unlink(link.c_str());
  }
}

void PrintSession(int number, const SessionSummary& s) {
  std::cout << "Session " << number << ": ";
  if (!s.greeted) std::cout << "not greeted, ";
  std::cout << s.blocksAcknowledged << " blocks acknowledged, " << s.imageBytes << " image bytes, "
            << s.bytesReceived << " bytes received, "
            << (s.hungUp ? "device hung up" : "host closed the port") << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (kestrava::sim::AsksForFleet(argc, argv)) return kestrava::sim::FleetMain(argc, argv);
  Options options;
  if (const auto exitCode = ParseOptions(argc, argv, options)) return *exitCode;

  // Signals are taken with sigtimedwait below; blocked before the device
  // thread starts so that it inherits the mask and never gets them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  if (options.script.controllingTerminal) {
    // Our own hang-up of the port sends SIGHUP to us, the terminal's
    // controlling process: it must not end the program before the session
    // line is out.
    signal(SIGHUP, SIG_IGN);
    sigdelset(&stopSignals, SIGHUP);
  }

  const bool once = !options.script.serveAgain;
  DeviceSimulator device(options.script);
  std::string error;
  if (!device.Start(&error)) {
    std::cerr << "kestrava-devsim: " << error << "\n";
    return 1;
  }
  const std::string port = device.PortPath();
  if (!options.link.empty() && !MakeLink(options.link, port)) return 1;
  std::cout << "Port: " << port << std::endl;

  std::size_t printed = 0;
  const timespec tick{0, 50'000'000};
  for (;;) {
    const auto ended = device.EndedSessions();
    for (; printed < ended.size(); ++printed) {
      PrintSession(static_cast<int>(printed) + 1, ended[printed]);
    }
    // After a hang-up the port is gone; with --once one session is all.
    if (!ended.empty() && (once || ended.back().hungUp)) break;
    const int signal = sigtimedwait(&stopSignals, nullptr, &tick);
    if (signal > 0) break;
    if (signal < 0 && errno != EAGAIN && errno != EINTR) break;
  }

  if (!options.link.empty()) RemoveLink(options.link, port);
  return 0;
}
