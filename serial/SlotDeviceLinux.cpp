#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "serial/PortDiagnosis.h"
#include "serial/SlotDevice.h"

namespace kestrava {
namespace {

constexpr unsigned kTtyMajor = 4;  // tty0..tty63 are virtual consoles, ttyS from 64
constexpr unsigned kFirstSerialMinor = 64;
constexpr unsigned kTtyAuxMajor = 5;      // /dev/tty 0, /dev/console 1, /dev/ptmx 2
constexpr unsigned kPtySlaveMajor = 136;  // to 143: /dev/pts/N
constexpr unsigned kPtySlaveMajors = 8;

std::string Kind(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return "a regular file";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "not a character device";
}

// Whether the kernel files the character device under the tty class.
bool IsTtyClass(dev_t device) {
  std::error_code error;
  const std::filesystem::path subsystem =
      std::filesystem::read_symlink("/sys/dev/char/" + std::to_string(major(device)) + ":" +
                                        std::to_string(minor(device)) + "/subsystem",
                                    error);
  return !error && subsystem.filename() == "tty";
}

// The process, if any, whose controlling terminal is `device`: a login, a
// shell, a terminal program's session, or this process's own terminal.
// /proc/PID/stat is readable for every process. Read with plain system
// calls, a few hundred processes take well under a millisecond.
std::optional<PortHolder> ControllingProcess(dev_t device) {
  DIR* proc = opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<PortHolder> found;
  while (const dirent* entry = readdir(proc)) {
    const char* pid = entry->d_name;
    if (pid[0] < '1' || pid[0] > '9') continue;
    char path[300];  // a name from readdir has at most 255 bytes
    std::snprintf(path, sizeof path, "%s/stat", pid);
    const int fd = openat(dirfd(proc), path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0) continue;
    buffer[n] = 0;
    // pid (comm) state ppid pgrp session tty_nr ...: comm may hold spaces
    // and parentheses, so the fields are counted after its last ')'.
    const char* open = std::strchr(buffer, '(');
    const char* close = std::strrchr(buffer, ')');
    if (!open || !close || close < open) continue;
    char state = 0;
    long long ppid = 0, group = 0, session = 0, tty = 0;
    if (std::sscanf(close + 1, " %c %lld %lld %lld %lld", &state, &ppid, &group, &session, &tty) !=
            5 ||
        tty == 0) {
      continue;
    }
    const auto number = static_cast<unsigned long long>(tty);
    const unsigned ttyMajor = static_cast<unsigned>((number >> 8) & 0xFFF);
    const unsigned ttyMinor = static_cast<unsigned>((number & 0xFF) | ((number >> 12) & 0xFFF00));
    if (ttyMajor == major(device) && ttyMinor == minor(device)) {
      found = PortHolder{static_cast<pid_t>(std::atoll(pid)), std::string(open + 1, close)};
      break;
    }
  }
  closedir(proc);
  return found;
}

}  // namespace

std::optional<std::string> SlotDeviceRefusal(const std::string& path,
                                             const ConsoleFiles& consoles) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;  // the open says why
  const std::string real = RealPortPath(path);
  const std::string named = real == path ? path : path + " (" + real + ")";
  if (!S_ISCHR(st.st_mode)) return named + " is " + Kind(st) + ", not a serial line";
  const unsigned maj = major(st.st_rdev);
  const unsigned min = minor(st.st_rdev);
  if (maj == kTtyAuxMajor && min <= 2) {
    return named + " is " +
           (min == 0   ? "a process's own terminal (/dev/tty)"
            : min == 1 ? "the system console"
                       : "the pseudo-terminal multiplexer") +
           ", not a serial line";
  }
  if (maj == kTtyMajor && min < kFirstSerialMinor) return named + " is a virtual console";
  const bool pty = maj >= kPtySlaveMajor && maj < kPtySlaveMajor + kPtySlaveMajors;
  if (!pty && !IsTtyClass(st.st_rdev)) return named + " is not a terminal device";
  if (IsConsolePort(real, KernelConsoleNames(consoles))) {
    return named + " carries the system console: the kernel writes into that line";
  }
  // A pseudo-terminal is most often someone's session (a login, a terminal
  // window): every process is looked at for it, about 1.5 ms with 180 of
  // them. A serial line's only session would be a getty, on the console's
  // line above; it is not looked for, so that the slots of a real line
  // (USB, ACM, UARTs) open without that cost.
  if (!pty) return std::nullopt;
  if (const auto owner = ControllingProcess(st.st_rdev)) {
    return named + " is the terminal of pid " + std::to_string(owner->pid) + " (" + owner->command +
           "): what is typed there is not a device's";
  }
  return std::nullopt;
}

std::optional<uint64_t> SlotDeviceId(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_rdev);
}

}  // namespace kestrava
