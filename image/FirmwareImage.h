// The firmware image: a fixed buffer of image bytes and how many were loaded.
#pragma once

#include <array>
#include <cstdint>

namespace kestrava {

inline constexpr int32_t kImageCapacity = 262144;

struct FirmwareImage {
  std::array<uint8_t, kImageCapacity> data{};
  int32_t size = 0;  // bytes loaded; 0 when no update is prepared
};

}  // namespace kestrava
