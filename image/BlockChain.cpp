/*
 * Hops from block to block by their length bytes until the image ends or a block does not fit; the
 * whole blocks before the damage stay counted.
 */
#include "image/BlockChain.h"

#include <algorithm>

namespace kestrava {

ChainSummary CheckBlockChain(const FirmwareImage& image) {
  ChainSummary summary;
  if (image.size <= 0) return summary;
  int32_t offset = 0;
  while (offset < image.size) {
    if (image.size - offset < 2) {
      summary.verdict = ChainVerdict::Damaged;  // a lone length byte
      summary.damagedAt = offset;
      return summary;
    }
    const int32_t length = BlockLengthAt(image, offset);
    // Size 5 with bytes 00 01 AA 00 05: after a block of 3, length 7 exceeds the 2 left, so
    // damagedAt is 3.
    if (length > image.size - offset) {
      summary.verdict = ChainVerdict::Damaged;
      summary.damagedAt = offset;
      return summary;
    }
    summary.smallest = summary.blocks == 0 ? length : std::min(summary.smallest, length);
    summary.largest = std::max(summary.largest, length);
    ++summary.blocks;
    offset += length;
  }
  summary.verdict = ChainVerdict::Ok;
  return summary;
}

}  // namespace kestrava
