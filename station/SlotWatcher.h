// The folders whose entries are a station's slots (on Linux
// /dev/serial/by-path: udev's links, named after the USB port, that come and
// go with the devices). The kernel says when an entry appears or goes
// (inotify): nothing is polled.
#pragma once

#include <string>
#include <vector>

namespace kestrava::station {

struct SlotChange {
  enum class Kind {
    Arrived,     // an entry appeared (or was there when the folder was first read)
    Removed,     // an entry went
    FolderGone,  // the watched folder itself was removed or moved away
  };
  Kind kind = Kind::Arrived;
  std::string folder;  // as it was given to Watch
  std::string name;    // the entry's name; "" for FolderGone
  std::string path;    // the entry's absolute path
};

class SlotWatcher {
 public:
  SlotWatcher();
  ~SlotWatcher();
  SlotWatcher(const SlotWatcher&) = delete;
  SlotWatcher& operator=(const SlotWatcher&) = delete;

  // Starts watching `folder`. False with `error` filled when it is not a
  // folder that can be watched (missing, not a folder, no permission).
  bool Watch(const std::string& folder, std::string* error);

  // The entries there are now, as arrivals, in name order. Call once after
  // the Watch calls: a change from then on comes through Changes.
  std::vector<SlotChange> Existing() const;

  // Readable while changes wait to be read; for poll().
  int Descriptor() const { return fd_; }

  // The changes that have come, in order; never blocks.
  std::vector<SlotChange> Changes();

 private:
  struct Folder {
    int watch = -1;
    std::string path;  // as given
    std::string absolute;
  };
  int fd_ = -1;
  std::vector<Folder> folders_;
};

}  // namespace kestrava::station
