#include "cli/StationOutput.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "cli/Commands.h"
#include "cli/IdentityJson.h"
#include "cli/PortHolders.h"
#include "cli/ProgressTerminal.h"
#include "cli/SafeText.h"
#include "update/ResultMessages.h"

namespace kestrava::cli {
namespace {

using json = nlohmann::ordered_json;
using station::SlotState;
using station::SlotStatus;

constexpr double kJsonProgressEvery = 0.5;  // seconds between progress events of a slot
constexpr int kDrawEveryMs = 100;

double Seconds(MonoTime from, MonoTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// `format` must take exactly one double; 12.34 with "%.1f s" gives "12.3 s". Anything beyond 31
// characters is cut.
std::string Fixed(double value, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Empty until the update knows its device.
std::string Identity(const UpdateSnapshot& update) {
  if (!update.device) return "";
  const IdentityRecord& id = update.device->identity;
  return "version " + TrimmedField(id, kVersionField) + " serial " + TrimmedField(id, kSerialField);
}

int Columns() {
  const int columns = ScreenColumns();
  return columns > 0 ? columns : 80;
}

// One slot's line on the screen: slot, state, percentage, serial, elapsed.
// The label the job gave the slot leads: it is what the operator reads.
std::string SlotName(const std::string& name, const std::string& label) {
  return label.empty() ? name : label + " " + name;
}

nlohmann::ordered_json LabelJson(const std::string& label) {
  return label.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(TextToUtf8(label));
}

std::string ScreenLine(const SlotStatus& slot, std::size_t nameWidth, MonoTime now) {
  const std::string name = SlotName(slot.name, slot.label);
  std::string line = name + std::string(nameWidth - name.size(), ' ') + "  ";
  std::string state = station::SlotStateName(slot.state);
  if (slot.state == SlotState::Flashing) state += " " + slot.update.percentText;
  if (slot.state == SlotState::Failed) state += " " + slot.failure;
  line += state;
  if (slot.state == SlotState::Empty) return line;
  if (slot.update.device) line += "  " + TrimmedField(slot.update.device->identity, kSerialField);
  if (slot.alreadyFlashed) line += " (already flashed)";
  const bool ended = slot.state == SlotState::Passed || slot.state == SlotState::Failed ||
                     slot.state == SlotState::Skipped;
  if (slot.state != SlotState::Present) {
    line += "  " + Fixed(Seconds(slot.since, ended ? slot.endedAt : now), "%.1f s");
  }
  return line;
}

}  // namespace

std::string SlotLine(const SlotStatus& slot) {
  std::string line = SlotName(slot.name, slot.label) + ": ";
  switch (slot.state) {
    case SlotState::Empty:
      return line + "empty (device removed)";
    case SlotState::Present:
      return line + "device present";
    case SlotState::Waiting:
      return line + "waiting for the greeting";
    case SlotState::Flashing:
      return line + "flashing, " + Identity(slot.update) +
             (slot.alreadyFlashed ? " (already flashed with this image)" : "");
    case SlotState::Passed:
      return line + "PASS " + Identity(slot.update) +
             Fixed(Seconds(slot.since, slot.endedAt), " (%.1f s)");
    case SlotState::Failed:
      return line + "FAIL " + slot.failure;
    case SlotState::Skipped:
      return line + "SKIP " + Identity(slot.update) + " (already flashed with this image)";
  }
  return line;
}

// The slots a screen of `lines` lines (the totals' included) can show: all
// when they fit; else the empty ones are left out first (they say nothing),
// then those that still do not fit, said in `hidden` by their states. A
// block taller than the screen would scroll a copy of itself away at every
// redraw and never show its top.
std::vector<SlotStatus> SlotsThatFit(const std::vector<SlotStatus>& slots, std::size_t lines,
                                     std::string* hidden) {
  if (slots.size() + 1 <= lines) return slots;
  std::vector<SlotStatus> shown;
  for (const SlotStatus& slot : slots) {
    if (slot.state != SlotState::Empty) shown.push_back(slot);
  }
  const std::size_t room = lines > 2 ? lines - 2 : 0;  // the summary and the totals
  if (shown.size() > room) shown.resize(room);
  std::map<std::string, int> left;  // state -> slots not shown
  std::size_t count = 0;
  for (const SlotStatus& slot : slots) {
    const bool isShown = std::any_of(shown.begin(), shown.end(), [&](const SlotStatus& s) {
      return s.name == slot.name && s.path == slot.path;
    });
    if (isShown) continue;
    ++left[station::SlotStateName(slot.state)];
    ++count;
  }
  hidden->assign("... ")
      .append(std::to_string(count))
      .append(" more slot(s) not shown (the screen is too short):");
  // Appended piece by piece: GCC 12 sees a false overlap in " " + ... (-Wrestrict).
  for (const auto& [state, n] : left)
    hidden->append(" ").append(std::to_string(n)).append(" ").append(state);
  return shown;
}

// Cancelled attempts are not named here, only in the JSON totals. The rate is rounded before it is
// formatted because printf usually takes a tie to the even number: 2.5 per hour reads 3, not 2.
std::string TotalsLine(const station::Totals& totals) {
  std::string line = "Totals: " + std::to_string(totals.passed) + " passed, " +
                     std::to_string(totals.failed) + " failed, ";
  if (totals.skipped > 0) line += std::to_string(totals.skipped) + " skipped, ";
  return line + std::to_string(totals.inProgress) + " in progress, " +
         Fixed(std::round(totals.PassedPerHour()), "%.0f") + " per hour";
}

StationOutput::StationOutput(Output& output, std::ostream& screen, StationMode mode,
                             StationLabels labels)
    : output_(output), screen_(screen), mode_(mode), labels_(std::move(labels)) {}

// Call with mutex_ held. The drawn block has to go first, or the new line would land below it and
// a later Erase would count rows from the wrong place. Setting changed_ makes the next Overview
// draw the block again even when nothing is in progress. In line mode nothing is drawn, so Erase
// returns at once.
void StationOutput::Say(const std::string& text, bool essential) {
  if (mode_ == StationMode::Json) return;
  Erase();
  output_.Line(text, essential);
  changed_ = true;
}

void StationOutput::SlotAppeared(const SlotStatus& slot) {
  std::lock_guard lock(mutex_);
  if (mode_ == StationMode::Lines) Say(SlotLine(slot));
  output_.Json({{"event", "slot_appeared"},
                {"slot", TextToUtf8(slot.name)},
                {"label", LabelJson(slot.label)},
                {"port", TextToUtf8(slot.path)}});
  changed_ = true;
}

void StationOutput::SlotChanged(const SlotStatus& slot) {
  std::lock_guard lock(mutex_);
  if (mode_ == StationMode::Lines) {
    // Only a failure is marked essential. The change has no JSON event of its own; in JSON the
    // attempt and progress events tell the story.
    Say(SlotLine(slot), slot.state == SlotState::Failed);
  } else if (mode_ == StationMode::Screen && slot.state == SlotState::Failed) {
    Say(SlotLine(slot), true);  // a FAIL stays in sight above the slots
  }
  changed_ = true;
}

void StationOutput::SlotProgress(const SlotStatus& slot) {
  std::lock_guard lock(mutex_);
  changed_ = true;
  if (mode_ != StationMode::Json) return;
  const MonoTime now = MonoNow();
  auto [last, first] = progressAt_.try_emplace(slot.name, now);
  if (!first && Seconds(last->second, now) < kJsonProgressEvery) return;
  last->second = now;
  const UpdateSnapshot& u = slot.update;
  output_.Json({{"event", "progress"},
                {"slot", TextToUtf8(slot.name)},
                {"label", LabelJson(slot.label)},
                {"bytes", u.ackedBytes},
                {"total_bytes", u.totalBytes},
                {"blocks", u.ackedBlocks},
                {"total_blocks", u.totalBlocks},
                {"percent", Percent(u.ackedBytes, u.totalBytes)}});
}

void StationOutput::SlotEmptied(const SlotStatus& slot) {
  std::lock_guard lock(mutex_);
  // On the screen only a FAIL stays above the slots; the slot's line says "empty".
  if (mode_ == StationMode::Lines) Say(SlotLine(slot));
  changed_ = true;
  progressAt_.erase(slot.name);
  output_.Json({{"event", "slot_emptied"},
                {"slot", TextToUtf8(slot.name)},
                {"label", LabelJson(slot.label)}});
}

void StationOutput::FolderChanged(const station::FolderStatus& folder) {
  std::lock_guard lock(mutex_);
  const std::string name = folder.folder;
  if (folder.watched) {
    Say("The folder " + name + " is there: watching it");
    output_.Json({{"event", "folder_watched"}, {"folder", TextToUtf8(name)}});
    return;
  }
  const std::string waiting = "waiting for it" + std::string(folder.went ? " to come back" : "") +
                              " (watching " + folder.waitingOn + ")";
  if (folder.went) {
    Say("The folder " + name + " is gone: its slots were emptied, the others go on; " + waiting,
        true);
  } else {
    // udev makes /dev/serial/by-path with the first USB serial adapter.
    Say("The folder " + name + " is not there (yet): " + waiting);
  }
  output_.Json({{"event", folder.went ? "folder_gone" : "folder_waiting"},
                {"folder", TextToUtf8(name)},
                {"waiting_on", TextToUtf8(folder.waitingOn)}});
}

void StationOutput::AttemptStarted(const station::Attempt& attempt) {
  std::lock_guard lock(mutex_);
  if (attempt.tryNumber > 1) {
    Say(SlotName(attempt.slot, attempt.label) + ": trying again (" +
        std::to_string(attempt.tryNumber) + " of " + std::to_string(labels_.retries + 1) + ")");
  }
  output_.Json({{"event", "attempt_started"},
                {"slot", TextToUtf8(attempt.slot)},
                {"label", LabelJson(attempt.label)},
                {"port", TextToUtf8(attempt.port)},
                {"attempt", attempt.number},
                {"try", attempt.tryNumber}});
}

void StationOutput::AttemptEnded(const station::Attempt& attempt) {
  std::lock_guard lock(mutex_);
  if (mode_ != StationMode::Json) return;
  const UpdateSnapshot& u = attempt.update;
  json object = {{"event", "attempt_ended"},          {"command", "station"},
                 {"slot", TextToUtf8(attempt.slot)},  {"label", LabelJson(attempt.label)},
                 {"port", TextToUtf8(attempt.port)},  {"attempt", attempt.number},
                 {"try", attempt.tryNumber},          {"result", ResultName(u.result)},
                 {"exit_code", ExitCodeFor(u.result)}};
  AddIdentity(u.device ? &*u.device : nullptr, object);
  object.update({{"bytes", u.ackedBytes},
                 {"total_bytes", u.totalBytes},
                 {"blocks", u.ackedBlocks},
                 {"total_blocks", u.totalBlocks},
                 {"negative_replies", u.negativeReplies},
                 {"seconds", Seconds(attempt.started, attempt.ended)},
                 {"image", TextToUtf8(labels_.image)},
                 {"sha256", labels_.sha256},
                 {"already_flashed", attempt.alreadyFlashed},
                 {"skipped", attempt.skipped},
                 {"log", BytesToUtf8(u.log)}});
  if (u.result != UpdateResult::Succeeded) {
    std::string message = ResultText(u.result);
    object["message"] = message;
  }
  if (attempt.portTrouble) {
    object["reason"] = TextToUtf8(attempt.portTrouble->reason);
    object["hint"] = TextToUtf8(attempt.portTrouble->hint);
  }
  object["holders"] = HoldersJson(attempt.otherHolders);
  if (!labels_.station.empty()) object["station"] = TextToUtf8(labels_.station);
  if (!labels_.lot.empty()) object["lot"] = TextToUtf8(labels_.lot);
  output_.Json(object);
}

void StationOutput::Overview(const std::vector<SlotStatus>& slots, const station::Totals& totals) {
  std::lock_guard lock(mutex_);
  if (mode_ != StationMode::Screen) return;
  // Kept before any of the early returns below, since Finish draws from it and must have the
  // newest slots even when this call draws nothing.
  lastSlots_ = slots;
  const MonoTime now = MonoNow();
  // Elapsed times move even when nothing else does: redrawn on each tick,
  // at most ten times a second. With nothing in progress no tick comes, so
  // the last change is drawn at once.
  if (!changed_ && totals.inProgress == 0) return;
  // The interval holds only while a block is on the screen: after Say has erased it, drawnLines_
  // is 0 and the block comes back on this call. A draw put off here leaves changed_ set, so it is
  // not lost if the work ends meanwhile.
  if (drawnLines_ > 0 && totals.inProgress > 0 &&
      now - drawnAt_ < std::chrono::milliseconds(kDrawEveryMs)) {
    return;
  }
  Draw(slots, totals);
}

void StationOutput::Draw(const std::vector<SlotStatus>& all, const station::Totals& totals) {
  const int width = Columns();
  if (drawnLines_ > 0 && width != drawnColumns_) {
    // Narrower, the lines drawn wrap into more rows than were counted;
    // wider, they no longer do: from the top, whatever the count.
    ClearScreen(screen_);
    drawnLines_ = 0;
  }
  Erase();
  drawnColumns_ = width;
  const std::size_t columns = static_cast<std::size_t>(width);
  const int rows = ScreenRows();
  std::string hidden;
  const std::vector<SlotStatus> slots =
      SlotsThatFit(all, rows > 2 ? static_cast<std::size_t>(rows) - 1 : all.size() + 1, &hidden);
  std::size_t nameWidth = 0;
  for (const SlotStatus& slot : slots) {
    nameWidth = std::max(nameWidth, SlotName(slot.name, slot.label).size());
  }
  const MonoTime now = MonoNow();
  std::string text;
  auto add = [&](std::string line) {
    line = Printable(line);
    // One column short of the width: a full line makes some terminals wrap.
    if (line.size() >= columns) line.resize(columns > 1 ? columns - 1 : 0);
    text += line + "\n";
    ++drawnLines_;
  };
  for (const SlotStatus& slot : slots) add(ScreenLine(slot, nameWidth, now));
  if (!hidden.empty()) add(hidden);
  add(TotalsLine(totals));
  screen_ << text << std::flush;
  drawnAt_ = now;
  changed_ = false;
}

void StationOutput::Erase() {
  if (drawnLines_ == 0) return;
  // To the start of the first drawn line, then erase everything below.
  EraseScreenLines(screen_, drawnLines_);
  drawnLines_ = 0;
}

// `text` and `object` are two forms of the same news; in JSON mode Say drops the text.
void StationOutput::Notice(const std::string& text, const json& object, bool essential) {
  std::lock_guard lock(mutex_);
  Say(text, essential);
  output_.Json(object);
}

void StationOutput::Finish(const station::Totals& totals, int exitCode) {
  std::lock_guard lock(mutex_);
  if (mode_ == StationMode::Screen) {
    // Draws whatever the redraw interval says, with the final totals. The lines stay counted, so
    // anything said after this in screen mode would erase the picture.
    Draw(lastSlots_, totals);  // the last picture stays on the screen
  } else if (mode_ != StationMode::Json) {
    output_.Line(TotalsLine(totals), true);
  }
  output_.Json({{"event", "totals"},
                {"command", "station"},
                {"passed", totals.passed},
                {"failed", totals.failed},
                {"cancelled", totals.cancelled},
                {"skipped", totals.skipped},
                {"in_progress", totals.inProgress},
                {"per_hour", totals.PassedPerHour()},
                {"seconds", totals.seconds},
                {"exit_code", exitCode}});
}

}  // namespace kestrava::cli
