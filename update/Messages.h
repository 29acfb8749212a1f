// The log texts, exactly as users and scripts see them.
#pragma once

namespace kestrava::msg {

inline constexpr char kPortBusy[] = "COM Port is busy or don't exist!\r\n";
inline constexpr char kPortOpen[] = "COM Port open!\r\n";
inline constexpr char kFileNameEmpty[] = "File's name is empty!\r\n";
inline constexpr char kFileMissing[] = "File don't exist!\r\n";
inline constexpr char kFileOpen[] = "Firmware file open!\r\n";
inline constexpr char kImageTooBig[] = "Firmware file is too big!\r\n";
inline constexpr char kImageEmpty[] = "Firmware file has no data!\r\n";
inline constexpr char kImageDamaged[] = "Firmware file is damaged!\r\n";
inline constexpr char kWaiting[] = "Waiting for connection...\r\n";
inline constexpr char kConnected[] = "Connected!\r\n";
inline constexpr char kVersionLabel[] = "Current firmware version:";
inline constexpr char kSerialLabel[] = "Device serial number:";
inline constexpr char kLineEnd[] = "\r\n";
inline constexpr char kInProgress[] = "Update in progress...\r\n";
inline constexpr char kNotResponding[] = "Device not responding!";  // replaces the log
inline constexpr char kTooManyRetries[] = "Too many retries!\r\n";
inline constexpr char kDisconnected[] = "Device disconnected!\r\n";
inline constexpr char kNoDevice[] = "No device found!\r\n";
inline constexpr char kCancelled[] = "Update cancelled!\r\n";
inline constexpr char kSucceeded[] = "Update completed successfully!\r\n";
inline constexpr char kFailed[] = "Update failed!\r\n";

// Asked when a window is closed while an update runs (the answer No is the default).
inline constexpr char kStopUpdateQuestion[] =
    "An update is running. Stop it? The device's firmware will be incomplete.";

}  // namespace kestrava::msg
