/*
 * Turns a device's identity record into JSON members, with the text fields trimmed and converted
 * to UTF-8 and the whole record in hex, or all null without a device.
 */
#include "cli/IdentityJson.h"

#include <cstdio>

#include "cli/SafeText.h"

namespace kestrava::cli {
std::string IdentityHex(const IdentityRecord& record) {
  std::string hex;
  for (const uint8_t byte : record) {
    // Two digits and snprintf's closing 0: byte 0x0A becomes "0A".
    char two[3];
    std::snprintf(two, sizeof two, "%02X", byte);
    hex += two;
  }
  return hex;
}

void AddIdentity(const event::Connected* device, nlohmann::ordered_json& object) {
  if (!device) {
    object["serial"] = nullptr;
    object["version"] = nullptr;
    object["identity_hex"] = nullptr;
    return;
  }
  // The same places DescribeIdentity reads for the log.
  object["serial"] = BytesToUtf8(TrimmedField(device->identity, kSerialField));
  object["version"] = BytesToUtf8(TrimmedField(device->identity, kVersionField));
  object["identity_hex"] = IdentityHex(device->identity);
}

}  // namespace kestrava::cli
