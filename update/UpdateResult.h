// How an update ended.
#pragma once

namespace kestrava {

enum class UpdateResult {
  None,  // no update has ended yet
  Succeeded,
  // Refused by the update command; nothing was sent to the device.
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
  Cancelled,  // CancelUpdate was called; the device's firmware may be incomplete
};

// True for the results of the update command's refusals, which come before
// any worker runs.
constexpr bool IsRefusal(UpdateResult result) {
  return result >= UpdateResult::PortUnavailable && result <= UpdateResult::ImageDamaged;
}

}  // namespace kestrava
