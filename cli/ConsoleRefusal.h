// update and info stay off the line that carries the kernel's console unless
// the user says otherwise (--allow-console): the kernel writes its messages
// into that line (and a login often runs on it), which the device would take
// for protocol bytes, and the update would hold the console's line for its
// whole length.
#pragma once

#include <string>
#include <vector>

#include "serial/SystemConsole.h"

namespace kestrava::cli {

// Why the first of `ports` that carries the console is refused, e.g.
// "/dev/serial/by-id/x is the system console (/dev/ttyS0): the kernel writes
// into that line; give --allow-console to use it anyway"; "" when none is.
// A port is judged by the device it names, so a link to the console is the
// console too, and /dev/console always is.
std::string ConsoleRefusal(const std::vector<std::string>& ports, const ConsoleFiles& files = {});

}  // namespace kestrava::cli
