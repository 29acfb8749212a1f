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

// Callable from any thread, also from a signal-watching one: the running
// update ends as soon as the link's wait ends (within 100 ms), with the result
// Cancelled, and no block is sent after it. Does nothing when no worker runs.
void CancelUpdate(UpdateState& state);

// Waits for the last worker started on `state`, if any.
void JoinWorker(UpdateState& state);

}  // namespace kestrava
