// ComPort on the Win32 communications API. Each ReadFile and WriteFile is
// overlapped only so that Cancel can end its wait: the call still waits
// until it is done or the driver's time-outs end it, as a blocking one would.
// The read time-out rules of SerialLink are the driver's own here:
// ReadIntervalTimeout and both read totals set to T. Writes, for which the
// driver has no interval time-out, see SetTimeouts.
#include <windows.h>

#include <algorithm>
#include <cctype>

#include "base/Utf16.h"
#include "serial/ComPort.h"

namespace kestrava {
namespace {

// Each way, bytes the driver may hold for us.
constexpr DWORD kQueueSize = 1024;

HANDLE AsHandle(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// "COM" in any case followed by digits only: a port known by its DOS name.
bool IsBareComName(const std::string& name) {
  if (name.size() < 4) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return false;
  }
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// 8N1, binary, no flow control of any kind, DTR and RTS held off; every
// member not named here is zero, except the XON/XOFF characters: they stay
// unused (fOutX and fInX are 0), but SetCommState refuses a DCB in which they
// are equal, and many drivers check that.
DCB LineSettings(int32_t baudRate) {
  DCB dcb;
  ZeroMemory(&dcb, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = static_cast<DWORD>(baudRate);
  dcb.fBinary = 1;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  return dcb;
}

}  // namespace

ComPort::ComPort() {
  // Manual reset: once cancelled, every later wait ends at once too, until
  // Open clears it. Without it (out of handles) Cancel still stops the next call.
  const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event != nullptr) wake_ = reinterpret_cast<intptr_t>(event);
}

ComPort::~ComPort() {
  Close();
  if (wake_ != kClosed) CloseHandle(AsHandle(wake_));
}

void ComPort::Cancel() {
  cancelled_.store(true, std::memory_order_release);
  if (wake_ != kClosed) SetEvent(AsHandle(wake_));
}

void ComPort::ClearCancel() {
  cancelled_.store(false, std::memory_order_release);
  if (wake_ != kClosed) ResetEvent(AsHandle(wake_));
}

// Starts one overlapped ReadFile or WriteFile and waits for it to end by
// itself (done, or the driver's time-out) or for Cancel. Returns the OS error,
// 0 when the call ended by itself; ERROR_OPERATION_ABORTED when cancelled.
DWORD ComPort::Transfer(bool write, void* bytes, DWORD count, DWORD* done) {
  *done = 0;
  const HANDLE h = AsHandle(handle_);
  OVERLAPPED o{};
  o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (o.hEvent == nullptr) return GetLastError();
  const BOOL finished =
      write ? WriteFile(h, bytes, count, nullptr, &o) : ReadFile(h, bytes, count, nullptr, &o);
  DWORD error = finished ? 0 : GetLastError();
  if (error == ERROR_IO_PENDING) {
    error = 0;
    const HANDLE waits[2] = {o.hEvent, AsHandle(wake_)};
    const DWORD n = wake_ != kClosed ? 2 : 1;
    if (WaitForMultipleObjects(n, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      CancelIoEx(h, &o);  // ends the call; its result is collected below
      error = ERROR_OPERATION_ABORTED;
    }
  }
  if (error == 0 || error == ERROR_OPERATION_ABORTED) {
    if (!GetOverlappedResult(h, &o, done, TRUE) && error == 0) error = GetLastError();
  }
  // The driver's time-out: Windows ends such a call as done, short; wine ends
  // it with a time-out status (the bytes counted all the same). Both are the
  // short read or write the callers look for.
  if (error == WAIT_TIMEOUT || error == ERROR_SEM_TIMEOUT || error == ERROR_TIMEOUT) error = 0;
  CloseHandle(o.hEvent);
  return error;
}

// Windows finds COM1 to COM9 by their bare names only because they are DOS
// device names too; COM10 and above exist in the device namespace alone. Every
// bare COMn is opened there, so that all port numbers behave alike. Names
// already in the namespace ("\\.\COM3") and other names pass unchanged.
std::string ComPort::DevicePath(const std::string& portName) {
  if (IsBareComName(portName)) return "\\\\.\\" + portName;
  return portName;
}

bool ComPort::Open(const std::string& portName, int32_t baudRate, int32_t timeoutMs) {
  if (IsOpen()) return Fail(LinkFault::OpenFailed, ERROR_ALREADY_INITIALIZED);
  if (baudRate <= 0 || timeoutMs < 0) {
    return Fail(LinkFault::BadArgument, ERROR_INVALID_PARAMETER);
  }
  // c_str() would end the name at the NUL and open some other device.
  if (portName.find('\0') != std::string::npos) {
    return Fail(LinkFault::BadArgument, ERROR_INVALID_NAME);
  }
  const std::string path = DevicePath(portName);
  if (path.empty()) return Fail(LinkFault::OpenFailed, ERROR_FILE_NOT_FOUND);

  // The name is UTF-8, like every text inside the programs.
  const HANDLE h =
      CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0 /* exclusive */,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(LinkFault::OpenFailed, static_cast<int>(GetLastError()));
  }
  handle_ = reinterpret_cast<intptr_t>(h);
  baudRate_ = baudRate;
  timeoutMs_ = -1;  // the driver's time-outs are not known yet
  ClearCancel();

  // A handle that is no serial port (a file, a pipe) fails one of these.
  DCB dcb = LineSettings(baudRate);
  int error = 0;
  if (!SetupComm(h, kQueueSize, kQueueSize) || !SetCommState(h, &dcb)) {
    error = static_cast<int>(GetLastError());
  } else if (!SetTimeouts(timeoutMs)) {
    error = systemError_;
  }
  if (error != 0) {
    CloseHandle(h);
    handle_ = kClosed;
    return Fail(LinkFault::OpenFailed, error);
  }
  return Succeed();
}

bool ComPort::SetTimeouts(int32_t timeoutMs) {
  if (!IsOpen()) return Fail(LinkFault::NotOpen, ERROR_INVALID_HANDLE);
  if (timeoutMs < 0) return Fail(LinkFault::BadArgument, ERROR_INVALID_PARAMETER);
  if (Cancelled()) return Fail(LinkFault::Cancelled, ERROR_OPERATION_ABORTED);
  // The worker sets the block time-out before every block: one driver call
  // per block for nothing.
  if (timeoutMs == timeoutMs_) return Succeed();
  // A UART without flow control always drains, but a USB device that stops
  // reading holds the host's writes for ever. Writes go in pieces of at most
  // kQueueSize bytes, each allowed two byte times a byte (10 bits each, at
  // least 1 ms) plus 2 T: a device that takes nothing in that time is gone.
  const auto baud = static_cast<DWORD>(baudRate_);  // > 0: Open checked it
  const DWORD msPerByte = (2 * 10 * 1000 + baud - 1) / baud;
  // T = 0 leaves every member 0: reads and writes wait without limit, as on POSIX.
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = static_cast<DWORD>(timeoutMs);
  t.ReadTotalTimeoutMultiplier = static_cast<DWORD>(timeoutMs);
  t.ReadTotalTimeoutConstant = static_cast<DWORD>(timeoutMs);
  t.WriteTotalTimeoutMultiplier = timeoutMs == 0 ? 0 : msPerByte;
  t.WriteTotalTimeoutConstant = 2 * static_cast<DWORD>(timeoutMs);
  if (!SetCommTimeouts(AsHandle(handle_), &t)) {
    return Fail(LinkFault::Lost, static_cast<int>(GetLastError()));
  }
  timeoutMs_ = timeoutMs;
  return Succeed();
}

bool ComPort::Write(const uint8_t* bytes, int32_t count) {
  if (!IsOpen()) return Fail(LinkFault::NotOpen, ERROR_INVALID_HANDLE);
  if (count < 0) return Fail(LinkFault::BadArgument, ERROR_INVALID_PARAMETER);
  if (Cancelled()) return Fail(LinkFault::Cancelled, ERROR_OPERATION_ABORTED);
  // A write that times out ends with fewer bytes written; one that wrote
  // nothing in its whole time means the device stopped taking bytes.
  auto left = static_cast<DWORD>(count);
  while (left > 0) {
    DWORD written = 0;
    const DWORD error =
        Transfer(true, const_cast<uint8_t*>(bytes), std::min(left, kQueueSize), &written);
    if (Cancelled()) return Fail(LinkFault::Cancelled, ERROR_OPERATION_ABORTED);
    if (error != 0) return Fail(LinkFault::Lost, static_cast<int>(error));
    if (written == 0) return Fail(LinkFault::Lost, ERROR_TIMEOUT);
    bytes += written;
    left -= written;
  }
  return Succeed();
}

bool ComPort::Read(uint8_t* destination, int32_t count) {
  if (!IsOpen()) return Fail(LinkFault::NotOpen, ERROR_INVALID_HANDLE);
  if (count < 0) return Fail(LinkFault::BadArgument, ERROR_INVALID_PARAMETER);
  if (Cancelled()) return Fail(LinkFault::Cancelled, ERROR_OPERATION_ABORTED);
  const HANDLE h = AsHandle(handle_);
  DWORD got = 0;
  const DWORD error = Transfer(false, destination, static_cast<DWORD>(count), &got);
  if (Cancelled()) return Fail(LinkFault::Cancelled, ERROR_OPERATION_ABORTED);
  if (error != 0) return Fail(LinkFault::Lost, static_cast<int>(error));
  if (got == static_cast<DWORD>(count)) return Succeed();
  // A short read that succeeded is the driver's time-out, unless the device
  // has gone: some drivers (and wine on a hung-up terminal) end reads that
  // way too, but then the port's state cannot be read any more.
  DCB dcb;
  ZeroMemory(&dcb, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) return Fail(LinkFault::Lost, static_cast<int>(GetLastError()));
  return Fail(LinkFault::Timeout, ERROR_TIMEOUT);
}

bool ComPort::Close() {
  if (IsOpen()) CloseHandle(AsHandle(handle_));
  handle_ = kClosed;
  Succeed();
  return true;
}

}  // namespace kestrava
