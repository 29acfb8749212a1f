// What follows the place where the format stopped reading. Loading stops
// quietly at the first character that cannot begin an item: a comment line
// between two blocks leaves every block after it out, and the blocks before
// it may still form a whole chain. A later line that begins with an item is
// taken as more image data, so that such a half image can be refused. A NUL
// or Ctrl-Z ends the look: what follows an end-of-file mark is not the image.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrava {

// Counts lines as editors do: a line ends at LF, at CR LF or at a lone CR.
class LineCounter {
 public:
  // Byte `c` at offset `at` of the text.
  void Take(uint8_t c, int64_t at) {
    if (c == '\r' || (c == '\n' && !afterCR_)) ++breaks_;
    if (c == '\r' || c == '\n') lineStart_ = at + 1;
    afterCR_ = c == '\r';
  }
  int64_t Breaks() const { return breaks_; }
  int64_t LineStart() const { return lineStart_; }  // offset of the current line's first byte

 private:
  int64_t breaks_ = 0;
  int64_t lineStart_ = 0;
  bool afterCR_ = false;
};

// Fed the bytes after the character where reading stopped (offsets here
// count from the first of them), in chunks of any size.
class AfterStopLook {
 public:
  // The character where reading stopped (a sign is not needed): when it is
  // a NUL or Ctrl-Z itself, nothing after it counts.
  void StoppedAt(uint8_t c) {
    if (IsEndMark(c)) place_ = Place::Done;
  }
  static bool IsEndMark(uint8_t c) { return c == '\0' || c == 0x1A; }
  // True once it is decided: more data was found, or a NUL or Ctrl-Z came
  // first. Bytes fed after that are not looked at.
  bool Feed(const uint8_t* bytes, std::size_t n);
  bool Decided() const { return place_ == Place::Done; }

  // Where the item of the later line begins, -1 when none was found.
  int64_t DataAt() const { return dataAt_; }
  // Line breaks from the stop to that item, and where its line begins.
  int64_t LineBreaks() const { return lines_.Breaks(); }
  int64_t DataLineStart() const { return lines_.LineStart(); }

 private:
  // InLine: within a line that began with something other than an item
  // (the stop's own line included); LineStart: only blanks so far on this
  // line; Sign: a sign began this line.
  enum class Place : uint8_t { InLine, LineStart, Sign, Done };
  Place place_ = Place::InLine;
  int64_t fed_ = 0;
  int64_t signAt_ = -1;
  int64_t dataAt_ = -1;
  LineCounter lines_;
};

}  // namespace kestrava
