// kestrava-cli station: every device plugged into a watched folder's slot is
// flashed with one image, by itself, each slot on its own update worker,
// until the station is told to stop.
//
// A slot's life: empty -> present -> waiting for the greeting -> flashing ->
// PASS or FAIL -> (the device is removed) -> empty. A device is flashed once
// per plugging-in, however long it stays.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "image/FirmwareImage.h"
#include "station/Attempt.h"
#include "station/SlotWatcher.h"
#include "update/UpdateState.h"

namespace kestrava::station {

struct StationSettings {
  std::string imagePath;  // named in each update's log; the image itself is given loaded
  int32_t baud = kBaudRate;
  UpdateTimings timings;  // greetingLimitMs: how long a device may take to greet
  int retries = 0;        // further attempts for a device that failed
  bool skipFlashed = false;
  // Whether the device has had this image already (the records' answer).
  // Asked on the slot's own update worker the moment the device says who it
  // is, before any block is sent: it may take its time there without holding
  // up another slot. Unset: whether this run flashed its serial number.
  std::function<bool(const event::Connected& device)> wasFlashed;
  // Slot name -> the short label an operator reads from two metres ("A1"),
  // for the slots the job names.
  std::map<std::string, std::string> labels;
};

enum class SlotState { Empty, Present, Waiting, Flashing, Passed, Failed, Skipped };

// "empty", "present", "waiting", "flashing", "PASS", "FAIL", "SKIP"
const char* SlotStateName(SlotState state);

struct SlotStatus {
  std::string name;
  std::string label;  // the job's label for it, "" for none
  std::string path;
  SlotState state = SlotState::Empty;
  UpdateSnapshot update;  // the current or last attempt's
  MonoTime since{};       // when the current or last attempt started
  MonoTime endedAt{};     // when it ended (PASS, FAIL)
  bool alreadyFlashed = false;
  std::string failure;  // FAIL: the reason, in the log's words
};

// A watched folder's own state: watched, or waited for while it is not
// there (udev makes /dev/serial/by-path with the first link and removes it
// with the last).
struct FolderStatus {
  std::string folder;     // as it was given to Watch
  bool watched = false;   // it is there and its entries are slots
  bool went = false;      // not watched because it went (else: not there from the start)
  std::string waitingOn;  // while not watched: the folder above it watched for it
};

struct Totals {
  int passed = 0;
  int failed = 0;     // slots that ended FAIL (cancelled ones too)
  int cancelled = 0;  // of those, stopped by the station
  int skipped = 0;    // already flashed, left alone
  int inProgress = 0;
  double seconds = 0;  // since the station started
  double PassedPerHour() const { return seconds > 0 ? passed * 3600.0 / seconds : 0; }
};

// What the station tells as it happens, on its own thread.
class StationView : public AttemptSink {
 public:
  virtual void SlotAppeared(const SlotStatus& slot) = 0;
  // The slot's state changed (waiting, flashing, PASS, FAIL...).
  virtual void SlotChanged(const SlotStatus& slot) = 0;
  // The update in a flashing slot moved on.
  virtual void SlotProgress(const SlotStatus& slot) = 0;
  virtual void SlotEmptied(const SlotStatus& slot) = 0;
  // A folder went (its slots are emptied first), is waited for from the
  // start, or came (back): it is watched, and its entries follow as slots.
  virtual void FolderChanged(const FolderStatus& folder) = 0;
  // Every tick while something runs, and after every change: all slots in
  // the order of SlotNameBefore, and the totals.
  virtual void Overview(const std::vector<SlotStatus>& slots, const Totals& totals) = 0;
};

// Several views of one station, told as one: each in the order it was
// added, on the station's thread. A slow view holds up the station, so a
// view that serves others (the web page) only takes a copy and returns.
class StationViews final : public StationView {
 public:
  void Add(StationView& view) { views_.push_back(&view); }

  void SlotAppeared(const SlotStatus& slot) override {
    for (StationView* view : views_) view->SlotAppeared(slot);
  }
  void SlotChanged(const SlotStatus& slot) override {
    for (StationView* view : views_) view->SlotChanged(slot);
  }
  void SlotProgress(const SlotStatus& slot) override {
    for (StationView* view : views_) view->SlotProgress(slot);
  }
  void SlotEmptied(const SlotStatus& slot) override {
    for (StationView* view : views_) view->SlotEmptied(slot);
  }
  void FolderChanged(const FolderStatus& folder) override {
    for (StationView* view : views_) view->FolderChanged(folder);
  }
  void Overview(const std::vector<SlotStatus>& slots, const Totals& totals) override {
    for (StationView* view : views_) view->Overview(slots, totals);
  }
  void AttemptStarted(const Attempt& attempt) override {
    for (StationView* view : views_) view->AttemptStarted(attempt);
  }
  void AttemptEnded(const Attempt& attempt) override {
    for (StationView* view : views_) view->AttemptEnded(attempt);
  }

 private:
  std::vector<StationView*> views_;
};

class Station {
 public:
  // `image` was loaded and checked; each slot sends a copy of exactly it.
  Station(StationSettings settings, const FirmwareImage& image, StationView& view);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // More places to tell of each attempt (a record store); before Run.
  void AddSink(AttemptSink& sink) { sinks_.push_back(&sink); }

  // One more view, told everything the first is told, after it; before Run.
  void AddView(StationView& view);

  // False with `error` when `folder` cannot be watched; before Run.
  bool Watch(const std::string& folder, std::string* error);

  // Flashes what arrives until RequestStop, then cancels every running
  // attempt and waits for them. Returns the totals.
  Totals Run();

  // Callable from any thread, also a signal watcher's.
  void RequestStop();

 private:
  struct Slot;
  class SlotListener;

  void HandleChange(const SlotChange& change);
  void Arrive(Slot& slot);
  void StartAttempt(Slot& slot, int tryNumber);
  void Follow(Slot& slot);
  // Its device went away (the entry gone for too long, or leading to
  // another device): the running attempt ends as disconnected, once.
  void CancelAsGone(Slot& slot);
  void EndAttempt(Slot& slot);
  void Empty(Slot& slot);
  bool WasFlashed(const event::Connected& device);
  SlotStatus StatusOf(const Slot& slot) const;
  std::vector<SlotStatus> Statuses() const;
  Totals CurrentTotals() const;
  void Wake();

  StationSettings settings_;
  const FirmwareImage& image_;
  StationViews view_;  // the one given, then those added
  std::vector<AttemptSink*> sinks_;
  SlotWatcher watcher_;                       // woken by workers' events and RequestStop
  std::vector<std::unique_ptr<Slot>> slots_;  // in the order of SlotNameBefore
  std::atomic<bool> stopRequested_{false};
  bool stopping_ = false;
  int64_t attempts_ = 0;
  Totals totals_;
  MonoTime started_{};
  std::mutex flashedMutex_;
  std::set<std::string> flashed_;  // without settings_.wasFlashed: this run's serial numbers
};

}  // namespace kestrava::station
