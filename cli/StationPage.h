// kestrava-cli station --http: the station's web page. A view of the station
// that puts what it is told on the page's board, turned into text as the
// terminal shows it (device bytes as characters, never as markup or
// controls), and the server that serves the board.
#pragma once

#include <string>
#include <vector>

#include "cli/StationOutput.h"
#include "page/PageServer.h"
#include "page/StationBoard.h"
#include "records/Attempts.h"
#include "station/Station.h"

namespace kestrava::cli {

class StationPage final : public station::StationView {
 public:
  explicit StationPage(const StationLabels& labels);
  ~StationPage() override;

  // Listens at `address`; false with `error` when it cannot.
  // The names the page answers to besides IP addresses and localhost
  // (PageServer::AnswerTo); before Start.
  void AnswerTo(std::vector<std::string> names) { server_.AnswerTo(std::move(names)); }
  bool Start(const page::ListenAddress& address, std::string* error);
  int Port() const { return server_.Port(); }

  // Once the station has ended: the pages hear that no more comes, and the
  // server stops.
  void Stop();

  void SlotAppeared(const station::SlotStatus&) override {}
  void SlotChanged(const station::SlotStatus&) override {}
  void SlotProgress(const station::SlotStatus&) override {}
  void SlotEmptied(const station::SlotStatus&) override {}
  void FolderChanged(const station::FolderStatus& folder) override;
  void Overview(const std::vector<station::SlotStatus>& slots,
                const station::Totals& totals) override;
  void AttemptStarted(const station::Attempt&) override {}
  void AttemptEnded(const station::Attempt& attempt) override;

  // An attempt of an earlier run that this start marked interrupted: on
  // the page's list of attempts, as the terminal says it above the slots.
  void AddInterrupted(const records::Attempt& attempt);

  const page::StationBoard& board() const { return board_; }

 private:
  page::StationBoard board_;
  page::PageServer server_;
  std::vector<page::WaitedFolder> waited_;  // in the order they were first waited for
};

// The tile the page shows for a slot.
page::Tile TileOf(const station::SlotStatus& slot);

}  // namespace kestrava::cli
