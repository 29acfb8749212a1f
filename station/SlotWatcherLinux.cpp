// SlotWatcher on Linux: folders watched with inotify, and an eventfd that
// Wake writes, both waited for with poll().
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "station/SlotOrder.h"
#include "station/SlotWatcher.h"

namespace kestrava::station {
namespace {

constexpr uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM;
constexpr uint32_t kFolderEvents = IN_DELETE_SELF | IN_MOVE_SELF;

// Hidden entries are tools' scratch files (a link being made under a
// temporary name, then renamed), not slots.
bool IsSlotName(const std::string& name) {
  return !name.empty() && name[0] != '.';
}

}  // namespace

const char kSystemSlots[] = "/dev/serial/by-path";

struct SlotWatcher::System {
  struct Folder {
    int watch = -1;
    std::string path;  // as given
    std::string absolute;
  };
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // written by Wake
  std::vector<Folder> folders;
};

SlotWatcher::SlotWatcher() : system_(std::make_unique<System>()) {}

SlotWatcher::~SlotWatcher() {
  if (system_->fd >= 0) close(system_->fd);
  if (system_->wakeFd >= 0) close(system_->wakeFd);
}

void SlotWatcher::WaitForChange(int timeoutMs) {
  pollfd fds[2] = {{system_->fd, POLLIN, 0}, {system_->wakeFd, POLLIN, 0}};
  poll(fds, 2, timeoutMs);
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = read(system_->wakeFd, &count, sizeof count);
}

void SlotWatcher::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(system_->wakeFd, &one, sizeof one);
}

bool SlotWatcher::Watch(const std::string& folder, std::string* error) {
  const int fd = system_->fd;
  if (fd < 0) {
    *error = std::string("cannot watch folders: ") + std::strerror(errno);
    return false;
  }
  const int watch =
      inotify_add_watch(fd, folder.c_str(), kEntryEvents | kFolderEvents | IN_ONLYDIR);
  if (watch < 0) {
    *error = folder + ": " + (errno == ENOTDIR ? "not a folder" : std::strerror(errno));
    return false;
  }
  // The port's path is absolute: a bare name would be taken as one in /dev.
  std::error_code ignored;
  system_->folders.push_back({watch, folder, std::filesystem::absolute(folder, ignored).string()});
  return true;
}

std::vector<SlotChange> SlotWatcher::Existing() const {
  std::vector<SlotChange> found;
  for (const System::Folder& folder : system_->folders) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path, ignored)) {
      const std::string name = entry.path().filename().string();
      if (!IsSlotName(name)) continue;
      found.push_back({SlotChange::Kind::Arrived, folder.path, name, folder.absolute + "/" + name});
    }
  }
  std::sort(found.begin(), found.end(), [](const SlotChange& a, const SlotChange& b) {
    return SlotNameBefore(a.name, b.name);
  });
  return found;
}

std::vector<SlotChange> SlotWatcher::Changes() {
  const int fd = system_->fd;
  auto& folders = system_->folders;
  std::vector<SlotChange> changes;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;  // EAGAIN: all read
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      const auto folder = std::find_if(folders.begin(), folders.end(),
                                       [&](const System::Folder& f) { return f.watch == e->wd; });
      if (folder == folders.end()) continue;
      if (e->mask & (kFolderEvents | IN_IGNORED)) {
        changes.push_back({SlotChange::Kind::FolderGone, folder->path, "", folder->path});
        // Removed, the kernel drops the watch itself; moved, it would follow
        // the folder to where it is no longer the slots' folder.
        if (e->mask & IN_MOVE_SELF) inotify_rm_watch(fd, folder->watch);
        folders.erase(folder);
        continue;
      }
      const std::string name = e->len > 0 ? e->name : "";
      if (!IsSlotName(name) || (e->mask & IN_ISDIR)) continue;
      const bool arrived = e->mask & (IN_CREATE | IN_MOVED_TO);
      changes.push_back({arrived ? SlotChange::Kind::Arrived : SlotChange::Kind::Removed,
                         folder->path, name, folder->absolute + "/" + name});
    }
  }
  return changes;
}

}  // namespace kestrava::station
