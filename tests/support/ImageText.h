// Image files for tests and checks: the text for blocks of given payload
// lengths, and the image cut back into its blocks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrava::testing {

using Bytes = std::vector<uint8_t>;

// The image text for blocks with the given payload lengths; payload bytes
// count up from `first` so that a misplaced byte shows. The image bytes go
// to `bytes` when given.
inline std::string ImageText(const std::vector<int>& payloads, Bytes* bytes = nullptr,
                             uint8_t first = 0) {
  Bytes all;
  uint8_t n = first;
  for (int length : payloads) {
    all.push_back(static_cast<uint8_t>(length >> 8));
    all.push_back(static_cast<uint8_t>(length & 0xFF));
    for (int i = 0; i < length; ++i) all.push_back(n++);
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(all.size() * 3);
  for (uint8_t b : all) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
    text += ' ';
  }
  if (bytes) *bytes = std::move(all);
  return text;
}

// The blocks of an image, length bytes included; a block that runs past the
// end is cut there.
inline std::vector<Bytes> SplitBlocks(const Bytes& image) {
  std::vector<Bytes> blocks;
  for (std::size_t at = 0; at + 2 <= image.size();) {
    const std::size_t length =
        std::min(2 + (std::size_t{image[at]} << 8) + image[at + 1], image.size() - at);
    blocks.emplace_back(image.begin() + static_cast<std::ptrdiff_t>(at),
                        image.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return blocks;
}

}  // namespace kestrava::testing
