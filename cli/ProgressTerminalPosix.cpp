#include <sys/ioctl.h>
#include <unistd.h>

#include "cli/ProgressTerminal.h"

namespace kestrava::cli {

namespace {

int Columns(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

bool PrepareProgressTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

int ProgressColumns() {
  return Columns(STDERR_FILENO);
}

bool PrepareScreenTerminal() {
  return isatty(STDOUT_FILENO) == 1;
}

int ScreenColumns() {
  return Columns(STDOUT_FILENO);
}

void EraseScreenLines(std::ostream& screen, int lines) {
  screen << "\x1b[" << lines << "F\x1b[J" << std::flush;
}

}  // namespace kestrava::cli
