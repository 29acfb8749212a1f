// The state of one update: the link, the image and the transfer's progress.
// The update command fills it while no worker runs; from the worker's start
// until it re-enables UPDATE, only the worker touches it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "image/FirmwareImage.h"
#include "image/ImageFile.h"
#include "serial/SerialLink.h"

namespace kestrava {

inline constexpr int32_t kBaudRate = 38400;
inline constexpr int32_t kConnectTimeoutMs = 2000;
inline constexpr int32_t kBlockTimeoutMs = 80000;
inline constexpr int kRetryLimit = 30;
inline constexpr uint8_t kGreeting = 0x42;
inline constexpr uint8_t kAck = 0x11;
inline constexpr int kIdentitySize = 29;

// The read time-outs. The programs always use the defaults; tests shorten them.
struct UpdateTimings {
  int32_t connectTimeoutMs = kConnectTimeoutMs;  // while waiting for the device
  int32_t blockTimeoutMs = kBlockTimeoutMs;      // per block reply
  int32_t greetingLimitMs = 0;                   // > 0: give up waiting after this long
};

enum class UpdateResult {
  None,  // no update has ended yet
  Succeeded,
  // Refused by the update command; no worker ran.
  PortUnavailable,
  FileNameEmpty,
  FileMissing,
  ImageTooBig,
  ImageEmpty,
  ImageDamaged,
  // Ended early by the worker.
  NoDevice,
  NotResponding,
  TooManyRetries,
  Disconnected,
};

struct UpdateState {
  explicit UpdateState(std::unique_ptr<SerialLink> link);
  UpdateState();   // with a closed ComPort
  ~UpdateState();  // waits for a running worker
  UpdateState(const UpdateState&) = delete;
  UpdateState& operator=(const UpdateState&) = delete;

  std::unique_ptr<SerialLink> port;
  uint8_t retryCount = 0;  // negative replies since the last acknowledgement
  FirmwareImage image;
  int32_t ackedBytes = 0;
  std::string percentText;
  uint8_t reply = 0;
  std::array<uint8_t, kIdentitySize> identity{};  // kept between updates
  int32_t offset = 0;                             // image position of the block being sent
  int32_t blockLength = 0;                        // its length, length bytes included
  std::string portName;
  ImageFile imageFile;
  std::thread workerThread;

  UpdateTimings timings;
  UpdateResult result = UpdateResult::None;  // set by the worker before it ends
  int32_t blocksAcked = 0;
};

}  // namespace kestrava
