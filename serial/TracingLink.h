// A SerialLink that tells, line by line, every call that opens, closes or
// moves bytes on the link it wraps, with the bytes in hex and the seconds
// since the tracer was made: the command line's --verbose. It changes
// nothing about the calls themselves; they are handed on and their results
// handed back.
//
//     0.000518  open /dev/pts/3 at 38400 baud
//     0.000602  read time-out 2000 ms
//     0.104522  recv 42
//     0.104991  recv 4B 56 2D 44 45 56 53 49 4D 30 31 33 2E 30 2E 31 ... 20 (29 bytes)
//     0.105310  send 00 64 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D ... (102 bytes)
//     0.106001  recv 11
//     4.106001  recv nothing: timed out (1 byte wanted)
//
// A read shows every byte it returns; a write its first kShownSentBytes and
// its length (a block may be 64 KiB). A failed read cannot tell how many of
// the bytes wanted came, so it shows none. The time-out is told when it
// changes, not on each call that sets it again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Clock.h"
#include "serial/SerialLink.h"

namespace kestrava {

class TracingLink final : public SerialLink {
 public:
  static constexpr int kShownSentBytes = 16;

  // Each line without a line end. Called on the thread of the call it tells
  // (Cancel's may be any), so it must be safe to call from several threads.
  using Sink = std::function<void(const std::string& line)>;

  TracingLink(std::unique_ptr<SerialLink> link, Sink sink);

  bool Open(const std::string& portName, int32_t baudRate, int32_t timeoutMs) override;
  bool SetTimeouts(int32_t timeoutMs) override;
  bool Write(const uint8_t* bytes, int32_t count) override;
  bool Read(uint8_t* destination, int32_t count) override;
  void Cancel() override;
  bool Close() override;
  bool IsOpen() const override { return link_->IsOpen(); }
  LinkFault LastFault() const override { return link_->LastFault(); }
  int LastSystemError() const override { return link_->LastSystemError(); }

 private:
  void Tell(const std::string& what) const;
  // "timed out", "lost (Input/output error)", ...: why the last call failed.
  std::string Failure() const;

  const std::unique_ptr<SerialLink> link_;
  const Sink sink_;
  const MonoTime start_;
  int32_t timeoutMs_ = -1;  // the last one told; only the calling thread's calls touch it
};

// `count` bytes as "4B 56 2D", at most `shown` of them and then " ... (N bytes)".
std::string HexBytes(const uint8_t* bytes, int32_t count, int32_t shown);

}  // namespace kestrava
