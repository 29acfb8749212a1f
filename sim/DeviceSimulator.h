// A simulated device on a pseudo-terminal: it plays the device side of the
// update protocol (greeting, identity record, block replies) with scripted
// faults, and records every byte the host sent. Tests run it in-process on a
// thread of its own; kestrava-devsim runs it as a program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "update/Protocol.h"

namespace kestrava::sim {

// What the device does. Block numbers count blocks of the image from 0: a
// block that is sent again after a negative reply keeps its number.
struct Script {
  std::string version = "3.0.1";    // identity bytes 11..15 (padded/cut to 5)
  std::string serial = "KV000001";  // identity bytes 21..28 (padded/cut to 8)

  std::size_t noiseBytes = 0;    // bytes other than the greeting sent before the greeting
  bool greet = true;             // false: never greets (and never answers)
  int greetDelayMs = 0;          // wait after the host opened the port, then greet
  int identityBytes = 29;        // fewer: a short identity record, then blocks as usual
  int identityChunkDelayMs = 0;  // > 0: identity sent byte by byte with this gap

  std::map<int, int> naks;  // block -> negative replies before the acknowledgement
  uint8_t nakByte = 0x00;   // the byte sent as a negative reply (the greeting byte is one too)
  int silentAt = -1;        // never answers this block (keeps reading)
  int stopReadingAt = -1;   // stops reading when this block begins
  int replyDelayMs = 0;     // delay before each reply

  // Hang-ups (the master side is closed, as if the device were unplugged).
  int hangupAfterBytes = -1;          // after receiving this many bytes in all (mid-block),
                                      // counting from when the host opened the port
  int hangupAtBlock = -1;             // after receiving this block whole, before replying
  bool hangupBeforeGreeting = false;  // shortly after the host opened the port (once it
                                      // could set it up), before the greeting
  int hangupInIdentityAfter = -1;     // after sending this many identity bytes (and a
                                      // short pause for the host to read them)

  int baud = 0;            // > 0: bytes take 10 bits each at this rate, both directions
  bool serveAgain = true;  // serve the next session after the host closed the port

  // The pseudo-terminal becomes the controlling terminal of this process, in
  // a session of its own (kestrava-devsim --ctty). A program that opens the
  // port without O_NOCTTY from a session that has no terminal, as wine's
  // server does, would otherwise take it as its own and get its hang-up.
  bool controllingTerminal = false;
};

// The identity record the device sends after its greeting; a short one
// (identityBytes < kIdentitySize) is the start of it.
IdentityRecord IdentityRecordOf(const Script& script);

// One block as the device received it.
struct ReceivedBlock {
  int number = 0;              // block number (see Script)
  std::vector<uint8_t> bytes;  // length bytes and payload
  uint8_t reply = 0;           // what the device answered; 0 and answered=false if nothing
  bool answered = false;
};

// One ended session: the host opened the port and then closed it, or the
// device hung up. kestrava-devsim prints one line per session from these.
struct SessionSummary {
  bool greeted = false;
  int blocksAcknowledged = 0;
  std::size_t imageBytes = 0;     // bytes of the acknowledged blocks, length bytes included
  std::size_t bytesReceived = 0;  // everything the host sent in the session
  bool hungUp = false;            // the device hung up; otherwise the host closed the port
};

class DeviceSimulator {
 public:
  explicit DeviceSimulator(Script script = {});
  ~DeviceSimulator();  // stops the device thread and closes the pseudo-terminal
  DeviceSimulator(const DeviceSimulator&) = delete;
  DeviceSimulator& operator=(const DeviceSimulator&) = delete;

  // Creates the pseudo-terminal (raw mode set on its slave side) and starts
  // the device thread. False with `error` filled when that fails.
  bool Start(std::string* error = nullptr);

  // The slave path for the host to open, e.g. "/dev/pts/7".
  std::string PortPath() const;

  // Closes the master now: the host sees a hang-up. Safe to call any time.
  void Unplug();

  // Everything received from the host, in order, over all sessions.
  std::vector<uint8_t> Received() const;
  // The image bytes the device accepted: the blocks it acknowledged, in order.
  std::vector<uint8_t> Accepted() const;
  std::vector<ReceivedBlock> Blocks() const;
  int Sessions() const;  // how many times the host opened the port and was greeted
  // The sessions that have ended, in order; greeted or not.
  std::vector<SessionSummary> EndedSessions() const;

  // Blocks until `n` sessions have ended (host closed the port or hang-up) or
  // `timeoutMs` passed; true if they ended. A session that was never greeted
  // (no greeting, hang-up before it) counts too. Returns false early once the
  // device can serve no more sessions.
  bool WaitForSessionsEnded(int n, int timeoutMs) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrava::sim
