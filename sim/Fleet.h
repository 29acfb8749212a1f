// Simulated devices that come and go: each arrives in a folder as a symbolic
// link to its own pseudo-terminal (as udev links a USB serial adapter into
// /dev/serial/by-path), and leaves again, the link first, then the line hangs
// up, on a schedule. For trying, testing and measuring a station without
// hardware: kestrava-devsim --fleet.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "sim/DeviceSimulator.h"

namespace kestrava::sim {

struct FleetDevice {
  std::string slot;        // the link's name in the folder
  Script script;           // its serial number, version and fault
  int arriveMs = 0;        // after the fleet started
  int leaveAfterMs = -1;   // >= 0: leaves this long after it arrived, whatever it is doing
  int stayMs = 0;          // >= 0: leaves this long after the host has closed the port (or
                           // the device hung up); -1: stays
  int rounds = 1;          // arrives this many times, each time a new device
  int againAfterMs = 200;  // between leaving and arriving again
};

// One line per arrival and departure, for the program to print.
struct FleetReport {
  std::string slot;
  std::string serial;
  bool arrived = true;  // false: left
  std::string port;     // the pseudo-terminal
  // On leaving: what the device saw.
  int sessions = 0;
  int blocksAcknowledged = 0;
  std::vector<uint8_t> accepted;  // the image bytes it acknowledged, in order
};

class Fleet {
 public:
  Fleet(std::string folder, std::vector<FleetDevice> devices);

  // Runs the schedule until every device has left for the last time (a
  // device that stays keeps it running) or Stop. False with `error` when a
  // device cannot be made.
  bool Run(const std::function<void(const FleetReport&)>& report, std::string* error);

  // From any thread: every device leaves, and Run returns.
  void Stop() { stop_ = true; }

 private:
  std::string folder_;
  std::vector<FleetDevice> devices_;
  std::atomic<bool> stop_{false};
};

}  // namespace kestrava::sim
