// The block layout of an image: blocks follow one another from position 0,
// each two length bytes (big-endian payload length L) and L payload bytes.
#pragma once

#include <cstdint>

#include "image/FirmwareImage.h"

namespace kestrava {

// Length of the block at `offset`, length bytes included (L + 2). The caller
// guarantees offset + 1 < image.size.
inline int32_t BlockLengthAt(const FirmwareImage& image, int32_t offset) {
  return image.data[static_cast<std::size_t>(offset)] * 256 +
         image.data[static_cast<std::size_t>(offset) + 1] + 2;
}

enum class ChainVerdict { Ok, Empty, Damaged };

struct ChainSummary {
  ChainVerdict verdict = ChainVerdict::Empty;
  int32_t blocks = 0;    // whole blocks found
  int32_t smallest = 0;  // shortest and longest whole block, length bytes included
  int32_t largest = 0;
  int32_t damagedAt = -1;  // position of the block that runs past the end
};

// An image can be sent only when its blocks end exactly at its last byte.
ChainSummary CheckBlockChain(const FirmwareImage& image);

}  // namespace kestrava
