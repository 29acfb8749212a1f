// The update worker: speaks the device protocol on a thread of its own.
//   device -> host  0x42             greeting
//   device -> host  29 bytes         identity record (version at 11..15, serial at 21..28)
//   host -> device  2 + L bytes      one block: big-endian L, then L payload bytes
//   device -> host  0x11 or other    acknowledgement, or a request to send again
#pragma once

#include <string>

#include "serial/SerialLink.h"
#include "update/UpdateEvents.h"
#include "update/UpdateState.h"

namespace kestrava {

// The thread body started by StartUpdate, for the loaded image in `state`.
// Tells `listener` what happens (UpdateEvents.h) and ends with the link
// closed, the image size reset, state.outcome set and, last of all, the
// Finished event.
void UpdateWorker(UpdateState& state, UpdateListener& listener);

enum class ConnectResult { Connected, NoDevice, Disconnected, Cancelled };

// Waits for the greeting (discarding anything else) and reads the identity
// record into `identity`. A short record keeps the old bytes where none
// arrived. NoDevice only when timings.greetingLimitMs ran out.
ConnectResult ConnectToDevice(SerialLink& port, const UpdateTimings& timings,
                              IdentityRecord& identity);

// The identity as the log shows it: the version (5 bytes at 11) and serial
// number (8 bytes at 21), each byte one character, a 0 byte adding nothing.
event::Connected DescribeIdentity(const IdentityRecord& identity);

}  // namespace kestrava
