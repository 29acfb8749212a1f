// Whether standard error can show the progress lines, which are redrawn in
// place with "\r", the cursor moved up over them and the rest of the screen
// erased (escape sequences that every terminal since the VT100 takes); and
// whether standard output can show the station's slots, redrawn in place
// with the escape sequences that move up and erase below.
#pragma once

#include <ostream>
#include <string_view>

namespace kestrava::cli {

// True when standard error is a terminal that takes those escape sequences:
// not one whose TERM is "dumb" (an editor's shell buffer, say), which would
// show them as they are. On Windows it must be a console that takes them:
// they are switched on here, and a console that refuses them (before
// Windows 10) gets no progress lines.
bool PrepareProgressTerminal();

// The terminal on standard error, asked anew on each call so that the lines
// follow a resize; 0 for what cannot be told.
struct TerminalSize {
  int columns = 0;
  int rows = 0;
};
TerminalSize ProgressTerminalSize();

// A TERM that names a terminal without cursor movement.
inline bool IsDumbTerminal(const char* term) {
  return term != nullptr && std::string_view(term) == "dumb";
}

// The same for standard output, and its width in columns. On Windows any
// console will do: the lines are erased through the console's own calls
// (EraseScreenLines).
bool PrepareScreenTerminal();
int ScreenColumns();
int ScreenRows();  // 0 when it cannot be told

// Takes the cursor to the start of the `lines`-th line above it on standard
// output, `screen`, and erases everything from there on: the escape
// sequences on a terminal, the console's calls on Windows (whose console did
// not take escape sequences before Windows 10, nor does wine's).
void EraseScreenLines(std::ostream& screen, int lines);

// Erases the whole visible screen and takes the cursor to its top: after a
// change of width, lines drawn before wrap into more rows than were counted.
void ClearScreen(std::ostream& screen);

}  // namespace kestrava::cli
