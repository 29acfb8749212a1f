#include <sys/ioctl.h>
#include <unistd.h>

#include "cli/ProgressTerminal.h"

namespace kestrava::cli {

bool PrepareProgressTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

int ProgressColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace kestrava::cli
