// The commands of kestrava-cli, callable without the argument parser.
// Each returns the program's exit code.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/Output.h"
#include "update/UpdateState.h"

namespace kestrava::cli {

// The exit codes, as documented in --help, the manual page and the README.
enum ExitCode : int {
  kExitOk = 0,
  kExitUpdateFailed = 1,  // the device said no, did not answer, went away, or never came
  kExitUsage = 2,         // bad usage, or an image refused before any device heard of it
  kExitPortUnavailable = 3,
};

int ExitCodeFor(UpdateResult result);
// The result's name in JSON, e.g. "succeeded", "not-responding".
const char* ResultName(UpdateResult result);

struct UpdateOptions {
  std::vector<std::string> ports;  // one update each, all at once
  std::string image;
  UpdateTimings timings;  // greetingLimitMs from --wait; the rest default
};

int RunUpdate(const UpdateOptions& options, Output& output);

int RunCheck(const std::string& image, Output& output);

int RunPorts(Output& output);

struct InfoOptions {
  std::string port;
  UpdateTimings timings;
};

int RunInfo(const InfoOptions& options, Output& output);

}  // namespace kestrava::cli
