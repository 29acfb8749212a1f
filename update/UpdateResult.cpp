#include "update/UpdateResult.h"

namespace kestrava {

int ExitCodeFor(UpdateResult result) {
  switch (result) {
    case UpdateResult::Succeeded:
      return kExitOk;
    case UpdateResult::PortUnavailable:
      return kExitPortUnavailable;
    case UpdateResult::FileNameEmpty:
    case UpdateResult::FileMissing:
    case UpdateResult::ImageTooBig:
    case UpdateResult::ImageEmpty:
    case UpdateResult::ImageDamaged:
      return kExitUsage;
    case UpdateResult::None:
    case UpdateResult::NoDevice:
    case UpdateResult::NotResponding:
    case UpdateResult::TooManyRetries:
    case UpdateResult::Disconnected:
    case UpdateResult::Cancelled:
      break;
  }
  return kExitUpdateFailed;
}

const char* ResultName(UpdateResult result) {
  switch (result) {
    case UpdateResult::None:
      return "none";
    case UpdateResult::Succeeded:
      return "succeeded";
    case UpdateResult::PortUnavailable:
      return "port-unavailable";
    case UpdateResult::FileNameEmpty:
      return "file-name-empty";
    case UpdateResult::FileMissing:
      return "file-missing";
    case UpdateResult::ImageTooBig:
      return "image-too-big";
    case UpdateResult::ImageEmpty:
      return "image-empty";
    case UpdateResult::ImageDamaged:
      return "image-damaged";
    case UpdateResult::NoDevice:
      return "no-device";
    case UpdateResult::NotResponding:
      return "not-responding";
    case UpdateResult::TooManyRetries:
      return "too-many-retries";
    case UpdateResult::Disconnected:
      return "disconnected";
    case UpdateResult::Cancelled:
      return "cancelled";
  }
  return "none";
}

}  // namespace kestrava
