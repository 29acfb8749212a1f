// The update worker: speaks the device protocol (Protocol.h) on a thread of
// its own.
#pragma once

#include <string>

#include "serial/SerialLink.h"
#include "update/UpdateEvents.h"
#include "update/UpdateState.h"

namespace kestrava {

// The thread body started by StartUpdate, for the loaded image in `state`
// and the link already open. Tells `listener` what happens (UpdateEvents.h)
// and ends with the link closed, the image size reset and state.outcome set;
// it returns the Finished event, which its caller tells last of all.
[[nodiscard]] event::Finished UpdateWorker(UpdateState& state, const UpdateTimings& timings,
                                           UpdateListener& listener);

enum class ConnectResult { Connected, NoDevice, Disconnected, Cancelled };

// Waits for the greeting (discarding anything else) and reads the identity
// record into `identity`. A short record keeps the old bytes where none
// arrived. NoDevice only when timings.greetingLimitMs ran out.
ConnectResult ConnectToDevice(SerialLink& port, const UpdateTimings& timings,
                              IdentityRecord& identity);

// The identity as the log shows it: the version and serial number fields,
// each byte one character, a 0 byte adding nothing.
event::Connected DescribeIdentity(const IdentityRecord& identity);

}  // namespace kestrava
