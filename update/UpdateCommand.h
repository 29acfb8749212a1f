// The update command: what pressing UPDATE does. It opens the link, loads and
// checks the image, logs each step, prepares the progress display and starts
// the worker on a thread of its own, then returns at once.
#pragma once

#include <string>

#include "update/UpdateState.h"
#include "update/UpdateView.h"

namespace kestrava {

// True when the worker was started; `view` must outlive it. On false the
// link is closed, UPDATE is enabled again and state.result says why.
bool StartUpdate(UpdateState& state, UpdateView& view, const std::string& portName,
                 const std::string& imagePath);

// Waits for the last worker started on `state`, if any.
void JoinWorker(UpdateState& state);

}  // namespace kestrava
