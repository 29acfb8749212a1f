// The window's log for an update against the simulator's default device (and
// the fakes that answer with its identity): the texts as the window shows
// them, lines ended by "\r\n".
#pragma once

#include <string>

namespace kestrava::testing {

inline const std::string kStart =
    "COM Port open!\r\nFirmware file open!\r\nWaiting for connection...\r\n";
inline const std::string kConnected =
    "Connected!\r\nCurrent firmware version:3.0.1\r\nDevice serial number:KV000001\r\n"
    "Update in progress...\r\n";
inline const std::string kSuccess = "Update completed successfully!\r\n";
inline const std::string kFailed = "Update failed!\r\n";
inline const std::string kDisconnected = "Device disconnected!\r\n" + kFailed;

}  // namespace kestrava::testing
