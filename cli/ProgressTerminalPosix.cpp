/*
 * Progress is judged and measured on stderr and the screen on stdout, so redirecting one stream
 * leaves the other's answers unchanged.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/ProgressTerminal.h"

namespace kestrava::cli {

namespace {

TerminalSize SizeOf(int fd) {
  winsize size{};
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

void EraseScreenLines(std::ostream& screen, int lines) {
  screen << "\x1b[" << lines << "F\x1b[J" << std::flush;
}

}  // namespace kestrava::cli
