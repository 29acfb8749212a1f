/*
 * Serialises log lines, JSON lines and progress drawings from several threads onto two streams.
 * Each text line takes the mutex, erases a progress block still on the screen and only then
 * writes, so the two never mix; the Locked helpers expect the mutex to be held already. A stream
 * that fails once is marked gone and skipped from then on. Progress leaves the cursor at the top
 * of its block, which lets one short escape sequence erase the whole of it.
 */
#include "cli/Output.h"

#include <csignal>

#include <nlohmann/json.hpp>

#include "base/JsonText.h"
#include "cli/Progress.h"
#include "cli/SafeText.h"

#include <cstdio>
#include <iostream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kestrava::cli {

void KeepOutputHarmless() {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
#ifndef _WIN32
  // Going upwards matters: with 0 settled before 1 is looked at, no lower number is left free for
  // open() to take.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    // open() takes the lowest free number: this one.
    const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) close(null);
  }
#endif
}

void WriteOutputAsIs() {
#ifdef _WIN32
  // Text still in the buffers belongs to the old mode, so it goes out before the switch.
  std::cout.flush();
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
}

Output::Output(std::ostream& out, std::ostream& err, OutputOptions options)
    : out_(out), err_(err), options_(options) {}

void Output::Line(std::string_view text, bool essential) {
  if (options_.json || (options_.quiet && !essential)) return;
  std::lock_guard lock(mutex_);
  ClearProgressLocked();
  WriteOutLocked(Printable(text) + '\n');
}

void Output::Error(std::string_view text) {
  std::lock_guard lock(mutex_);
  ClearProgressLocked();
  WriteErrLocked(Printable(text) + '\n');
}

void Output::Json(const nlohmann::ordered_json& object) {
  if (!options_.json) return;
  // Text from a device is made valid UTF-8 before it gets here; "replace"
  // only guards against a slip, so that a line is never lost to an exception.
  const std::string line = EscapeInvisibleControls(
      object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  std::lock_guard lock(mutex_);
  ClearProgressLocked();
  WriteOutLocked(line + '\n');
}

void Output::Trace(std::string_view text) {
  Error(text);
}

void Output::Progress(std::vector<std::string> lines, int columns, int rows) {
  if (!options_.progress || lines.empty()) return;
  lines = FitToRows(std::move(lines), columns, rows);
  std::string text = "\r\x1b[J";  // from the start of the lines drawn last to the end
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += Printable(lines[i]);
  }
  // Back to the start of the first line.
  text += '\r';
  // After three lines the cursor is on the third, so it goes up 2; a single line needs no move,
  // and terminals take a count of 0 as 1.
  if (lines.size() > 1) text += "\x1b[" + std::to_string(lines.size() - 1) + "A";
  std::lock_guard lock(mutex_);
  WriteErrLocked(text);
  // When the write failed, nothing is left on a screen to erase later.
  progressShown_ = !errGone_;
}

void Output::EndProgress() {
  std::lock_guard lock(mutex_);
  ClearProgressLocked();
}

void Output::ClearProgressLocked() {
  if (!progressShown_) return;
  WriteErrLocked("\r\x1b[J");
  progressShown_ = false;
}

void Output::BufferLines() {
  std::lock_guard lock(mutex_);
  buffered_ = true;
  flushedOnce_ = false;
}

void Output::Flush() {
  std::lock_guard lock(mutex_);
  if (outGone_) return;
  out_ << std::flush;
  if (!out_) outGone_ = true;
}

void Output::WriteOutLocked(std::string_view text) {
  if (outGone_) return;
  out_ << text;
  if (!buffered_ || !flushedOnce_) {
    out_ << std::flush;
    flushedOnce_ = true;
  }
  if (out_) return;
  // Set before the notice, so that it is told once: later calls return at the top.
  outGone_ = true;
  if (!options_.tellClosedOutput) return;
  ClearProgressLocked();
  WriteErrLocked("kestrava-cli: standard output was closed; the update goes on without it\n");
}

void Output::WriteErrLocked(std::string_view text) {
  if (errGone_) return;
  err_ << text << std::flush;
  if (!err_) errGone_ = true;
}

}  // namespace kestrava::cli
