// One update as every front end reads it: an UpdateListener that folds each
// event, under its lock, into a snapshot. A front end reads Snapshot() at its
// own pace (a window on its frame timer, the command line on its tick, a
// station slot on the station's) and redraws only when `changes` moved.
//
// The log's text comes from UpdateLog, the only writer of log texts; the
// percentage and the bar follow the window's rules: both are set before each
// block, the percentage reads "100%" after a success, and the bar goes back to
// 0 when a worker ends. They are kept from one update to the next until the
// next update sets them, as a window keeps showing them.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "update/UpdateEvents.h"
#include "update/UpdateLog.h"

namespace kestrava {

// What the host waits for while an update runs.
enum class HostWait {
  None,
  Device,  // the greeting and the identity record
  Reply,   // the device's answer to the block just sent
};

struct UpdateSnapshot {
  uint64_t changes = 0;  // grows with every event that changed something
  bool running = false;  // from Started until Finished
  std::string port;      // as the update named it
  std::string log;       // the whole log, "\r\n" line ends as the window shows them

  std::string percentText;  // "" until an update has set it
  int32_t barMaximum = 0;   // the bar's range is 0..barMaximum, in image bytes
  int32_t barPosition = 0;

  int32_t ackedBytes = 0;
  int32_t ackedBlocks = 0;
  int32_t totalBytes = 0;  // 0 until the image is loaded
  int32_t totalBlocks = 0;
  int32_t negativeReplies = 0;  // over the whole update

  HostWait waitingFor = HostWait::None;
  MonoTime waitingSince{};  // when the current wait began
  MonoTime connectedAt{};   // when the device said who it is; {} until then
  MonoTime endedAt{};       // when Finished came; {} while running

  std::optional<event::Connected> device;    // once the device has said who it is
  UpdateResult result = UpdateResult::None;  // None until Finished
  bool workerRan = false;                    // Finished: false for a refusal
};

// `part` of `whole` in whole percent, rounded down; 0 for an empty whole.
// 64-bit: the percentage of a huge total must not overflow.
int32_t Percent(int64_t part, int64_t whole);

class UpdateModel final : public UpdateListener {
 public:
  void OnEvent(const UpdateEvent& event) override;

  // A copy of everything, taken under the lock.
  UpdateSnapshot Snapshot() const;
  // The snapshot's `changes` alone, for a reader that only wants to know
  // whether to take a new snapshot.
  uint64_t Changes() const;
  // The snapshot's `running` alone.
  bool Running() const;

 private:
  void Fold(const UpdateEvent& event, MonoTime now);
  void ApplyLog(const UpdateEvent& event);

  mutable std::mutex mutex_;
  UpdateLog log_;
  UpdateSnapshot snapshot_;
};

}  // namespace kestrava
