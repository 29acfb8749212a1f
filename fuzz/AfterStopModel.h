// The rule for image data after the place where loading stopped, written
// plainly over the whole text, for the fuzz targets to hold the file reader
// and the update command to: after the stop's own line, the first later line
// that begins (after blanks) with a hex digit, or with a sign and a hex
// digit, before any NUL or Ctrl-Z. Lines end at LF, CR LF or a lone CR.
#pragma once

#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrava::fuzz {

struct DataPlace {
  int64_t offset, line, column;
};

// `stop`: the offset of the character where loading stopped (-1: it did not).
inline std::optional<DataPlace> DataAfterStop(std::string_view text, int64_t stop) {
  if (stop < 0) return std::nullopt;
  const auto at = [&](int64_t i) { return static_cast<unsigned char>(text[i]); };
  const auto isHex = [&](int64_t i) {
    return i < static_cast<int64_t>(text.size()) && std::isxdigit(at(i));
  };
  const auto size = static_cast<int64_t>(text.size());
  for (int64_t i = stop; i < size; ++i) {
    if (at(i) == 0 || at(i) == 0x1A) return std::nullopt;
    if (at(i) != '\r' && at(i) != '\n') continue;
    int64_t first = i + 1;  // the next line's first byte that is not a blank
    while (first < size &&
           (at(first) == ' ' || at(first) == '\t' || at(first) == '\v' || at(first) == '\f')) {
      ++first;
    }
    const bool data = isHex(first) || ((first < size && (at(first) == '+' || at(first) == '-')) &&
                                       isHex(first + 1));
    if (!data) continue;
    // Its line and column, counted over the whole text.
    int64_t line = 1, lineStart = 0;
    for (int64_t j = 0; j < first; ++j) {
      if (at(j) == '\n' && j > 0 && at(j - 1) == '\r') {
        lineStart = j + 1;  // the LF of a CR LF: the CR counted the line
      } else if (at(j) == '\r' || at(j) == '\n') {
        ++line;
        lineStart = j + 1;
      }
    }
    return DataPlace{first, line, first - lineStart + 1};
  }
  return std::nullopt;
}

}  // namespace kestrava::fuzz
