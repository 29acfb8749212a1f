#include "station/SlotOrder.h"

#include <cstddef>

namespace kestrava::station {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The run of digits that starts at `at`, without its leading zeros.
std::string_view NumberAt(std::string_view text, std::size_t& at) {
  while (at < text.size() && text[at] == '0' && at + 1 < text.size() && IsDigit(text[at + 1])) {
    ++at;
  }
  const std::size_t start = at;
  while (at < text.size() && IsDigit(text[at])) ++at;
  return text.substr(start, at - start);
}

}  // namespace

bool SlotNameBefore(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      const std::string_view x = NumberAt(a, i);
      const std::string_view y = NumberAt(b, j);
      // Without leading zeros the longer number is the larger one.
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  if (i != a.size() || j != b.size()) return i == a.size();  // a prefix first
  return a < b;
}

}  // namespace kestrava::station
