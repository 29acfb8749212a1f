// One attempt to flash the device in one slot, and the one place where the
// station says that an attempt starts and how it ended: an AttemptSink. The
// terminal's and JSON's output is one sink; a production record store is
// another.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "serial/PortDiagnosis.h"
#include "update/UpdateModel.h"

namespace kestrava::station {

struct Attempt {
  int64_t number = 0;  // from 1, over the whole station run
  std::string slot;    // the slot's name
  std::string label;   // the job's label for the slot, "" for none
  std::string port;    // the path that was opened
  int tryNumber = 1;   // 1, then 2.. for each retry of a failed device
  std::chrono::system_clock::time_point startedAt{};
  MonoTime started{};
  MonoTime ended{};
  // Once ended: how the update went, as the model tells it (result, device,
  // bytes and blocks, negative replies, the log).
  UpdateSnapshot update;
  bool alreadyFlashed = false;               // the device had this image already (the records)
  bool skipped = false;                      // ... and was told to leave such devices alone
  std::optional<PortDiagnosis> portTrouble;  // the port could not be opened
  // A failed attempt: the other programs that had its port open as it ended
  // (a modem manager probing every new port, a terminal program): they may
  // have taken the device's bytes or written into the line.
  std::vector<PortHolder> otherHolders;

  bool Passed() const { return update.result == UpdateResult::Succeeded; }
};

class AttemptSink {
 public:
  virtual ~AttemptSink() = default;
  // Called on the station's thread, in order; must not block for long.
  virtual void AttemptStarted(const Attempt& attempt) = 0;
  virtual void AttemptEnded(const Attempt& attempt) = 0;
  // At every look at a running attempt (about ten times a second), with
  // `attempt.update` as it stands: a sink that writes sets its own pace.
  virtual void AttemptRunning(const Attempt& attempt) { (void)attempt; }
};

}  // namespace kestrava::station
