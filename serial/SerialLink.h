// The operations the update engine needs from a serial link. ComPort is the
// real one; tests and other platforms can provide their own.
#pragma once

#include <cstdint>
#include <string>

namespace kestrava {

// Why the last operation of a link returned false.
enum class LinkFault {
  None,       // the last operation succeeded
  NotOpen,    // the link was closed
  Timeout,    // a read ran out of time; the link is still usable
  Lost,       // hang-up, I/O error, unplugged, or a device that stopped taking bytes
  OpenFailed  // Open failed; LastSystemError() says why
};

class SerialLink {
 public:
  virtual ~SerialLink() = default;

  // Opens `portName` with 8N1, no flow control, DTR and RTS off, and the read
  // time-out `timeoutMs` (see SetTimeouts). False if already open or if any
  // step fails; a failed Open leaves the link closed.
  virtual bool Open(const std::string& portName, int32_t baudRate, int32_t timeoutMs) = 0;

  // Sets the read time-out T: a read of n bytes gives up when more than T ms
  // pass between two received bytes, or when the whole read takes longer than
  // T * n + T ms. False on a closed link or a time-out below 0.
  virtual bool SetTimeouts(int32_t timeoutMs) = 0;

  // True only when exactly `count` bytes were written. A device that takes no
  // byte for as long as a one-byte read may wait (2 T) fails with Lost; on
  // Windows, whose driver times whole writes, for 2 T plus twice the wire time
  // of the piece being written (up to 1024 bytes). T = 0: no limit.
  virtual bool Write(const uint8_t* bytes, int32_t count) = 0;

  // True only when exactly `count` bytes were read. Bytes received before a
  // failure are stored at the start of `destination`.
  virtual bool Read(uint8_t* destination, int32_t count) = 0;

  // Closes the link if open. Always true.
  virtual bool Close() = 0;

  virtual bool IsOpen() const = 0;

  // The reason for the last false result, and the OS error number behind it
  // (errno on POSIX, GetLastError on Windows; 0 when there is none).
  virtual LinkFault LastFault() const = 0;
  virtual int LastSystemError() const = 0;
};

}  // namespace kestrava
