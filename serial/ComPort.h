// The serial port link: one OS device with fixed line settings.
// Every operation answers true or false; LastFault() tells why it was false.
// On POSIX the port's terminal settings (and on Linux its low-latency flag)
// are given back on Close as Open found them; see SerialLink::Close.
// On Linux a read waits inside read() on a second descriptor of the port, and
// Cancel ends it with the real-time signal BlockingRead::Signal(), whose
// handler the first ComPort installs for the whole process
// (serial/BlockingReadLinux.h): a program that links the serial layer leaves
// that signal alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "serial/SerialLink.h"

#ifndef _WIN32
struct termios;  // <termios.h> stays out of this header: its many macros would leak
#endif

namespace kestrava {

#ifndef _WIN32
class BlockingRead;
#endif

class ComPort final : public SerialLink {
 public:
  ComPort();
  ~ComPort() override;
  ComPort(const ComPort&) = delete;
  ComPort& operator=(const ComPort&) = delete;

  bool Open(const std::string& portName, int32_t baudRate, int32_t timeoutMs) override;
  bool SetTimeouts(int32_t timeoutMs) override;
  bool Write(const uint8_t* bytes, int32_t count) override;
  bool Read(uint8_t* destination, int32_t count) override;
  bool Close() override;
  void Cancel() override;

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

  // Cancel's wake-up for a waiting Read or Write: an eventfd in the poll set
  // on POSIX, a manual-reset event beside the overlapped I/O on Windows. It
  // lives as long as the object, so Cancel never races with Open or Close.
  void ClearCancel();
#ifdef _WIN32
  // One overlapped ReadFile or WriteFile, waited for; see ComPortWin32.cpp.
  unsigned long Transfer(bool write, void* bytes, unsigned long count, unsigned long* done);
#endif
  bool Cancelled() const {
    return cancelled_.load(std::memory_order_acquire);
  }

  static constexpr intptr_t kClosed = -1;
  intptr_t handle_ = kClosed;  // a file descriptor on POSIX, a HANDLE on Windows
  intptr_t wake_ = kClosed;
  std::atomic<bool> cancelled_{false};
  int32_t timeoutMs_ = -1;  // -1: not set since Open
  int32_t baudRate_ = 0;    // as Open set it (Windows times writes by it)
  int latencyFlags_ = -1;   // Linux: the driver's flags to give back on Close; -1: none
#ifndef _WIN32
  // The terminal settings Open found, given back by Close; null while closed.
  std::unique_ptr<::termios> settingsFound_;
  // A second open of the device without O_NONBLOCK, for reads that wait in
  // read() itself; -1 when there is none and every read waits in poll().
  int reader_ = -1;
  // The longest one such read waits for a byte, in tenths of a second, as the
  // terminal's VTIME says: 0 for no limit (T = 0); -1 while reads wait in
  // poll() (T under 100 ms, or no reader).
  int readSlice_ = -1;
  std::unique_ptr<BlockingRead> blocking_;  // how Cancel ends such a read
#endif
  LinkFault fault_ = LinkFault::None;
  int systemError_ = 0;
};

}  // namespace kestrava
