/*
 * Turns the station's attempt events into calls on AttemptRecords, with rows_ linking an attempt's
 * number to its record id and its RowFollower. A start adds the entry, progress goes through its
 * follower, and the end completes the row and removes it. Failures go to say_ and do not stop the
 * attempt. WasFlashed runs on other threads and leaves rows_ alone, as that map has no lock.
 */
#include "attempt/StationRecords.h"

#include "update/UpdateResult.h"

namespace kestrava::attempt {

std::string StationRecords::Where(const station::Attempt& attempt) const {
  return "the attempt in slot " + attempt.slot + " was not recorded in " + records_.path() + ": ";
}

void StationRecords::AttemptStarted(const station::Attempt& attempt) {
  using namespace std::chrono;
  const int64_t startedMs =
      duration_cast<milliseconds>(attempt.startedAt.time_since_epoch()).count();
  std::string error;
  // Passes the attempt's own start time, so a row first written at the end still shows when it
  // began.
  const std::string id = records_.Start(attempt.slot, attempt.label, attempt.port,
                                        attempt.tryNumber, startedMs, &error);
  if (id.empty()) {
    say_(Where(attempt) + error);
    return;
  }
  // Creates the entry with a fresh follower, so a failed progress write is reported once per
  // attempt.
  rows_[attempt.number].id = id;
}

void StationRecords::AttemptEnded(const station::Attempt& attempt) {
  std::string error;
  auto row = rows_.find(attempt.number);
  if (row == rows_.end()) {
    // Its start could not be written: the whole attempt now, if it can be.
    AttemptStarted(attempt);
    row = rows_.find(attempt.number);
    if (row == rows_.end()) return;
  }
  const UpdateResult result = attempt.update.result;
  records::AttemptEnd end = AttemptEndOf(attempt.update, result, ExitCodeFor(result));
  end.alreadyFlashed = attempt.alreadyFlashed;
  end.skipped = attempt.skipped;
  if (!records_.End(row->second.id, end, &error)) say_(Where(attempt) + error);
  rows_.erase(row);
}

void StationRecords::AttemptRunning(const station::Attempt& attempt) {
  const auto row = rows_.find(attempt.number);
  // Without a row there is nothing to update; AttemptEnded tries the start again.
  if (row == rows_.end()) return;
  if (const auto error =
          row->second.follower.Follow(records_, row->second.id, attempt.update, MonoNow())) {
    say_("the progress of the attempt in slot " + attempt.slot + " was not recorded in " +
         records_.path() + ": " + *error);
  }
}

bool StationRecords::WasFlashed(const event::Connected& device) {
  std::string error;
  const std::optional<bool> has =
      records_.HasImage(TrimmedField(device.identity, kSerialField), &error);
  if (!has) say_("the records could not say whether this device was flashed before: " + error);
  return has.value_or(false);
}

}  // namespace kestrava::attempt
