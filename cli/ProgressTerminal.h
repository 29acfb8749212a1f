// Whether standard error can show the progress line, which is redrawn in
// place with "\r" and the escape sequence that erases to the end of the line.
#pragma once

namespace kestrava::cli {

// True when standard error is a terminal. On Windows it must be a console
// that takes escape sequences: they are switched on here, and a console that
// refuses them (before Windows 10) gets no progress line.
bool PrepareProgressTerminal();

// The width of the terminal on standard error in columns, asked anew on each
// call so that the line follows a resize; 0 when it cannot be told.
int ProgressColumns();

}  // namespace kestrava::cli
