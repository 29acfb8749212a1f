#include <unistd.h>

#include "cli/ProgressTerminal.h"

namespace kestrava::cli {

bool PrepareProgressTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

}  // namespace kestrava::cli
