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

// The programs' exit codes, as documented in kestrava-cli --help, the
// manual page and the README: what an update's result means to a script.
enum ExitCode : int {
  kExitOk = 0,
  kExitUpdateFailed = 1,  // the device said no, did not answer, went away, or never came
  kExitUsage = 2,         // bad usage, or an image refused before any device heard of it
  kExitPortUnavailable = 3,
  // The records file stayed locked or busy (another program's transaction)
  // past the wait (5 s): nothing was done; the same command may work later.
  kExitRecordsBusy = 4,
};

// The exit code an update that ended with `result` gives.
int ExitCodeFor(UpdateResult result);

// The result's name, as the JSON results and the records give it, e.g.
// "succeeded", "not-responding".
const char* ResultName(UpdateResult result);

}  // namespace kestrava
