// The update command: what pressing UPDATE does. It opens the link, loads and
// checks the image, tells each step, and starts the worker on a thread of its
// own, then returns at once.
#pragma once

#include "update/UpdateEvents.h"
#include "update/UpdateState.h"

namespace kestrava {

// Waits for the previous worker on `state`, if any, then starts an update
// with `settings`. True when the worker was started; `listener` must outlive
// it (until its Finished event). On false the link is closed, Finished was
// the last event, and state.outcome says why.
bool StartUpdate(UpdateState& state, const UpdateSettings& settings, UpdateListener& listener);

// The same with an image that was loaded and checked already (InspectImage
// answered None for it): the file at settings.imagePath is not read again, so
// that what is sent is exactly what was checked, and several ports share one
// reading of it. The events and the log are those of StartUpdate; `image` is
// copied into `state` and may change or go once this returns. An image whose
// block chain does not hold is refused as ImageEmpty or ImageDamaged.
bool StartUpdate(UpdateState& state, const UpdateSettings& settings, const FirmwareImage& image,
                 UpdateListener& listener);

// What `info` asks of a device: who it is, with nothing sent. On the calling
// thread, opens the link as StartUpdate does, waits for the greeting and the
// identity record as the worker waits for them (settings.imagePath is not
// used), and closes the link. Tells `listener` PortOpened, WaitingForDevice,
// then Connected when the device said who it is, and no other event (no
// Finished: the call's return is the end). True with state.outcome.device
// set when the device said who it is; otherwise state.outcome.result is
// PortUnavailable (with portError), NoDevice or Disconnected.
bool IdentifyDevice(UpdateState& state, const UpdateSettings& settings, UpdateListener& listener);

// Callable from any thread, also from a signal-watching one: the running
// update ends as soon as the link's wait ends (within 100 ms), with the result
// Cancelled, and no block is sent after it. Does nothing when no worker runs.
void CancelUpdate(UpdateState& state);

// Waits for the last worker started on `state`, if any.
void JoinWorker(UpdateState& state);

}  // namespace kestrava
