/*
 * Folds the events of an update into one snapshot that other threads can read while the worker
 * goes on. Writer and readers take the same mutex, so a reader sees the state before or after an
 * event, never halfway through one. The log part comes from UpdateLog; the figures, bar and
 * waiting state are set here.
 */
#include "update/UpdateModel.h"

#include <type_traits>

namespace kestrava {

// Rounds down, so 999 of 1000 is 99 and 100 needs the whole. The 64-bit parameters keep part * 100
// from overflowing, which 32 bits would do from about 21 million bytes.
int32_t Percent(int64_t part, int64_t whole) {
  if (whole <= 0) return 0;
  return static_cast<int32_t>(part * 100 / whole);
}

void UpdateModel::OnEvent(const UpdateEvent& event) {
  const MonoTime now = MonoNow();  // outside the lock: readers wait less
  std::lock_guard lock(mutex_);
  Fold(event, now);
  // Counts every event, also one that alters nothing else, and Started does not reset it: a reader
  // can compare counts across updates.
  ++snapshot_.changes;
}

UpdateSnapshot UpdateModel::Snapshot() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released.
  return snapshot_;
}

uint64_t UpdateModel::Changes() const {
  std::lock_guard lock(mutex_);
  return snapshot_.changes;
}

bool UpdateModel::Running() const {
  std::lock_guard lock(mutex_);
  return snapshot_.running;
}

void UpdateModel::ApplyLog(const UpdateEvent& event) {
  // The reference is not const so that a replacing text can be moved out of the temporary list.
  for (LogChange& change : log_.ChangesFor(event)) {
    if (change.replace) {
      snapshot_.log = std::move(change.text);
    } else {
      snapshot_.log += change.text;
    }
  }
}

void UpdateModel::Fold(const UpdateEvent& any, MonoTime now) {
  UpdateSnapshot& s = snapshot_;
  ApplyLog(any);
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Started>) {
          // A new update: its own figures; the bar and the percentage stay
          // as they were until this update sets them.
          s.running = true;
          s.port = e.port;
          s.ackedBytes = s.ackedBlocks = s.totalBytes = s.totalBlocks = 0;
          s.negativeReplies = 0;
          s.waitingFor = HostWait::None;
          s.device.reset();
          s.connectedAt = s.endedAt = MonoTime{};
          s.result = UpdateResult::None;
          s.workerRan = false;
        } else if constexpr (std::is_same_v<E, event::ImageLoaded>) {
          s.totalBytes = e.bytes;
          s.totalBlocks = e.blocks;
        } else if constexpr (std::is_same_v<E, event::WaitingForDevice>) {
          // Relies on ImageLoaded having set totalBytes first; the bar counts bytes, not blocks.
          s.barMaximum = s.totalBytes;
          s.percentText = "0%";
          s.waitingFor = HostWait::Device;
          s.waitingSince = now;
        } else if constexpr (std::is_same_v<E, event::Connected>) {
          s.device = e;
          s.connectedAt = now;
          s.waitingFor = HostWait::None;
        } else if constexpr (std::is_same_v<E, event::BlockSending>) {
          // Only acknowledged bytes count, so sending a block again does not move the bar: with
          // 300 of 1200 acknowledged it stays at 300 and "25%".
          s.barPosition = e.ackedBytes;
          s.percentText = std::to_string(Percent(e.ackedBytes, e.totalBytes)) + "%";
          s.waitingFor = HostWait::Reply;
          s.waitingSince = now;
        } else if constexpr (std::is_same_v<E, event::NegativeReply>) {
          // Adds up over the whole update, unlike the event's inARow.
          ++s.negativeReplies;
        } else if constexpr (std::is_same_v<E, event::BlockAcked>) {
          s.ackedBytes = e.ackedBytes;
          s.ackedBlocks = e.ackedBlocks;
          s.waitingFor = HostWait::None;
        } else if constexpr (std::is_same_v<E, event::Finished>) {
          // A refused update leaves the bar as the previous one left it.
          if (e.workerRan) s.barPosition = 0;
          // BlockSending counts only the bytes before its block, so the last of two equal blocks
          // shows "50%"; the full figure has to be set here.
          if (e.result == UpdateResult::Succeeded) s.percentText = "100%";
          s.ackedBytes = e.ackedBytes;
          s.ackedBlocks = e.ackedBlocks;
          s.totalBytes = e.totalBytes;
          s.totalBlocks = e.totalBlocks;
          s.result = e.result;
          s.workerRan = e.workerRan;
          s.waitingFor = HostWait::None;
          s.endedAt = now;
          s.running = false;  // last: a reader that sees it sees the rest
        }
      },
      any);
}

}  // namespace kestrava
