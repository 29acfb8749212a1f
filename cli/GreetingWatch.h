// A SerialLink that counts the bytes arriving before the device's greeting,
// so that a device that sends but never greets (most often: the baud rate is
// not the device's) is told as such instead of as silence. Every call is
// handed on unchanged; once the greeting has come nothing is counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "serial/SerialLink.h"

namespace kestrava::cli {

class GreetingWatch final : public SerialLink {
 public:
  explicit GreetingWatch(std::unique_ptr<SerialLink> link) : link_(std::move(link)) {}

  // Bytes read since the last Open, up to the first greeting byte; callable
  // from any thread. A failed read counts nothing: SerialLink does not say
  // how many of its bytes came.
  int64_t BytesBeforeGreeting() const { return before_.load(std::memory_order_relaxed); }

  bool Open(const std::string& portName, int32_t baudRate, int32_t timeoutMs) override;
  bool SetTimeouts(int32_t timeoutMs) override { return link_->SetTimeouts(timeoutMs); }
  bool Write(const uint8_t* bytes, int32_t count) override { return link_->Write(bytes, count); }
  bool Read(uint8_t* destination, int32_t count) override;
  void Cancel() override { link_->Cancel(); }
  bool Close() override { return link_->Close(); }
  bool IsOpen() const override { return link_->IsOpen(); }
  LinkFault LastFault() const override { return link_->LastFault(); }
  int LastSystemError() const override { return link_->LastSystemError(); }

 private:
  const std::unique_ptr<SerialLink> link_;
  std::atomic<int64_t> before_{0};
  bool greeted_ = false;  // touched by the calls that read, one thread at a time
};

// "300 bytes arrived but no greeting: is the baud rate right?"
std::string NoGreetingText(int64_t bytes);

}  // namespace kestrava::cli
