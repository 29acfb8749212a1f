// Why a serial port could not be opened, in words, and the usual fix.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace kestrava {

// A process with the device open.
struct PortHolder {
  pid_t pid = 0;
  std::string command;  // its short name, as the system keeps it
};

// The processes that have `devicePath` open, found through /proc/<pid>/fd.
// Only processes this user may look into are seen (all of them as root).
// The calling process is included when it holds the device itself. Always
// empty on Windows, which does not tell.
std::vector<PortHolder> FindPortHolders(const std::string& devicePath);

struct PortDiagnosis {
  std::string reason;  // e.g. "/dev/ttyUSB0: permission denied"
  std::string hint;    // the usual fix; "" when there is none
};

// The system's words for an error number (errno on POSIX, GetLastError on
// Windows), without a full stop.
std::string SystemErrorText(int systemError);

// `systemError` is the failed open's LastSystemError(). For EBUSY the holders
// are looked up with FindPortHolders.
PortDiagnosis DiagnosePort(const std::string& portName, int systemError);

// The same with the holders given (for EBUSY), so that the words can be
// checked without a busy port.
PortDiagnosis DiagnosePort(const std::string& portName, int systemError,
                           const std::vector<PortHolder>& holders);

}  // namespace kestrava
