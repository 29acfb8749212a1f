// The update's log on a terminal or in a pipe: each log line on standard
// output with "\n" for "\r\n", led by "[port] " when several ports run.
#pragma once

#include "cli/Output.h"
#include "cli/PortView.h"

namespace kestrava::cli {

class ConsoleView final : public PortView {
 public:
  ConsoleView(Output& output, std::string port, bool prefixed, DoneLatch* latch);

  // A line of this port's own, e.g. why the port could not be opened.
  void Note(std::string_view line, bool error);

 protected:
  void OnLine(std::string_view line, bool error) override;

 private:
  Output& output_;
  const std::string prefix_;
};

}  // namespace kestrava::cli
