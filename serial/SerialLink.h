// The operations the update engine needs from a serial link. ComPort is the
// real one; tests and other platforms can provide their own.
#pragma once

#include <cstdint>
#include <string>

namespace kestrava {

// Why the last operation of a link returned false. BadArgument is a bug in
// the caller; NotOpen and Cancelled follow from what the caller did; Timeout,
// Lost and OpenFailed are the device's or the OS's doing.
enum class LinkFault {
  None,         // the last operation succeeded
  BadArgument,  // a negative time-out or count, an unusable baud rate, a name with a NUL
  NotOpen,      // the link was closed
  Timeout,      // a read ran out of time; the link is still usable
  Lost,         // hang-up, I/O error, unplugged, or a device that stopped taking bytes
  OpenFailed,   // Open failed; LastSystemError() says why
  Cancelled     // Cancel() was called while the link was open
};

class SerialLink {
 public:
  virtual ~SerialLink() = default;

  // Opens `portName` with 8N1, no flow control, DTR and RTS off, and the read
  // time-out `timeoutMs` (see SetTimeouts). False if already open or if any
  // step fails (BadArgument for a baud rate the link cannot set, a negative
  // time-out or a name with a NUL in it; OpenFailed otherwise); a failed Open
  // leaves the link closed. A link opens uncancelled.
  virtual bool Open(const std::string& portName, int32_t baudRate, int32_t timeoutMs) = 0;

  // Sets the read time-out T: a read of n bytes gives up when more than T ms
  // pass between two received bytes, or when the whole read takes longer than
  // T * n + T ms. False on a closed link (NotOpen) or a time-out below 0
  // (BadArgument). Setting the T in force again asks nothing of the driver.
  virtual bool SetTimeouts(int32_t timeoutMs) = 0;

  // True only when exactly `count` bytes were written. A device that takes no
  // byte for as long as a one-byte read may wait (2 T) fails with Lost; on
  // Windows, whose driver times whole writes, for 2 T plus twice the wire time
  // of the piece being written (up to 1024 bytes). T = 0: no limit.
  virtual bool Write(const uint8_t* bytes, int32_t count) = 0;

  // True only when exactly `count` bytes were read. Bytes received before a
  // failure are stored at the start of `destination`. Read and Write fail with
  // BadArgument for a negative count.
  virtual bool Read(uint8_t* destination, int32_t count) = 0;

  // Safe to call from any thread, also while another thread is inside Read or
  // Write: that call, and every Read, Write and SetTimeouts after it, fails
  // with Cancelled, a waiting one within 100 ms, until the link is closed.
  // A write already handed to the driver may still go out on the line.
  // Does nothing on a closed link.
  virtual void Cancel() = 0;

  // Closes the link if open. Always true. Not to be called while another
  // thread is inside Read or Write: Cancel that thread's call first.
  // The port is left as Open found it, so that a terminal program or the
  // console that uses it next finds its own settings: on POSIX every terminal
  // setting (speed, character size, flow control, echo and line editing,
  // control characters) and, on Linux, the driver's low-latency flag. (On
  // Windows the line settings stay as Open set them.) A port that was hung up
  // cannot take them back; nothing is reported for that.
  virtual bool Close() = 0;

  virtual bool IsOpen() const = 0;

  // The reason for the last false result, and the OS error number behind it
  // (errno on POSIX, GetLastError on Windows; 0 when there is none).
  virtual LinkFault LastFault() const = 0;
  virtual int LastSystemError() const = 0;
};

}  // namespace kestrava
