#include "cli/ConsoleView.h"

namespace kestrava::cli {

ConsoleView::ConsoleView(Output& output, std::string port, bool prefixed,
                         std::vector<int32_t> blockEnds, DoneLatch* latch)
    : PortView(port, std::move(blockEnds), latch),
      output_(output),
      prefix_(prefixed ? "[" + port + "] " : "") {}

void ConsoleView::Note(std::string_view line, bool error) {
  output_.Line(prefix_ + std::string(line), error);
}

void ConsoleView::OnLine(std::string_view line, bool error) {
  output_.Line(prefix_ + std::string(line), error);
}

}  // namespace kestrava::cli
