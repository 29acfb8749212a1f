/*
 * Builds the link from the inside out: the serial port, the optional tracer around it, the
 * greeting watch outermost.
 */
#include "cli/PortLink.h"

#include "serial/ComPort.h"
#include "serial/TracingLink.h"

namespace kestrava::cli {

std::unique_ptr<GreetingWatch> MakePortLink(Output& output, const std::string& tracePrefix) {
  std::unique_ptr<SerialLink> link = std::make_unique<ComPort>();
  if (output.options().verbose) {
    // The callback holds output by reference but keeps its own copy of the prefix.
    link = std::make_unique<TracingLink>(
        std::move(link),
        [&output, tracePrefix](const std::string& line) { output.Trace(tracePrefix + line); });
  }
  return std::make_unique<GreetingWatch>(std::move(link));
}

}  // namespace kestrava::cli
