// The image part of what kestrava-cli tells about an image: the lines for
// people and the members of a JSON result. Shared by check and update.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "update/ImageInspection.h"

namespace kestrava::cli {

// The lines after the log text of the result: "Reason: ..." for a refused
// image, "File SHA-256: ...; SHA-256 of the bytes sent: ..." for one that
// would be sent, and "Warning: reading stopped ..." when the format did not
// read the whole file (a refusal for no data, or for image data after the
// stop, says so in its reason already).
// `withSha256`: false leaves the hash's line out (update keeps it for JSON
// and --record, so that its text stays the log's).
std::vector<std::string> ImageReportLines(const ImageReport& report, bool withSha256 = true);

// Adds "reason" (for a refused image; never empty then), "sha256" (null when
// the file was not read to its end), "image_sha256" (of the bytes sent; null
// for a refused image) and "stopped_at" (null when reading went to the
// end) to `result`.
void AddImageReport(const ImageReport& report, nlohmann::ordered_json& result);

}  // namespace kestrava::cli
