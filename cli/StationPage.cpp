/*
 * Turns what the station reports into the text and tiles of its web page. Slots and totals arrive
 * through Overview, which hands the board a fresh set of tiles; ended attempts are added to it as
 * lines, and folders still waited for as a list kept in `waited_`. The board is the one thing
 * shared with the server, which is built on it. Names and device bytes are converted to UTF-8 on
 * the way in.
 */
#include "cli/StationPage.h"

#include "cli/Commands.h"
#include "cli/IdentityJson.h"
#include "cli/SafeText.h"
#include "update/ResultMessages.h"

namespace kestrava::cli {
namespace {

using page::TileState;
using station::SlotState;

// Present and Waiting share one tile state, so TileOf has to look at the slot's own state to tell
// them apart. The return after the switch covers a value outside the enum.
TileState TileStateOf(SlotState state) {
  switch (state) {
    case SlotState::Empty:
      return TileState::Empty;
    case SlotState::Present:
    case SlotState::Waiting:
      return TileState::Waiting;
    case SlotState::Flashing:
      return TileState::Flashing;
    case SlotState::Passed:
      return TileState::Passed;
    case SlotState::Failed:
      return TileState::Failed;
    case SlotState::Skipped:
      return TileState::Skipped;
  }
  return TileState::Empty;
}

// Takes off one closing CR LF, so that more text can follow on the same line: "failed\r\n" becomes
// "failed". A lone "\n" stays.
std::string Bare(std::string text) {
  if (text.ends_with("\r\n")) text.resize(text.size() - 2);
  return text;
}

}  // namespace

page::Tile TileOf(const station::SlotStatus& slot) {
  page::Tile tile;
  tile.name = TextToUtf8(slot.name);
  tile.label = TextToUtf8(slot.label);
  tile.state = TileStateOf(slot.state);
  const UpdateSnapshot& u = slot.update;
  if (tile.state == TileState::Empty) return tile;  // what the last device was is gone with it
  tile.percent = Percent(u.ackedBytes, u.totalBytes);
  if (u.device) {
    tile.serial = BytesToUtf8(TrimmedField(u.device->identity, kSerialField));
    tile.version = BytesToUtf8(TrimmedField(u.device->identity, kVersionField));
  }
  if (tile.state == TileState::Failed) tile.failure = TextToUtf8(slot.failure);
  tile.alreadyFlashed = slot.alreadyFlashed;
  // A slot that is merely Present shows as Waiting but gets no start time.
  if (slot.state != SlotState::Present) tile.started = slot.since;
  const bool ended = tile.state == TileState::Passed || tile.state == TileState::Failed ||
                     tile.state == TileState::Skipped;
  // Set only for a finished tile, so a running one carries no end time.
  if (ended) tile.ended = slot.endedAt;
  return tile;
}

StationPage::StationPage(const StationLabels& labels)
    : board_({TextToUtf8(labels.image), labels.sha256, TextToUtf8(labels.lot),
              TextToUtf8(labels.station)}),
      server_(board_) {}

StationPage::~StationPage() {
  Stop();
}

bool StationPage::Start(const page::ListenAddress& address, std::string* error) {
  return server_.Start(address.host, address.port, error);
}

// The board closes first, while the server still runs to pass the end on. The destructor calls
// this too, so it can run twice.
void StationPage::Stop() {
  board_.Close();
  server_.Stop();
}

void StationPage::Overview(const std::vector<station::SlotStatus>& slots,
                           const station::Totals& totals) {
  std::vector<page::Tile> tiles;
  tiles.reserve(slots.size());
  for (const station::SlotStatus& slot : slots) tiles.push_back(TileOf(slot));
  board_.SetSlots(std::move(tiles), totals.passed, totals.failed, totals.inProgress,
                  totals.seconds);
}

void StationPage::FolderChanged(const station::FolderStatus& folder) {
  const std::string name = TextToUtf8(folder.folder);
  // Erasing before adding keeps one entry per folder at most; a folder now watched just drops out.
  std::erase_if(waited_, [&](const page::WaitedFolder& w) { return w.folder == name; });
  if (!folder.watched) waited_.push_back({name, TextToUtf8(folder.waitingOn), folder.went});
  board_.SetWaitedFolders(waited_);
}

void StationPage::AddInterrupted(const records::Attempt& attempt) {
  page::AttemptLine line;
  line.slot = TextToUtf8(attempt.slot);
  line.tryNumber = static_cast<int>(attempt.tryNumber);
  line.outcome = TileState::Failed;
  line.result = "interrupted";
  line.reason = "cut short at " + std::to_string(attempt.bytes) + " of " +
                std::to_string(attempt.totalBytes) +
                " bytes (the station was stopped: a kill or a power loss)";
  // Without a recorded identity the serial and version stay blank.
  if (!attempt.identity.empty()) {
    line.serial = BytesToUtf8(attempt.serial);
    line.version = BytesToUtf8(attempt.version);
  }
  // With no recorded end, the start time stands in for it.
  line.endedAt = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(attempt.endedMs.value_or(attempt.startedMs)));
  line.earlierRun = true;
  board_.AddAttempt(std::move(line));
}

void StationPage::AttemptEnded(const station::Attempt& attempt) {
  const UpdateSnapshot& u = attempt.update;
  page::AttemptLine line;
  line.number = attempt.number;
  line.slot = TextToUtf8(attempt.slot);
  line.label = TextToUtf8(attempt.label);
  line.tryNumber = static_cast<int>(attempt.tryNumber);
  // Whatever neither passed nor was skipped counts as failed, and only then gets a reason.
  line.outcome = attempt.Passed()  ? TileState::Passed
                 : attempt.skipped ? TileState::Skipped
                                   : TileState::Failed;
  line.result = ResultName(u.result);
  if (line.outcome == TileState::Failed) {
    line.reason = Bare(MessageFor(u.result));
    if (attempt.portTrouble) line.reason += " (" + TextToUtf8(attempt.portTrouble->reason) + ")";
    if (!attempt.otherHolders.empty()) {
      line.reason +=
          " (the port was also open in " + TextToUtf8(HolderList(attempt.otherHolders)) + ")";
    }
  }
  if (u.device) {
    line.serial = BytesToUtf8(TrimmedField(u.device->identity, kSerialField));
    line.version = BytesToUtf8(TrimmedField(u.device->identity, kVersionField));
  }
  // A difference of 2400 ms gives 2.4; the time of day below is read from the system clock when
  // this call arrives.
  line.seconds = std::chrono::duration<double>(attempt.ended - attempt.started).count();
  line.endedAt = std::chrono::system_clock::now();
  board_.AddAttempt(std::move(line));
}

}  // namespace kestrava::cli
