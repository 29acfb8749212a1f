#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "records/Owner.h"

namespace kestrava::records {
namespace {

std::string FirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// Field 22 of /proc/PID/stat: when the process started, in clock ticks
// after the boot. The command name (field 2) may hold spaces and
// parentheses, so the fields are counted after its last ')'.
std::string StartTime(int64_t pid) {
  const std::string stat = FirstLine("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return "";
  }
  return field;
}

}  // namespace

Owner CurrentOwner() {
  Owner owner;
  owner.pid = getpid();
  owner.boot = FirstLine("/proc/sys/kernel/random/boot_id");
  owner.started = StartTime(owner.pid);
  return owner;
}

bool IsAlive(const Owner& owner) {
  const Owner self = CurrentOwner();
  if (owner.boot != self.boot) return false;  // the machine started again since
  if (owner.pid <= 0) return false;
  if (kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno == ESRCH) return false;
  // EPERM: a process of another user has the pid: alive, unless it is a
  // newer one than the owner.
  if (!owner.started.empty()) {
    const std::string started = StartTime(owner.pid);
    if (!started.empty() && started != owner.started) return false;
  }
  return true;
}

}  // namespace kestrava::records
