// SlotWatcher on Linux: folders watched with inotify, and an eventfd that
// Wake writes, both waited for with poll().
//
// udev makes /dev/serial/by-path with the first USB serial link and removes
// it (and /dev/serial) with the last, so a watched folder may not be there.
// While it is not, the nearest folder above it that is there is watched
// instead, for the folder (or one on the way to it) to be made; once it is
// there its own watch takes over and its entries arrive. Every watch has the
// same mask: the kernel gives one inode one watch (one descriptor, shared by
// whoever asked for it), and a second mask would replace the first.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "station/SlotOrder.h"
#include "station/SlotWatcher.h"

namespace kestrava::station {
namespace {

constexpr uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM;
constexpr uint32_t kFolderEvents = IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kMask = kEntryEvents | kFolderEvents | IN_ONLYDIR;

// Hidden entries are tools' scratch files (a link being made under a
// temporary name, then renamed), not slots.
bool IsSlotName(const std::string& name) {
  return !name.empty() && name[0] != '.';
}

// udev's own folder for serial links, made and removed by it with its
// children: a folder under it may be waited for whatever is missing on the
// way. Elsewhere a missing folder's parent must be there (a typo in the
// last name is said on the terminal and the page as the folder waited for;
// one higher up is refused).
bool UnderUdevSerial(const std::filesystem::path& absolute) {
  const std::string text = absolute.lexically_normal().string();
  return text.rfind("/dev/serial/", 0) == 0;
}

}  // namespace

const char kSystemSlots[] = "/dev/serial/by-path";

struct SlotWatcher::System {
  struct Folder {
    std::string path;  // as given
    std::string absolute;
    int watch = -1;         // on the folder itself, while it is there
    int waitWatch = -1;     // while it is not: on the nearest folder above it that is
    std::string waitingOn;  // that folder
  };
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // written by Wake
  std::vector<Folder> folders;
  std::vector<SlotChange> pending;  // for Existing: the folders waited for from the start

  bool InUse(int wd) const {
    return std::any_of(folders.begin(), folders.end(),
                       [wd](const Folder& f) { return f.watch == wd || f.waitWatch == wd; });
  }
  // Gives the watch `wd` back unless another folder holds it too.
  void Release(int wd) {
    if (wd >= 0 && !InUse(wd)) inotify_rm_watch(fd, wd);
  }

  // The folder's entries now, as arrivals.
  static void AddEntries(const Folder& folder, std::vector<SlotChange>& out) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path, ignored)) {
      const std::string name = entry.path().filename().string();
      if (!IsSlotName(name)) continue;
      out.push_back({SlotChange::Kind::Arrived, folder.path, name, folder.absolute + "/" + name});
    }
  }

  // Watches the folder if it is there (its entries then arrive in `out`
  // after FolderBack); else the nearest folder above it that is, moving
  // that watch as folders on the way come and go. True when it is watched.
  bool Resolve(Folder& folder, std::vector<SlotChange>* out) {
    const int watch = inotify_add_watch(fd, folder.path.c_str(), kMask);
    if (watch >= 0) {
      folder.watch = watch;
      const int old = folder.waitWatch;
      folder.waitWatch = -1;
      folder.waitingOn.clear();
      Release(old);
      if (out) {
        out->push_back({SlotChange::Kind::FolderBack, folder.path, "", folder.path});
        AddEntries(folder, *out);
      }
      return true;
    }
    std::filesystem::path above = std::filesystem::path(folder.absolute).parent_path();
    for (;; above = above.parent_path()) {
      const int wd = inotify_add_watch(fd, above.c_str(), kMask);
      if (wd >= 0) {
        const int old = folder.waitWatch;
        folder.waitWatch = wd;
        folder.waitingOn = above.string();
        if (old != wd) Release(old);
        break;
      }
      if (above == above.root_path() || above.empty()) break;  // nothing to watch: never so
    }
    // Made between the look and the watch: the watch saw nothing of it.
    if (std::filesystem::is_directory(folder.path)) return Resolve(folder, out);
    return false;
  }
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

std::optional<std::string> WatchRefusal(const std::string& folder) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(folder, error);
  if (std::filesystem::is_directory(status)) return std::nullopt;
  if (std::filesystem::exists(status)) return folder + ": not a folder";
  const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
  const std::filesystem::path parent = absolute.parent_path();
  if (UnderUdevSerial(absolute) || std::filesystem::is_directory(parent, error)) {
    return std::nullopt;
  }
  return folder + ": no such folder, nor its parent " + parent.string() +
         " (a folder that is not there yet is waited for only when its parent is there, or "
         "under /dev/serial, where udev makes it with the first USB serial adapter)";
}

bool SlotWatcher::Watch(const std::string& folder, std::string* error) {
  const int fd = system_->fd;
  if (fd < 0) {
    *error = std::string("cannot watch folders: ") + std::strerror(errno);
    return false;
  }
  // The port's path is absolute: a bare name would be taken as one in /dev.
  std::error_code ignored;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, ignored);
  const int watch = inotify_add_watch(fd, folder.c_str(), kMask);
  if (watch >= 0) {
    system_->folders.push_back({folder, absolute.string(), watch, -1, ""});
    return true;
  }
  if (errno != ENOENT) {
    *error = folder + ": " + (errno == ENOTDIR ? "not a folder" : std::strerror(errno));
    return false;
  }
  if (const auto refusal = WatchRefusal(folder)) {
    *error = *refusal;
    return false;
  }
  System::Folder& added = system_->folders.emplace_back();
  added.path = folder;
  added.absolute = absolute.string();
  std::vector<SlotChange> back;
  if (!system_->Resolve(added, &back)) {
    system_->pending.push_back({SlotChange::Kind::FolderWaiting, added.path, "", added.waitingOn});
  }
  return true;
}

std::vector<SlotChange> SlotWatcher::Existing() const {
  std::vector<SlotChange> found;
  for (const System::Folder& folder : system_->folders) {
    if (folder.watch >= 0) System::AddEntries(folder, found);
  }
  std::sort(found.begin(), found.end(), [](const SlotChange& a, const SlotChange& b) {
    return SlotNameBefore(a.name, b.name);
  });
  found.insert(found.begin(), system_->pending.begin(), system_->pending.end());
  system_->pending.clear();
  return found;
}

std::vector<SlotChange> SlotWatcher::Changes() {
  System& system = *system_;
  std::vector<SlotChange> changes;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = read(system.fd, buffer, sizeof buffer);
    if (n <= 0) break;  // EAGAIN: all read
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      const std::string name = e->len > 0 ? e->name : "";
      const bool selfGone = e->mask & (kFolderEvents | IN_IGNORED);
      for (System::Folder& folder : system.folders) {
        if (folder.watch == e->wd && e->wd >= 0) {
          if (selfGone) {
            // Removed, the kernel drops the watch itself; moved, it would
            // follow the folder to where it is no longer the slots' folder.
            const int old = folder.watch;
            folder.watch = -1;
            if (e->mask & IN_MOVE_SELF) system.Release(old);
            const bool back = system.Resolve(folder, nullptr);
            changes.push_back({SlotChange::Kind::FolderGone, folder.path, "", folder.waitingOn});
            if (back) {
              changes.push_back({SlotChange::Kind::FolderBack, folder.path, "", folder.path});
              System::AddEntries(folder, changes);
            }
            continue;
          }
          if (!IsSlotName(name) || (e->mask & IN_ISDIR)) continue;
          const bool arrived = e->mask & (IN_CREATE | IN_MOVED_TO);
          changes.push_back({arrived ? SlotChange::Kind::Arrived : SlotChange::Kind::Removed,
                             folder.path, name, folder.absolute + "/" + name});
        } else if (folder.waitWatch == e->wd && e->wd >= 0) {
          // Something changed in the folder above it, or that one went:
          // look again, from wherever the way now ends.
          if (selfGone) {
            const int old = folder.waitWatch;
            folder.waitWatch = -1;
            if (e->mask & IN_MOVE_SELF) system.Release(old);
          }
          system.Resolve(folder, &changes);
        }
      }
    }
  }
  return changes;
}

}  // namespace kestrava::station
