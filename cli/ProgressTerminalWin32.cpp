#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "cli/ProgressTerminal.h"

namespace kestrava::cli {

namespace {

// A console answers GetConsoleMode; the NUL device, files and pipes do not
// (the C library's isatty says yes to NUL).
bool PrepareConsole(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

TerminalSize SizeOf(DWORD which) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(which), &info)) return {};
  return {info.srWindow.Right - info.srWindow.Left + 1,
          info.srWindow.Bottom - info.srWindow.Top + 1};
}

}  // namespace

// A TERM is rare on Windows, but a shell that sets it "dumb" means it.
bool PrepareProgressTerminal() {
  return !IsDumbTerminal(std::getenv("TERM")) && PrepareConsole(STD_ERROR_HANDLE);
}

TerminalSize ProgressTerminalSize() {
  return SizeOf(STD_ERROR_HANDLE);
}

bool PrepareScreenTerminal() {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode);
}

int ScreenColumns() {
  return SizeOf(STD_OUTPUT_HANDLE).columns;
}

int ScreenRows() {
  return SizeOf(STD_OUTPUT_HANDLE).rows;
}

void ClearScreen(std::ostream& screen) {
  screen.flush();
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(out, &info)) return;
  const int lines = info.dwCursorPosition.Y - info.srWindow.Top;
  if (lines > 0) EraseScreenLines(screen, lines);
}

void EraseScreenLines(std::ostream& screen, int lines) {
  screen.flush();  // what was written is on the console before it is erased
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(out, &info)) return;
  const COORD from{0, static_cast<SHORT>(std::max(0, info.dwCursorPosition.Y - lines))};
  const DWORD cells =
      static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y - from.Y);
  DWORD done = 0;
  FillConsoleOutputCharacterW(out, L' ', cells, from, &done);
  FillConsoleOutputAttribute(out, info.wAttributes, cells, from, &done);
  SetConsoleCursorPosition(out, from);
}

}  // namespace kestrava::cli
