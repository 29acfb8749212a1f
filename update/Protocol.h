// The device protocol's facts, in one place: the host, the simulated device
// and every front end that shows an identity take them from here.
//
//   device -> host  kGreeting           the device is there
//   device -> host  kIdentitySize bytes identity record (kVersionField, kSerialField)
//   host -> device  2 + L bytes         one block: big-endian L, then L payload bytes
//   device -> host  kAck or other       acknowledgement, or a request to send again
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kestrava {

inline constexpr uint8_t kGreeting = 0x42;
inline constexpr uint8_t kAck = 0x11;

inline constexpr int kIdentitySize = 29;
using IdentityRecord = std::array<uint8_t, kIdentitySize>;

// Where a text field sits in the identity record.
struct IdentityField {
  int offset;
  int length;
};
inline constexpr IdentityField kVersionField{11, 5};
inline constexpr IdentityField kSerialField{21, 8};

// The field's bytes without the padding devices put at either end (spaces,
// or 0 bytes); a 0 byte inside is left out, as the log leaves it out.
inline std::string TrimmedField(const IdentityRecord& record, IdentityField field) {
  const auto padding = [](uint8_t byte) { return byte == ' ' || byte == 0; };
  int begin = field.offset;
  int end = field.offset + field.length;
  while (begin < end && padding(record[begin])) ++begin;
  while (end > begin && padding(record[end - 1])) --end;
  std::string text;
  for (int i = begin; i < end; ++i) {
    if (record[i] != 0) text.push_back(static_cast<char>(record[i]));
  }
  return text;
}

// A block: two length bytes, then up to kMaxPayload payload bytes.
inline constexpr int32_t kBlockLengthBytes = 2;
inline constexpr int32_t kMaxPayload = 0xFFFF;
inline constexpr int32_t kMaxBlockLength = kBlockLengthBytes + kMaxPayload;

// The line: 8 data bits, no parity, 1 stop bit; this speed unless told.
inline constexpr int32_t kBaudRate = 38400;

// The link's read time-out while the host waits for the device; one byte may
// take up to twice this (SerialLink.h).
inline constexpr int32_t kConnectTimeoutMs = 2000;
// ... and while it waits for the reply to a block.
inline constexpr int32_t kBlockTimeoutMs = 80000;
// Negative replies in a row after which a block is given up.
inline constexpr int kRetryLimit = 30;

}  // namespace kestrava
