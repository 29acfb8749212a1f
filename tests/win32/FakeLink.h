// A scripted device behind the SerialLink interface, for the update engine's
// tests on Windows, where there is no serial port to test against. It plays
// the device side of the protocol in-process: bytes to give at open (noise,
// greeting, identity), then one reply per block written. Time-outs take no
// time; every byte the host wrote is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serial/SerialLink.h"

namespace kestrava::testing {

class FakeLink : public SerialLink {
 public:
  // What the device does after a block has been written to it.
  struct Reply {
    enum class Kind { Byte, Silence, HangUp };
    Kind kind = Kind::Byte;
    uint8_t byte = 0x11;
  };
  static Reply Ack() { return {}; }
  static Reply Nak(uint8_t byte = 0x00) { return {Reply::Kind::Byte, byte}; }
  static Reply Silence() { return {Reply::Kind::Silence, 0}; }
  static Reply HangUp() { return {Reply::Kind::HangUp, 0}; }

  struct Script {
    int openError = 0;                  // not 0: Open fails with this system error
    std::vector<uint8_t> atOpen;        // given to the host's reads once it opened
    bool hangUpAfterOpenBytes = false;  // the link is lost once those have been read
    std::deque<Reply> replies;          // one per block; acknowledgements when none are left
    int hangUpAtWrite = -1;             // this write (from 0) fails as a lost link
  };

  explicit FakeLink(Script script) : script_(std::move(script)) {}

  bool Open(const std::string& portName, int32_t baudRate, int32_t timeoutMs) override {
    std::lock_guard lock(mutex_);
    if (open_) return Fail(LinkFault::OpenFailed, 1);
    if (script_.openError != 0) return Fail(LinkFault::OpenFailed, script_.openError);
    open_ = true;
    openedAs_ = portName;
    baudRate_ = baudRate;
    timeouts_.push_back(timeoutMs);
    incoming_.assign(script_.atOpen.begin(), script_.atOpen.end());
    lost_ = false;
    hangUpWhenDrained_ = script_.hangUpAfterOpenBytes;
    return Succeed();
  }

  bool SetTimeouts(int32_t timeoutMs) override {
    std::lock_guard lock(mutex_);
    if (!open_ || timeoutMs < 0) return Fail(LinkFault::NotOpen, 1);
    timeouts_.push_back(timeoutMs);
    return Succeed();
  }

  bool Write(const uint8_t* bytes, int32_t count) override {
    std::lock_guard lock(mutex_);
    if (!open_) return Fail(LinkFault::NotOpen, 1);
    if (lost_ || writes_ == script_.hangUpAtWrite) {
      lost_ = true;
      return Fail(LinkFault::Lost, 21);
    }
    ++writes_;
    written_.emplace_back(bytes, bytes + count);
    Reply reply = Ack();
    if (!script_.replies.empty()) {
      reply = script_.replies.front();
      script_.replies.pop_front();
    }
    switch (reply.kind) {
      case Reply::Kind::Byte:
        incoming_.push_back(reply.byte);
        break;
      case Reply::Kind::Silence:
        break;
      case Reply::Kind::HangUp:
        hangUpWhenDrained_ = true;
        break;
    }
    return Succeed();
  }

  bool Read(uint8_t* destination, int32_t count) override {
    {
      std::lock_guard lock(mutex_);
      if (!open_) return Fail(LinkFault::NotOpen, 1);
      int32_t got = 0;
      while (got < count && !lost_ && !incoming_.empty()) {
        destination[got++] = incoming_.front();
        incoming_.pop_front();
      }
      if (got == count) return Succeed();
      if (hangUpWhenDrained_) lost_ = true;
      if (lost_) return Fail(LinkFault::Lost, 21);
    }
    // A time-out costs no real time, but a little, so that a caller that
    // retries until a deadline does not spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(mutex_);
    return Fail(LinkFault::Timeout, 1460);
  }

  bool Close() override {
    std::lock_guard lock(mutex_);
    if (open_) ++closes_;
    open_ = false;
    Succeed();
    return true;
  }

  bool IsOpen() const override {
    std::lock_guard lock(mutex_);
    return open_;
  }
  LinkFault LastFault() const override {
    std::lock_guard lock(mutex_);
    return fault_;
  }
  int LastSystemError() const override {
    std::lock_guard lock(mutex_);
    return systemError_;
  }

  // What the host did.
  std::vector<std::vector<uint8_t>> Written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  std::string OpenedAs() const {
    std::lock_guard lock(mutex_);
    return openedAs_;
  }
  int32_t BaudRate() const {
    std::lock_guard lock(mutex_);
    return baudRate_;
  }
  std::vector<int32_t> Timeouts() const {
    std::lock_guard lock(mutex_);
    return timeouts_;
  }
  int Closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
  }

 private:
  bool Fail(LinkFault fault, int error) {
    fault_ = fault;
    systemError_ = error;
    return false;
  }
  bool Succeed() {
    fault_ = LinkFault::None;
    systemError_ = 0;
    return true;
  }

  mutable std::mutex mutex_;
  Script script_;
  bool open_ = false;
  bool lost_ = false;
  bool hangUpWhenDrained_ = false;
  std::deque<uint8_t> incoming_;
  int writes_ = 0;
  std::vector<std::vector<uint8_t>> written_;
  std::string openedAs_;
  int32_t baudRate_ = 0;
  std::vector<int32_t> timeouts_;  // at Open, then every SetTimeouts
  int closes_ = 0;
  LinkFault fault_ = LinkFault::None;
  int systemError_ = 0;
};

}  // namespace kestrava::testing
