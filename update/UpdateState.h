// One update: what goes in (UpdateSettings), what it holds while it runs
// (UpdateState) and what comes out (UpdateOutcome). The update command fills
// the state while no worker runs; from the worker's start until its Finished
// event, only the worker touches it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "image/FirmwareImage.h"
#include "serial/SerialLink.h"
#include "update/UpdateEvents.h"
#include "update/UpdateResult.h"

namespace kestrava {

inline constexpr int32_t kBaudRate = 38400;
inline constexpr int32_t kConnectTimeoutMs = 2000;
inline constexpr int32_t kBlockTimeoutMs = 80000;
inline constexpr int kRetryLimit = 30;
inline constexpr uint8_t kGreeting = 0x42;
inline constexpr uint8_t kAck = 0x11;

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
};

struct UpdateOutcome {
  UpdateResult result = UpdateResult::None;  // None until an update has ended
  int32_t ackedBytes = 0;
  int32_t ackedBlocks = 0;
  int32_t totalBytes = 0;  // 0 when the image was refused
  int32_t totalBlocks = 0;
  int32_t negativeReplies = 0;  // over the whole update
  int portError = 0;            // PortUnavailable: the OS's reason (SerialLink::LastSystemError)
  std::optional<event::Connected> device;  // once the device has said who it is
};

struct UpdateState {
  explicit UpdateState(std::unique_ptr<SerialLink> link);
  UpdateState();   // with a closed ComPort
  ~UpdateState();  // cancels a running worker and waits for it
  UpdateState(const UpdateState&) = delete;
  UpdateState& operator=(const UpdateState&) = delete;

  std::unique_ptr<SerialLink> port;
  // On the heap wherever the state lives: 256 KiB is too much for a stack.
  std::unique_ptr<FirmwareImage> image = std::make_unique<FirmwareImage>();
  // Kept from one update to the next: a short record shows the earlier bytes
  // where none arrived.
  IdentityRecord identity{};
  UpdateSettings settings;  // of the update that runs or ran last
  UpdateOutcome outcome;    // of the last update; read it once it has ended
  std::thread workerThread;
};

}  // namespace kestrava
