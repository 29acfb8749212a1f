/*
 * Looks for a later line that begins with an item, one byte at a time; the state kept between
 * calls lets a line, a CR LF or a signed item straddle chunks.
 */
#include "image/AfterStopLook.h"

namespace kestrava {
namespace {

bool IsHexDigit(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// White space within a line: what the format skips, line ends aside.
bool IsBlank(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

}  // namespace

bool AfterStopLook::Feed(const uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n && place_ != Place::Done; ++i) {
    const uint8_t c = bytes[i];
    const int64_t at = fed_ + static_cast<int64_t>(i);
    if (IsEndMark(c)) {
      place_ = Place::Done;  // an end-of-file mark: nothing after it counts
      break;
    }
    // Handled ahead of the switch so that a line end drops a pending sign: in "\n+\nF" the item is
    // the F.
    if (c == '\r' || c == '\n') {
      lines_.Take(c, at);
      place_ = Place::LineStart;
      continue;
    }
    lines_.Take(c, at);
    switch (place_) {
      case Place::LineStart:
        if (IsHexDigit(c)) {
          dataAt_ = at;
          place_ = Place::Done;
        } else if (c == '+' || c == '-') {
          signAt_ = at;
          place_ = Place::Sign;
        } else if (!IsBlank(c)) {
          place_ = Place::InLine;
        }
        break;
      case Place::Sign:
        if (IsHexDigit(c)) {
          // The item begins at its sign, perhaps in an earlier chunk: "\n +F" gives 2, not 3.
          dataAt_ = signAt_;
          place_ = Place::Done;
        } else {
          place_ = Place::InLine;
        }
        break;
      case Place::InLine:
      case Place::Done:
        break;
    }
  }
  fed_ += static_cast<int64_t>(n);
  return place_ == Place::Done;
}

}  // namespace kestrava
