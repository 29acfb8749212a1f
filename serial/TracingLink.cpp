/*
 * Wraps a serial link and turns the calls made on it into timed text lines. Open, SetTimeouts,
 * Write and Read run the wrapped call first, then build a line from its arguments and result,
 * which Tell stamps and passes to the sink on the same thread. When a call fails, Failure words
 * the reason from the link's last fault, so it has to run before the next operation replaces that
 * fault. The last time-out told is the only state that changes after construction.
 */
#include "serial/TracingLink.h"

#include <chrono>
#include <cstdio>

#include "serial/PortDiagnosis.h"

namespace kestrava {

// With `count` 102 and `shown` 16, sixteen bytes are followed by " ... (102 bytes)". A count of 0
// or less gives "" and reads no byte.
std::string HexBytes(const uint8_t* bytes, int32_t count, int32_t shown) {
  std::string text;
  const int32_t n = count < shown ? count : shown;
  for (int32_t i = 0; i < n; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
    if (i > 0) text += ' ';
    text += hex;
  }
  if (count > n) text += " ... (" + std::to_string(count) + " bytes)";
  return text;
}

TracingLink::TracingLink(std::unique_ptr<SerialLink> link, Sink sink)
    : link_(std::move(link)), sink_(std::move(sink)), start_(MonoNow()) {}

void TracingLink::Tell(const std::string& what) const {
  char time[32];
  // The clock is read here, so for a call that waited the stamp is when it ended, not when it
  // began.
  std::snprintf(time, sizeof time, "%10.6f  ",
                std::chrono::duration<double>(MonoNow() - start_).count());
  sink_(time + what);
}

std::string TracingLink::Failure() const {
  std::string why;
  switch (link_->LastFault()) {
    case LinkFault::None:
      why = "failed";
      break;
    case LinkFault::BadArgument:
      why = "refused (a bad argument)";
      break;
    case LinkFault::NotOpen:
      why = "the link is not open";
      break;
    case LinkFault::Timeout:
      why = "timed out";
      break;
    case LinkFault::Lost:
      why = "the link is lost";
      break;
    case LinkFault::OpenFailed:
      why = "cannot open";
      break;
    case LinkFault::Cancelled:
      why = "cancelled";
      break;
  }
  // A time-out and a cancel say all there is; the system's words add to the others.
  const LinkFault fault = link_->LastFault();
  const int error = link_->LastSystemError();
  if (error != 0 && fault != LinkFault::Timeout && fault != LinkFault::Cancelled) {
    why += " (" + SystemErrorText(error) + ")";
  }
  return why;
}

bool TracingLink::Open(const std::string& portName, int32_t baudRate, int32_t timeoutMs) {
  const bool opened = link_->Open(portName, baudRate, timeoutMs);
  std::string line = "open " + portName + " at " + std::to_string(baudRate) + " baud";
  if (!opened) line += ": " + Failure();
  Tell(line);
  // -1 stands for "none told": the link refuses negative time-outs, so the next one it accepts
  // always differs and is told.
  timeoutMs_ = opened ? timeoutMs : -1;
  if (opened) Tell("read time-out " + std::to_string(timeoutMs) + " ms");
  return opened;
}

bool TracingLink::SetTimeouts(int32_t timeoutMs) {
  const bool set = link_->SetTimeouts(timeoutMs);
  if (!set) {
    Tell("read time-out " + std::to_string(timeoutMs) + " ms: " + Failure());
  } else if (timeoutMs != timeoutMs_) {
    Tell("read time-out " + std::to_string(timeoutMs) + " ms");
    timeoutMs_ = timeoutMs;
  }
  return set;
}

bool TracingLink::Write(const uint8_t* bytes, int32_t count) {
  const bool written = link_->Write(bytes, count);
  std::string line = "send " + HexBytes(bytes, count, kShownSentBytes);
  // HexBytes gives the length only when it cuts the bytes short, so a write of up to 16 bytes gets
  // its length here.
  if (count <= kShownSentBytes) line += " (" + std::to_string(count) + " bytes)";
  if (!written) line += ": " + Failure();
  Tell(line);
  return written;
}

bool TracingLink::Read(uint8_t* destination, int32_t count) {
  const bool read = link_->Read(destination, count);
  if (read) {
    // Every byte that came: a read is a reply, the greeting or the identity.
    Tell("recv " + HexBytes(destination, count, count) +
         (count > 1 ? " (" + std::to_string(count) + " bytes)" : ""));
  } else {
    Tell("recv nothing: " + Failure() + " (" + std::to_string(count) +
         (count == 1 ? " byte" : " bytes") + " wanted)");
  }
  return read;
}

void TracingLink::Cancel() {
  // Told before the link is cancelled, so this line reaches the sink ahead of the "cancelled" line
  // of a read it interrupts.
  Tell("cancel");
  link_->Cancel();
}

bool TracingLink::Close() {
  // Asked before closing, because afterwards the link no longer shows whether it had been open.
  // Closing a closed link tells nothing.
  const bool wasOpen = link_->IsOpen();
  const bool closed = link_->Close();
  if (wasOpen) Tell("close");
  return closed;
}

}  // namespace kestrava
