// On Windows a process is told by its id and its creation time, which the
// system keeps in absolute time (100 ns since 1601): a process that has the
// id of an earlier one, after a restart of the machine or not, started at
// another time. So no boot is named.
#include <windows.h>

#include <string>

#include "records/Owner.h"

namespace kestrava::records {
namespace {

// When the process `process` started, as a decimal number; "" when the
// system does not say.
std::string CreationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return "";
  const uint64_t ticks =
      (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return std::to_string(ticks);
}

}  // namespace

Owner CurrentOwner() {
  Owner owner;
  owner.pid = GetCurrentProcessId();
  owner.started = CreationTime(GetCurrentProcess());
  return owner;
}

bool IsAlive(const Owner& owner) {
  if (owner.pid <= 0) return false;
  if (owner.pid == GetCurrentProcessId()) return owner.started == CurrentOwner().started;
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                     static_cast<DWORD>(owner.pid));
  if (process == nullptr) {
    // No such process; any other refusal (another user's process) leaves it
    // alive, as it cannot be told.
    return GetLastError() != ERROR_INVALID_PARAMETER;
  }
  // A process that has ended lives on as an object while a handle to it is
  // open somewhere: it is signalled then.
  bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  if (alive && !owner.started.empty()) {
    const std::string started = CreationTime(process);
    if (!started.empty() && started != owner.started) alive = false;
  }
  CloseHandle(process);
  return alive;
}

}  // namespace kestrava::records
