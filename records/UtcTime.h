// Times in the records are UTC milliseconds since 1970; people read and
// write them as ISO 8601 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrava::records {

// "2026-12-16T01:02:03.456Z"
std::string UtcText(int64_t ms);

// "2026-12-16", "2026-12-16T01:02", "2026-12-16T01:02:03" or with ".456",
// each with or without a final "Z" (a space may stand for the "T"), as UTC
// milliseconds; nullopt for anything else or a date that does not exist.
std::optional<int64_t> ParseUtc(const std::string& text);

}  // namespace kestrava::records
