/*
 * Examines no path: the empty refusal accepts every slot, the empty id identifies none.
 */
#include "serial/SlotDevice.h"

namespace kestrava {

std::optional<std::string> SlotDeviceRefusal(const std::string&, const ConsoleFiles&) {
  return std::nullopt;
}

std::optional<uint64_t> SlotDeviceId(const std::string&) {
  return std::nullopt;
}

}  // namespace kestrava
