// The update's log text, written from its events: every message of the log,
// in its order, exactly as the window shows it. The windows and the station
// (through UpdateModel) and the command line's lines are made from it, so
// each log text is written here and nowhere else.
#pragma once

#include <string>
#include <vector>

#include "update/UpdateEvents.h"

namespace kestrava {

struct LogChange {
  bool replace = false;  // the text replaces the whole log; otherwise it is appended
  std::string text;      // carries its own "\r\n" where it ends a line
  bool error = false;    // part of a failure report
  bool result = false;   // the line that tells how the update ended (Finished's first)
};

// What a log tells: an update, or an identification (IdentifyDevice, for
// `info`), whose log ends with the device's identity.
enum class LogOf { Update, Identification };

class UpdateLog {
 public:
  explicit UpdateLog(LogOf of = LogOf::Update) : of_(of) {}

  // What `event` does to the log, in order; most events change nothing.
  std::vector<LogChange> ChangesFor(const UpdateEvent& event);

 private:
  void Append(std::vector<LogChange>& changes, std::string text, bool error = false,
              bool result = false);
  void Replace(std::vector<LogChange>& changes, std::string text, bool error, bool result = false);

  LogOf of_;
  bool endsLine_ = true;  // the log's text ends a line (or is empty)
};

}  // namespace kestrava
