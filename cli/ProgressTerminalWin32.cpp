#include <windows.h>

#include <cstdlib>

#include "cli/ProgressTerminal.h"

namespace kestrava::cli {

// A console answers GetConsoleMode; the NUL device, files and pipes do not
// (the C library's isatty says yes to NUL). A TERM is rare on Windows, but a
// shell that sets it "dumb" means it.
bool PrepareProgressTerminal() {
  if (IsDumbTerminal(std::getenv("TERM"))) return false;
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (err == nullptr || err == INVALID_HANDLE_VALUE || !GetConsoleMode(err, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

TerminalSize ProgressTerminalSize() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return {};
  return {info.srWindow.Right - info.srWindow.Left + 1,
          info.srWindow.Bottom - info.srWindow.Top + 1};
}

}  // namespace kestrava::cli
