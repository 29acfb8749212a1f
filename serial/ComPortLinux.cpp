// ComPort on Linux: termios, an eventfd that ends waits at once, the
// driver's low-latency flag. The time-out rules copy the serial read time-outs
// of the system the tool was first written for (an interval time-out between
// bytes plus a total of T * n + T), kept with a monotonic clock so that any T
// works and nothing busy-waits. A read waits inside read() on a second,
// blocking descriptor whenever the terminal's VTIME (whole tenths of a second,
// at most 25.5 s) fits in the time left, and Cancel ends it with a signal
// (BlockingRead); the rest of the waiting, and all of Write's, is done by
// poll(), with the eventfd beside the port.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/serial.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <string>

#include "base/Clock.h"
#include "serial/BaudRates.h"
#include "serial/BlockingReadLinux.h"
#include "serial/ComPort.h"

namespace kestrava {
namespace {

bool BaudToSpeed(int32_t baud, speed_t* speed) {
  struct Entry {
    int32_t baud;
    speed_t speed;
  };
  static constexpr Entry kTable[] = {
      {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
      {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
      {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
      {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
      {2000000, B2000000}, {3000000, B3000000}, {4000000, B4000000},
  };
  static_assert(std::size(kTable) == kBaudRates.size());
  static_assert(
      [] {
        for (std::size_t i = 0; i < kBaudRates.size(); ++i) {
          if (kTable[i].baud != kBaudRates[i]) return false;
        }
        return true;
      }(),
      "every speed of kBaudRates, in its order");
  for (const Entry& e : kTable) {
    if (e.baud == baud) {
      *speed = e.speed;
      return true;
    }
  }
  return false;
}

// Raw 8N1: no parity, no flow control of any kind, no character translation,
// modem status lines ignored, receiver on. HUPCL is cleared so that closing
// the port does not toggle DTR, which resets many boards.
void MakeRaw(termios* t, speed_t speed) {
  cfmakeraw(t);
  t->c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP | IGNBRK | BRKINT |
                                       PARMRK | INLCR | IGNCR | ICRNL);
  t->c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
  t->c_cflag |= CS8 | CLOCAL | CREAD;
  t->c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
  // VMIN 1 with O_NONBLOCK: a read with nothing to give fails with EAGAIN,
  // so a read of 0 bytes happens only on a hung-up line. (With VMIN 0 the
  // kernel answers 0 for "no data" too, and the two could not be told apart.)
  t->c_cc[VMIN] = 1;
  t->c_cc[VTIME] = 0;
  cfsetispeed(t, speed);
  cfsetospeed(t, speed);
}

// The longest a blocking read may wait for a byte, in tenths of a second, for
// the read time-out T: 0 for T = 0 (no limit); -1 when T is under a tenth and
// reads wait in poll() alone.
int ReadSliceFor(int32_t timeoutMs) {
  if (timeoutMs == 0) return 0;
  if (timeoutMs < 100) return -1;
  return std::min(timeoutMs / 100, 255);
}

// VMIN 0 and VTIME n: a blocking read returns as soon as a byte is there, or
// with 0 after n tenths without one. A non-blocking read (the port's own
// descriptor) still fails with EAGAIN when there is nothing, as with VMIN 1.
void SetReadSlice(termios* t, int slice) {
  t->c_cc[VMIN] = slice > 0 ? 0 : 1;
  t->c_cc[VTIME] = static_cast<cc_t>(slice > 0 ? slice : 0);
}

// Drivers may silently ignore settings they cannot do; compare what matters.
bool SameLineSettings(const termios& want, const termios& got) {
  constexpr tcflag_t kCflag = CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD;
  constexpr tcflag_t kIflag = IXON | IXOFF | IXANY | INLCR | IGNCR | ICRNL | ISTRIP;
  constexpr tcflag_t kLflag = ICANON | ECHO | ISIG | IEXTEN;
  return (want.c_cflag & kCflag) == (got.c_cflag & kCflag) &&
         (want.c_iflag & kIflag) == (got.c_iflag & kIflag) &&
         (want.c_oflag & OPOST) == (got.c_oflag & OPOST) &&
         (want.c_lflag & kLflag) == (got.c_lflag & kLflag) &&
         cfgetispeed(&want) == cfgetispeed(&got) && cfgetospeed(&want) == cfgetospeed(&got);
}

// Whether a read may wait in read() for one slice, with `waitMs` left (-1: no
// limit, which only slice 0 has).
bool SliceFits(int slice, int64_t waitMs) {
  return slice == 0 || (slice > 0 && waitMs >= slice * 100);
}

// Sets the terminal up for blocking reads of `slice` tenths and answers the
// slice then in force. Should the terminal refuse, -1: reads wait in poll(),
// which works with whatever VMIN and VTIME it kept (never both 0).
int ChangeReadSlice(int fd, int slice) {
  termios line{};
  if (tcgetattr(fd, &line) != 0) return -1;
  const cc_t vmin = line.c_cc[VMIN];
  const cc_t vtime = line.c_cc[VTIME];
  SetReadSlice(&line, slice);
  const bool same = line.c_cc[VMIN] == vmin && line.c_cc[VTIME] == vtime;
  if (!same && tcsetattr(fd, TCSANOW, &line) != 0) return -1;
  return slice;
}

// Sets the line up from the settings `found` on it.
int ConfigureLine(int fd, speed_t speed, int slice, const termios& found) {
  termios want = found;
  MakeRaw(&want, speed);
  SetReadSlice(&want, slice);
  if (tcsetattr(fd, TCSANOW, &want) != 0) return errno;
  termios got{};
  if (tcgetattr(fd, &got) != 0) return errno;
  return SameLineSettings(want, got) ? 0 : EINVAL;
}

// Holds DTR and RTS off. Linux raises both when the device is opened; that
// pulse happens inside open() (and again in the reader's open) and cannot be
// avoided from user space, so we drop them as soon as we can. Pseudo-terminals
// and some USB drivers have no modem lines: ENOTTY/EINVAL mean "not
// supported", which is not a failure.
int DropModemLines(int fd) {
  int bits = TIOCM_DTR | TIOCM_RTS;
  if (ioctl(fd, TIOCMBIC, &bits) == 0) return 0;
  return (errno == ENOTTY || errno == EINVAL) ? 0 : errno;
}

// Asks the driver to hand received bytes on at once. USB adapters otherwise
// hold them back for their latency timer (often 16 ms), and every reply of
// the stop-and-wait protocol would wait that long. Returns the flags to give
// back on close, or -1 when nothing was changed: the driver has no such
// setting (a pseudo-terminal), has it on already, or refuses.
int RequestLowLatency(int fd) {
#ifdef __linux__
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return -1;
  if (serial.flags & ASYNC_LOW_LATENCY) return -1;
  const int before = serial.flags;
  serial.flags |= ASYNC_LOW_LATENCY;
  if (ioctl(fd, TIOCSSERIAL, &serial) != 0) return -1;
  return before;
#else
  (void)fd;
  return -1;
#endif
}

// Gives back the low-latency setting RequestLowLatency found.
void RestoreLatency(int fd, int before) {
#ifdef __linux__
  if (before < 0) return;
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
  serial.flags = (serial.flags & ~ASYNC_LOW_LATENCY) | (before & ASYNC_LOW_LATENCY);
  ioctl(fd, TIOCSSERIAL, &serial);
#else
  (void)fd;
  (void)before;
#endif
}

// Puts back the terminal settings Open found: a terminal program or the
// console that uses the port next finds its own speed, echo and line editing
// instead of ours. TCSANOW, not TCSADRAIN: a device that stopped reading
// would hold the close for ever, and after a completed update the line is
// idle anyway. A HUPCL given back makes the kernel drop DTR and RTS at the
// close, which they are already. Fails quietly on a hung-up port.
void RestoreSettings(int fd, const termios& found) {
  tcsetattr(fd, TCSANOW, &found);
}

// Gives up everything Open took, in reverse order.
void ReleaseDevice(int fd) {
  ioctl(fd, TIOCNXCL);
  flock(fd, LOCK_UN);
  close(fd);
}

// A second open of the device `fd` is, for reads that block. Through
// /proc/self/fd, so that it is that device whatever its path names by now;
// O_NONBLOCK only for the open itself, which would otherwise wait for carrier
// on a line that is not CLOCAL yet. -1 when it cannot be had (no /proc, a
// driver that refuses), and for the pseudo-terminal multiplexer, whose every
// open makes a new terminal: reads then wait in poll().
int OpenReader(int fd, const struct stat& device) {
  if (device.st_rdev == makedev(5, 2)) return -1;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int reader = open(self.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (reader < 0) return -1;
  const int flags = fcntl(reader, F_GETFL);
  if (flags < 0 || fcntl(reader, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(reader);
    return -1;
  }
  return reader;
}

// After a blocking read returned 0: a hung-up terminal reads 0 at once and
// for ever, a slice that ran out only this once.
bool HungUp(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// poll() takes an int; very long waits are done in slices.
int PollSlice(int64_t ms) {
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

}  // namespace

ComPort::ComPort() {
  // Without it Cancel could not wake a wait; nothing else depends on it, so a
  // failure here (out of descriptors) leaves Cancel to the next call's check.
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  blocking_ = std::make_unique<BlockingRead>();
}

ComPort::~ComPort() {
  Close();
  if (wake_ >= 0) close(static_cast<int>(wake_));
}

void ComPort::Cancel() {
  cancelled_.store(true, std::memory_order_release);
  if (wake_ >= 0) {
    const uint64_t one = 1;
    // Fails only when the counter is full, which leaves it readable anyway.
    [[maybe_unused]] const ssize_t n = write(static_cast<int>(wake_), &one, sizeof one);
  }
  blocking_->Stop();
}

void ComPort::ClearCancel() {
  cancelled_.store(false, std::memory_order_release);
  uint64_t count = 0;
  if (wake_ >= 0) {
    [[maybe_unused]] const ssize_t n = read(static_cast<int>(wake_), &count, sizeof count);
  }
  blocking_->Restart();
}

std::string ComPort::DevicePath(const std::string& portName) {
  if (portName.empty() || portName.starts_with('/') || portName.starts_with("./") ||
      portName.starts_with("../")) {
    return portName;
  }
  return "/dev/" + portName;
}

bool ComPort::Open(const std::string& portName, int32_t baudRate, int32_t timeoutMs) {
  if (IsOpen()) return Fail(LinkFault::OpenFailed, EALREADY);
  speed_t speed = 0;
  if (!BaudToSpeed(baudRate, &speed) || timeoutMs < 0) return Fail(LinkFault::BadArgument, EINVAL);
  // c_str() would end the name at the NUL and open some other device.
  if (portName.find('\0') != std::string::npos) return Fail(LinkFault::BadArgument, EINVAL);
  const std::string path = DevicePath(portName);
  if (path.empty()) return Fail(LinkFault::OpenFailed, ENOENT);

  // Only character devices are opened at all: opening a FIFO or a regular
  // file could block or have effects, and they are never serial ports.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Fail(LinkFault::OpenFailed, errno);
  if (!S_ISCHR(st.st_mode)) return Fail(LinkFault::OpenFailed, ENOTTY);

  // O_NONBLOCK keeps open() from waiting for carrier on ports without CLOCAL;
  // all waiting is done by poll() below.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(LinkFault::OpenFailed, errno);
  if (!isatty(fd)) {
    close(fd);  // e.g. /dev/null: a character device, but not a terminal
    return Fail(LinkFault::OpenFailed, ENOTTY);
  }
  // The lock first: TIOCEXCL alone does not stop root, and two openers can
  // both pass open() before either sets it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = (errno == EWOULDBLOCK) ? EBUSY : errno;
    close(fd);
    return Fail(LinkFault::OpenFailed, error);
  }
  // Before TIOCEXCL, which refuses every later open.
  const int reader = blocking_->Usable() ? OpenReader(fd, st) : -1;
  auto giveUp = [&](int error) {
    if (reader >= 0) close(reader);
    ReleaseDevice(fd);
    return Fail(LinkFault::OpenFailed, error);
  };
  if (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL) return giveUp(errno);
  // The driver queue sizes (1024 bytes each way on the original platform) have
  // no Linux equivalent: the tty layer sizes its own buffers.
  auto found = std::make_unique<termios>();
  if (tcgetattr(fd, found.get()) != 0) return giveUp(errno);
  const int slice = reader >= 0 ? ReadSliceFor(timeoutMs) : -1;
  int error = ConfigureLine(fd, speed, slice, *found);
  if (error == 0) error = DropModemLines(fd);
  if (error != 0) {
    RestoreSettings(fd, *found);
    return giveUp(error);
  }
  settingsFound_ = std::move(found);
  reader_ = reader;
  readSlice_ = slice;
  latencyFlags_ = RequestLowLatency(fd);
  ClearCancel();
  handle_ = fd;
  timeoutMs_ = timeoutMs;
  baudRate_ = baudRate;
  return Succeed();
}

bool ComPort::SetTimeouts(int32_t timeoutMs) {
  if (!IsOpen()) return Fail(LinkFault::NotOpen, EBADF);
  if (timeoutMs < 0) return Fail(LinkFault::BadArgument, EINVAL);
  if (Cancelled()) return Fail(LinkFault::Cancelled, ECANCELED);
  // The time-outs are ours; the terminal is only told how long a blocking
  // read may wait.
  if (reader_ >= 0 && timeoutMs != timeoutMs_) {
    readSlice_ = ChangeReadSlice(static_cast<int>(handle_), ReadSliceFor(timeoutMs));
  }
  timeoutMs_ = timeoutMs;
  return Succeed();
}

bool ComPort::Write(const uint8_t* bytes, int32_t count) {
  if (!IsOpen()) return Fail(LinkFault::NotOpen, EBADF);
  if (count < 0) return Fail(LinkFault::BadArgument, EINVAL);
  if (Cancelled()) return Fail(LinkFault::Cancelled, ECANCELED);
  const int fd = static_cast<int>(handle_);
  // A device that takes nothing for as long as a one-byte read may wait is
  // treated as gone; T = 0 means no limit, as it does for reads.
  const int64_t stallMs = 2 * static_cast<int64_t>(timeoutMs_);
  MonoTime stallDeadline = AfterMillis(MonoNow(), stallMs);
  int32_t written = 0;
  bool hungUp = false;
  while (written < count) {
    const ssize_t n = write(fd, bytes + written, static_cast<size_t>(count - written));
    if (n > 0) {
      written += static_cast<int32_t>(n);
      stallDeadline = AfterMillis(MonoNow(), stallMs);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Fail(LinkFault::Lost, errno);
    if (hungUp) return Fail(LinkFault::Lost, EIO);
    const int64_t waitMs = stallMs == 0 ? -1 : MillisUntil(stallDeadline);
    pollfd p[2] = {{fd, POLLOUT, 0}, {static_cast<int>(wake_), POLLIN, 0}};
    const int rc = poll(p, wake_ >= 0 ? 2 : 1, waitMs < 0 ? -1 : PollSlice(waitMs));
    if (rc < 0 && errno != EINTR) return Fail(LinkFault::Lost, errno);
    if (Cancelled()) return Fail(LinkFault::Cancelled, ECANCELED);
    if (rc == 0 && stallMs != 0 && MillisUntil(stallDeadline) == 0) {
      return Fail(LinkFault::Lost, ETIMEDOUT);
    }
    if (rc > 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL))) hungUp = true;
  }
  return Succeed();
}

bool ComPort::Read(uint8_t* destination, int32_t count) {
  if (!IsOpen()) return Fail(LinkFault::NotOpen, EBADF);
  if (count < 0) return Fail(LinkFault::BadArgument, EINVAL);
  if (Cancelled()) return Fail(LinkFault::Cancelled, ECANCELED);
  const int fd = static_cast<int>(handle_);
  const int64_t t = timeoutMs_;  // T = 0: wait without limit
  const MonoTime totalDeadline = AfterMillis(MonoNow(), t * count + t);
  MonoTime lastByte{};
  int32_t got = 0;
  bool hungUp = false;
  // When poll() waits, the first time round it waits before reading: usually
  // nothing has come yet (a block's reply, say, which the device sends only
  // after the block), and a read that finds nothing would be a system call
  // spent for nothing, once per block.
  bool readNow = false;
  while (got < count) {
    if (readNow) {
      const ssize_t n = read(fd, destination + got, static_cast<size_t>(count - got));
      if (n > 0) {
        got += static_cast<int32_t>(n);
        lastByte = MonoNow();
        continue;
      }
      // A terminal that reads 0 bytes after poll() said it was readable has
      // been hung up: the device is gone, this is not "no data yet".
      if (n == 0) return Fail(LinkFault::Lost, EIO);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Fail(LinkFault::Lost, errno);
      if (hungUp) return Fail(LinkFault::Lost, EIO);
    }
    readNow = true;

    int64_t waitMs = -1;
    if (t != 0) {
      // The interval clock starts at the first byte; before it only the
      // total time counts.
      const MonoTime deadline =
          got > 0 ? std::min(totalDeadline, AfterMillis(lastByte, t)) : totalDeadline;
      waitMs = MillisUntil(deadline);
      if (waitMs == 0) return Fail(LinkFault::Timeout, ETIMEDOUT);
    }
    if (SliceFits(readSlice_, waitMs)) {
      // Wait in read() itself: it returns within the slice, so within the
      // time left, and Cancel ends it at once.
      const ssize_t n =
          blocking_->Read(reader_, destination + got, static_cast<size_t>(count - got));
      if (n > 0) {
        got += static_cast<int32_t>(n);
        lastByte = MonoNow();
        continue;
      }
      if (Cancelled()) return Fail(LinkFault::Cancelled, ECANCELED);
      if (n == 0) {
        if (HungUp(reader_)) return Fail(LinkFault::Lost, EIO);
        continue;  // the slice ran out with no byte
      }
      if (errno == EINTR) continue;
      return Fail(LinkFault::Lost, errno);
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {static_cast<int>(wake_), POLLIN, 0}};
    const int rc = poll(p, wake_ >= 0 ? 2 : 1, waitMs < 0 ? -1 : PollSlice(waitMs));
    if (rc < 0 && errno != EINTR) return Fail(LinkFault::Lost, errno);
    if (Cancelled()) return Fail(LinkFault::Cancelled, ECANCELED);
    if (rc > 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL))) hungUp = true;
  }
  return Succeed();
}

bool ComPort::Close() {
  if (IsOpen()) {
    RestoreLatency(static_cast<int>(handle_), latencyFlags_);
    if (settingsFound_) RestoreSettings(static_cast<int>(handle_), *settingsFound_);
    if (reader_ >= 0) close(reader_);
    ReleaseDevice(static_cast<int>(handle_));
  }
  settingsFound_.reset();
  reader_ = -1;
  readSlice_ = -1;
  latencyFlags_ = -1;
  handle_ = kClosed;
  Succeed();
  return true;
}

}  // namespace kestrava
