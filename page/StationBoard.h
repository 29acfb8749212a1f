// The station's picture for the web page and for other tools: the job, the
// totals, every slot in the slots' order and the last attempts, with a
// change counter. The station's thread tells the board what changed and
// never waits for a reader: each change is a new picture, put in place under
// a lock held only to swap a pointer; readers make their JSON from the
// picture they took, outside it.
//
// Text is UTF-8 as given (the caller turns device bytes into characters);
// the page sets all of it as text, never as markup.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"

namespace kestrava::page {

// The words a tile shows. A device that is there but has not greeted yet is
// WAITING, as is one being tried again.
enum class TileState { Empty, Waiting, Flashing, Passed, Failed, Skipped };

// "EMPTY", "WAITING", "FLASHING", "PASS", "FAIL", "SKIP"
const char* TileWord(TileState state);

struct Tile {
  std::string name;
  std::string label;  // the job's short label for the slot ("A1"), "" for none
  TileState state = TileState::Empty;
  int percent = 0;      // FLASHING: of the image's bytes acknowledged
  std::string serial;   // "" until the device said it
  std::string version;  // the firmware the device had before
  std::string failure;  // FAIL: the reason, in the log's words
  bool alreadyFlashed = false;
  MonoTime started{};  // the current or last attempt's; {} for none
  MonoTime ended{};    // {} while it runs

  bool operator==(const Tile&) const = default;
};

struct AttemptLine {
  int64_t number = 0;
  std::string slot;
  std::string label;
  int tryNumber = 1;
  TileState outcome = TileState::Failed;  // Passed, Failed or Skipped
  std::string result;                     // the update's result name ("succeeded", "no-device"...)
  std::string reason;                     // "" for a PASS
  std::string serial;
  std::string version;
  double seconds = 0;
  std::chrono::system_clock::time_point endedAt{};
  // An attempt of an earlier run that this start found cut short (a kill, a
  // power loss) and marked interrupted: shown with the others (number 0),
  // not counted in this run's yield.
  bool earlierRun = false;
};

// A watched folder that is not there: the station waits for it.
struct WaitedFolder {
  std::string folder;
  std::string waitingOn;  // the folder above it that is watched for it
  bool went = false;      // it was there and went (else: not there from the start)
  bool operator==(const WaitedFolder&) const = default;
};

struct Job {
  std::string image;
  std::string sha256;   // the image file's, whole; the JSON gives its first 12 digits
  std::string lot;      // "" for none
  std::string station;  // "" for none
};

class StationBoard {
 public:
  static constexpr std::size_t kAttemptsKept = 20;

  explicit StationBoard(Job job);

  // From the station's thread. `secondsRunning` is the station's own count,
  // so that the page's rate is the terminal's.
  void SetSlots(std::vector<Tile> tiles, int passed, int failed, int inProgress,
                double secondsRunning);
  void AddAttempt(AttemptLine attempt);
  // The watched folders that are not there now; empty when all are.
  void SetWaitedFolders(std::vector<WaitedFolder> folders);

  // Every reader wakes and learns that no more changes come (the station
  // stops); WaitForChange returns at once from then on.
  void Close();

  // The change counter: one more for each change of what /api/state shows
  // apart from the passing of time.
  uint64_t Changes() const;
  bool Closed() const;

  // Until the counter differs from `seen`, the board is closed, or `limit`
  // has passed; the counter then.
  uint64_t WaitForChange(uint64_t seen, std::chrono::milliseconds limit) const;

  // The whole picture as one JSON object (README: "The page's data"),
  // elapsed times as of now.
  std::string StateJson() const;

 private:
  struct Picture;
  std::shared_ptr<const Picture> Current() const;
  void Publish(std::shared_ptr<const Picture> next);

  struct Picture {
    uint64_t changes = 0;
    std::vector<Tile> tiles;
    int passed = 0;
    int failed = 0;
    int inProgress = 0;
    MonoTime runStarted{};
    std::deque<AttemptLine> attempts;  // newest first
    int devices = 0;                   // serial numbers seen in a first try
    int passedFirstTry = 0;
    std::vector<WaitedFolder> waited;
  };

  const Job job_;
  const std::string runId_;  // tells a page that the station was restarted
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool closed_ = false;
  std::shared_ptr<const Picture> picture_;  // replaced whole, never changed
  // The station's thread's own: serial -> passed at its first attempt.
  std::map<std::string, bool> firstTry_;
  // The last JSON made: the streams all ask for it at once after a change.
  mutable std::mutex cacheMutex_;
  mutable uint64_t cachedChanges_ = 0;
  mutable MonoTime cachedAt_{};
  mutable std::string cached_;
};

}  // namespace kestrava::page
