// What a ComPort whose Open was refused must look like: closed, the failure
// explained, and every operation refused as on a closed port.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "serial/ComPort.h"

namespace kestrava::testing {

// `fault`: BadArgument where the caller's own arguments were wrong.
inline void ExpectRefusedAndClosed(ComPort& port, LinkFault fault = LinkFault::OpenFailed) {
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.LastFault(), fault);
  EXPECT_NE(port.LastSystemError(), 0);
  uint8_t byte = 0x42;
  EXPECT_FALSE(port.Write(&byte, 1));
  EXPECT_EQ(port.LastFault(), LinkFault::NotOpen);
  EXPECT_FALSE(port.Read(&byte, 1));
  EXPECT_EQ(port.LastFault(), LinkFault::NotOpen);
  EXPECT_FALSE(port.SetTimeouts(100));
  EXPECT_TRUE(port.Close());
}

}  // namespace kestrava::testing
