/*
 * Asks the system about the terminals on standard error and output, and erases with escape
 * sequences flushed at once.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/ProgressTerminal.h"

namespace kestrava::cli {

namespace {

TerminalSize SizeOf(int fd) {
  winsize size{};
  // A pipe or file has no window size: 0 by 0.
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return {};
  return {size.ws_col, size.ws_row};
}

}  // namespace

bool PrepareProgressTerminal() {
  return isatty(STDERR_FILENO) == 1 && !IsDumbTerminal(std::getenv("TERM"));
}

TerminalSize ProgressTerminalSize() {
  return SizeOf(STDERR_FILENO);
}

bool PrepareScreenTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

int ScreenColumns() {
  return SizeOf(STDOUT_FILENO).columns;
}

int ScreenRows() {
  return SizeOf(STDOUT_FILENO).rows;
}

void ClearScreen(std::ostream& screen) {
  screen << "\x1b[H\x1b[2J" << std::flush;
}

void EraseScreenLines(std::ostream& screen, int lines) {
  // With 3 lines, F goes three rows up to the first column and J erases downwards.
  screen << "\x1b[" << lines << "F\x1b[J" << std::flush;
}

}  // namespace kestrava::cli
