/*
 * Turns the error number of a failed open into a reason and a hint, and finds the processes that
 * hold a device by walking /proc. DiagnosePort chooses the words by error number. A busy port gets
 * its holders from PortHolders, which compares device numbers instead of names, and a refused one
 * goes to DiagnosePermission, which sets the device's owner, group and mode against the groups
 * from CurrentCredentials. These lookups run after the open has failed, so they describe the
 * system as it is then, and nothing is kept between calls.
 */
#include "serial/PortDiagnosis.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "serial/ComPort.h"

namespace kestrava {
namespace {

// Picks the process and descriptor entries out of a /proc listing: ".", ".." and names such as
// "self" contain something other than a digit. The empty name is refused too, so an accepted name
// has at least one digit for atol to read.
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
    // st_rdev is the number of the device itself; st_dev would be that of the file system the node
    // lies on. The S_ISCHR test matters because a block device may carry the same number. A
    // descriptor closed since readdir makes stat fail and is passed over.
    if (stat((folder + "/" + entry->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
        st.st_rdev == device) {
      found = true;
      break;
    }
  }
  closedir(fds);
  return found;
}

// The process may end before its name is read: the file then does not open, getline leaves the
// name empty and "?" stands in.
std::string CommandOf(const std::string& pid) {
  std::ifstream file("/proc/" + pid + "/comm");
  std::string name;
  std::getline(file, name);
  return name.empty() ? "?" : name;
}

// A uid without an account entry is shown as its number, so the message still says who owns the
// device.
std::string UserName(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  return entry ? entry->pw_name : std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  const group* entry = getgrgid(gid);
  return entry ? entry->gr_name : std::to_string(gid);
}

// As ls shows it: "crw-rw----".
std::string ModeText(mode_t mode) {
  std::string text = S_ISCHR(mode)    ? "c"
                     : S_ISBLK(mode)  ? "b"
                     : S_ISDIR(mode)  ? "d"
                     : S_ISFIFO(mode) ? "p"
                     : S_ISSOCK(mode) ? "s"
                                      : "-";
  const char* letters = "rwxrwxrwx";
  // Bit 8, the owner's read bit, takes letters[0] and bit 0 takes letters[8]: mode 0660 has bits
  // 8, 7, 5 and 4 set and gives "rw-rw----".
  for (int bit = 8; bit >= 0; --bit) text += (mode & (1u << bit)) ? letters[8 - bit] : '-';
  return text;
}

bool Contains(const std::vector<gid_t>& groups, gid_t gid) {
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

}  // namespace

std::vector<PortHolder> OtherPortHolders(const std::string& devicePath) {
  std::vector<PortHolder> holders = PortHolders(devicePath);
  std::erase_if(holders, [](const PortHolder& h) { return h.pid == getpid(); });
  return holders;
}

std::string RealPortPath(const std::string& portName) {
  const std::string path = ComPort::DevicePath(portName);
  char real[PATH_MAX];
  // When realpath fails, the content of the buffer is not defined, so the unresolved path is
  // returned.
  if (path.empty() || realpath(path.c_str(), real) == nullptr) return path;
  return real;
}

Credentials CurrentCredentials() {
  Credentials who;
  who.uid = getuid();
  // A size of 0 only asks for the count. The second call fails if the list has grown since, and
  // max turns its -1 into an empty list.
  const int count = getgroups(0, nullptr);
  if (count > 0) {
    who.processGroups.resize(static_cast<std::size_t>(count));
    const int got = getgroups(count, who.processGroups.data());
    who.processGroups.resize(static_cast<std::size_t>(std::max(got, 0)));
  }
  // POSIX leaves open whether getgroups reports the effective group, so it is added here; a
  // duplicate does no harm in a list that is only searched.
  who.processGroups.push_back(getegid());
  if (const passwd* entry = getpwuid(who.uid)) {
    const std::string name = entry->pw_name;
    const gid_t primary = entry->pw_gid;
    int n = 64;
    for (int attempt = 0; attempt < 4; ++attempt) {
      who.accountGroups.resize(static_cast<std::size_t>(n));
      // With too small an array getgrouplist returns -1 and puts the needed size in n: for 70
      // groups the first pass fails at 64 and the second fits. On success n is the number found,
      // and the resize below cuts the list to it.
      if (getgrouplist(name.c_str(), primary, who.accountGroups.data(), &n) >= 0) break;
    }
    who.accountGroups.resize(static_cast<std::size_t>(std::max(n, 0)));
  }
  return who;
}

PortDiagnosis DiagnosePermission(const std::string& path, const Credentials& who) {
  struct stat st {};
  // stat needs search permission on the folders but no right to the file itself, so a refusal here
  // comes from the way to the device, not from its mode.
  if (stat(path.c_str(), &st) != 0) {
    return {path + ": permission denied (" + SystemErrorText(errno) +
                " when looking at it: a folder on the way may not be open to you)",
            ""};
  }
  const std::string owner = UserName(st.st_uid);
  const std::string groupName = GroupName(st.st_gid);
  const std::string facts =
      " (owner " + owner + ", group " + groupName + ", mode " + ModeText(st.st_mode) + ")";
  constexpr mode_t kReadWrite = S_IRGRP | S_IWGRP;
  // The group needs both bits: 0660 passes, 0640 does not. Group 0 is left out, so that nobody is
  // advised to join root's group.
  const bool groupMayUse = (st.st_mode & kReadWrite) == kReadWrite && st.st_gid != 0;
  if (groupMayUse) {
    const std::string reason = path + ": permission denied" + facts;
    // The process's groups are tested before the account's: a user found in both would otherwise
    // be told to log in again for nothing.
    if (Contains(who.processGroups, st.st_gid)) {
      return {reason, "you are in the group " + groupName +
                          " already, and its members may use the device: something else refuses "
                          "it (an access control list or a security module); ask the "
                          "administrator"};
    }
    if (Contains(who.accountGroups, st.st_gid)) {
      return {reason, "you are in the group " + groupName +
                          ", but this login started before you joined it: log out and in again "
                          "(or start a shell in the group with: newgrp " +
                          groupName + ")"};
    }
    return {reason, "add your user to the device's group " + groupName + " (sudo usermod -aG " +
                        groupName + " $USER), then log out and in again"};
  }
  // A device of root and group 0 with mode 0660 ends up here as well, because group 0 was ruled
  // out above.
  if (st.st_uid == 0) {
    return {path + ": permission denied: only root may use it" + facts,
            "run as root (sudo), or have a udev rule give the device a group that may read and "
            "write it (for example dialout) and join that group"};
  }
  return {path + ": permission denied: only its owner " + owner + " may use it" + facts,
          "ask " + owner + " or the administrator for access, or run as root (sudo)"};
}

std::vector<PortHolder> PortHolders(const std::string& devicePath) {
  std::vector<PortHolder> holders;
  struct stat st {};
  // Only a character device has a number worth comparing here; a missing path or a plain file
  // yields an empty list.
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
  // Only a busy port is worth the walk through /proc; for other errors the list stays empty.
  if (systemError == EBUSY) holders = PortHolders(ComPort::DevicePath(portName));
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
      return DiagnosePermission(path, CurrentCredentials());
    case EBUSY:
      if (holders.empty()) {
        return {path +
                    ": busy, held by another program (none found among the processes "
                    "this user can see)",
                "close the program that uses the port and try again"};
      }
      return {path + ": busy, held by " + HolderList(holders), "close that program and try again",
              holders};
    case ENOTTY:
      return {path + ": not a serial port", "\"kestrava-cli ports\" lists the serial ports"};
    default:
      break;
  }
  // An error number of 0 means no system error is known, and strerror would describe it as a
  // success.
  return {path + ": " + (systemError != 0 ? SystemErrorText(systemError) : "could not be opened"),
          ""};
}

}  // namespace kestrava
