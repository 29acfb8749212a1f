// Whether a station may open what a slot's entry names. A watched folder's
// entries are links that anyone who can write the folder may point anywhere:
// at another user's terminal (the station would read the keys typed there),
// at /dev/tty (its own terminal, put into raw mode), at the console, or at a
// device that is no serial line at all. Opening is already too late (a
// terminal's settings change, a modem line hangs up), so the entry is judged
// before it is opened, by the device it leads to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "serial/SystemConsole.h"

namespace kestrava {

// Why the device `path` leads to must not be opened as a slot; nullopt for
// a serial line, which the station takes: a USB serial adapter (ttyUSB), an
// ACM device (ttyACM), a built-in or board UART (ttyS, ttyAMA and the other
// serial drivers of the tty class) and a pseudo-terminal's far end (the
// simulator's devices). Refused: whatever is not a character device of the
// tty class; /dev/tty, /dev/console, /dev/ptmx and the virtual consoles
// (tty0..tty63); a terminal that carries the kernel's console; and a
// pseudo-terminal that is some process's controlling terminal (a login, a
// shell, this station's own; found by a look at every process). A path that leads nowhere is left
// to the open to refuse, with its own reason. Windows: always nullopt (the registry's COM ports are
// the slots).
std::optional<std::string> SlotDeviceRefusal(const std::string& path,
                                             const ConsoleFiles& consoles = {});

// The device `path` leads to now (its device number), so that a link re-made
// to another device can be told from the same one; nullopt when it leads
// nowhere, and always on Windows (a COM port's name is its device).
std::optional<uint64_t> SlotDeviceId(const std::string& path);

}  // namespace kestrava
