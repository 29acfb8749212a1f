/*
 * Runs a group of simulated devices described on the command line and prints a line whenever one
 * arrives or leaves. AsksForFleet is the cheap test made before any parsing; FleetMain then parses
 * the options, builds one FleetDevice per requested device from shared defaults, and lets
 * ApplyDeviceItems overwrite them with that device's own KEY=VALUE items. The finished list goes
 * to a Fleet, whose Run delivers the reports printed here. SIGINT and SIGTERM reach the running
 * Fleet through a global pointer that is set only around the run.
 */
#include "sim/FleetMain.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "image/Sha256.h"
#include "sim/Fleet.h"

namespace kestrava::sim {
namespace {

// The keys here must stay in step with the chain in ApplyDeviceItems. The defaults for version and
// again-after are only quoted: no code here sets them, they come from the device structures.
constexpr const char* kDeviceHelp =
    "A --device is a list of KEY=VALUE, separated by commas:\n"
    "  slot=NAME        the link's name in the folder (default dev-N)\n"
    "  serial=S         serial number (default KV + 6 digits, counting from --serial-from)\n"
    "  version=V        firmware version (default 3.0.1)\n"
    "  at=MS            arrives MS after the start (default: as --every spaces them)\n"
    "  stay=MS          leaves MS after the host closed the port; -1: stays (default --stay)\n"
    "  leave-after=MS   leaves MS after arriving, whatever it is doing\n"
    "  rounds=N         arrives N times, each time afresh (default --rounds)\n"
    "  again-after=MS   between leaving and arriving again (default 200)\n"
    "  no-greeting      never greets\n"
    "  greet-after=MS   greets MS after the host opened the port\n"
    "  hangup-at=BLOCK  hangs up after receiving block BLOCK (from 0)\n"
    "  nak=BLOCK:COUNT  answers block BLOCK negatively COUNT times first\n"
    "  silent-at=BLOCK  never answers block BLOCK\n"
    "  reply-delay=MS   waits MS before each reply\n"
    "Each device prints \"arrived SLOT SERIAL PORT\" and \"left SLOT SERIAL sessions=N\n"
    "blocks=N bytes=N sha256=HEX\" (of the image bytes it acknowledged).";

// A signal handler receives no context argument, so the running fleet has to be reachable from a
// global. Null means there is nothing to stop.
std::atomic<Fleet*> gFleet{nullptr};

void OnSignal(int) {
  if (Fleet* fleet = gFleet.load()) fleet->Stop();
}

// Pads to six digits, so 42 gives KV000042; a larger number is not cut but lengthens the text,
// 1000000 giving KV1000000.
std::string SerialNumber(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "KV%06d", n);
  return text;
}

// Throws a ValidationError, which is a ParseError, so the catch in FleetMain reports a bad number
// like any other usage error. Negative numbers pass, as stay=-1 needs.
int Number(const std::string& key, const std::string& value) {
  int n = 0;
  if (!CLI::detail::lexical_cast(value, n)) {
    throw CLI::ValidationError("--device", key + " must be a whole number, not " + value);
  }
  return n;
}

// Applies one --device ITEMS to `device`.
void ApplyDeviceItems(const std::string& items, FleetDevice& device) {
  std::size_t start = 0;
  // Empty items are skipped, so doubled or trailing commas do no harm. For "slot=a,,rounds=2" (16
  // characters) the items end at 6, 7 and 16; start then becomes 17 and the loop ends. A key given
  // twice keeps its last value.
  while (start <= items.size()) {
    std::size_t end = items.find(',', start);
    if (end == std::string::npos) end = items.size();
    const std::string item = items.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    const std::string key = item.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    Script& s = device.script;
    if (key == "slot") {
      device.slot = value;
    } else if (key == "serial") {
      s.serial = value;
    } else if (key == "version") {
      s.version = value;
    } else if (key == "at") {
      device.arriveMs = Number(key, value);
    } else if (key == "stay") {
      device.stayMs = Number(key, value);
    } else if (key == "leave-after") {
      device.leaveAfterMs = Number(key, value);
    } else if (key == "rounds") {
      device.rounds = Number(key, value);
    } else if (key == "again-after") {
      device.againAfterMs = Number(key, value);
    } else if (key == "no-greeting") {
      s.greet = false;
    } else if (key == "greet-after") {
      s.greetDelayMs = Number(key, value);
    } else if (key == "hangup-at") {
      s.hangupAtBlock = Number(key, value);
    } else if (key == "silent-at") {
      s.silentAt = Number(key, value);
    } else if (key == "reply-delay") {
      s.replyDelayMs = Number(key, value);
    } else if (key == "nak" && value.find(':') != std::string::npos) {
      const std::size_t colon = value.find(':');
      s.naks[Number(key, value.substr(0, colon))] = Number(key, value.substr(colon + 1));
    } else {
      throw CLI::ValidationError("--device", "unknown item " + item + " in " + items);
    }
  }
}

std::string Sha256Of(const std::vector<uint8_t>& bytes) {
  Sha256 sha;
  // An empty vector's data() may be null, which memcpy must not be given.
  if (!bytes.empty()) sha.Update(bytes.data(), bytes.size());
  return sha.HexDigest();
}

}  // namespace

bool AsksForFleet(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The "=" in the prefix keeps a longer option name that merely begins with --fleet from
    // matching.
    if (arg == "--fleet" || arg.starts_with("--fleet=")) return true;
  }
  return false;
}

int FleetMain(int argc, char** argv) {
  CLI::App app{"Simulated devices that arrive in and leave FOLDER on a schedule.",
               "kestrava-devsim --fleet"};
  app.footer(kDeviceHelp);
  std::string folder;
  std::vector<std::string> described;
  int count = 0;
  int every = 0;
  int serialFrom = 1;
  int stay = 200;
  int rounds = 1;
  app.add_option("--fleet", folder, "The folder the devices arrive in")
      ->required()
      ->check(CLI::ExistingDirectory);
  app.add_option("--device", described, "One device (repeatable; see below)");
  app.add_option("--count", count, "N more devices with the defaults")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--every", every, "MS between one arrival and the next")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--serial-from", serialFrom, "The first default serial number's digits")
      ->check(CLI::NonNegativeNumber);
  // No range check, unlike its neighbours, because -1 is a valid value here.
  app.add_option("--stay", stay, "Default: leave MS after the host closed the port; -1 stays");
  app.add_option("--rounds", rounds, "Default: each device arrives N times")
      ->check(CLI::PositiveNumber);
  std::vector<FleetDevice> devices;
  try {
    app.parse(argc, argv);
    const int n = static_cast<int>(described.size()) + count;
    // Described devices come first, then the plain ones, all numbered in one sequence. Two
    // --device options with --count 3 and --every 100 make dev-1 to dev-5, the last arriving at
    // 400 ms. A device that overrides its serial or arrival time still uses up its place in the
    // sequence.
    for (int i = 0; i < n; ++i) {
      FleetDevice& d = devices.emplace_back();
      d.slot = "dev-" + std::to_string(i + 1);
      d.script.serial = SerialNumber(serialFrom + i);
      d.arriveMs = i * every;
      d.stayMs = stay;
      d.rounds = rounds;
      // Must follow the defaults above, which would otherwise overwrite the device's own items.
      if (i < static_cast<int>(described.size())) ApplyDeviceItems(described[i], d);
    }
  } catch (const CLI::ParseError& e) {
    // Help counts as success; CLI11's various error codes all become 2, which keeps them apart
    // from the 1 of a failed run.
    return app.exit(e) == 0 ? 0 : 2;
  }

  Fleet fleet(folder, devices);
  // Set before the handlers are installed, so the first signal they catch already finds the fleet.
  gFleet = &fleet;
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::string error;
  const bool ran = fleet.Run(
      [](const FleetReport& r) {
        if (r.arrived) {
          std::cout << "arrived " << r.slot << " " << r.serial << " " << r.port << std::endl;
        } else {
          // The byte count and the digest are both taken from r.accepted, so they describe the
          // same data.
          std::cout << "left " << r.slot << " " << r.serial << " sessions=" << r.sessions
                    << " blocks=" << r.blocksAcknowledged << " bytes=" << r.accepted.size()
                    << " sha256=" << Sha256Of(r.accepted) << std::endl;
        }
      },
      &error);
  // Cleared while the fleet still exists: the handlers stay installed, and a late signal must not
  // reach a destroyed object.
  gFleet = nullptr;
  if (!ran) {
    std::cerr << "kestrava-devsim: " << error << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kestrava::sim
