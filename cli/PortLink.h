// The link through which update and info talk to a device: the system's
// serial port, with --verbose traced line by line on standard error, and
// watched for bytes that come without a greeting.
#pragma once

#include <memory>
#include <string>

#include "cli/GreetingWatch.h"
#include "cli/Output.h"

namespace kestrava::cli {

// `tracePrefix` leads each trace line ("[/dev/ttyUSB0] " when several ports
// run); `output` outlives the link.
std::unique_ptr<GreetingWatch> MakePortLink(Output& output, const std::string& tracePrefix);

}  // namespace kestrava::cli
