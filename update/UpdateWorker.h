// The update worker: speaks the device protocol on a thread of its own.
//   device -> host  0x42             greeting
//   device -> host  29 bytes         identity record (version at 11..15, serial at 21..28)
//   host -> device  2 + L bytes      one block: big-endian L, then L payload bytes
//   device -> host  0x11 or other    acknowledgement, or a request to send again
#pragma once

#include <array>
#include <string>

#include "update/UpdateState.h"
#include "update/UpdateView.h"

namespace kestrava {

// The thread body started by StartUpdate. Ends with the link closed, the
// image size reset, state.result set and, last of all, UPDATE enabled.
void UpdateWorker(UpdateState& state, UpdateView& view);

enum class ConnectResult { Connected, NoDevice, Disconnected };

// Waits for the greeting (discarding anything else) and reads the identity
// record into state.identity. A short record keeps the old bytes where none
// arrived. NoDevice only when state.timings.greetingLimitMs ran out.
ConnectResult ConnectToDevice(UpdateState& state);

// The version (5 bytes at 11) and serial number (8 bytes at 21) as shown in
// the log: each byte one character, a 0 byte adding nothing.
std::string IdentityVersion(const std::array<uint8_t, kIdentitySize>& identity);
std::string IdentitySerial(const std::array<uint8_t, kIdentitySize>& identity);

}  // namespace kestrava
