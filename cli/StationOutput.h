// What kestrava-cli station shows: on a terminal, one line per slot redrawn
// in place, in the order of the slot names, and a line with the totals;
// otherwise one line per change of a slot's state; with --json one object
// per event.
#pragma once

#include <map>
#include <mutex>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/Output.h"
#include "station/Station.h"

namespace kestrava::cli {

enum class StationMode { Lines, Screen, Json };

struct StationLabels {
  std::string image;    // as given
  std::string sha256;   // the image file's
  std::string station;  // --station: this station's name, "" for none
  std::string lot;      // --lot: the production lot, "" for none
  int retries = 0;
};

class StationOutput final : public station::StationView {
 public:
  // `screen` is standard output, drawn on directly in Screen mode.
  StationOutput(Output& output, std::ostream& screen, StationMode mode, StationLabels labels);

  void SlotAppeared(const station::SlotStatus& slot) override;
  void SlotChanged(const station::SlotStatus& slot) override;
  void SlotProgress(const station::SlotStatus& slot) override;
  void SlotEmptied(const station::SlotStatus& slot) override;
  void FolderChanged(const station::FolderStatus& folder) override;
  void Overview(const std::vector<station::SlotStatus>& slots,
                const station::Totals& totals) override;
  void AttemptStarted(const station::Attempt& attempt) override;
  void AttemptEnded(const station::Attempt& attempt) override;

  // A word from another thread (the records' news): a line above the
  // slots, and `object` with --json. Callable from any thread; the other
  // calls come from the station's.
  void Notice(const std::string& text, const nlohmann::ordered_json& object,
              bool essential = false);

  // The last word: the totals, after the last slot has ended.
  void Finish(const station::Totals& totals, int exitCode);

 private:
  void Say(const std::string& text, bool essential = false);
  void Draw(const std::vector<station::SlotStatus>& slots, const station::Totals& totals);
  void Erase();

  std::mutex mutex_;  // the screen's lines, between the station's thread and a Notice
  Output& output_;
  std::ostream& screen_;
  const StationMode mode_;
  const StationLabels labels_;
  int drawnLines_ = 0;    // Screen: the lines below the messages
  int drawnColumns_ = 0;  // ... and the screen's width when they were drawn
  MonoTime drawnAt_{};
  bool changed_ = true;                         // something to draw
  std::vector<station::SlotStatus> lastSlots_;  // Screen: for the last picture
  std::map<std::string, MonoTime> progressAt_;  // JSON: the last progress event per slot
};

// "slot: PASS version 3.0.1 serial KV000001 (2.4 s)" and the like; the
// line a slot gets for its state.
std::string SlotLine(const station::SlotStatus& slot);

// "Totals: 3 passed, 1 failed, 2 in progress, 540 per hour"
std::string TotalsLine(const station::Totals& totals);

}  // namespace kestrava::cli
