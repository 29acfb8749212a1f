// The image part of what kestrava-cli tells about an image: the lines for
// people and the members of a JSON result. Shared by check and update.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/ImagePreparation.h"

namespace kestrava::cli {

// The lines after the log text of the result: "Reason: ..." for a refused
// image, "SHA-256: ..." for one that would be sent, and "Warning: reading
// stopped ..." when the format did not read the whole file (a refusal for no
// data says so in its reason already).
// `withSha256`: false leaves the hash's line out (update keeps it for JSON
// and --record, so that its text stays the log's).
std::vector<std::string> ImageReportLines(const ImageReport& report, bool withSha256 = true);

// Adds "reason" (for a refused image; never empty then), "sha256" (null when
// the file was not read) and "stopped_at" (null when reading went to the
// end) to `result`.
void AddImageReport(const ImageReport& report, nlohmann::ordered_json& result);

}  // namespace kestrava::cli
