#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/ProgressTerminal.h"

namespace kestrava::cli {

bool PrepareProgressTerminal() {
  return isatty(STDERR_FILENO) == 1 && !IsDumbTerminal(std::getenv("TERM"));
}

TerminalSize ProgressTerminalSize() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return {};
  return {size.ws_col, size.ws_row};
}

}  // namespace kestrava::cli
