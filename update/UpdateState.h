// One update: what goes in (UpdateSettings, the front end's), what it holds
// while it runs (UpdateState) and what comes out (UpdateOutcome). The update
// command fills the state while no worker runs; from the worker's start until
// its Finished event, only the worker touches it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "image/FirmwareImage.h"
#include "serial/SerialLink.h"
#include "update/Protocol.h"
#include "update/UpdateEvents.h"
#include "update/UpdateResult.h"

namespace kestrava {

// The read time-outs. The programs always use the defaults; tests shorten them.
struct UpdateTimings {
  int32_t connectTimeoutMs = kConnectTimeoutMs;  // while waiting for the device
  int32_t blockTimeoutMs = kBlockTimeoutMs;      // per block reply
  int32_t greetingLimitMs = 0;                   // > 0: give up waiting after this long
};

struct UpdateSettings {
  std::string port;          // as the user named it
  std::string imagePath;     // the image file
  int32_t baud = kBaudRate;  // the line's speed (8 data bits, no parity, 1 stop bit)
  UpdateTimings timings;
  // Asked before the port is opened: why it must not be (a station's slot
  // that leads to a terminal or a console); nullopt lets it be opened. A
  // refusal ends the update as PortUnavailable, with outcome.portRefusal.
  std::function<std::optional<std::string>(const std::string& port)> refusePort;
};

struct UpdateOutcome {
  UpdateResult result = UpdateResult::None;  // None until an update has ended
  int32_t ackedBytes = 0;
  int32_t ackedBlocks = 0;
  int32_t totalBytes = 0;  // 0 when the image was refused
  int32_t totalBlocks = 0;
  int32_t negativeReplies = 0;  // over the whole update
  int portError = 0;            // PortUnavailable: the OS's reason (SerialLink::LastSystemError)
  std::string portRefusal;      // PortUnavailable by UpdateSettings::refusePort: its reason
  std::optional<event::Connected> device;  // once the device has said who it is
};

class UpdateRunner;  // UpdateCommand.cpp: starts and waits for the worker thread

// The engine's side of one serial link: the link itself, handed in by whoever
// makes the state (the system's ComPort in the programs, a pseudo-terminal or
// a scripted link in tests, a station slot's port), and what one update holds
// while it runs. The state starts and owns its worker thread; only the calls
// of UpdateCommand.h start, cancel and wait for it.
class UpdateState {
 public:
  // `link` is closed and stays the state's for its whole life.
  explicit UpdateState(std::unique_ptr<SerialLink> link);
  ~UpdateState();  // cancels a running worker and waits for it
  UpdateState(const UpdateState&) = delete;
  UpdateState& operator=(const UpdateState&) = delete;

  std::unique_ptr<SerialLink> port;
  // On the heap wherever the state lives: 256 KiB is too much for a stack.
  std::unique_ptr<FirmwareImage> image = std::make_unique<FirmwareImage>();
  // Kept from one update to the next: a short record shows the earlier bytes
  // where none arrived.
  IdentityRecord identity{};
  UpdateOutcome outcome;  // of the last update; read it once it has ended

 private:
  friend class UpdateRunner;
  friend bool IsUpdateRunning(const UpdateState& state);

  std::thread worker_;
  // From the worker's start until just before its Finished event.
  std::atomic<bool> running_{false};
};

// True from the moment StartUpdate started a worker until that worker is
// about to tell Finished: while it is true the link and the image are the
// worker's. Callable from any thread.
bool IsUpdateRunning(const UpdateState& state);

}  // namespace kestrava
