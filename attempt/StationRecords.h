// The station's records: every attempt's row, written when it starts and
// completed when it ends (AttemptRecords: the records file, and from there a
// line's database), and the duplicate check against them, which asks what
// `records --serial S --image-sha256 H` asks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "attempt/AttemptRecords.h"
#include "station/Attempt.h"

namespace kestrava::attempt {

class StationRecords final : public station::AttemptSink {
 public:
  // `records` is open, with the image set. `say` tells the operator of a
  // row that could not be written, or a check that could not be made.
  StationRecords(AttemptRecords& records, std::function<void(const std::string&)> say)
      : records_(records), say_(std::move(say)) {}

  // On the station's thread, before the slot's port is opened: the row is
  // in the file before the device hears anything.
  void AttemptStarted(const station::Attempt& attempt) override;
  void AttemptEnded(const station::Attempt& attempt) override;
  // The device's identity as soon as it came, the bytes it acknowledged at
  // most once a second (RowFollower): a station killed mid-image leaves
  // rows that say which board was cut short, and how far it got.
  void AttemptRunning(const station::Attempt& attempt) override;

  // For StationSettings::wasFlashed, on the slots' threads. A device whose
  // answer cannot be had counts as not flashed: flashing it again is safe,
  // skipping it is not.
  bool WasFlashed(const event::Connected& device);

 private:
  std::string Where(const station::Attempt& attempt) const;

  AttemptRecords& records_;
  std::function<void(const std::string&)> say_;
  struct Row {
    std::string id;
    RowFollower follower;
  };
  std::map<int64_t, Row> rows_;  // attempt number -> its row, while it runs
};

}  // namespace kestrava::attempt
