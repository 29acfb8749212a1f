// Reads the image file format: a run of hexadecimal items, each at most two
// characters after optional white space ("AB", "A", "+F", "-F", "0x"), with
// no separator needed between items. Loading stops quietly at the end of the
// input or at the first character that cannot begin or continue an item.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/FirmwareImage.h"

namespace kestrava {

// A push parser: feed it the file in chunks of any size; items may straddle
// chunk boundaries. It writes into `image.data` from position 0 and never past
// its end.
class HexLoader {
 public:
  explicit HexLoader(FirmwareImage& image);

  // Consumes `n` bytes. Returns false once loading has stopped (a character
  // that ends it, or the buffer is full and one more item was found); the
  // rest of the input need not be read.
  bool Feed(const uint8_t* bytes, std::size_t n);

  // The input ended: completes a pending one-digit item.
  void Finish();

  // True when the input held more items than the buffer takes.
  bool Overflowed() const { return overflowed_; }

  // Where loading stopped at a character that could not be read, counted in
  // bytes from the start of the input (the first byte fed is 0): the byte
  // that cannot begin an item, or the sign of a sign without a digit after
  // it (also one at the very end). -1 while loading goes on, when it ran to
  // the end of the input, and when it stopped because the buffer was full.
  int64_t StoppedAt() const { return stoppedAt_; }

 private:
  enum class State : uint8_t { BetweenItems, AfterDigit, AfterSign, Stopped };

  FirmwareImage& image_;
  State state_ = State::BetweenItems;
  int pending_ = 0;  // the first digit, or -1/+1 for a sign
  bool overflowed_ = false;
  int64_t fed_ = 0;      // bytes fed before the current chunk
  int64_t signAt_ = -1;  // where the pending sign is, in AfterSign
  int64_t stoppedAt_ = -1;
};

}  // namespace kestrava
