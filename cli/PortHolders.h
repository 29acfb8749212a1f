// Other programs that have a port open, as the command line tells them: the
// warning before anything is sent, and the list in a JSON result.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "serial/PortDiagnosis.h"

namespace kestrava::cli {

// "Warning: the port is also open in pid 812 (minicom), which may take the
// device's bytes"; "" when `holders` is empty.
std::string AlsoOpenWarning(const std::vector<PortHolder>& holders);

// [{"pid": 812, "program": "minicom"}, ...]: the program's name as the
// system keeps it, carried byte for byte (SafeText.h).
nlohmann::ordered_json HoldersJson(const std::vector<PortHolder>& holders);

}  // namespace kestrava::cli
