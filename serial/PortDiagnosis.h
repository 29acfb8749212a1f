// Why a serial port could not be opened, in words, and the usual fix; who
// else has a port open; and which device a port name stands for.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrava {

// A process with the device open.
struct PortHolder {
  pid_t pid = 0;
  std::string command;  // its short name, as the system keeps it (/proc/PID/comm)
};

// The processes that have `devicePath` open, found through the links in
// /proc/<pid>/fd (a device opened through another name is found too). Only
// processes this user may look into are seen (all of them as root). The
// calling process is included when it holds the device itself. Always empty
// on Windows, which does not tell.
std::vector<PortHolder> PortHolders(const std::string& devicePath);

// PortHolders without the calling process: the programs that would share
// the device with it.
std::vector<PortHolder> OtherPortHolders(const std::string& devicePath);

// "pid 812 (minicom), pid 900 (screen)"
std::string HolderList(const std::vector<PortHolder>& holders);

// The device a port name opens in the end, so that two names of one device
// can be told: ComPort::DevicePath's path with every symbolic link, "." and
// ".." resolved (on Windows the "\\.\COMn" form, in capitals). A name that
// leads nowhere comes back as DevicePath gives it.
std::string RealPortPath(const std::string& portName);

struct PortDiagnosis {
  std::string reason;  // e.g. "/dev/ttyUSB0: permission denied (owner root, ...)"
  std::string hint;    // the usual fix; "" when there is none
  // The processes a busy port's reason names, so that a front end can list
  // them as well as say them; empty for every other reason.
  std::vector<PortHolder> holders{};
};

// The system's words for an error number (errno on POSIX, GetLastError on
// Windows), without a full stop.
std::string SystemErrorText(int systemError);

// `systemError` is the failed open's LastSystemError(). For EBUSY the holders
// are looked up with PortHolders; for EACCES the device's owner, group and
// mode are looked at (DiagnosePermission, for the calling process).
PortDiagnosis DiagnosePort(const std::string& portName, int systemError);

// The same with the holders given (for EBUSY), so that the words can be
// checked without a busy port.
PortDiagnosis DiagnosePort(const std::string& portName, int systemError,
                           const std::vector<PortHolder>& holders);

#ifndef _WIN32
// Who is asking for a device, for the permission advice.
struct Credentials {
  uid_t uid = 0;
  std::vector<gid_t> processGroups;  // this process's groups: fixed when the login started
  std::vector<gid_t> accountGroups;  // the account's groups in the group database now
};

// The calling process's.
Credentials CurrentCredentials();

// Why `who` may not open `path`, from the file's owner, group and mode (a
// symbolic link is followed): the group to join is the device's own; a member
// of it whose login started before joining is told to log out and in; a
// device that only root (or one other user) may use is named as such.
PortDiagnosis DiagnosePermission(const std::string& path, const Credentials& who);
#endif

}  // namespace kestrava
