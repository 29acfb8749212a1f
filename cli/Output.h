// Where the command line's output goes: log lines and JSON lines on standard
// output, the progress lines (one per port) and the --verbose trace on
// standard error. One Output is shared by every
// port of a run; all of it is safe to call from the update workers.
// A stream that fails (its reader went away, its terminal was hung up) is
// written to no more: the run goes on without it, and an update is never
// ended by its own output.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrava::cli {

struct OutputOptions {
  bool json = false;      // JSON lines instead of text on standard output
  bool quiet = false;     // text: only error lines
  bool progress = false;  // draw progress lines on standard error (a terminal)
  bool verbose = false;   // trace every byte on the line on standard error (--verbose)
  // Say once on standard error when standard output is closed mid-run (say,
  // by "| head") that the update goes on: the shell waits for it to end.
  bool tellClosedOutput = false;
};

// Makes the process outlive its output: a write to a pipe whose reader has
// gone fails instead of ending the process (SIGPIPE), and a standard stream
// that is not open at all gets the null device, so that no file opened later
// (a port, the record) takes its number and receives the lines meant for it.
// Call before anything is opened.
void KeepOutputHarmless();

// Standard output byte for byte from here on. On Windows the C library
// writes each "\n" as "\r\n" otherwise: a CSV's own CR LF would come out as
// CR CR LF, and a line break inside a field would be changed.
void WriteOutputAsIs();

class Output {
 public:
  Output(std::ostream& out, std::ostream& err, OutputOptions options);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  const OutputOptions& options() const { return options_; }

  // One line of text (no line end). Raw device bytes in it are shown safely.
  // With --quiet only essential lines are printed (errors, and what a
  // command was asked to tell); with --json none are.
  void Line(std::string_view text, bool essential = false);

  // One line on standard error (no line end), in every mode: what went
  // wrong outside any port's log, e.g. a usage error.
  void Error(std::string_view text);

  // One JSON object on a line of its own; only with --json.
  void Json(const nlohmann::ordered_json& object);

  // From here on standard output is flushed after the next line, and then
  // only when its buffer is full and at Flush, not after every line: for a
  // listing of millions of rows, whose first line still comes at once.
  void BufferLines();
  void Flush();

  // One line of the --verbose trace on standard error (no line end), in
  // every mode.
  void Trace(std::string_view text);

  // Replaces the progress lines (when there are any) with `lines`, each
  // shorter than the terminal's `columns`, as many as its `rows` have room
  // for (FitToRows, Progress.h). They are drawn below everything else and
  // the cursor is left at the start of the first of them, so that the next
  // drawing (or a log line) erases them from there to the end of the
  // screen: lines that a terminal narrowed since rewrapped into more rows go
  // as well, and no broken line stays behind.
  void Progress(std::vector<std::string> lines, int columns, int rows);
  // Removes the progress lines; the next text starts on a clean line.
  void EndProgress();

 private:
  void ClearProgressLocked();
  // Write to standard output or error unless that stream has failed.
  void WriteOutLocked(std::string_view text);
  void WriteErrLocked(std::string_view text);

  std::mutex mutex_;
  std::ostream& out_;
  std::ostream& err_;
  const OutputOptions options_;
  bool progressShown_ = false;
  bool buffered_ = false;
  bool flushedOnce_ = false;  // with buffered_: the first line went out
  bool outGone_ = false;
  bool errGone_ = false;
};

}  // namespace kestrava::cli
