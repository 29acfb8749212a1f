#include "cli/Output.h"

#include <nlohmann/json.hpp>

#include "cli/SafeText.h"

namespace kestrava::cli {

Output::Output(std::ostream& out, std::ostream& err, OutputOptions options)
    : out_(out), err_(err), options_(options) {}

void Output::Line(std::string_view text, bool essential) {
  if (options_.json || (options_.quiet && !essential)) return;
  std::lock_guard lock(mutex_);
  ClearProgressLocked();
  out_ << Printable(text) << '\n' << std::flush;
}

void Output::Error(std::string_view text) {
  std::lock_guard lock(mutex_);
  ClearProgressLocked();
  err_ << Printable(text) << '\n' << std::flush;
}

void Output::Json(const nlohmann::ordered_json& object) {
  if (!options_.json) return;
  // Text from a device is made valid UTF-8 before it gets here; "replace"
  // only guards against a slip, so that a line is never lost to an exception.
  const std::string line =
      object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::lock_guard lock(mutex_);
  ClearProgressLocked();
  out_ << line << '\n' << std::flush;
}

void Output::Progress(std::string_view text) {
  if (!options_.progress) return;
  std::lock_guard lock(mutex_);
  // "\r" and "erase to the end of the line": a shorter line leaves no tail.
  err_ << "\r\x1b[K" << Printable(text) << std::flush;
  progressShown_ = true;
}

void Output::EndProgress() {
  std::lock_guard lock(mutex_);
  ClearProgressLocked();
}

void Output::ClearProgressLocked() {
  if (!progressShown_) return;
  err_ << "\r\x1b[K" << std::flush;
  progressShown_ = false;
}

}  // namespace kestrava::cli
