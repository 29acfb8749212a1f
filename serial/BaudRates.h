// The line speeds the serial link takes on every system it runs on, in baud,
// slowest first. The front ends offer these; each backend maps them to its
// system's own constants.
#pragma once

#include <array>
#include <cstdint>

namespace kestrava {

inline constexpr std::array<int32_t, 19> kBaudRates = {
    1200,   2400,   4800,   9600,    19200,   38400,   57600,   115200,  230400, 460800,
    500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000, 3000000, 4000000};

}  // namespace kestrava
