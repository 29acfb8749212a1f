// The serial port link: one OS device handle with fixed line settings.
// Every operation answers true or false; LastFault() tells why it was false.
#pragma once

#include <cstdint>
#include <string>

#include "serial/SerialLink.h"

namespace kestrava {

class ComPort final : public SerialLink {
 public:
  ComPort() = default;
  ~ComPort() override;
  ComPort(const ComPort&) = delete;
  ComPort& operator=(const ComPort&) = delete;

  bool Open(const std::string& portName, int32_t baudRate, int32_t timeoutMs) override;
  bool SetTimeouts(int32_t timeoutMs) override;
  bool Write(const uint8_t* bytes, int32_t count) override;
  bool Read(uint8_t* destination, int32_t count) override;
  bool Close() override;

  bool IsOpen() const override { return handle_ != kClosed; }
  LinkFault LastFault() const override { return fault_; }
  int LastSystemError() const override { return systemError_; }

  // The device path a port name stands for: on POSIX a relative name such as
  // "ttyUSB0" or "pts/2" is under /dev ("/dev/ttyUSB0", "/dev/pts/2"); an
  // absolute path, and one that starts with "./" or "../", is used as it is.
  // On Windows a bare "COMn" means "\\.\COMn"; other names are used as they are.
  static std::string DevicePath(const std::string& portName);

 private:
  // Every operation ends through one of these, so LastFault() always
  // describes the last call.
  bool Fail(LinkFault fault, int systemError) {
    fault_ = fault;
    systemError_ = systemError;
    return false;
  }
  bool Succeed() {
    fault_ = LinkFault::None;
    systemError_ = 0;
    return true;
  }

  static constexpr intptr_t kClosed = -1;
  intptr_t handle_ = kClosed;  // a file descriptor on POSIX, a HANDLE on Windows
  int32_t timeoutMs_ = 0;
  int32_t baudRate_ = 0;   // as Open set it (Windows times writes by it)
  int latencyFlags_ = -1;  // Linux: the driver's flags to give back on Close; -1: none
  LinkFault fault_ = LinkFault::None;
  int systemError_ = 0;
};

}  // namespace kestrava
