// The device's identity in JSON. Devices pad the version and the serial
// number to their width in the identity record (spaces, or 0 bytes); scripts
// compare them as words, so JSON carries them without that padding, and the
// whole record as hex for anyone who needs the bytes as they came. The log
// lines keep showing the fields as the device sent them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "update/UpdateEvents.h"

namespace kestrava::cli {

// The record's bytes as upper-case hex digits, two a byte.
std::string IdentityHex(const IdentityRecord& record);

// Sets "version" and "serial" (trimmed, as UTF-8 characters U+0000..U+00FF)
// and "identity_hex" in `object`; all three null when there is no device.
void AddIdentity(const event::Connected* device, nlohmann::ordered_json& object);

}  // namespace kestrava::cli
