// Which process owns a running attempt, told well enough that another
// process can see whether it is still alive: its pid, the machine's boot
// (a pid is only meaningful within one) and the moment the process started
// (a pid may be used again by a new process).
#pragma once

#include <cstdint>
#include <string>

namespace kestrava::records {

struct Owner {
  int64_t pid = 0;
  std::string boot;     // "" where the system does not say
  std::string started;  // "" where the system does not say (or a row of the first schema)
};

// This process.
Owner CurrentOwner();

// False when the owner has certainly gone: another boot, no such process,
// or a process with its pid that started at another time.
bool IsAlive(const Owner& owner);

}  // namespace kestrava::records
