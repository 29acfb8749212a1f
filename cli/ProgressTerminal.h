// Whether standard error can show the progress line, which is redrawn in
// place with "\r" and the escape sequence that erases to the end of the line;
// and whether standard output can show the station's slots, redrawn in place
// with the escape sequences that move up and erase below.
#pragma once

#include <ostream>

namespace kestrava::cli {

// True when standard error is a terminal. On Windows it must be a console
// that takes escape sequences: they are switched on here, and a console that
// refuses them (before Windows 10) gets no progress line.
bool PrepareProgressTerminal();

// The width of the terminal on standard error in columns, asked anew on each
// call so that the line follows a resize; 0 when it cannot be told.
int ProgressColumns();

// The same two for standard output. On Windows any console will do: the
// lines are erased through the console's own calls (EraseScreenLines).
bool PrepareScreenTerminal();
int ScreenColumns();

// Takes the cursor to the start of the `lines`-th line above it on standard
// output, `screen`, and erases everything from there on: the escape
// sequences on a terminal, the console's calls on Windows (whose console did
// not take escape sequences before Windows 10, nor does wine's).
void EraseScreenLines(std::ostream& screen, int lines);

}  // namespace kestrava::cli
