#pragma once

namespace kestrava {

// Runs the calling thread below the priority of the thread that started it,
// so that a busy transfer never makes the window sluggish. Best effort.
void LowerCurrentThreadPriority();

}  // namespace kestrava
