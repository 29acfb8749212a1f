// Where a station's slots come from, and the one place its loop waits: for
// a slot to change, or for a wake-up from another thread (an update's event,
// a stop). Nothing is polled.
//
// On Linux the slots are the entries of watched folders (/dev/serial/by-path:
// udev's links, named after the USB port, that come and go with the devices),
// and the kernel says when one appears or goes (inotify). On Windows they are
// the registry's serial ports (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM), each named
// after its COM port, and the registry says when its list changes
// (RegNotifyChangeKeyValue); there are no folders to watch.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrava::station {

// What a station watches when it is told of nothing else: on Linux the
// folder /dev/serial/by-path, on Windows the registry's serial ports.
extern const char kSystemSlots[];

struct SlotChange {
  enum class Kind {
    Arrived,        // an entry appeared (or was there when the folder was first read)
    Removed,        // an entry went
    FolderGone,     // the watched folder itself was removed or moved away: waited for again
    FolderWaiting,  // the folder is not there (yet) at the start: waited for
    FolderBack,     // the folder waited for is there, and watched: its entries follow
  };
  Kind kind = Kind::Arrived;
  std::string folder;  // as it was given to Watch
  std::string name;    // the entry's name; "" for the folder's own changes
  // What to open: the entry's absolute path (Windows: the COM port). For
  // FolderGone and FolderWaiting the folder above that is watched for it.
  std::string path;
};

// Why `folder` cannot be watched, for a check before any is: not a folder,
// or not there and its parent neither (outside /dev/serial: a typo rather
// than a folder to wait for). Windows: nullopt (it watches no folders).
std::optional<std::string> WatchRefusal(const std::string& folder);

class SlotWatcher {
 public:
  SlotWatcher();
  ~SlotWatcher();
  SlotWatcher(const SlotWatcher&) = delete;
  SlotWatcher& operator=(const SlotWatcher&) = delete;

  // Starts watching `folder`. A folder that is not there is waited for
  // (Linux): when its parent is there, or under /dev/serial, where udev
  // makes and removes folders with the links in them; Existing then says
  // FolderWaiting for it. False with `error` filled when it cannot be
  // watched (not a folder, no permission, missing with its parent). On
  // Windows only kSystemSlots can be watched.
  bool Watch(const std::string& folder, std::string* error);

  // The folders waited for (FolderWaiting), then the entries there are now,
  // as arrivals, in name order. Call once after the Watch calls: a change
  // from then on comes through Changes.
  std::vector<SlotChange> Existing() const;

  // Blocks until a change may have come (read it with Changes), Wake has
  // been called since the last return, or `timeoutMs` has passed (-1: no
  // limit). Call it, Watch, Existing and Changes on one thread, the one that
  // runs the station (Windows ties a registry notification to the thread
  // that asked for it).
  void WaitForChange(int timeoutMs);

  // Ends the WaitForChange under way, or else the next one, at once. Any
  // thread may call it, any number of times.
  void Wake();

  // The changes that have come, in order; never blocks.
  std::vector<SlotChange> Changes();

 private:
  struct System;  // the system's handles and what was last seen
  std::unique_ptr<System> system_;
};

}  // namespace kestrava::station
