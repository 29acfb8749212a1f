#include "serial/SlotDevice.h"

namespace kestrava {

std::optional<std::string> SlotDeviceRefusal(const std::string&, const ConsoleFiles&) {
  return std::nullopt;
}

}  // namespace kestrava
