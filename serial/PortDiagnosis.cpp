#include "serial/PortDiagnosis.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "serial/ComPort.h"

namespace kestrava {
namespace {

bool IsNumber(const char* name) {
  if (*name == '\0') return false;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// True when some descriptor of process `pid` refers to the character device
// `device`. stat() follows each /proc fd link to the open file itself, so a
// device opened through a symbolic link (/dev/serial/by-id/...) is found too.
bool HoldsDevice(const std::string& pid, dev_t device) {
  const std::string folder = "/proc/" + pid + "/fd";
  DIR* fds = opendir(folder.c_str());
  if (!fds) return false;  // gone, or another user's process
  bool found = false;
  while (const dirent* entry = readdir(fds)) {
    if (!IsNumber(entry->d_name)) continue;
    struct stat st {};
    if (stat((folder + "/" + entry->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
        st.st_rdev == device) {
      found = true;
      break;
    }
  }
  closedir(fds);
  return found;
}

std::string CommandOf(const std::string& pid) {
  std::ifstream file("/proc/" + pid + "/comm");
  std::string name;
  std::getline(file, name);
  return name.empty() ? "?" : name;
}

std::string HolderList(const std::vector<PortHolder>& holders) {
  std::string text;
  for (const PortHolder& h : holders) {
    if (!text.empty()) text += ", ";
    text += "pid " + std::to_string(h.pid) + " (" + h.command + ")";
  }
  return text;
}

}  // namespace

std::vector<PortHolder> FindPortHolders(const std::string& devicePath) {
  std::vector<PortHolder> holders;
  struct stat st {};
  if (stat(devicePath.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return holders;
  DIR* proc = opendir("/proc");
  if (!proc) return holders;
  while (const dirent* entry = readdir(proc)) {
    if (!IsNumber(entry->d_name)) continue;
    if (HoldsDevice(entry->d_name, st.st_rdev)) {
      holders.push_back({static_cast<pid_t>(std::atol(entry->d_name)), CommandOf(entry->d_name)});
    }
  }
  closedir(proc);
  return holders;
}

std::string SystemErrorText(int systemError) {
  return std::strerror(systemError);
}

PortDiagnosis DiagnosePort(const std::string& portName, int systemError) {
  std::vector<PortHolder> holders;
  if (systemError == EBUSY) holders = FindPortHolders(ComPort::DevicePath(portName));
  return DiagnosePort(portName, systemError, holders);
}

PortDiagnosis DiagnosePort(const std::string& portName, int systemError,
                           const std::vector<PortHolder>& holders) {
  const std::string path = portName.empty() ? "(no port name)" : ComPort::DevicePath(portName);
  switch (systemError) {
    case ENOENT:
    case ENODEV:
      return {path + ": no such device",
              "check the name and the cable; \"kestrava-cli ports\" lists the serial ports"};
    case ENXIO:
      return {path + ": no device behind it (unplugged?)", "plug the device in again"};
    case EACCES:
    case EPERM:
      return {path + ": permission denied",
              "add your user to the dialout group (sudo usermod -aG dialout $USER), "
              "then log out and in again"};
    case EBUSY:
      if (holders.empty()) {
        return {path +
                    ": busy, held by another program (none found among the processes "
                    "this user can see)",
                "close the program that uses the port and try again"};
      }
      return {path + ": busy, held by " + HolderList(holders), "close that program and try again"};
    case ENOTTY:
      return {path + ": not a serial port", "\"kestrava-cli ports\" lists the serial ports"};
    default:
      break;
  }
  return {path + ": " + (systemError != 0 ? SystemErrorText(systemError) : "could not be opened"),
          ""};
}

}  // namespace kestrava
