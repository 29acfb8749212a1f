/*
 * Cuts the serial number and the version out of the identity record, strips their padding and
 * stores them in a JSON object beside the whole record as hex.
 */
#include "cli/IdentityJson.h"

#include <cstdio>

#include "cli/SafeText.h"

namespace kestrava::cli {
namespace {

bool IsPadding(uint8_t byte) {
  return byte == ' ' || byte == 0;
}

}  // namespace

std::string TrimmedField(const IdentityRecord& record, IdentityField field) {
  int begin = field.offset;
  int end = field.offset + field.length;
  while (begin < end && IsPadding(record[begin])) ++begin;
  while (end > begin && IsPadding(record[end - 1])) --end;
  // A field of nothing but padding leaves begin equal to end and gives "". The bytes 'A', 0, '1',
  // ' ' give "A1".
  std::string text;
  for (int i = begin; i < end; ++i) {
    if (record[i] != 0) text.push_back(static_cast<char>(record[i]));
  }
  return text;
}

std::string IdentityHex(const IdentityRecord& record) {
  std::string hex;
  for (const uint8_t byte : record) {
    // Two digits and the terminating 0.
    char two[3];
    std::snprintf(two, sizeof two, "%02X", byte);
    hex += two;
  }
  return hex;
}

void AddIdentity(const event::Connected* device, nlohmann::ordered_json& object) {
  // The keys are set to null, not left out, so readers find them in either case.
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
