// A device played by the test on the master of a pseudo-terminal, for ports
// whose own settings the test chose (the simulator sets its port raw).
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "PtyPair.h"
#include "sim/DeviceSimulator.h"
#include "update/UpdateState.h"

namespace kestrava::testing {

// Waits until the host has set the line up (its settings are no longer the
// cooked ones of a fresh pseudo-terminal or of the test); false after 20 s.
inline bool WaitForTheHostsSetUp(PtyPair& pty) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    termios t{};
    if (tcgetattr(pty.master(), &t) == 0 && (t.c_lflag & ICANON) == 0) return true;
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Plays a one-block device on `pty` for one session: greets once the host
// has set the line up, sends the identity, and acknowledges `blockBytes`
// bytes when there are any. False when the host never set the line up.
inline bool PlayDevice(PtyPair& pty, std::size_t blockBytes) {
  if (!WaitForTheHostsSetUp(pty)) return false;
  const auto identity = sim::IdentityRecordOf(sim::Script{});
  std::vector<uint8_t> hello = {kGreeting};
  hello.insert(hello.end(), identity.begin(), identity.end());
  if (!pty.Send(hello)) return false;
  if (blockBytes == 0) return true;
  return pty.Receive(blockBytes, 20000).size() == blockBytes && pty.Send({kAck});
}

}  // namespace kestrava::testing
