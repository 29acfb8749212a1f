#include "cli/ConsoleView.h"

namespace kestrava::cli {

ConsoleView::ConsoleView(Output& output, std::string port, bool prefixed, DoneLatch* latch)
    : PortView(port, latch), output_(output), prefix_(prefixed ? "[" + port + "] " : "") {}

void ConsoleView::Note(std::string_view line, bool error) {
  output_.Line(prefix_ + std::string(line), error);
}

void ConsoleView::OnLine(std::string_view line, bool error) {
  output_.Line(prefix_ + std::string(line), error);
}

}  // namespace kestrava::cli
